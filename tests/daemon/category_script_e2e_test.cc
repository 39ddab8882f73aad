// The category script through the real daemon: a script that never ends
// holds neither its report nor the next one (the report goes on with
// categories by number once the time limit has passed), and a cancel or the
// daemon's stop ends the wait on it; nothing of the script is left running.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"
#include "tests/fixtures/scripts.h"

namespace {

class CategoryScript : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_DB();
    ASSERT_TRUE(d_.ok());
    ASSERT_TRUE(d_.admin().exec("insert into settings (name, value) values ('report_dir', '" + d_.store() +
                                "'), ('concurrent_demand_reports', '1')"));
    // Language xx_HANG never gets an answer; the others get three categories.
    kxtest::write_script(script(), "if [ \"$1\" = xx_HANG ]; then\n" + kxtest::hanging_body(pids()) +
                                       "fi\n"
                                       "printf '1\\n2\\n3\\n'\n");
    t0_ = time(nullptr) - 7200;
    reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                      reqlog::sb_image(reqlog::sb_sample(20, static_cast<int32_t>(t0_), 10)));
  }
  void TearDown() override {
    if (d_.running()) d_.stop(SIGTERM);
    unsetenv("KX_SCRIPT_TIME_LIMIT");
    // Whatever a failing run left of the script (it is deaf to SIGTERM).
    for (pid_t g : kxtest::pids_in(pids()))
      if (g > 0 && kxtest::group_alive(g)) kill(-g, SIGKILL);
  }
  std::string script() const { return d_.root() + "/webadmin/bin/kxreporter_get_categories.php"; }
  std::string pids() const { return d_.root() + "/pids"; }
  void queue(int id, const std::string &general) {
    ASSERT_TRUE(d_.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) "
                                "values (" + std::to_string(id) + ", 'cats', 'admin', now() - interval 2 second, '" +
                                kxtest::definition_of(kxtest::kOneLevelDefinition, t0_, t0_ + 1000, general) + "')"))
        << d_.admin().error();
  }
  std::string status_of(int id, const std::string &want) {
    return d_.wait_for_sql("select status from demand_reports where report_id=" + std::to_string(id),
                           [&](const std::string &v) { return v.rfind(want, 0) == 0; });
  }

  kxtest::DaemonSandbox d_{"catscript"};
  time_t t0_ = 0;
};

TEST_F(CategoryScript, AHangingScriptCostsOnlyTheOrderOfItsReport) {
  setenv("KX_SCRIPT_TIME_LIMIT", "2", 1);
  queue(1, "language=xx_HANG\n");
  queue(2, "");
  ASSERT_TRUE(d_.start());
  // One job at a time: the second runs once the first is done.
  EXPECT_EQ(status_of(1, "Processed Ok").rfind("Processed Ok [", 0), 0u) << d_.log("error") << d_.log("message");
  EXPECT_EQ(status_of(2, "Processed Ok").rfind("Processed Ok [", 0), 0u) << d_.log("error") << d_.log("message");
  EXPECT_EQ(d_.admin().scalar("select count(*) from demand_report_instance"), "2");
  EXPECT_EQ(kxtest::count_of(d_.log("error"), "Category mapping script '" + script() +
                                                  "' failed: no end within 2 seconds\n"),
            1u)
      << d_.log("error");
  const std::vector<pid_t> groups = kxtest::pids_in(pids());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(kxtest::group_ends(groups[0]));
}

TEST_F(CategoryScript, ACancelEndsTheWaitOnIt) {
  // The fixture's limit (an hour) is never reached here.
  queue(1, "language=xx_HANG\n");
  ASSERT_TRUE(d_.start());
  ASSERT_TRUE(d_.wait_for_path(pids())) << d_.log("error") << d_.log("message");
  ASSERT_TRUE(d_.admin().exec("insert into cancel_report (report_id, type, time, server) values "
                              "(1, 'd', unix_timestamp(), 5)"));
  EXPECT_EQ(status_of(1, "Stopped by user"), "Stopped by user") << d_.log("error") << d_.log("message");
  EXPECT_TRUE(d_.wait_for_log("message", "Canceled demand report 1\n")) << d_.log("message");
  EXPECT_EQ(d_.admin().scalar("select count(*) from demand_report_instance"), "0");
  const std::vector<pid_t> groups = kxtest::pids_in(pids());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(kxtest::group_ends(groups[0]));
  // A cancel is no failure of the script.
  EXPECT_EQ(d_.log("error").find("Category mapping script"), std::string::npos) << d_.log("error");
}

TEST_F(CategoryScript, AStopOfTheDaemonEndsTheScript) {
  queue(1, "language=xx_HANG\n");
  ASSERT_TRUE(d_.start());
  ASSERT_TRUE(d_.wait_for_path(pids())) << d_.log("error") << d_.log("message");
  EXPECT_EQ(d_.stop(SIGTERM), 0);
  const std::vector<pid_t> groups = kxtest::pids_in(pids());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(kxtest::group_ends(groups[0]));
}

}  // namespace
