// Request logs as the daemon meets them: a log whose data was cut short
// while its index stayed whole is reported with the records it still holds,
// and the message log names it.
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/logfiles/logfile.h"
#include "src/table/table.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

// Hits by user (field 9) of a finished SUMMARY table grouped by user.
std::map<std::string, long long> hits_by_user(const std::string &path) {
  std::map<std::string, long long> out;
  TABLE *t = table_open(TABLE_READ, nullptr, path.c_str(), nullptr, 0, 0);
  if (!t) return out;
  while (table_read_record(t) == -1) {
    const char *user = record_value_text(t->rec[0]);
    for (RECORD *e = t->rec; e->type; e++)
      if (e->type == 9) out[user ? user : ""] = static_cast<long long>(record_value_uint(*e));
  }
  table_close(t);
  return out;
}

TEST(Logs, ACutLogIsReportedWithTheRecordsItHoldsAndNamed) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("logs");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() +
                             "'), ('temp_dir', '" + d.root() + "/tmp/'), ('process_demand_reports', '1'), ('concurrent_demand_reports', '2')"));
  std::filesystem::create_directories(d.root() + "/tmp");

  // Two logs of 40 records, the second one's data cut inside its record 25
  // (its index still lists all 40).
  const time_t t0 = time(nullptr) - 7200;
  auto whole = reqlog::sb_sample(40, static_cast<int32_t>(t0), 10);
  auto cut = reqlog::sb_sample(40, static_cast<int32_t>(t0 + 5), 10);
  reqlog::write_log(d.root() + "/logs", "kxlogger_requests_bin_1", reqlog::sb_image(whole));
  reqlog::LogImage img = reqlog::sb_image(cut);
  std::string cut_log = reqlog::write_log(d.root() + "/logs", "kxlogger_requests_bin_2", img);
  reqlog::truncate_file(cut_log, reqlog::record_offset(img, 25) + 5);

  // Counted here from the records written: all of the first log, the 25
  // whole records of the second.
  std::map<std::string, long long> want;
  for (const auto &r : whole) want[r.user]++;
  for (size_t i = 0; i < 25; i++) want[cut[i].user]++;

  char def[256];
  snprintf(def, sizeof def,
           "[general]\nversion=1\n[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n[static_filter]\ndate=@ %lld %lld\n",
           static_cast<long long>(t0), static_cast<long long>(t0 + 1000));
  ASSERT_TRUE(d.admin().exec(
      "insert into demand_reports (report_id, name, login, next_run_time, definition) values (1, 'users', 'admin', "
      "now() - interval 2 second, '" +
      std::string(def) + "')"));
  ASSERT_TRUE(d.start());
  std::string status = d.wait_for_sql(
      "select status from demand_reports where report_id=1",
      [](const std::string &v) { return v.rfind("Processed Ok", 0) == 0 || v.rfind("Error", 0) == 0; });
  ASSERT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d.log("error") << d.log("message");

  std::string path = d.admin().scalar("select path from demand_report_instance where report_id=1");
  ASSERT_EQ(path.rfind(d.store(), 0), 0u) << path;
  EXPECT_EQ(hits_by_user(path + "root"), want);
  EXPECT_TRUE(d.wait_for_log("message",
                             "Request log ../logs/kxlogger_requests_bin_2.log is damaged: 25 of its 40 indexed "
                             "records can be read\n"))
      << d.log("message");
  EXPECT_EQ(d.log("message").find("kxlogger_requests_bin_1"), std::string::npos) << d.log("message");
  d.stop(SIGTERM);
}

// Runs a demand report of users' hits over [from, to] and waits for it:
// its hits by user, or an empty map with the failure added.
std::map<std::string, long long> report_users(kxtest::DaemonSandbox &d, int id, time_t from, time_t to) {
  char def[256];
  snprintf(def, sizeof def,
           "[general]\nversion=1\n[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n[static_filter]\ndate=@ %lld %lld\n",
           static_cast<long long>(from), static_cast<long long>(to));
  const std::string sid = std::to_string(id);
  EXPECT_TRUE(d.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) values (" +
                             sid + ", 'users', 'admin', now() - interval 2 second, '" + def + "')"));
  std::string status = d.wait_for_sql(
      "select status from demand_reports where report_id=" + sid,
      [](const std::string &v) { return v.rfind("Processed Ok", 0) == 0 || v.rfind("Error", 0) == 0; });
  EXPECT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d.log("error") << d.log("message");
  std::string path = d.admin().scalar("select path from demand_report_instance where report_id=" + sid);
  return hits_by_user(path + "root");
}

void sandbox_settings(kxtest::DaemonSandbox &d) {
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() +
                             "'), ('temp_dir', '" + d.root() + "/tmp/'), ('process_demand_reports', '1'), "
                             "('concurrent_demand_reports', '2')"));
  std::filesystem::create_directories(d.root() + "/tmp");
}

// Writes dir/name.log and its index from records, with a run of NULs
// (not indexed) before record `nuls_at`.
void write_with_nuls(const std::string &dir, const std::string &name, const std::string &header,
                     const std::vector<std::string> &records, size_t nuls_at) {
  std::string log = header, ndx;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i == nuls_at) log += std::string(3000, '\0');
    ndx += reqlog::le32(static_cast<uint32_t>(log.size()));
    log += records[i];
  }
  reqlog::write_file(dir + "/" + name + ".log", log);
  reqlog::write_file(dir + "/" + name + ".ndx", ndx);
}

// A log of each format with a run of NULs between two records (what a
// crash leaves) and a record whose URL is over the reader's limit (what a
// web user can send): the report counts every other record, ends
// "Processed Ok", and the message log names each stretch.
TEST(Logs, ABadStretchCostsOnlyItself) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("stretch");
  ASSERT_TRUE(d.ok());
  sandbox_settings(d);
  const time_t t0 = time(nullptr) - 7200;
  const std::string logs = d.root() + "/logs", huge = "http://x/" + std::string(INPUT_RECORD_MAXSIZE + 10, 'q');
  std::map<std::string, long long> want;
  std::vector<std::string> sb, eb, txt;
  for (int i = 0; i < 100; ++i) {
    const int32_t t = static_cast<int32_t>(t0 + 10 * i);
    const std::string uri = i == 70 ? huge : "http://site/" + std::to_string(i), n = std::to_string(i % 3);
    reqlog::SbRecord r = reqlog::sb_sample(1, t)[0];
    r.user = "s" + n;
    r.uri = uri;
    sb.push_back(reqlog::sb_record(r));
    eb.push_back(reqlog::eb_sample_record(t, 0xC0A80001u, "e" + n, uri, 1));
    txt.push_back(std::to_string(t) + " " + uri + " 10.0.0.1 t" + n + " g 0 1\n");
    if (i != 70)
      for (const char *f : {"s", "e", "t"}) want[f + n]++;
  }
  write_with_nuls(logs, "kxlogger_requests_bin_d", "", sb, 40);
  write_with_nuls(logs, "kxlogger_requests_ext_d",
                  reqlog::eb_header(reqlog::eb_sample_fields(), reqlog::eb_sample_constants()), eb, 40);
  write_with_nuls(logs, "kxlogger_requests_txt_d", "", txt, 40);
  ASSERT_TRUE(d.start());
  EXPECT_EQ(report_users(d, 1, t0, t0 + 1000), want);
  for (const char *f : {"bin", "ext", "txt"}) {
    // The NULs, then the long record.
    const std::string name = std::string("Request log ../logs/kxlogger_requests_") + f + "_d.log is damaged: ";
    EXPECT_TRUE(d.wait_for_log_count("message", name, 2)) << d.log("message");
    EXPECT_TRUE(d.wait_for_log("message", name + "3000 bytes from offset ")) << d.log("message");
  }
  d.stop(SIGTERM);
}

// A log replaced by another of the same name and size but of another day
// (restored, regenerated): the report of the new day counts all its
// records, not none by the old log's cached times.
TEST(Logs, AReplacedLogIsReadWithItsOwnTimes) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("replaced");
  ASSERT_TRUE(d.ok());
  sandbox_settings(d);
  const time_t day2 = time(nullptr) - 7200, day1 = day2 - 86400;
  const std::string logs = d.root() + "/logs";
  auto old_recs = reqlog::sb_sample(200, static_cast<int32_t>(day1), 5);
  auto new_recs = reqlog::sb_sample(200, static_cast<int32_t>(day2), 5);
  reqlog::write_log(logs, "kxlogger_requests_bin_r", reqlog::sb_image(old_recs), reqlog::Rep::Fresh);
  // The new day's log under another name, then moved over the old one; the
  // old one's date cache stays.
  std::string fresh = reqlog::write_log(logs, "kxlogger_requests_bin_n", reqlog::sb_image(new_recs));
  ASSERT_EQ(reqlog::filesize_of(fresh), reqlog::filesize_of(logs + "/kxlogger_requests_bin_r.log"));
  ASSERT_EQ(rename(fresh.c_str(), (logs + "/kxlogger_requests_bin_r.log").c_str()), 0);
  ASSERT_EQ(rename((logs + "/kxlogger_requests_bin_n.ndx").c_str(), (logs + "/kxlogger_requests_bin_r.ndx").c_str()), 0);
  std::map<std::string, long long> want;
  for (const auto &r : new_recs) want[r.user]++;
  ASSERT_TRUE(d.start());
  EXPECT_EQ(report_users(d, 1, day2, day2 + 3600), want);
  d.stop(SIGTERM);
}

}  // namespace
