// The category script through the real daemon: a script that never ends
// holds neither its report nor the next one (the report goes on with
// categories by number once the time limit has passed), and a cancel or the
// daemon's stop ends the wait on it; nothing of the script is left running.
#include <signal.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/jobs_sandbox.h"

namespace {

class CategoryScript : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_DB();
    ASSERT_TRUE(s_.prepare());
    // Language xx_HANG never gets an answer; the others get three categories.
    kxtest::write_script(script(), "if [ \"$1\" = xx_HANG ]; then\n" + kxtest::hanging_body(s_.pids()) +
                                       "fi\n"
                                       "printf '1\\n2\\n3\\n'\n");
  }
  std::string script() { return s_.d().root() + "/webadmin/bin/kxreporter_get_categories.php"; }
  // Starts the daemon with job 1 in xx_HANG and waits until its script runs.
  void start_hanging_job() {
    ASSERT_TRUE(s_.queue(1, "cats", "admin", "", "language=xx_HANG\n")) << s_.d().admin().error();
    ASSERT_TRUE(s_.d().start());
    ASSERT_TRUE(s_.d().wait_for_path(s_.pids())) << s_.d().log("error") << s_.d().log("message");
  }
  void expect_script_gone() {
    const std::vector<pid_t> groups = kxtest::pids_in(s_.pids());
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_TRUE(kxtest::group_ends(groups[0]));
  }

  kxtest::JobsSandbox s_{"catscript"};
};

TEST_F(CategoryScript, AHangingScriptCostsOnlyTheOrderOfItsReport) {
  setenv("KX_SCRIPT_TIME_LIMIT", "2", 1);
  ASSERT_TRUE(s_.queue(2, "cats", "admin")) << s_.d().admin().error();
  start_hanging_job();
  // One job at a time: the second runs once the first is done.
  for (int id : {1, 2})
    EXPECT_EQ(s_.status_of(id, "Processed Ok").rfind("Processed Ok [", 0), 0u)
        << id << s_.d().log("error") << s_.d().log("message");
  EXPECT_EQ(s_.d().admin().scalar("select count(*) from demand_report_instance"), "2");
  EXPECT_EQ(kxtest::count_of(s_.d().log("error"),
                             "Category mapping script '" + script() + "' failed: no end within 2 seconds\n"),
            1u)
      << s_.d().log("error");
  expect_script_gone();
}

TEST_F(CategoryScript, ACancelEndsTheWaitOnIt) {
  // The fixture's limit (an hour) is never reached here.
  start_hanging_job();
  ASSERT_TRUE(s_.d().admin().exec("insert into cancel_report (report_id, type, time, server) values "
                                  "(1, 'd', unix_timestamp(), 5)"));
  EXPECT_EQ(s_.status_of(1, "Stopped by user"), "Stopped by user") << s_.d().log("error") << s_.d().log("message");
  EXPECT_TRUE(s_.d().wait_for_log("message", "Canceled demand report 1\n")) << s_.d().log("message");
  EXPECT_EQ(s_.d().admin().scalar("select count(*) from demand_report_instance"), "0");
  expect_script_gone();
  // A cancel is no failure of the script.
  EXPECT_EQ(s_.d().log("error").find("Category mapping script"), std::string::npos) << s_.d().log("error");
}

TEST_F(CategoryScript, AStopOfTheDaemonEndsTheScript) {
  start_hanging_job();
  EXPECT_EQ(s_.d().stop(SIGTERM), 0);
  expect_script_gone();
  // The script ended by the stop is no failure to go on from: the report
  // stays taken and without an outcome, to run whole after the restart.
  EXPECT_EQ(s_.d().admin().scalar("select concat(error_flag, ' ', left(status, 18)) from demand_reports "
                                  "where report_id=1"),
            "1 Started Processing");
  EXPECT_EQ(s_.d().admin().scalar("select count(*) from demand_report_instance"), "0");
}

// What a script inherits of the daemon: its standard descriptors and no
// other (no log, pid file, lock, database socket, request log), of the
// environment neither the database's credentials nor anything else the
// scripts do not need, and no right to bind low ports.
TEST(CategoryScriptInherits, NothingOfTheDaemon) {
  KX_REQUIRE_DB();
  kxtest::JobsSandbox s("catinherit");
  ASSERT_TRUE(s.prepare());
  const std::string script = s.d().root() + "/webadmin/bin/kxreporter_get_categories.php";
  const std::string fds = s.d().root() + "/fds.txt", env = s.d().root() + "/env.txt";
  // ls and env run as the script's children and show the script's own (ls
  // in a subshell: a redirection in the script's shell would keep a copy of
  // its standard output among its descriptors meanwhile).
  kxtest::write_script(script, "if [ \"$1\" = xx_LOOK ]; then\n"
                               "  (ls -l /proc/$$/fd) > '" + fds + ".part' && mv '" + fds + ".part' '" + fds + "'\n"
                               "  env > '" + env + "'\n"
                               "fi\n"
                               "printf '1\\n2\\n3\\n'\n");
  ASSERT_TRUE(s.queue(1, "cats", "admin", "", "language=xx_LOOK\n")) << s.d().admin().error();
  ASSERT_TRUE(s.d().start());
  EXPECT_EQ(s.status_of(1, "Processed Ok").rfind("Processed Ok [", 0), 0u) << s.d().log("error");
  // The shell keeps the script it reads open; nothing else but 0, 1 and 2.
  std::istringstream lines(kxtest::read_text_file(fds));
  std::set<std::string> open;
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.compare(arrow + 4, std::string::npos, script) == 0) continue;
    const size_t name = line.rfind(' ', arrow - 1);
    open.insert(line.substr(name + 1, arrow - name - 1) + " -> " + line.substr(arrow + 4));
  }
  ASSERT_FALSE(open.empty()) << kxtest::read_text_file(fds);
  for (const std::string &fd : open)
    EXPECT_TRUE(fd.rfind("0 -> ", 0) == 0 || fd.rfind("1 -> ", 0) == 0 || fd.rfind("2 -> ", 0) == 0) << fd;
  const std::string vars = "\n" + kxtest::read_text_file(env);
  for (const char *name : {"\nreportpassword=", "\nreportlogin=", "\nreportip=", "\nreportdb=", "\nASAN_OPTIONS="})
    EXPECT_EQ(vars.find(name), std::string::npos) << name << vars;
  EXPECT_NE(vars.find("\nKX_PATH=" + s.d().root() + "\n"), std::string::npos) << vars;
  // Nor has the daemon's main thread, which the workers start from, the
  // right to bind low ports any more once its SNMP agent has bound.
  const std::string status = kxtest::read_text_file("/proc/" + std::to_string(s.d().pid()) + "/status");
  for (const char *set : {"CapPrm:\t", "CapEff:\t", "CapInh:\t", "CapAmb:\t"}) {
    const size_t at = status.find(set);
    ASSERT_NE(at, std::string::npos) << set;
    EXPECT_EQ(std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << 10), 0u) << set << status;
  }
}

}  // namespace
