// A continuous report's period written on a MariaDB server of the test's
// own, for what must not happen to the shared test server: its session
// killed or the server restarted in the middle of a write, a small
// max_allowed_packet, a server that folds table names.  The client library
// is pointed at the private server's socket before it starts.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "src/report/output/continuous.h"
#include "src/report/group/group.h"
#include "tests/db/dbtest.h"
#include "tests/db/private_server.h"
#include "tests/engine/group_fixture.h"

namespace {

using grouptest::GroupRun;
using grouptest::Row;
using kxtest::os_user;
using kxtest::PrivateServer;

const char kByUser[] = "[group]\ntype=SUMMARY\ngroupby=3\nsummary=9,10,11\n";
const char kDatabase[] = "kxcont";

// The columns the report makes for kByUser.
const char kTable[] =
    "create table contrep (date bigint not null, groupby text not null, request_count bigint not null, "
    "request_allowed bigint not null, request_denied bigint not null, index (date)) engine=MyISAM "
    "default charset=utf8mb4";

// A client connection of the installing account to the private server.
class Owner {
 public:
  explicit Owner(const PrivateServer &server) {
    m_ = mysql_init(nullptr);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m_, "localhost", os_user().c_str(), "", kDatabase, 0, server.socket().c_str(),
                            CLIENT_MULTI_STATEMENTS)) {
      mysql_close(m_);
      m_ = nullptr;
    }
  }
  ~Owner() {
    if (m_) mysql_close(m_);
  }
  Owner(const Owner &) = delete;
  Owner &operator=(const Owner &) = delete;
  bool ok() const { return m_ != nullptr; }
  std::string error() const { return m_ ? mysql_error(m_) : "no connection"; }

  bool exec(const std::string &sql) {
    if (!m_ || mysql_query(m_, sql.c_str()) != 0) return false;
    for (;;) {
      if (MYSQL_RES *r = mysql_store_result(m_)) mysql_free_result(r);
      int st = mysql_next_result(m_);
      if (st > 0) return false;
      if (st < 0) return true;
    }
  }
  // Every row, columns joined by "|".
  std::vector<std::string> rows(const std::string &sql) {
    std::vector<std::string> out;
    if (!m_ || mysql_query(m_, sql.c_str()) != 0) return {"<error: " + error() + ">"};
    MYSQL_RES *res = mysql_store_result(m_);
    if (!res) return out;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::string line;
      for (unsigned i = 0; i < n; ++i) line += (i ? "|" : "") + std::string(row[i] ? row[i] : "NULL");
      out.push_back(line);
    }
    mysql_free_result(res);
    return out;
  }

 private:
  MYSQL *m_ = nullptr;
};

class ContinuousServerTest : public ::testing::Test {
 protected:
  // Installs and starts the private server with the options given, makes
  // the database and opens the layer's handle on it.
  // One server for the tests of a process, started anew for each: the
  // client library reads the socket once, when it starts.
  static void SetUpTestSuite() { shared_ = new PrivateServer; }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void start(const std::vector<std::string> &options = {}) {
    ASSERT_TRUE(server_.installed());
    server_.stop();
    setenv("MYSQL_UNIX_PORT", server_.socket().c_str(), 1);
    ASSERT_TRUE(server_.start(options));
    ASSERT_TRUE(server_.exec_as_owner(std::string("drop database if exists ") + kDatabase + "; create database " +
                                      kDatabase + " character set utf8mb4"));
    ASSERT_EQ(db_initialize(), -1);
    handle_ = db_open(kDatabase, "localhost", os_user().c_str(), "");
    ASSERT_NE(handle_, 0);
  }
  void TearDown() override {
    if (handle_) db_close(handle_);
    db_terminate();
  }

  // One period: each of users with `each` allowed requests.
  std::unique_ptr<GroupRun> period(time_t start, const std::vector<std::string> &users, int each,
                                   const char *table = "contrep") {
    auto r = std::make_unique<GroupRun>(kByUser, REPORT_CONTINUOUS);
    r->rep->table = strdup(table);
    r->rep->start = start;
    Row typed;
    typed.empty(FIELD_USER, 0x16);
    r->rep->groups = group_initialize(r->rep, 0, GROUP_MAX_GROUPS_CONTINUOUS, typed.rec(), typed.map());
    EXPECT_NE(r->rep->groups, nullptr);
    for (int pass = 0; pass < each; ++pass)
      for (const std::string &u : users) {
        Row row;
        row.text(FIELD_USER, u).num(FIELD_DENIED_FLAG, 0, 0x71);
        EXPECT_EQ(group_add_record(r->rep->groups, row.rec(), row.map(), -1, nullptr, r->rep, nullptr), 0);
      }
    return r;
  }

  // n users with keys of `bytes` bytes: several statements' worth.
  static std::vector<std::string> users(int n, size_t bytes) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string k = "user" + std::to_string(i) + "-";
      out.push_back(k + std::string(bytes - k.size(), 'x'));
    }
    return out;
  }

  // Every group of the period stored once with its count, and the date.
  void expect_stored_once(Owner &owner, time_t start, size_t groups, int each) {
    const std::string date = std::to_string(start);
    EXPECT_EQ(owner.rows("select count(*), count(distinct groupby), sum(request_count), min(request_count), "
                         "max(request_count) from contrep where date=" + date),
              (std::vector<std::string>{grouptest::join(std::to_string(groups), "|", std::to_string(groups), "|",
                                                        std::to_string(groups * each), "|", std::to_string(each), "|",
                                                        std::to_string(each))}));
    EXPECT_EQ(owner.rows("select * from contrep_di"), (std::vector<std::string>{date}));
  }

  // The server thread of the layer's statement held in the trigger, once
  // it waits there; empty when it never comes (two minutes).
  static std::string held_statement(Owner &watch) {
    for (int i = 0; i < 6000; ++i) {
      auto ids = watch.rows("select id from information_schema.processlist where state='User lock'");
      if (!ids.empty()) return ids[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  static PrivateServer *shared_;
  PrivateServer &server_ = *shared_;
  int handle_ = 0;
};

PrivateServer *ContinuousServerTest::shared_ = nullptr;

// The 200th row the session inserts waits for the user lock "kxhold", so
// the test holds a multi-row INSERT in the middle: the rows before it are
// stored (MyISAM keeps them when the statement ends early).
const char kHoldTrigger[] =
    "create trigger hold after insert on contrep for each row begin "
    "set @kxrows = coalesce(@kxrows, 0) + 1; "
    "if @kxrows = 200 then set @kxheld = get_lock('kxhold', 3600); set @kxheld = release_lock('kxhold'); end if; "
    "end";

// A session lost in the middle of a period's INSERT (killed from another
// session, or the server restarted) never stores a row twice: the period
// is written again from its start, and the job succeeds.
TEST_F(ContinuousServerTest, ALostSessionDuringAWriteStoresEachRowOnce) {
  KX_REQUIRE_DB();  // the same tools as the shared test server
  start();
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "server restarted" : "connection killed");
    auto holder = std::make_unique<Owner>(server_);
    ASSERT_TRUE(holder->ok()) << holder->error();
    ASSERT_TRUE(holder->exec("drop table if exists contrep, contrep_di")) << holder->error();
    ASSERT_TRUE(holder->exec(kTable)) << holder->error();
    ASSERT_TRUE(holder->exec(kHoldTrigger)) << holder->error();
    ASSERT_EQ(holder->rows("select get_lock('kxhold', 10)"), (std::vector<std::string>{"1"}));
    // About 2000 bytes a row: 300 rows are three statements, and the 200th
    // row lies in the second.
    const auto keys = users(300, 2000);
    auto r = period(1800000000, keys, 2);
    // The trigger counts the rows of the writer's session from here.
    ASSERT_NE(db_query(handle_, "set @kxrows = 0"), nullptr);
    const unsigned long sessions = db_reconnect_count(handle_);
    testing::internal::CaptureStderr();
    std::atomic<int> written{1};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      written = group_write_db(r->rep->groups, r->rep, handle_);
      done = true;
    });
    // Nothing fails before the writer is joined: each step says what went wrong.
    std::string failed;
    {
      Owner watch(server_);
      const std::string id = watch.ok() ? held_statement(watch) : "";
      if (id.empty()) failed = "the write never reached the held row";
      else if (!restart && !watch.exec("kill connection " + id)) failed = "kill: " + watch.error();
    }
    if (!restart || !failed.empty()) {
      holder->exec("do release_lock('kxhold')");
    } else {
      holder.reset();
      server_.stop();
      // Back once the layer has seen the lost session (or the writer has
      // ended: the server may end the statement before the session).
      while (db_reconnect_count(handle_) == sessions && !done)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!server_.start()) failed = "the server did not start again";
    }
    writer.join();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(failed, "");
    EXPECT_EQ(written.load(), -1) << (r->rep->error ? r->rep->error : "");
    Owner check(server_);
    ASSERT_TRUE(check.ok()) << check.error();
    expect_stored_once(check, 1800000000, keys.size(), 2);
  }
}

// A server that folds table names (lower_case_table_names=1): a result
// table named like one of the daemon's own in any case is that table.
TEST_F(ContinuousServerTest, AFoldingServerKeepsReportsOutOfItsOwnTablesInAnyCase) {
  KX_REQUIRE_DB();
  start({"--lower-case-table-names=1"});
  for (const char *name : {"SETTINGS", "Delete_Files", "Global_di", "Continuous_Reports", "settings"}) {
    EXPECT_FALSE(continuous_table_allowed(handle_, name)) << name;
    EXPECT_FALSE(continuous_tables_of_a_report(handle_, name, 1)) << name;
  }
  for (const char *name : {"Traffic_By_Group", "Settings2"}) EXPECT_TRUE(continuous_table_allowed(handle_, name));
}

// A period of several MB on a server that takes packets of 1 MiB at most:
// every row and the date are stored.
TEST_F(ContinuousServerTest, APeriodLargerThanThePacketLimitIsStoredWhole) {
  KX_REQUIRE_DB();
  start({"--max-allowed-packet=1M"});
  const auto keys = users(900, 6000);
  auto r = period(1800003600, keys, 1);
  testing::internal::CaptureStderr();
  const int written = group_write_db(r->rep->groups, r->rep, handle_);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, -1) << (r->rep->error ? r->rep->error : "");
  Owner check(server_);
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check.rows("select @@global.max_allowed_packet"), (std::vector<std::string>{"1048576"}));
  expect_stored_once(check, 1800003600, keys.size(), 1);
  EXPECT_EQ(check.rows("select sum(length(groupby)) from contrep"), (std::vector<std::string>{"5400000"}));
}

}  // namespace
