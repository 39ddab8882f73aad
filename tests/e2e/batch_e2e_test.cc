// A scheduled batch whose second stages need more database connections than
// the server allows at once: every report of the batch still finishes. The
// server is the test's own (scripts/testdb.sh over a folder of its own), so
// lowering its max_connections touches no other test.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"
#include "tests/fixtures/tmpdir.h"

namespace {

// Runs a bash command line in the source tree; its output and exit status.
std::pair<int, std::string> shell(const std::string &command) {
  std::string cmd = "cd '" + std::string(KX_SOURCE_DIR) + "' && " + command + " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// A MariaDB server of this test's own, kept in a temporary folder and
// destroyed with it; the process's database variables name it meanwhile.
class OwnServer {
 public:
  OwnServer() {
    if (shell("command -v mariadb-install-db && command -v mariadbd").first != 0) {
      skip_ = "mariadb-install-db or mariadbd is not installed";
      return;
    }
    auto [status, out] = shell(cli("start"));
    const size_t at = out.find("MYSQL_UNIX_PORT=");
    if (status != 0 || at == std::string::npos) {
      error_ = out;
      return;
    }
    const size_t from = at + strlen("MYSQL_UNIX_PORT=");
    socket_ = out.substr(from, out.find_first_of(" \n", from) - from);
    setenv("MYSQL_UNIX_PORT", socket_.c_str(), 1);
    setenv("reportlogin", "kxtest", 1);
    setenv("reportpassword", "kxtest-pw", 1);
  }
  ~OwnServer() {
    if (!socket_.empty()) shell(cli("destroy"));
  }
  bool ok() const { return !socket_.empty(); }
  const std::string &skip() const { return skip_; }
  const std::string &error() const { return error_; }

 private:
  std::string cli(const std::string &word) const {
    return "env -u TESTDB_DIR KX_TESTDB_DIR=" + dir_.path() + "/db bash scripts/testdb.sh " + word;
  }
  TempDir dir_{"kxbatchdb"};
  std::string socket_, skip_, error_;
};

TEST(BatchConnections, ABatchLargerThanTheServersConnectionsFinishesEveryReport) {
  KX_REQUIRE_DB();
  OwnServer server;
  if (!server.skip().empty()) GTEST_SKIP() << server.skip();
  ASSERT_TRUE(server.ok()) << server.error();
  kxtest::DaemonSandbox d("batchconn");
  ASSERT_TRUE(d.ok());
  const int reports = 12;
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() +
                             "'), ('process_scheduled_reports', '1'), ('concurrent_scheduled_reports', '1'), "
                             "('max_parallel_reports', '" + std::to_string(reports) + "')"))
      << d.admin().error();
  // Daily two-level reports due at today's midnight, over yesterday's log:
  // one batch, each report with a second stage.
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const time_t midnight = mktime(&tm);
  reqlog::write_log(d.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(60, static_cast<int32_t>(midnight - 86400 + 3600), 10)));
  const std::string daily =
      "[general]\nversion=1\n"
      "[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n"
      "[group]\ntype=SUMMARY\ngroupby=48\nsummary=9\n"
      "[fields metadata precompiled]\n48=|*\n";
  // Second stages wait at their finish, holding their connections, until
  // the server has refused one; the server takes far fewer connections
  // than the batch has reports. (The start-up's store cleaning takes the
  // same table: the lock comes after it.)
  ASSERT_TRUE(d.admin().exec("set global max_connections=8")) << d.admin().error();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_log("message", "Starting Report Generator", 60)) << d.log("error");
  kxtest::AdminConnection locker(d.admin().scalar("select database()"));
  ASSERT_TRUE(locker.exec("lock tables scheduled_report_instance read")) << locker.error();
  for (int id = 1; id <= reports; id++)
    ASSERT_TRUE(d.admin().exec("insert into scheduled_reports (report_id, name, login, next_run_time, run_interval, "
                               "definition) values (" +
                               std::to_string(id) + ", 's', 'admin', from_unixtime(" + std::to_string(midnight) +
                               "), 27, '" + daily + "')"))
        << d.admin().error();
  EXPECT_TRUE(d.wait_for_log("error", "Could not connect to database.", 120)) << d.log("error");
  ASSERT_TRUE(locker.exec("unlock tables")) << locker.error();

  const std::string done = d.wait_for_sql(
      "select count(*) from scheduled_reports where error_flag<>1 and status<>'' and status not like 'Started%'",
      [&](const std::string &v) { return v == std::to_string(reports); }, 120);
  EXPECT_EQ(done, std::to_string(reports));
  EXPECT_EQ(d.admin().scalar("select count(*) from scheduled_reports where status like 'Processed Ok%'"),
            std::to_string(reports))
      << d.admin().scalar("select group_concat(distinct status) from scheduled_reports") << d.log("error");
  EXPECT_EQ(d.admin().scalar("select count(*) from scheduled_report_instance"), std::to_string(reports));
  EXPECT_TRUE(d.running());
}

}  // namespace
