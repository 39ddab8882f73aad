// A report directory the daemon cannot write to: the job keeps its short
// error text, and the daemon's error log says which path failed and the
// system's reason, so that the admin can act on it.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

TEST(StoreErrors, TheLogGivesThePathAndTheSystemsReason) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("storeerrors");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.configure_jobs({"demand"})) << d.admin().error();
  // report_dir below a regular file: every folder and file there fails with
  // ENOTDIR, whoever runs the daemon (root included).
  std::ofstream(d.root() + "/plain") << "not a folder";
  const std::string store = d.root() + "/plain/store/";
  ASSERT_TRUE(d.admin().exec("update settings set value='" + store + "' where name='report_dir'")) << d.admin().error();
  const time_t t0 = time(nullptr) - 7200;
  reqlog::write_log(d.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(20, static_cast<int32_t>(t0), 10)));
  ASSERT_TRUE(d.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) values "
                             "(1, 'r1', 'admin', now() - interval 2 second, '" +
                             kxtest::definition_of(kxtest::kOneLevelDefinition, t0, t0 + 1000) + "')"))
      << d.admin().error();
  ASSERT_TRUE(d.start());
  const std::string status = d.wait_for_sql("select status from demand_reports where report_id=1 and error_flag=2",
                                            [](const std::string &v) { return !v.empty() && v != "NULL"; }, 120);
  EXPECT_EQ(status, "Error 10436: (process) Error creating a report file") << d.log("error");
  EXPECT_TRUE(d.wait_for_log("error", "Could not make the folder " + d.root() + "/plain/store: Not a directory"))
      << d.log("error");
  EXPECT_TRUE(d.wait_for_log("error", "Could not create " + store)) << d.log("error");
  EXPECT_NE(d.log("error").find("/process: Not a directory"), std::string::npos) << d.log("error");
  d.stop(SIGTERM);
}

}  // namespace
