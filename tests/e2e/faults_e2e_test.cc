// The real daemon under faults and load: a run over its temporary size
// limit, a request log damaged in the middle, hundreds of small jobs in a
// row (memory and open descriptors stay level), a cancel during a run, and
// its database sessions killed during a run.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/record/record.h"
#include "src/table/table.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

namespace fs = std::filesystem;

// The hits (field 9) of a table file's rows added up; -1 when it cannot be
// opened.
long long total_hits(const std::string &path) {
  TABLE *t = table_open(TABLE_READ, nullptr, path.c_str(), nullptr, 0, 0);
  if (!t) return -1;
  long long sum = 0;
  while (table_read_record(t) == -1)
    for (RECORD *e = t->rec; e->type; e++)
      if (e != t->rec && e->type == 9) sum += static_cast<long long>(record_value_uint(*e));
  table_close(t);
  return sum;
}

using kxtest::files_below;

// One line of /proc/PID/status ("VmRSS:" ...) as a number of kB; -1 when
// missing.
long proc_status_kb(pid_t pid, const std::string &key) {
  std::string text = kxtest::read_text_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find("\n" + key + ":");
  return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

int open_descriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    n++;
  return ec ? -1 : n;
}

constexpr const char *kSingleLevel = kxtest::kOneLevelDefinition;
constexpr const char *kTwoLevel = kxtest::kTwoLevelDefinition;

std::string definition(const char *format, time_t from, time_t to) { return kxtest::definition_of(format, from, to); }

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_DB();
    ASSERT_TRUE(d_.ok());
    fs::create_directories(temp());
  }
  void TearDown() override {
    if (d_.running()) d_.stop(SIGTERM);
  }

  std::string temp() const { return d_.root() + "/tmp/"; }

  // The settings rows, with extra ones (read once at the daemon's start).
  void configure(const std::map<std::string, std::string> &extra = {}) {
    std::map<std::string, std::string> s = {{"report_dir", d_.store()},
                                            {"temp_dir", temp()},
                                            {"process_demand_reports", "1"},
                                            {"concurrent_demand_reports", "2"},
                                            {"max_parallel_reports", "3"}};
    for (const auto &[k, v] : extra) s[k] = v;
    std::string sql = "insert into settings (name, value) values ";
    for (const auto &[k, v] : s) sql += std::string(sql.back() == ')' ? "," : "") + "('" + k + "', '" + v + "')";
    ASSERT_TRUE(d_.admin().exec(sql)) << d_.admin().error();
  }

  void queue(int id, const std::string &def, int seconds_ago = 2) {
    ASSERT_TRUE(d_.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) "
                                "values (" +
                                std::to_string(id) + ", 'r" + std::to_string(id) + "', 'admin', now() - interval " +
                                std::to_string(seconds_ago) + " second, '" + def + "')"))
        << d_.admin().error();
  }

  template <typename Pred>
  std::string wait_for(const std::string &sql, Pred pred, int seconds = 30) {
    return d_.wait_for_sql(sql, pred, seconds);
  }
  // The job's status once it is saved (not "" and not "Started ...").
  std::string final_status(int id, int seconds = 30) {
    return wait_for(
        "select status from demand_reports where report_id=" + std::to_string(id) + " and error_flag<>1 and status<>''",
        [](const std::string &v) { return !v.empty(); }, seconds);
  }
  std::string scalar(const std::string &sql) { return d_.admin().scalar(sql); }

  kxtest::DaemonSandbox d_{"faults"};
};

TEST_F(Faults, TemporarySizeLimitFailsTheRunAndTheNextJobGoesOn) {
  configure({{"max_temp_size", "300"}});
  const time_t t0 = time(nullptr) - 7200;
  reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(200, static_cast<int32_t>(t0), 10)));
  // The second level's rows go to temporary files: far more than 300 bytes.
  queue(1, definition(kTwoLevel, t0, t0 + 2000), 3);
  queue(2, definition(kSingleLevel, t0, t0 + 2000), 2);
  ASSERT_TRUE(d_.start());

  std::string failed = final_status(1);
  EXPECT_EQ(failed.rfind("Error 10601: (status) Temporary File Size Limit 300 Exceeded by ", 0), 0u)
      << failed << d_.log("error");
  EXPECT_EQ(scalar("select error_flag from demand_reports where report_id=1"), "2");
  EXPECT_EQ(final_status(2).rfind("Processed Ok [", 0), 0u) << d_.log("error");
  EXPECT_TRUE(d_.wait_for_log("error", "Error processing demand report 1 'Error 10601", 5)) << d_.log("error");

  // Only the good job has an instance, and only its files are left.
  EXPECT_EQ(scalar("select count(*) from demand_report_instance where report_id=1"), "0");
  std::string path = scalar("select path from demand_report_instance where report_id=2");
  ASSERT_EQ(path.rfind(d_.store(), 0), 0u) << path;
  for (const std::string &f : files_below(d_.store())) EXPECT_EQ(f.rfind(path, 0), 0u) << "left behind: " << f;
  for (const std::string &f : files_below(temp())) ADD_FAILURE() << "temporary file left behind: " << f;
  EXPECT_TRUE(d_.running());
}

// A log of the window damaged in the middle: the report covers what can be
// read, the log after it included.
class DamagedLog : public Faults, public ::testing::WithParamInterface<reqlog::Format> {};

TEST_P(DamagedLog, ReportCompletesOverWhatCanBeRead) {
  configure();
  const reqlog::Format format = GetParam();
  const time_t t0 = time(nullptr) - 7200;
  const int n = 300;
  std::vector<int64_t> first, second;
  for (int i = 0; i < n; i++) {
    first.push_back(t0 + i * 5);
    second.push_back(t0 + 2000 + i * 5);
  }
  // Bytes of the middle records overwritten: their dates go with them.
  reqlog::LogImage img = reqlog::image_with_times(format, first);
  std::string damaged = reqlog::write_log(d_.root() + "/logs", std::string(reqlog::prefix(format)) + "1", img);
  std::string bytes = reqlog::read_file(damaged);
  const long at = reqlog::record_offset(img, n / 2);
  const long span = reqlog::record_offset(img, n / 2 + 5) - at;
  bytes.replace(static_cast<size_t>(at), static_cast<size_t>(span), static_cast<size_t>(span), '\xFF');
  reqlog::write_file(damaged, bytes);
  reqlog::write_log(d_.root() + "/logs", std::string(reqlog::prefix(format)) + "2",
                    reqlog::image_with_times(format, second));

  queue(1, definition(kSingleLevel, t0, t0 + 4000));
  queue(2, definition(kSingleLevel, t0 + 2000, t0 + 4000), 1);
  ASSERT_TRUE(d_.start());
  std::string status = final_status(1);
  ASSERT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d_.log("error");
  long long hits = total_hits(scalar("select path from demand_report_instance where report_id=1") + "root");
  // Every record before the damage and every record of the clean log; none
  // of the overwritten ones.
  EXPECT_GE(hits, n / 2 + n) << d_.log("error");
  EXPECT_LE(hits, 2 * n - 5);
  // The clean log alone, once more: all of it.
  ASSERT_EQ(final_status(2).rfind("Processed Ok [", 0), 0u) << d_.log("error");
  EXPECT_EQ(total_hits(scalar("select path from demand_report_instance where report_id=2") + "root"), n);
  EXPECT_TRUE(d_.running());
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedLog,
                         ::testing::Values(reqlog::Format::SB, reqlog::Format::EB, reqlog::Format::TXT),
                         [](const auto &info) {
                           return std::string(info.param == reqlog::Format::SB   ? "SB"
                                              : info.param == reqlog::Format::EB ? "EB"
                                                                                 : "TXT");
                         });

// A log whose two-level report has thousands of second-level tables.
void write_long_log(const std::string &logs, time_t t0, int users) {
  auto recs = reqlog::sb_sample(users, static_cast<int32_t>(t0), 1);
  for (int i = 0; i < users; i++) {
    recs[i].user = "u";
    recs[i].user += std::to_string(i);
  }
  reqlog::write_log(logs, "kxlogger_requests_bin_1", reqlog::sb_image(recs));
}

TEST_F(Faults, CancelStopsARunningReport) {
  configure();
  // The category script holds the report in its run until the request has
  // reached it: the run is under way when it is cancelled, however fast or
  // slow the machine is.
  const std::string hold = d_.root() + "/hold", held = d_.root() + "/held";
  kxtest::hold_category_script(d_.root(), "xx_HOLD", held, hold);
  { std::ofstream f(hold); }
  const time_t t0 = time(nullptr) - 86400;
  write_long_log(d_.root() + "/logs", t0, 2000);
  queue(1, kxtest::definition_of(kTwoLevel, t0, t0 + 86400, "language=xx_HOLD\n"));
  ASSERT_TRUE(d_.start());
  ASSERT_TRUE(d_.wait_for_path(held)) << d_.log("error") << d_.log("message");
  ASSERT_EQ(scalar("select error_flag from demand_reports where report_id=1"), "1");
  ASSERT_TRUE(d_.admin().exec("insert into cancel_report (report_id, type, time, server) values "
                              "(1, 'd', unix_timestamp(), 5)"));
  // The request is served (taken from the table) while the run is held.
  EXPECT_EQ(wait_for("select count(*) from cancel_report", [](const std::string &v) { return v == "0"; }), "0")
      << d_.log("error");
  fs::remove(hold);
  EXPECT_EQ(final_status(1), "Stopped by user") << d_.log("error");
  EXPECT_EQ(scalar("select error_flag from demand_reports where report_id=1"), "0");
  EXPECT_EQ(scalar("select next_run_time from demand_reports where report_id=1"), "0000-00-00 00:00:00");
  EXPECT_EQ(scalar("select count(*) from demand_report_instance"), "0");
  EXPECT_TRUE(d_.wait_for_log("message", "Canceled demand report 1\n", 5));
  for (const std::string &f : files_below(temp())) ADD_FAILURE() << "temporary file left behind: " << f;
  // The daemon takes the next job.
  queue(2, definition(kSingleLevel, t0, t0 + 600));
  EXPECT_EQ(final_status(2).rfind("Processed Ok [", 0), 0u) << d_.log("error");
}

TEST_F(Faults, KilledDatabaseSessionsLoseNoJobAndRunNoneTwice) {
  configure();
  // The category script holds the report in its run while the sessions are
  // killed, so the worker's own session is among them however fast or slow
  // the machine is; the rest of the run meets more kills.
  const std::string hold = d_.root() + "/hold", held = d_.root() + "/held";
  kxtest::hold_category_script(d_.root(), "xx_HOLD", held, hold);
  { std::ofstream f(hold); }
  const time_t t0 = time(nullptr) - 86400;
  write_long_log(d_.root() + "/logs", t0, 2000);
  queue(1, kxtest::definition_of(kTwoLevel, t0, t0 + 86400, "language=xx_HOLD\n"));
  ASSERT_TRUE(d_.start());
  ASSERT_TRUE(d_.wait_for_path(held)) << d_.log("error") << d_.log("message");
  ASSERT_EQ(scalar("select error_flag from demand_reports where report_id=1"), "1");
  // Every session of the daemon on its database, a few times during the run.
  const std::string db = scalar("select database()");
  int killed = 0;
  for (int round = 0; round < 8; round++) {
    if (round == 4) fs::remove(hold);
    MYSQL *m = d_.admin().raw();
    std::string sql = "select id from information_schema.processlist where db='" + db + "' and id<>connection_id()";
    ASSERT_EQ(mysql_query(m, sql.c_str()), 0) << mysql_error(m);
    MYSQL_RES *r = mysql_store_result(m);
    std::vector<std::string> ids;
    while (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr) ids.push_back(row[0]);
    if (r) mysql_free_result(r);
    for (const std::string &id : ids)
      if (d_.admin().exec("kill " + id)) killed++;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_GT(killed, 0);
  // Saved (done or failed), or released and run again: one outcome.
  std::string status = final_status(1, 100);
  if (status.rfind("Processed Ok [", 0) == 0) {
    EXPECT_EQ(scalar("select count(*) from demand_report_instance where report_id=1"), "1");
  } else {
    EXPECT_EQ(status.rfind("Error ", 0), 0u) << status;
    EXPECT_EQ(scalar("select count(*) from demand_report_instance where report_id=1"), "0");
  }
  EXPECT_TRUE(d_.running());
  queue(2, definition(kSingleLevel, t0, t0 + 600));
  EXPECT_EQ(final_status(2).rfind("Processed Ok [", 0), 0u) << d_.log("error");
  EXPECT_EQ(scalar("select count(*) from demand_report_instance where report_id=2"), "1");
  // Nothing runs it a second time: once the daemon has stopped, job 1 has
  // the one outcome it had.
  const std::string instances = scalar("select count(*) from demand_report_instance where report_id=1");
  d_.stop(SIGTERM);
  EXPECT_EQ(scalar("select count(*) from demand_report_instance where report_id=1"), instances);
  EXPECT_TRUE(instances == "0" || instances == "1") << instances;
}

// How many small jobs the load test runs (KX_E2E_LOAD_JOBS, default 500).
int load_jobs() {
  const char *v = getenv("KX_E2E_LOAD_JOBS");
  int n = v ? atoi(v) : 0;
  return n >= 20 ? n : 500;
}

TEST_F(Faults, HundredsOfSmallJobsLeaveMemoryAndDescriptorsLevel) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's quarantine and shadow memory grow with every allocation:
  // resident memory then says nothing about leaks.
  GTEST_SKIP() << "resident memory is not comparable under a sanitizer";
#endif
  configure({{"concurrent_demand_reports", "25"}});
  const time_t t0 = time(nullptr) - 7200;
  reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(20, static_cast<int32_t>(t0), 10)));
  const std::string def = definition(kSingleLevel, t0, t0 + 1000);
  const int total = load_jobs();
  const int first = std::min(50, total / 10);
  auto queue_range = [&](int from, int to) {
    std::string sql = "insert into demand_reports (report_id, name, login, next_run_time, definition) values ";
    for (int id = from; id <= to; id++) {
      if (id != from) sql += ',';
      sql += '(';
      sql += std::to_string(id);
      sql += ", 'r', 'admin', now() - interval 2 second, '";
      sql += def;
      sql += "')";
    }
    ASSERT_TRUE(d_.admin().exec(sql)) << d_.admin().error();
  };
  // Done: every job of 1..last saved, and no report running any more.
  auto wait_done = [&](int last) {
    const std::string sql = "select count(*) from demand_reports where status like 'Processed Ok%' and report_id<=" +
                            std::to_string(last);
    std::string done = wait_for(sql, [&](const std::string &v) { return v == std::to_string(last); }, 120);
    ASSERT_EQ(done, std::to_string(last)) << d_.log("error");
  };
  // The workers free their reports and connections after saving the status:
  // the descriptor count once it has held still for a second (20 s at most).
  auto settled_descriptors = [&] {
    int last = open_descriptors(d_.pid()), same = 0;
    for (int i = 0; i < 100 && same < 5; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      int now = open_descriptors(d_.pid());
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  };

  ASSERT_TRUE(d_.start());
  ASSERT_TRUE(d_.wait_for_log("message", "Starting Report Generator"));
  const int fds_at_start = settled_descriptors();

  queue_range(1, first);
  wait_done(first);
  const int fds_first = settled_descriptors();
  const long rss_first = proc_status_kb(d_.pid(), "VmRSS");

  queue_range(first + 1, total);
  wait_done(total);
  const int fds_last = settled_descriptors();
  const long rss_last = proc_status_kb(d_.pid(), "VmRSS");

  // Each job exactly once.
  EXPECT_EQ(scalar("select count(*) from demand_report_instance"), std::to_string(total));
  EXPECT_EQ(scalar("select count(distinct report_id) from demand_report_instance"), std::to_string(total));
  ASSERT_GT(rss_first, 0);
  EXPECT_LE(rss_last, rss_first + rss_first / 10 + 2048)
      << "resident kB after " << first << " jobs: " << rss_first << ", after " << total << ": " << rss_last;
  EXPECT_EQ(fds_last, fds_first) << "descriptors at start " << fds_at_start;
  // Beyond the log and agent descriptors opened by the first jobs, none.
  EXPECT_LE(fds_first, fds_at_start + 4) << "descriptors at start " << fds_at_start;
  RecordProperty("rss_kb_first", std::to_string(rss_first));
  RecordProperty("rss_kb_last", std::to_string(rss_last));
}

}  // namespace
