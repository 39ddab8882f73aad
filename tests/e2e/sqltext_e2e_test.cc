// Texts from outside (request logs, definitions, job rows) on their way into
// the database through the real daemon: whatever the server's sql_mode, no
// text ends a literal and each is stored byte for byte; a continuous
// report's result table is never one of the daemon's own tables, nor a
// table of other columns.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/db/private_server.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

namespace fs = std::filesystem;

// text as a quoted literal for a statement on m (escaped for m's session).
std::string literal(MYSQL *m, const std::string &text) {
  std::string e(2 * text.size() + 1, '\0');
  e.resize(mysql_real_escape_string(m, e.data(), text.data(), text.size()));
  return "'" + e + "'";
}

// The settings rows every test here starts from.
void configure(kxtest::DaemonSandbox &d) {
  ASSERT_TRUE(d.configure_jobs({"demand", "continuous"})) << d.admin().error();
}

// The start of the current hour: an hourly continuous report due then
// covers the hour before it.
time_t this_hour() { return time(nullptr) / 3600 * 3600; }

// An hourly continuous report of users (or of the field groupby) and their
// hits into table, due at the start of this hour.
void queue_continuous(kxtest::DaemonSandbox &d, int id, const std::string &table, int groupby = 3) {
  const std::string def =
      "[general]\nversion=1\n[group]\ntype=SUMMARY\ngroupby=" + std::to_string(groupby) + "\nsummary=9\n";
  ASSERT_TRUE(d.admin().exec("insert into continuous_reports (report_id, name, login, next_run_time, run_interval, "
                             "report_table, definition) values (" +
                             std::to_string(id) + ", 'c', 'admin', from_unixtime(" + std::to_string(this_hour()) +
                             "), 23, " + literal(d.admin().raw(), table) + ", '" + def + "')"))
      << d.admin().error();
}

// The status of a job once it is saved (not "" and not "Started ...").
std::string final_status(kxtest::DaemonSandbox &d, const std::string &table, int id, int seconds = 90) {
  return d.wait_for_sql(
      "select status from " + table + " where report_id=" + std::to_string(id) + " and error_flag<>1 and status<>''",
      [](const std::string &v) { return !v.empty(); }, seconds);
}

// Every value of the first column of sql, in the order the server gives.
std::vector<std::string> column(kxtest::AdminConnection &a, const std::string &sql) {
  std::vector<std::string> out;
  MYSQL *m = a.raw();
  if (mysql_query(m, sql.c_str()) != 0) return {"<error: " + std::string(mysql_error(m)) + ">"};
  MYSQL_RES *r = mysql_store_result(m);
  while (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr) {
    unsigned long *len = mysql_fetch_lengths(r);
    out.push_back(row[0] ? std::string(row[0], len[0]) : "NULL");
  }
  if (r) mysql_free_result(r);
  return out;
}

// A server whose global sql_mode holds NO_BACKSLASH_ESCAPES (a server of
// this test's own: the shared one serves other tests meanwhile). A user name
// of the request log reaches a continuous report's table, an invalid
// regular expression of a definition the status UPDATE: each is stored as
// it was, and no other row changes.
TEST(SqlText, NoTextEndsALiteralUnderNoBackslashEscapes) {
  KX_REQUIRE_DB();
  kxtest::PrivateServer server;
  ASSERT_TRUE(server.installed());
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.add_test_account());
  const std::string shared = getenv("MYSQL_UNIX_PORT");
  setenv("MYSQL_UNIX_PORT", server.socket().c_str(), 1);
  auto d = std::make_unique<kxtest::DaemonSandbox>("sqlmode");
  ASSERT_TRUE(d->ok());
  configure(*d);
  kxtest::AdminConnection &a = d->admin();
  const std::string mode = a.scalar("select @@global.sql_mode");
  ASSERT_TRUE(a.exec("set global sql_mode=concat(@@global.sql_mode, ',NO_BACKSLASH_ESCAPES')")) << a.error();
  // Sessions made from now on take it.
  EXPECT_NE(kxtest::AdminConnection().scalar("select @@session.sql_mode").find("NO_BACKSLASH_ESCAPES"),
            std::string::npos);

  // Users of the log: quotes and backslashes, and one that would add rows
  // (every job owner's login) were a quote to end its literal.
  const std::vector<std::string> users = {
      "o'brien", "back\\slash\\", "\"dq\"", "\\'",
      "a', 1), (0, (select group_concat(login) from demand_reports), 1) -- "};
  const time_t hour = this_hour();
  auto recs = reqlog::sb_sample(40, static_cast<int32_t>(hour - 3600 + 5), 10);
  for (size_t i = 0; i < recs.size(); i++) recs[i].user = users[i % users.size()];
  reqlog::write_log(d->root() + "/logs", "kxlogger_requests_bin_1", reqlog::sb_image(recs));
  queue_continuous(*d, 1, "cont_users");

  // An invalid expression whose quote would end the status literal and
  // rewrite every job's status.
  const std::string expression = "(a', error_flag=0, status=name where 1=1 -- ";
  const std::string def =
      kxtest::definition_of(kxtest::kOneLevelDefinition, hour - 3600, hour) + "user=~ \"" + expression + "\"\n";
  ASSERT_TRUE(a.exec("insert into demand_reports (report_id, name, login, next_run_time, definition) values "
                     "(1, 'd1', 'admin', now() - interval 2 second, " +
                     literal(a.raw(), def) +
                     "), (2, 'd2', 'admin', now() + interval 1 day, ''), (3, 'd3', 'admin', 0, '')"))
      << a.error();
  ASSERT_TRUE(a.exec("update demand_reports set status='untouched' where report_id in (2, 3)")) << a.error();

  ASSERT_TRUE(d->start());
  EXPECT_EQ(final_status(*d, "demand_reports", 1),
            "Error 10153: (def) Invalid regular expression '" + expression + "' in the filter")
      << d->log("error");
  EXPECT_EQ(final_status(*d, "continuous_reports", 1).rfind("Processed Ok [", 0), 0u) << d->log("error");
  EXPECT_EQ(column(a, "select status from demand_reports where report_id in (2, 3)"),
            (std::vector<std::string>{"untouched", "untouched"}));
  std::vector<std::string> expected = users;
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> stored = column(a, "select groupby from cont_users");
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(a.scalar("select count(*) from cont_users where date<>" + std::to_string(hour - 3600)), "0");
  EXPECT_EQ(a.scalar("select sum(request_count) from cont_users"), "40");
  d->stop(SIGTERM);

  EXPECT_TRUE(a.exec("set global sql_mode=" + literal(a.raw(), mode))) << a.error();
  d.reset();
  setenv("MYSQL_UNIX_PORT", shared.c_str(), 1);
}

class ContinuousTables : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_DB();
    ASSERT_TRUE(d_.ok());
    configure(d_);
  }
  void TearDown() override {
    if (d_.running()) d_.stop(SIGTERM);
  }
  // n records of the hour before this one, with the given users and URLs
  // in turn.
  void write_log(const std::vector<std::string> &users, const std::vector<std::string> &urls, int n = 40) {
    auto recs = reqlog::sb_sample(n, static_cast<int32_t>(this_hour() - 3600 + 5), 10);
    for (size_t i = 0; i < recs.size(); i++) {
      if (!users.empty()) recs[i].user = users[i % users.size()];
      if (!urls.empty()) recs[i].uri = urls[i % urls.size()];
    }
    reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1", reqlog::sb_image(recs));
  }
  std::string scalar(const std::string &sql) { return d_.admin().scalar(sql); }

  kxtest::DaemonSandbox d_{"sqltables"};
};

// A continuous job naming a table of the daemon's own (or its "_di" form)
// is refused before it reads a log; one naming a table of other columns
// fails and writes nothing; the daemon's tables keep every row, and a job
// of its own table goes on.
TEST_F(ContinuousTables, OnlyTheReportsOwnTablesAreWritten) {
  // The user names that made a setting and removed a log.
  write_log({"max_report_size", d_.root() + "/logs/kxlogger_requests_bin_1.log"}, {});
  ASSERT_TRUE(d_.admin().exec("create table cont_other (date bigint, groupby text, hits bigint)")) << d_.admin().error();
  const std::vector<std::string> refused = {"settings", "delete_files", "settings_di"};
  int id = 1;
  for (const std::string &t : refused) queue_continuous(d_, id++, t);
  queue_continuous(d_, 4, "cont_other");
  queue_continuous(d_, 5, "cont_ok");
  const std::string settings = scalar("select group_concat(name, '=', value order by name) from settings");
  ASSERT_TRUE(d_.start());
  id = 1;
  for (const std::string &t : refused)
    EXPECT_EQ(final_status(d_, "continuous_reports", id++),
              "Error 10427: (process) The table '" + t + "' is not allowed as a result table")
        << d_.log("error");
  EXPECT_EQ(final_status(d_, "continuous_reports", 4),
            "Error 10423: (process) The table 'cont_other' has other columns than the report writes")
      << d_.log("error");
  EXPECT_EQ(final_status(d_, "continuous_reports", 5).rfind("Processed Ok [", 0), 0u) << d_.log("error");
  EXPECT_EQ(scalar("select sum(request_count) from cont_ok"), "40");
  d_.stop(SIGTERM);
  EXPECT_EQ(scalar("select group_concat(name, '=', value order by name) from settings"), settings);
  EXPECT_EQ(scalar("select count(*) from delete_files"), "0");
  EXPECT_TRUE(fs::exists(d_.root() + "/logs/kxlogger_requests_bin_1.log"));
  EXPECT_EQ(scalar("select count(*) from cont_other"), "0");
  EXPECT_EQ(scalar("select count(*) from information_schema.tables where table_schema=database() and table_name in "
                   "('settings_di', 'settings_di_di', 'delete_files_di', 'cont_other_di')"),
            "0");
  EXPECT_EQ(scalar("select count(*) from continuous_reports where error_flag=2"), "4");
}

// A URL in Latin-1 is stored with U+FFFD for its stray byte, and the job
// succeeds.
TEST_F(ContinuousTables, ATextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  write_log({}, {"http://x.example/caf\xe9", "http://x.example/ok"});
  queue_continuous(d_, 1, "cont_urls", 1);
  ASSERT_TRUE(d_.start());
  EXPECT_EQ(final_status(d_, "continuous_reports", 1).rfind("Processed Ok [", 0), 0u) << d_.log("error");
  std::vector<std::string> stored = column(d_.admin(), "select concat(groupby, '=', request_count) from cont_urls");
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"http://x.example/caf\xef\xbf\xbd=20", "http://x.example/ok=20"}));
  EXPECT_EQ(scalar("select count(*) from cont_urls_di"), "1");
}

}  // namespace
