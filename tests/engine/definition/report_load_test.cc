// Loading a report's definition from the reporting database: page
// extensions, the definition text, the report file number under the table
// lock, the store paths. Runs against the private MariaDB server.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "src/report/definition/definition.h"
#include "src/report/model/report.h"
#include "src/report/definition/report_load.h"
#include "src/report/model/tfile.h"
#include "src/support/settings.h"
#include "tests/db/dbtest.h"
#include "tests/fixtures/tmpdir.h"

namespace {

using kxtest::AdminConnection;
using kxtest::TestDatabase;

// kDemand adds a static filter with an absolute date; loaded as a scheduled report it fails with
// error 10136. kScheduled has only the group, so any kind loads it.
const char kDemand[] = "[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n[static_filter]\ndate=>= 100\n";
const char kScheduled[] = "[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n";

// Fixture around one shared test database, created once per suite. Each test clears the job
// tables, the extensions table and global, and leaves one global row with next_rep_file 7. So the
// first load takes file number 7 and leaves "8".
class ReportLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The database exists only when the server does; otherwise db_ stays null and SetUp skips
    // every test.
    if (kxtest::db_server_available()) db_ = new TestDatabase("load");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    if (!kxtest::db_server_available()) GTEST_SKIP() << "no test database server";
    ASSERT_TRUE(db_ && db_->ok()) << (db_ ? db_->error() : "none");
    ASSERT_EQ(db_initialize(), -1);
    handle_ = db_->open_handle();
    ASSERT_NE(handle_, 0);
    admin_ = std::make_unique<AdminConnection>(db_->name());
    ASSERT_TRUE(admin_->ok()) << admin_->error();
    // The expected numbers in every test (7 taken, "8" left) rest on this reset of global to a
    // single row with id 1.
    ASSERT_TRUE(admin_->exec("delete from demand_reports; delete from scheduled_reports; "
                             "delete from continuous_reports; delete from html_extensions; "
                             "delete from global; insert into global (id, next_rep_file) values (1, 7)"))
        << admin_->error();
    ASSERT_FALSE(store_.path().empty());
    // The copies are strdup'd because TearDown frees them. The trailing slash lets the loaded
    // paths, such as reports/0/7/, be appended directly.
    settings_.reports_directory = strdup((store_.path() + "/reports/").c_str());
    settings_.temp_directory = strdup((store_.path() + "/temp/").c_str());
  }

  void TearDown() override {
    free_report(rep_);
    free(settings_.reports_directory);
    free(settings_.temp_directory);
    settings_.reports_directory = settings_.temp_directory = nullptr;
    // A skipped or failed SetUp leaves handle_ at 0, and then db_terminate is not called.
    if (handle_) db_terminate();
  }

  // A job row of kind with the definition text (null: SQL NULL); the run
  // for it in rep_.
  void job(int kind, const char *definition) {
    // Any kind other than demand or scheduled goes to continuous_reports.
    const char *table = kind == REPORT_DEMAND      ? "demand_reports"
                        : kind == REPORT_SCHEDULED ? "scheduled_reports"
                                                   : "continuous_reports";
    std::string value = "NULL";
    if (definition) {
      // 2n+1 bytes is the most mysql_real_escape_string can write for n input bytes; the resize
      // keeps only the length it returns.
      std::string e(2 * strlen(definition) + 1, '\0');
      e.resize(mysql_real_escape_string(admin_->raw(), e.data(), definition, strlen(definition)));
      value = "'" + e + "'";
    }
    // Report id 5, name 'n' and login 'o' match the arguments given to new_report_initialize
    // below, so the load finds this row.
    ASSERT_TRUE(admin_->exec(std::string("insert into ") + table +
                             " (report_id, name, login, definition) values (5, 'n', 'o', " + value + ")"))
        << admin_->error();
    rep_ = new_report_initialize(kind, 5, "n", "o", 0, 0, handle_, &settings_);
    ASSERT_NE(rep_, nullptr);
  }

  // Empty when there is no run or no error text, so a successful load compares equal to "".
  std::string error() const { return rep_ && rep_->error ? rep_->error : ""; }
  std::string next_number() { return admin_->scalar("select next_rep_file from global"); }

  // Whether another session can write the table global at once (no lock
  // of the run's session is left on it).
  bool global_unlocked() {
    // A separate session is used. With lock_wait_timeout at 3 seconds, the update fails instead of
    // hanging if the run's session still holds a lock on global.
    AdminConnection other(db_->name());
    return other.exec("set session lock_wait_timeout=3; update global set id=id");
  }

  static TestDatabase *db_;
  int handle_ = 0;
  std::unique_ptr<AdminConnection> admin_;
  TempDir store_{"kxload"};
  reporter_settings settings_;
  REPORT *rep_ = nullptr;
};
TestDatabase *ReportLoadTest::db_ = nullptr;

TEST_F(ReportLoadTest, DemandReportLoads) {
  job(REPORT_DEMAND, kDemand);
  // The load returns 1 on success and 0 on failure; error() is streamed so that a failure shows
  // its text.
  ASSERT_EQ(load_report_definition(rep_, 0), 1) << error();
  EXPECT_EQ(error(), "");
  EXPECT_EQ(rep_->file_id, 7);
  EXPECT_EQ(next_number(), "8");
  ASSERT_NE(rep_->def, nullptr);
  EXPECT_EQ(rep_->type_hints, type_hints);
  EXPECT_EQ(rep_->html_extensions_size, 0);  // an empty table: none, and the load goes on
  ASSERT_NE(rep_->root_path, nullptr);
  ASSERT_NE(rep_->temp_path, nullptr);
  // The root path is the reports folder, then "0/", then the file number 7.
  EXPECT_EQ(std::string(rep_->root_path), store_.path() + "/reports/0/7/");
  // The run's folder, in the process's own folder of runs there.
  EXPECT_EQ(std::string(rep_->temp_path), tfile_run_parent(store_.path() + "/temp/") + "7/");
  EXPECT_EQ(std::string(rep_->temp_path).rfind(store_.path() + "/temp/kxreporter-", 0), 0u) << rep_->temp_path;
  EXPECT_TRUE(global_unlocked());
}

// A continuous report still takes file number 7, but no store paths are built for it.
TEST_F(ReportLoadTest, ContinuousReportHasNoPaths) {
  job(REPORT_CONTINUOUS, kScheduled);
  ASSERT_EQ(load_report_definition(rep_, 0), 1) << error();
  EXPECT_EQ(rep_->file_id, 7);
  EXPECT_EQ(rep_->root_path, nullptr);
  EXPECT_EQ(rep_->temp_path, nullptr);
}

// number_after shows whether a number was taken. A NULL definition and a missing row fail before
// taking one (7 stays). With global emptied, the scalar reads "". When next_rep_file is 0, the
// load fails and global is left holding 1. A parse error comes after the number is taken (8 left).
TEST_F(ReportLoadTest, FailuresAndTheirTexts) {
  struct {
    const char *what;
    int kind;
    const char *definition;  // null: SQL NULL; "-": no job row
    const char *global;      // statements run before the load
    const char *error;
    const char *number_after;
  } cases[] = {
      {"NULL definition", REPORT_DEMAND, nullptr, "", "Error 10100: (def) Memory Allocation Error", "7"},
      {"no job row", REPORT_SCHEDULED, "-", "",
       "Error 10101: (def) Error retrieving the report definition from db", "7"},
      {"empty global", REPORT_DEMAND, kDemand, "delete from global",
       "Error 10102: (def) Error retrieving the next report ID", ""},
      {"zero in global", REPORT_DEMAND, kDemand, "update global set next_rep_file=0",
       "Error 10102: (def) Error retrieving the next report ID", "1"},
      {"parse error takes a number", REPORT_SCHEDULED, kDemand, "",
       "Error 10136: (def) Scheduled reports cannot contain absolute dates", "8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from a single global row at 7, since the previous case may have
    // changed or removed it.
    ASSERT_TRUE(admin_->exec("delete from demand_reports; delete from scheduled_reports; delete from global; "
                             "insert into global (id, next_rep_file) values (1, 7)"));
    if (*c.global) {
      ASSERT_TRUE(admin_->exec(c.global)) << admin_->error();
    }
    free_report(rep_);
    rep_ = nullptr;
    // The "-" marker creates the run without inserting any job row.
    if (c.definition && strcmp(c.definition, "-") == 0) {
      rep_ = new_report_initialize(c.kind, 5, "n", "o", 0, 0, handle_, &settings_);
    } else {
      job(c.kind, c.definition);
    }
    ASSERT_NE(rep_, nullptr);
    EXPECT_EQ(load_report_definition(rep_, 0), 0);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(next_number(), c.number_after);
    EXPECT_TRUE(global_unlocked());
  }
}

TEST_F(ReportLoadTest, ExtensionsSortedAndSearchedWithoutCase) {
  // A table that allows NULL rows, as an older schema might.
  ASSERT_TRUE(admin_->exec("alter table html_extensions drop primary key, modify extension varchar(64) null; "
                           "insert into html_extensions values ('php'), (NULL), ('HTM'), ('html'), "
                           "('Asp'), (NULL), ('_x')"))
      << admin_->error();
  job(REPORT_DEMAND, kDemand);
  ASSERT_EQ(load_report_definition(rep_, 0), 1) << error();
  // The two NULL rows are skipped, leaving five. They are sorted without regard to case: "_x" <
  // "asp" < "htm" < "html" < "php".
  ASSERT_EQ(rep_->html_extensions_size, 5);
  const char *order[] = {"_x", "Asp", "HTM", "html", "php"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(rep_->html_extensions[i], order[i]);
  for (const char *yes : {"htm", "HTML", "PHP", "asp", "_X"}) {
    EXPECT_TRUE(report_is_html_extension(rep_, yes)) << yes;
  }
  // Matching needs the whole extension: a prefix ("ht") or a longer name ("phps") fails, and so
  // does the empty text.
  for (const char *no : {"", "jpg", "ht", "phps"}) {
    EXPECT_FALSE(report_is_html_extension(rep_, no)) << no;
  }
  EXPECT_FALSE(report_is_html_extension(rep_, nullptr));
  // The schema is restored because the database is shared by every test in the suite, and SetUp
  // only deletes rows.
  ASSERT_TRUE(admin_->exec("delete from html_extensions; alter table html_extensions "
                           "modify extension varchar(64) not null, add primary key (extension)"))
      << admin_->error();
}

// The admin session kills the run's own connection. report_take_file_number then meets the lost
// session, reconnects and repeats its sequence.
TEST_F(ReportLoadTest, FileNumberSequenceRestartsAfterALostLock) {
  DB_RESULT *rs = db_execute(handle_, "select connection_id()");
  ASSERT_NE(rs, nullptr);
  // The connection id is copied into a std::string before the result is closed.
  std::string id = rs->fields[0];
  rs->close(rs);
  ASSERT_TRUE(admin_->exec("kill " + id));
  const unsigned long before = db_reconnect_count(handle_);
  // The first statement finds the session gone; the sequence that began
  // before the reconnect runs again on the new session.
  EXPECT_EQ(report_take_file_number(handle_), 8);
  EXPECT_GT(db_reconnect_count(handle_), before);
  // Starting from 7, the call across the reconnect returns 8 and leaves 9; global is unlocked
  // afterwards.
  EXPECT_EQ(next_number(), "9");
  EXPECT_TRUE(global_unlocked());
  // Without a reconnect one number is taken.
  EXPECT_EQ(report_take_file_number(handle_), 9);
  EXPECT_EQ(next_number(), "10");
}

}  // namespace
