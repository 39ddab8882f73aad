// A scheduled batch whose second stages need more database connections than
// the server allows at once: every report of the batch still finishes. The
// server is the test's own (scripts/testdb.sh over a folder of its own), so
// lowering its max_connections touches no other test. A batch's reports
// store what they store alone (reports keyed on the request data's words
// among them), and a report cancelled during the batch's pass over the
// logs ends at once while the others go on.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/report_driver.h"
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
    for (const char *name : {"MYSQL_UNIX_PORT", "reportlogin", "reportpassword"})
      if (const char *v = getenv(name)) saved_.emplace_back(name, v);
    setenv("MYSQL_UNIX_PORT", socket_.c_str(), 1);
    setenv("reportlogin", "kxtest", 1);
    setenv("reportpassword", "kxtest-pw", 1);
  }
  ~OwnServer() {
    if (socket_.empty()) return;
    shell(cli("destroy"));
    for (const auto &[name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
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
  std::vector<std::pair<std::string, std::string>> saved_;  // the variables it replaced
};

// Two-level daily reports due at today's midnight, over a log of
// yesterday: one batch, each report with a second stage.
class Batch {
 public:
  explicit Batch(kxtest::DaemonSandbox &d) : d_(d) {}
  bool set_up(int reports) {
    reports_ = reports;
    midnight_ = kxtest::local_midnight();
    reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                      reqlog::sb_image(reqlog::sb_sample(60, static_cast<int32_t>(midnight_ - 86400 + 3600), 10)));
    return d_.admin().exec("insert into settings (name, value) values ('report_dir', '" + d_.store() +
                           "'), ('process_scheduled_reports', '1'), ('concurrent_scheduled_reports', '1'), "
                           "('max_parallel_reports', '" + std::to_string(reports) + "')");
  }
  // Queues the batch's jobs, in one statement: a pass of the running
  // daemon takes all of them or none, never the first few as a batch of
  // their own (however slowly the rows arrive).
  bool queue() {
    const std::string daily =
        "[general]\nversion=1\n"
        "[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n"
        "[group]\ntype=SUMMARY\ngroupby=48\nsummary=9\n"
        "[fields metadata precompiled]\n48=|*\n";
    std::string sql = "insert into scheduled_reports (report_id, name, login, next_run_time, run_interval, definition) "
                      "values ";
    for (int id = 1; id <= reports_; id++)
      sql += std::string(id > 1 ? ", " : "") + "(" + std::to_string(id) + ", 's', 'admin', from_unixtime(" +
             std::to_string(midnight_) + "), 27, '" + daily + "')";
    return d_.admin().exec(sql);
  }
  // Waits until every job has its outcome; then each is "Processed Ok"
  // with its instance.
  void expect_all_processed() {
    const std::string n = std::to_string(reports_);
    EXPECT_EQ(d_.wait_for_sql(
                  "select count(*) from scheduled_reports where error_flag<>1 and status<>'' and status not like "
                  "'Started%'",
                  [&](const std::string &v) { return v == n; }, 120),
              n);
    EXPECT_EQ(d_.admin().scalar("select count(*) from scheduled_reports where status like 'Processed Ok%'"), n)
        << d_.admin().scalar("select group_concat(distinct status) from scheduled_reports") << d_.log("error");
    EXPECT_EQ(d_.admin().scalar("select count(*) from scheduled_report_instance"), n);
  }

 private:
  kxtest::DaemonSandbox &d_;
  int reports_ = 0;
  time_t midnight_ = 0;
};

TEST(BatchConnections, ABatchLargerThanTheServersConnectionsFinishesEveryReport) {
  KX_REQUIRE_DB();
  OwnServer server;
  if (!server.skip().empty()) GTEST_SKIP() << server.skip();
  ASSERT_TRUE(server.ok()) << server.error();
  kxtest::DaemonSandbox d("batchconn");
  ASSERT_TRUE(d.ok());
  Batch batch(d);
  ASSERT_TRUE(batch.set_up(12)) << d.admin().error();
  // Second stages wait at their finish, holding their connections, until
  // the server has refused one; the server takes far fewer connections
  // than the batch has reports. (The start-up's store cleaning takes the
  // same table: the lock comes after it.)
  ASSERT_TRUE(d.admin().exec("set global max_connections=8")) << d.admin().error();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_log("message", "Starting Report Generator", 60)) << d.log("error");
  kxtest::AdminConnection locker(d.admin().scalar("select database()"));
  ASSERT_TRUE(locker.exec("lock tables scheduled_report_instance read")) << locker.error();
  ASSERT_TRUE(batch.queue()) << d.admin().error();
  EXPECT_TRUE(d.wait_for_log("error", "Could not connect to database.", 120)) << d.log("error");
  ASSERT_TRUE(locker.exec("unlock tables")) << locker.error();
  batch.expect_all_processed();
  EXPECT_TRUE(d.running());
}

// A batch of more reports than the machine has cores runs that many second
// stages at once, not one for every report; the others wait their turn.
TEST(BatchConnections, SecondStagesRunACoresWorthAtOnce) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("batchstages");
  ASSERT_TRUE(d.ok());
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  Batch batch(d);
  ASSERT_TRUE(batch.set_up(cores + 3)) << d.admin().error();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_log("message", "Starting Report Generator", 60)) << d.log("error");
  // The second stages that start wait at their finish, on the lock (as
  // does the store cleaning that so many started reports call for).
  const std::string db = d.admin().scalar("select database()");
  kxtest::AdminConnection locker(db);
  ASSERT_TRUE(locker.exec("lock tables scheduled_report_instance read")) << locker.error();
  ASSERT_TRUE(batch.queue()) << d.admin().error();
  const std::string waiting_sql =
      "select count(*) from information_schema.processlist where db='" + db +
      "' and state like 'Waiting for table%' and info like 'lock tables scheduled_report_instance write%'";
  EXPECT_EQ(d.wait_for_sql(waiting_sql, [&](const std::string &v) { return v == std::to_string(cores); }, 120),
            std::to_string(cores));
  // Given time, no further stage starts while they wait.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(d.admin().scalar(waiting_sql), std::to_string(cores));
  ASSERT_TRUE(locker.exec("unlock tables")) << locker.error();
  batch.expect_all_processed();
  EXPECT_TRUE(d.running());
}

// Each report of a batch stores what it stores as a job of its own: the
// batch hands its reports the logs a block of rows at a time, and a job
// alone counts its first level on three threads.
TEST(BatchStores, EachReportStoresWhatItStoresAlone) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("batchstores");
  ASSERT_TRUE(d.ok());
  const time_t midnight = kxtest::local_midnight();
  const time_t from = midnight - 86400, to = midnight - 1;
  // Yesterday's records, enough for many blocks of rows.
  reqlog::write_log(d.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(20000, static_cast<int32_t>(from + 60), 4)));
  const std::string general = "[general]\nversion=1\n";
  const std::string s = "[group]\ntype=SUMMARY\n";
  const std::string domains = "[fields metadata precompiled]\n48=|*\n";
  // Users then domains; domains (derived at the first level) then users
  // then details; hosts of a filtered period.
  const std::vector<std::pair<std::string, std::string>> reports = {
      {s + "groupby=3\nsummary=9,11\norderby=9,-1\n" + s + "groupby=48\nsummary=9\norderby=9,-1\n", ""},
      {s + "groupby=48\nsummary=9\norderby=9,-1\n" + s + "groupby=3\nsummary=9,11\n" +
           "[group]\ntype=DETAIL\ndetails=1,7\norderby=7,-1\n",
       ""},
      {s + "groupby=32\nsummary=9\norderby=9,-1\n" + s + "groupby=3\nsummary=9\n", "url=!% \"/1\"\n"},
  };
  ASSERT_TRUE(d.configure_jobs({"scheduled", "demand"})) << d.admin().error();
  ASSERT_TRUE(d.admin().exec("update settings set value='1' where name='concurrent_demand_reports'"));
  const std::string n = std::to_string(reports.size());
  for (size_t i = 0; i < reports.size(); i++) {
    const auto &[groups, filter] = reports[i];
    const std::string scheduled = general + groups + (filter.empty() ? "" : "[static_filter]\n" + filter) + domains;
    const std::string demand = general + groups + "[static_filter]\n" + filter + "date=@ " + std::to_string(from) +
                               " " + std::to_string(to) + "\n" + domains;
    ASSERT_TRUE(d.admin().exec("insert into scheduled_reports (report_id, name, login, next_run_time, run_interval, "
                               "definition) values (" +
                               std::to_string(i + 1) + ", 's', 'admin', from_unixtime(" + std::to_string(midnight) +
                               "), 27, '" + scheduled + "')"))
        << d.admin().error();
    ASSERT_TRUE(d.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) values (" +
                               std::to_string(i + 1) + ", 'd', 'admin', now() - interval " +
                               std::to_string(10 - i) + " second, '" + demand + "')"))
        << d.admin().error();
  }
  ASSERT_TRUE(d.start());
  for (const char *table : {"scheduled_reports", "demand_reports"})
    ASSERT_EQ(d.wait_for_sql(std::string("select count(*) from ") + table + " where status like 'Processed Ok%'",
                             [&](const std::string &v) { return v == n; }, 120),
              n)
        << table << ": " << d.admin().scalar(std::string("select group_concat(status) from ") + table)
        << d.log("error");
  for (size_t i = 0; i < reports.size(); i++) {
    const std::string id = std::to_string(i + 1);
    const std::string in_batch =
        d.admin().scalar("select path from scheduled_report_instance where report_id=" + id);
    const std::string alone = d.admin().scalar("select path from demand_report_instance where report_id=" + id);
    ASSERT_FALSE(in_batch.empty() || alone.empty()) << id;
    const auto batch_files = reportdrv::store_files(in_batch);
    const auto alone_files = reportdrv::store_files(alone);
    EXPECT_GT(alone_files.size(), 5u) << id;
    ASSERT_EQ(batch_files.size(), alone_files.size()) << id;
    for (const auto &[name, bytes] : alone_files) {
      auto it = batch_files.find(name);
      ASSERT_NE(it, batch_files.end()) << name << " of report " << id;
      EXPECT_TRUE(it->second == bytes) << name << " of report " << id << " differs";
    }
  }
}

// Jobs of both kinds over yesterday: the scheduled ones due at today's
// midnight (one batch), the demand ones each a job of its own over the same
// period. Each scheduled job's store is the same as its demand twin's.
class Twins {
 public:
  explicit Twins(kxtest::DaemonSandbox &d) : d_(d), midnight_(kxtest::local_midnight()) {}
  time_t from() const { return midnight_ - 86400; }
  time_t to() const { return midnight_ - 1; }
  // The scheduled job id with groups (and general lines), and unless
  // scheduled_only its demand twin of the same id.
  void queue(int id, const std::string &groups, const std::string &general = "", bool scheduled_only = false) {
    const std::string head = "[general]\nversion=1\n" + general;
    definitions_[id] = head + groups;
    ASSERT_TRUE(d_.admin().exec("insert into scheduled_reports (report_id, name, login, next_run_time, run_interval, "
                                "definition) values (" +
                                std::to_string(id) + ", 's', 'admin', from_unixtime(" + std::to_string(midnight_) +
                                "), 27, '" + head + groups + "')"))
        << d_.admin().error();
    if (!scheduled_only) queue_twin(id);
  }
  // The demand twin of the scheduled job id.
  void queue_twin(int id) {
    ASSERT_TRUE(d_.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) "
                                "values (" +
                                std::to_string(id) + ", 'd', 'admin', now() - interval 2 second, '" + definitions_[id] +
                                "[static_filter]\ndate=@ " + std::to_string(from()) + " " + std::to_string(to()) +
                                "\n')"))
        << d_.admin().error();
  }
  // Waits for the outcome of job id of the kind's table.
  std::string outcome(const std::string &jobs, int id) {
    return d_.wait_for_sql(
        "select status from " + jobs + " where report_id=" + std::to_string(id) +
            " and error_flag<>1 and status<>'' and status not like 'Started%'",
        [](const std::string &v) { return !v.empty(); }, 120);
  }
  void expect_same_as_alone(int id) {
    SCOPED_TRACE("report " + std::to_string(id));
    ASSERT_EQ(outcome("scheduled_reports", id).rfind("Processed Ok [", 0), 0u) << d_.log("error");
    ASSERT_EQ(outcome("demand_reports", id).rfind("Processed Ok [", 0), 0u) << d_.log("error");
    const std::string key = " where report_id=" + std::to_string(id);
    const std::string in_batch = d_.admin().scalar("select path from scheduled_report_instance" + key);
    const std::string alone = d_.admin().scalar("select path from demand_report_instance" + key);
    ASSERT_FALSE(in_batch.empty() || alone.empty());
    const auto batch_files = reportdrv::store_files(in_batch);
    const auto alone_files = reportdrv::store_files(alone);
    ASSERT_FALSE(alone_files.empty());
    ASSERT_EQ(batch_files.size(), alone_files.size());
    for (const auto &[name, bytes] : alone_files) {
      auto it = batch_files.find(name);
      ASSERT_NE(it, batch_files.end()) << name;
      EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
  }

 private:
  kxtest::DaemonSandbox &d_;
  time_t midnight_;
  std::map<int, std::string> definitions_;
};

const std::string kSummary = "[group]\ntype=SUMMARY\n";

// Two reports keyed on the words of a keyword list found in the request
// data of text events, over more rows than a block of the batch: in the
// batch each finds the words itself (what the one before it derived in a
// row is gone before it reads the row), as alone.
TEST(BatchStores, ReportsKeyedOnTheDataWordsStoreWhatTheyStoreAlone) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("batchwords");
  ASSERT_TRUE(d.ok());
  const std::string lists = d.root() + "/var/lib/lists";
  std::filesystem::create_directories(lists);
  {
    std::ofstream kw(d.root() + "/kw.txt");
    kw << "pets x dog OR cat\ngambling x poker OR casino\nweapons x gun\n";
  }
  ASSERT_EQ(shell("'" + std::string(KX_BIN_DIR) + "/kxz_write' < '" + d.root() + "/kw.txt' > '" + lists +
                  "/kxproxykwscan.kxz'")
                .first,
            0);
  Twins twins(d);
  using reqlog::EbField;
  const std::vector<EbField> per = {{7, 0x43, "DATE"}, {1, 0x16, "URI"}, {3, 0x16, "USER"}, {64, 0x16, "DATA"}};
  const std::vector<EbField> constants = {EbField{63, 0x03, "TYPE", EbField::Int, 8, ""}};
  const char *const words[] = {"dog", "cat", "poker", "casino", "gun", "plain"};
  std::vector<std::string> recs;
  std::vector<int64_t> times;
  uint32_t x = 5;
  for (int i = 0; i < 10000; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = x >> 8;
    const int64_t t = twins.from() + 60 + i * 5;
    times.push_back(t);
    const std::string data = std::string("a ") + words[r % 6] + " and " + words[(r >> 5) % 6];
    recs.push_back(reqlog::le32(static_cast<uint32_t>(t)) +
                   reqlog::cstr("http://www.site" + std::to_string(r % 50) + ".com/") +
                   reqlog::cstr("u" + std::to_string(r % 17)) + reqlog::cstr(data));
  }
  reqlog::LogImage img = reqlog::eb_image(reqlog::eb_header(per, constants), recs, times);
  img.times = times;
  reqlog::write_log(d.root() + "/logs", std::string(reqlog::prefix(reqlog::Format::EB)) + "ev", img);
  ASSERT_TRUE(d.configure_jobs({"scheduled", "demand"})) << d.admin().error();
  twins.queue(1, kSummary + "groupby=70\nsummary=9\norderby=9,-1\n" + kSummary + "groupby=3\nsummary=9\n");
  twins.queue(2, kSummary + "groupby=3\nsummary=9\norderby=9,-1\n" + kSummary +
                     "groupby=70\nsummary=9\norderby=9,-1\n[group]\ntype=DETAIL\ndetails=1,70\n");
  ASSERT_TRUE(d.start());
  twins.expect_same_as_alone(1);
  twins.expect_same_as_alone(2);
  EXPECT_TRUE(d.running());
}

// A report of a batch cancelled while the batch reads the logs ends
// "Stopped by user" at once, with nothing of it left, while the batch's
// other reports are still held at their finish (on a lock of their
// instance table that the test holds); they then finish as their demand
// twins, run after them, do alone.
TEST(BatchCancel, ACancelledReportEndsAtOnceAndTheOthersFinishAsAlone) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("batchcancel");
  ASSERT_TRUE(d.ok());
  Twins twins(d);
  reqlog::write_log(d.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(3000, static_cast<int32_t>(twins.from() + 60), 20)));
  ASSERT_TRUE(d.configure_jobs({"scheduled", "demand"})) << d.admin().error();
  // Job 1, the one cancelled, is held in its category script until the
  // request has reached it: it enters the batch's pass cancelled. It has a
  // second level, so that a pass that kept it would end it only after the
  // others' level 0 finish, which the lock holds.
  const std::string hold = d.root() + "/hold", held = d.root() + "/held";
  kxtest::hold_category_script(d.root(), "xx_HOLD", held, hold);
  { std::ofstream f(hold); }
  twins.queue(1,
              kSummary + "groupby=3\nsummary=9\norderby=9,-1\n" + kSummary +
                  "groupby=48\nsummary=9\n[fields metadata precompiled]\n48=|*\n",
              "language=xx_HOLD\n", true);
  twins.queue(2, kSummary + "groupby=3\nsummary=9,11\norderby=9,-1\n", "", true);
  twins.queue(3, kSummary + "groupby=32\nsummary=9\norderby=9,-1\n", "", true);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_path(held)) << d.log("error") << d.log("message");
  const std::string db = d.admin().scalar("select database()");
  kxtest::AdminConnection locker(db);
  ASSERT_TRUE(locker.exec("lock tables scheduled_report_instance read")) << locker.error();
  ASSERT_TRUE(d.admin().exec("insert into cancel_report (report_id, type, time, server) values "
                             "(1, 's', unix_timestamp(), 5)"));
  EXPECT_EQ(d.wait_for_sql("select count(*) from cancel_report", [](const std::string &v) { return v == "0"; }), "0")
      << d.log("error");
  std::filesystem::remove(hold);

  // Ended while the others wait at their finish.
  EXPECT_TRUE(d.wait_for_log("message", "Canceled scheduled report 1\n", 60)) << d.log("message") << d.log("error");
  const std::string waiting_sql = "select count(*) from information_schema.processlist where db='" + db +
                                  "' and info like 'lock tables scheduled_report_instance write%'";
  EXPECT_EQ(d.wait_for_sql(waiting_sql, [](const std::string &v) { return v != "0"; }), "1");
  EXPECT_EQ(kxtest::count_of(d.log("message"), "Finish scheduled report"), 0u) << d.log("message");
  for (const std::string &f : kxtest::files_below(d.root() + "/tmp")) ADD_FAILURE() << "left behind: " << f;
  ASSERT_TRUE(locker.exec("unlock tables")) << locker.error();

  EXPECT_EQ(twins.outcome("scheduled_reports", 1), "Stopped by user");
  EXPECT_EQ(d.admin().scalar("select count(*) from scheduled_report_instance where report_id=1"), "0");
  twins.queue_twin(2);
  twins.queue_twin(3);
  twins.expect_same_as_alone(2);
  twins.expect_same_as_alone(3);
  EXPECT_EQ(kxtest::count_of(d.log("message"), "Canceled scheduled report"), 1u) << d.log("message");
  EXPECT_TRUE(d.running());
}

}  // namespace
