// The daemon's settings loaded from rows of the `settings` table.
#include "src/support/settings.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "src/support/runtime.h"
#include "tests/db/dbtest.h"

using kxtest::AdminConnection;
using kxtest::TestDatabase;

namespace {

using Row = std::pair<std::string, std::optional<std::string>>;

// Every test shares one test database and the one global settings; each test runs with the
// database layer up and the settings reset at both ends, and each load replaces the settings
// table's rows, so no test sees another's rows or values.
class SettingsTest : public ::testing::Test {
 protected:
  // When no server is available db_ stays null; the tests that need it skip through KX_REQUIRE_DB,
  // and load reports a failure instead of dereferencing it.
  static void SetUpTestSuite() {
    if (kxtest::db_server_available()) db_ = new TestDatabase("settings");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  // db_initialize must return -1 before any test body runs, and the settings start from their
  // reset state whatever the previous test left.
  void SetUp() override {
    ASSERT_EQ(db_initialize(), -1);
    reporter_settings_reset(&settings);
  }
  // support_db is zeroed again before db_terminate because the global is read by the loader; load
  // already closes its own handle, so nothing is closed twice here.
  void TearDown() override {
    reporter_settings_reset(&settings);
    support_db = 0;
    db_terminate();
  }

  // Replaces the table's rows (in this order) and loads the settings; the
  // summary lines are returned.
  std::string load(const std::vector<Row> &rows) {
    // Without a usable database the case fails with a message and yields no output, so the
    // caller's checks compare against an empty summary.
    if (!db_ || !db_->ok()) {
      ADD_FAILURE() << "test database: " << (db_ ? db_->error() : "none");
      return "";
    }
    AdminConnection a(db_->name());
    // One multi-statement string: the delete comes first so the rows of an earlier case or test
    // never stay behind.
    std::string sql = "delete from settings;";
    // Rows go in in vector order, which the "later row wins" cases rely on; a nullopt value
    // becomes SQL NULL rather than an empty string.
    for (const auto &r : rows)
      sql += "insert into settings (name, value) values ('" + r.first + "'," +
             (r.second ? "'" + *r.second + "'" : std::string("NULL")) + ");";
    EXPECT_TRUE(a.exec(sql)) << a.error();
    // The loader reads through the global support_db, so a fresh handle is opened for each load
    // and closed and zeroed right after, leaving none open between loads.
    support_db = db_->open_handle();
    EXPECT_NE(support_db, 0);
    // The summary and any "is not a valid value" lines are written to stderr, which is captured
    // and returned to the caller.
    testing::internal::CaptureStderr();
    reporter_load_settings();
    std::string out = testing::internal::GetCapturedStderr();
    db_close(support_db);
    support_db = 0;
    return out;
  }
  // Created once per suite in SetUpTestSuite and deleted in TearDownTestSuite; null while no
  // server is available.
  static TestDatabase *db_;
};
TestDatabase *SettingsTest::db_ = nullptr;

// Maps an unset directory to "(null)" so it compares as a string, as in the cases that load no
// report_dir.
std::string str(const char *s) { return s ? s : "(null)"; }

// A lone report_dir row leaves every other field at its default; server_id is not read from this
// table, so the value set beforehand survives the load.
TEST_F(SettingsTest, OnlyAReportDirectoryKeepsEveryDefault) {
  KX_REQUIRE_DB();
  settings.server_id = 12;  // from the servers row, kept
  load({{"report_dir", "/srv/reports"}});
  EXPECT_EQ(settings.server_id, 12);
  EXPECT_EQ(settings.demand_count_max, 0);
  EXPECT_EQ(settings.scheduled_count_max, 0);
  EXPECT_EQ(settings.continuous_count_max, 0);
  EXPECT_EQ(settings.max_parallel_reports, 1);
  EXPECT_EQ(settings.ip_type, 3);
  EXPECT_EQ(settings.topk_buffer_size, 2000);
  EXPECT_EQ(settings.max_instances, 0);
  // Names are appended to both directories directly: both end with "/".
  EXPECT_EQ(str(settings.reports_directory), "/srv/reports/");
  EXPECT_EQ(str(settings.temp_directory), "/srv/reports/");
}

TEST_F(SettingsTest, TableOfRows) {
  KX_REQUIRE_DB();
  // The expected fields after loading rows; reports and temp are compared through str, so "(null)"
  // means the directory stays unset.
  struct Case {
    const char *what;
    std::vector<Row> rows;
    std::string reports, temp;
    int demand, scheduled, topk, ip_type, instances;
    long long report_size;
  } cases[] = {
      {"temp_dir gets a slash", {{"report_dir", "/r/"}, {"temp_dir", "/t"}}, "/r/", "/t/", 0, 0, 2000, 3, 0, 0},
      {"empty temp_dir is the report dir", {{"report_dir", "/r"}, {"temp_dir", ""}}, "/r/", "/r/", 0, 0, 2000, 3, 0, 0},
      {"later row wins", {{"report_dir", "/a"}, {"report_dir", "/b"}}, "/b/", "/b/", 0, 0, 2000, 3, 0, 0},
      {"names are case-sensitive", {{"Report_Dir", "/x"}, {"report_dir", "/r"}, {"MAX_INSTANCES", "4"}},
       "/r/", "/r/", 0, 0, 2000, 3, 0, 0},
      {"normal after demand", {{"concurrent_demand_reports", "4"}, {"concurrent_normal_reports", "2"}},
       "(null)", "(null)", 2, 2, 2000, 3, 0, 0},
      {"demand after normal", {{"concurrent_normal_reports", "2"}, {"concurrent_demand_reports", "4"}},
       "(null)", "(null)", 4, 2, 2000, 3, 0, 0},
      {"topk 50", {{"topk_buffer_size", "50"}}, "(null)", "(null)", 0, 0, 100, 3, 0, 0},
      {"topk 99", {{"topk_buffer_size", "99"}}, "(null)", "(null)", 0, 0, 100, 3, 0, 0},
      {"topk 101", {{"topk_buffer_size", "101"}}, "(null)", "(null)", 0, 0, 101, 3, 0, 0},
      {"topk 0", {{"topk_buffer_size", "0"}}, "(null)", "(null)", 0, 0, 100, 3, 0, 0},
      {"topk not a number", {{"topk_buffer_size", "lots"}}, "(null)", "(null)", 0, 0, 100, 3, 0, 0},
      {"ip_type 1", {{"ip_type", "1"}}, "(null)", "(null)", 0, 0, 2000, 1, 0, 0},
      {"ip_type 7", {{"ip_type", "7"}}, "(null)", "(null)", 0, 0, 2000, 3, 0, 0},
      {"ip_type 0", {{"ip_type", "0"}}, "(null)", "(null)", 0, 0, 2000, 3, 0, 0},
      {"64-bit sizes", {{"max_report_size", "5000000000"}, {"max_instances", "9"}}, "(null)", "(null)", 0, 0,
       2000, 3, 9, 5000000000LL},
      {"NULL values are absent",
       {{"max_instances", "5"}, {"max_instances", std::nullopt}, {"ip_type", std::nullopt},
        {"topk_buffer_size", std::nullopt}, {"concurrent_normal_reports", std::nullopt},
        {"max_report_size", std::nullopt}, {"unknown_key", std::nullopt}},
       "(null)", "(null)", 0, 0, 2000, 3, 5, 0},
      {"NULL report_dir clears it", {{"report_dir", "/r"}, {"report_dir", std::nullopt}, {"temp_dir", std::nullopt}},
       "(null)", "(null)", 0, 0, 2000, 3, 0, 0},
  };
  // Settings are not reset between cases: each load starts again from the defaults, so e.g. "topk
  // 50" gets 100 and "ip_type 7" gets 3 whatever the case before left. Case examples:
  // concurrent_normal_reports sets both the demand and the scheduled limit, so a demand row of 4
  // before it ends as 2/2, after it as 4/2.
  for (const auto &c : cases) {
    load(c.rows);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(str(settings.reports_directory), c.reports);
    EXPECT_EQ(str(settings.temp_directory), c.temp);
    EXPECT_EQ(settings.demand_count_max, c.demand);
    EXPECT_EQ(settings.scheduled_count_max, c.scheduled);
    EXPECT_EQ(settings.topk_buffer_size, c.topk);
    EXPECT_EQ(settings.ip_type, c.ip_type);
    EXPECT_EQ(settings.max_instances, c.instances);
    EXPECT_EQ(settings.max_report_size, c.report_size);
  }
}

// A number that is not a whole decimal, or is outside what its setting
// means, gets the setting's default and one message line; a valid value
// (blanks around it and a sign allowed) none.
TEST_F(SettingsTest, GarbledNumbersTakeTheirDefaultWithALine) {
  // Each getter widens its field to long long so one table covers every setting; the lambdas
  // without "-> long long" convert to Get only because their field already has that type.
  KX_REQUIRE_DB();
  using Get = long long (*)(const reporter_settings &);
  const Get parallel = [](const reporter_settings &s) -> long long { return s.max_parallel_reports; };
  const Get demand = [](const reporter_settings &s) -> long long { return s.demand_count_max; };
  const Get scheduled = [](const reporter_settings &s) -> long long { return s.scheduled_count_max; };
  const Get continuous = [](const reporter_settings &s) -> long long { return s.continuous_count_max; };
  const Get process = [](const reporter_settings &s) -> long long { return s.process_demand_reports; };
  const Get report_size = [](const reporter_settings &s) { return s.max_report_size; };
  const Get temp_size = [](const reporter_settings &s) { return s.max_temp_size; };
  const Get email_size = [](const reporter_settings &s) { return s.max_email_size; };
  const Get maxsize = [](const reporter_settings &s) { return s.report_maxsize; };
  const Get instances = [](const reporter_settings &s) -> long long { return s.max_instances; };
  const Get ip = [](const reporter_settings &s) -> long long { return s.ip_type; };
  const Get warning = [](const reporter_settings &s) -> long long { return s.unused_warning_time; };
  const Get disable = [](const reporter_settings &s) -> long long { return s.unused_disable_time; };
  const Get topk = [](const reporter_settings &s) -> long long { return s.topk_buffer_size; };
  struct Case {
    const char *name, *value;
    Get get;
    long long want;
    // Expected outcome per case: want is the value after the load, whether the row was accepted or
    // refused.
    bool line;  // the value is refused with a message line
  } cases[] = {
      {"max_parallel_reports", "0", parallel, 1, true},
      {"max_parallel_reports", "-2", parallel, 1, true},
      {"max_parallel_reports", "abc", parallel, 1, true},
      {"max_parallel_reports", "", parallel, 1, true},
      {"max_parallel_reports", "3x", parallel, 1, true},
      {"max_parallel_reports", "2.5", parallel, 1, true},
      {"max_parallel_reports", "99999999999", parallel, 1, true},
      {"max_parallel_reports", " 4 ", parallel, 4, false},
      {"max_parallel_reports", "+2", parallel, 2, false},
      {"concurrent_demand_reports", "abc", demand, 0, true},
      {"concurrent_demand_reports", "-1", demand, 0, true},
      {"concurrent_demand_reports", "3", demand, 3, false},
      {"concurrent_scheduled_reports", "-4", scheduled, 0, true},
      {"concurrent_continuous_reports", "x", continuous, 0, true},
      {"concurrent_normal_reports", "abc", scheduled, 0, true},
      {"process_demand_reports", "yes", process, 0, true},
      {"process_demand_reports", "-1", process, 0, true},
      {"max_report_size", "-5", report_size, 0, true},
      {"max_report_size", "1e9", report_size, 0, true},
      {"max_report_size", "5000000000", report_size, 5000000000LL, false},
      {"max_temp_size", "abc", temp_size, 0, true},
      {"max_email_size", "-1", email_size, 0, true},
      {"report_maxsize", "-1", maxsize, 0, true},
      {"report_maxsize", "lots", maxsize, 0, true},
      {"report_maxsize", "99999999999999999999", maxsize, 0, true},
      {"report_maxsize", "0", maxsize, 0, false},
      {"max_instances", "-2", instances, 0, true},
      {"ip_type", "abc", ip, 3, true},
      {"ip_type", "7", ip, 3, true},
      {"ip_type", "2", ip, 2, false},
      {"unused_warning_time", "-1", warning, 0, true},
      {"unused_warning_time", "soon", warning, 0, true},
      {"unused_disable_time", "-30", disable, 0, true},
      {"unused_disable_time", "99999999999", disable, 0, true},
      {"topk_buffer_size", "-5", topk, 100, true},
      {"topk_buffer_size", "lots", topk, 100, true},
      {"topk_buffer_size", "50", topk, 100, false},
      // Above the ceiling the default stays.
      {"topk_buffer_size", "2147483647", topk, 2000, true},
      {"topk_buffer_size", "1000001", topk, 2000, true},
      {"topk_buffer_size", "1000000", topk, 1000000, false},
  };
  // Each case loads report_dir plus the one row. The expected line names the raw value and the
  // value used, e.g. max_parallel_reports '0' gives "SETTINGS: max_parallel_reports '0' is not a
  // valid value; 1 is used". For an accepted value any refusal text at all fails the case.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "='" + c.value + "'");
    std::string out = load({{"report_dir", "/r"}, {c.name, c.value}});
    EXPECT_EQ(c.get(settings), c.want);
    const std::string line = std::string("SETTINGS: ") + c.name + " '" + c.value + "' is not a valid value; " +
                             std::to_string(c.want) + " is used\n";
    if (c.line) {
      EXPECT_NE(out.find(line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("is not a valid value"), std::string::npos) << out;
    }
  }
  // Both limits of concurrent_normal_reports fall back.
  load({{"concurrent_demand_reports", "4"}, {"concurrent_normal_reports", "-1"}});
  // A refused concurrent_normal_reports of -1 sets both limits back to 0, including the demand
  // limit of 4 that the earlier row had set.
  EXPECT_EQ(settings.demand_count_max, 0);
  EXPECT_EQ(settings.scheduled_count_max, 0);
}

// The whole summary must match line for line and in this order; server ID and the restricted line
// come from the values set before the load, not from the table.
TEST_F(SettingsTest, SummaryLines) {
  KX_REQUIRE_DB();
  settings.server_id = 3;
  settings.restricted = 1;
  std::string out = load({{"report_dir", "/srv/r"},
                          {"process_demand_reports", "1"},
                          {"concurrent_continuous_reports", "2"},
                          {"max_parallel_reports", "5"},
                          {"max_temp_size", "77"},
                          {"max_email_size", "88"},
                          {"report_maxsize", "99"},
                          {"unused_warning_time", "30"},
                          {"unused_disable_time", "60"}});
  // The processing lines do not follow the concurrent limits: continuous shows as disabled with a
  // limit of 2, and demand as enabled through process_demand_reports alone; both directories get
  // the trailing slash.
  EXPECT_EQ(out,
            "SETTINGS: server ID 3\n"
            "SETTINGS: restricted for selected reports\n"
            "SETTINGS: continuous report processing disabled\n"
            "SETTINGS: demand report processing enabled\n"
            "SETTINGS: scheduled report processing disabled\n"
            "SETTINGS: maximum concurrent demand reports - 0\n"
            "SETTINGS: maximum concurrent scheduled reports - 0\n"
            "SETTINGS: maximum concurrent continuous reports - 2\n"
            "SETTINGS: maximum parallel reports per thread - 5\n"
            "SETTINGS: reports directory - '/srv/r/'\n"
            "SETTINGS: temp files directory - '/srv/r/'\n"
            "SETTINGS: maximum report size - 0\n"
            "SETTINGS: maximum temporary file size - 77\n"
            "SETTINGS: maximum email message size - 88\n"
            "SETTINGS: maximum size of all reports - 99\n"
            "SETTINGS: maximum report instances - 0\n"
            "SETTINGS: IP address type - 3\n"
            "SETTINGS: unused reports warning delay (days) - 30\n"
            "SETTINGS: unused reports disable delay (days) - 60\n"
            "SETTINGS: fast Top N grouping buffer size - 2000\n");
}

// Needs no server: with support_db 0 the loader still resets to the defaults and prints its
// summary, with the unset reports directory shown as ''.
TEST_F(SettingsTest, NoConnectionLeavesTheDefaults) {
  settings.max_parallel_reports = 9;  // not a default: the load starts again from the defaults
  support_db = 0;
  testing::internal::CaptureStderr();
  reporter_load_settings();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(settings.max_parallel_reports, 1);
  EXPECT_EQ(settings.reports_directory, nullptr);
  EXPECT_NE(out.find("SETTINGS: can serve all reports (is not restricted)\n"), std::string::npos);
  EXPECT_NE(out.find("SETTINGS: reports directory - ''\n"), std::string::npos);
}

}  // namespace
