// The e-mail test job through the real daemon: the administration queues a
// demand or scheduled job whose definition asks for a test mail; the daemon
// mails the job's address through the mail script and deletes the job,
// whatever the script answers.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/daemon/jobs_sandbox.h"

namespace {

constexpr char kTestMail[] = "[general]\nversion=1\nemailtest=1\nlanguage=de_DE\n[group]\n";

class MailJob : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    KX_REQUIRE_DB();
    ASSERT_TRUE(d_.ok());
    ASSERT_TRUE(d_.admin().exec("insert into settings (name, value) values ('report_dir', '" + d_.store() +
                                "'), ('concurrent_demand_reports', '2'), ('concurrent_scheduled_reports', '2')"));
    // The daemon inherits the answer the stand-in script gives.
    setenv("KX_EMAIL_ANSWER", GetParam(), 1);
  }
  void TearDown() override {
    if (d_.running()) d_.stop(SIGTERM);
    unsetenv("KX_EMAIL_ANSWER");
  }

  kxtest::DaemonSandbox d_{"mailjob"};
};

TEST_P(MailJob, MailsTheAddressAndDeletesTheJob) {
  const std::string ok = GetParam();
  ASSERT_TRUE(d_.admin().exec(std::string("insert into demand_reports (report_id, name, login, email, next_run_time, "
                                          "definition) values "
                                          "(1, 'test', 'admin', 'o''neil@x.example', now() - interval 2 second, '") +
                              kTestMail + "'), (2, 'test', 'admin', '', now() - interval 2 second, '" + kTestMail +
                              "')"))
      << d_.admin().error();
  ASSERT_TRUE(d_.admin().exec(std::string("insert into scheduled_reports (report_id, name, login, email, "
                                          "next_run_time, run_interval, definition) values "
                                          "(3, 'test', 'admin', 'ops@x.example', now() - interval 2 minute, 27, '") +
                              kTestMail + "')"))
      << d_.admin().error();
  ASSERT_TRUE(d_.start());
  const auto gone = [](const std::string &v) { return v == "0"; };
  EXPECT_EQ(d_.wait_for_sql("select count(*) from demand_reports", gone), "0") << d_.log("error");
  EXPECT_EQ(d_.wait_for_sql("select count(*) from scheduled_reports", gone), "0") << d_.log("error");
  // No run: no instance, no outcome.
  EXPECT_EQ(d_.admin().scalar("select count(*) from demand_report_instance"), "0");
  EXPECT_EQ(d_.admin().scalar("select count(*) from scheduled_report_instance"), "0");
  const std::string log = d_.log("message");
  EXPECT_EQ(log.find("Processed "), std::string::npos) << log;
  EXPECT_EQ(log.find("Canceled "), std::string::npos) << log;
  EXPECT_EQ(d_.log("error").find("Error processing"), std::string::npos) << d_.log("error");

  // One test mail each for the two addresses (the empty one gets none), in
  // the definition's language; the script runs before the row goes.
  const std::string mails = kxtest::read_text_file(d_.root() + "/mail.txt");
  const std::string webserver = "-webserver\nhttp://localhost:8080/zididevuzizazo\n--\n";
  EXPECT_EQ(kxtest::count_of(mails, "-test\n"), 2u) << mails;
  EXPECT_EQ(kxtest::count_of(mails, "-test\n-mailto\no'neil@x.example\n-lang\nde_DE\n" + webserver), 1u) << mails;
  EXPECT_EQ(kxtest::count_of(mails, "-test\n-mailto\nops@x.example\n-lang\nde_DE\n" + webserver), 1u) << mails;
  // A refused mail is logged, in the words of the script after "ERR:",
  // once a mail.
  const std::string refused = "Email sending error:  mail server refused  \n";
  if (ok == "err") {
    EXPECT_TRUE(d_.wait_for_log_count("error", refused, 2)) << d_.log("error");
  }
  EXPECT_EQ(kxtest::count_of(d_.log("error"), refused), ok == "err" ? 2u : 0u) << d_.log("error");
}

INSTANTIATE_TEST_SUITE_P(Answers, MailJob, ::testing::Values("ok", "err"),
                         [](const auto &info) { return std::string(info.param); });

// A mail script that is missing, fails or hangs costs only the mail: with
// one demand job at a time, the next job still runs, and the error log says
// what became of each mail.
struct ScriptCase {
  const char *name;
  const char *body;  // null: no script; "hang": one that never ends
  const char *logged, *how;  // the error line's start and end around "demand report N 'mailed'"
};

class MailScript : public ::testing::TestWithParam<ScriptCase> {
 protected:
  void SetUp() override {
    KX_REQUIRE_DB();
    ASSERT_TRUE(s_.prepare());
    setenv("KX_SCRIPT_TIME_LIMIT", "2", 1);
  }
  kxtest::JobsSandbox s_{"mailscript"};
};

TEST_P(MailScript, CostsOnlyTheMail) {
  const ScriptCase &c = GetParam();
  kxtest::DaemonSandbox &d = s_.d();
  const std::string script = d.root() + "/bin/kxreporter_email.php";
  std::filesystem::remove(script);
  if (c.body) kxtest::write_script(script, std::string(c.body) == "hang" ? kxtest::hanging_body(s_.pids()) : c.body);
  for (int id : {1, 2}) ASSERT_TRUE(s_.queue(id, "mailed", "admin", "a@x.example")) << d.admin().error();
  ASSERT_TRUE(d.start());
  for (int id : {1, 2}) {
    EXPECT_EQ(s_.status_of(id, "Processed Ok").rfind("Processed Ok [", 0), 0u)
        << id << d.log("error") << d.log("message");
    const std::string line = c.logged + ("demand report " + std::to_string(id) + " 'mailed'") + c.how;
    EXPECT_TRUE(d.wait_for_log("error", line)) << line << "\n" << d.log("error");
  }
  EXPECT_EQ(d.admin().scalar("select count(*) from demand_report_instance"), "2");
  if (c.body && std::string(c.body) == "hang") {
    const std::vector<pid_t> groups = kxtest::pids_in(s_.pids());
    EXPECT_EQ(groups.size(), 2u);
    for (pid_t g : groups) EXPECT_TRUE(kxtest::group_ends(g)) << g;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, MailScript,
    ::testing::Values(ScriptCase{"Missing", nullptr, "Could not run email sending script for ", "\n"},
                      ScriptCase{"Failing", "exit 3\n", "Email sending script failed for ", ": exit status 3\n"},
                      ScriptCase{"Hanging", "hang", "Email sending script failed for ", ": no end within 2 seconds\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A cancel of the report frees its worker from a mail script that hangs:
// the report stays saved, the mail is logged as cancelled.
TEST(MailCancel, ACancelEndsTheWaitOnTheMailScript) {
  KX_REQUIRE_DB();
  kxtest::JobsSandbox s("mailcancel");
  ASSERT_TRUE(s.prepare());
  kxtest::DaemonSandbox &d = s.d();
  kxtest::write_script(d.root() + "/bin/kxreporter_email.php", kxtest::hanging_body(s.pids()));
  ASSERT_TRUE(s.queue(1, "mailed", "admin", "a@x.example")) << d.admin().error();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_path(s.pids())) << d.log("error") << d.log("message");
  ASSERT_TRUE(d.admin().exec("insert into cancel_report (report_id, type, time, server) values "
                             "(1, 'd', unix_timestamp(), 5)"));
  EXPECT_TRUE(d.wait_for_log("error", "Email sending script failed for demand report 1 'mailed': cancelled\n"))
      << d.log("error");
  EXPECT_TRUE(d.wait_for_log("message", "Finish demand report 1\n")) << d.log("message");
  EXPECT_EQ(s.status_of(1, "Processed Ok").rfind("Processed Ok [", 0), 0u);
  const std::vector<pid_t> groups = kxtest::pids_in(s.pids());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(kxtest::group_ends(groups[0]));
}

// A daemon started by a parent that ignores SIGCHLD still sees its scripts
// end: the test mail's script exits at once and the job is done long before
// the script limit (which a script that is not seen to end would reach).
TEST(MailSigchld, AnInheritedIgnoredSigchldHoldsNoScript) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("mailsigchld");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() +
                             "'), ('concurrent_demand_reports', '1')"));
  ASSERT_TRUE(d.admin().exec(std::string("insert into demand_reports (report_id, name, login, email, next_run_time, "
                                         "definition) values (1, 'test', 'admin', 'a@x.example', "
                                         "now() - interval 2 second, '") +
                             kTestMail + "')"))
      << d.admin().error();
  d.before_exec = [] {
    signal(SIGCHLD, SIG_IGN);
    setenv("KX_SCRIPT_TIME_LIMIT", "120", 1);
  };
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.wait_for_sql("select count(*) from demand_reports", [](const std::string &v) { return v == "0"; }, 600),
            "0")
      << d.log("error");
  EXPECT_EQ(kxtest::count_of(kxtest::read_text_file(d.root() + "/mail.txt"), "-mailto\na@x.example\n"), 1u);
  // The stop writes out what the logs still hold.
  EXPECT_EQ(d.stop(SIGTERM), 0);
  for (const char *failed : {"Email sending script", "Category mapping script"})
    EXPECT_EQ(d.log("error").find(failed), std::string::npos) << d.log("error");
}

// A mail script that leaves a child running, in its group or out of it
// (setsid), and ends well: the job is done, the child runs on while the
// daemon runs, and the daemon's stop ends it.
TEST(MailScriptGroup, WhatTheScriptLeftRunsOnUntilTheStop) {
  KX_REQUIRE_DB();
  kxtest::JobsSandbox s("mailgroup");
  ASSERT_TRUE(s.prepare());
  kxtest::DaemonSandbox &d = s.d();
  const std::string left = d.root() + "/left";
  kxtest::write_script(d.root() + "/bin/kxreporter_email.php",
                       "case $3 in setsid*) setsid sleep 300 >/dev/null 2>&1 & ;; *) sleep 300 >/dev/null 2>&1 & ;; "
                       "esac\necho $! >> '" + left + "'\nprintf 'OK: sent\\n'\n");
  for (int id : {1, 2})
    ASSERT_TRUE(d.admin().exec(std::string("insert into demand_reports (report_id, name, login, email, "
                                           "next_run_time, definition) values (") +
                               std::to_string(id) + ", 'test', 'admin', '" + (id == 1 ? "plain" : "setsid") +
                               "@x.example', now() - interval 2 second, '" + kTestMail + "')"))
        << d.admin().error();
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.wait_for_sql("select count(*) from demand_reports", [](const std::string &v) { return v == "0"; }), "0")
      << d.log("error");
  const std::vector<pid_t> pids = kxtest::pids_in(left);
  ASSERT_EQ(pids.size(), 2u);
  const auto sleeping = [](pid_t p) {
    return kxtest::read_text_file("/proc/" + std::to_string(p) + "/cmdline").rfind("sleep", 0) == 0;
  };
  // It may still be on its way to the exec: bounded wait.
  for (pid_t p : pids) {
    for (int wait = 0; wait < 600 * kxtest::wait_scale() && !sleeping(p); wait++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sleeping(p)) << p;
  }
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.stop(SIGTERM), 0);
  // Gone, or the number is another process's by now.
  for (pid_t p : pids) {
    EXPECT_FALSE(sleeping(p)) << p;
    if (sleeping(p)) kill(p, SIGKILL);
  }
}

}  // namespace
