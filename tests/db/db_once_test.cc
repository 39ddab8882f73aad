// A statement that must not run twice (db_query_once) is never sent again
// on a new session after the one it was sent on was lost: it fails at once,
// the reconnect count tells, and the next statement makes a new session.
#include <string>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "tests/db/dbtest.h"

namespace {

using kxtest::AdminConnection;
using kxtest::TestDatabase;

TEST(DbOnce, AStatementSentOnALostSessionIsNotSentAgain) {
  KX_REQUIRE_DB();
  TestDatabase db("once");
  ASSERT_TRUE(db.ok()) << db.error();
  const int h = db.open_handle();
  ASSERT_NE(h, 0);
  AdminConnection admin(db.name());
  ASSERT_TRUE(admin.exec("create table once_rows (a int) engine=MyISAM")) << admin.error();
  DB_RESULT *rs = db_execute(h, "select connection_id()");
  ASSERT_NE(rs, nullptr);
  const std::string id = rs->fields[0];
  rs->close(rs);
  // The session ends under the handle: the next statement is sent on it
  // and its answer lost.
  ASSERT_TRUE(admin.exec("kill connection " + id)) << admin.error();
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_query_once(h, "insert into once_rows values (1), (2)"), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(db_reconnect_count(h), 1u);
  EXPECT_EQ(admin.scalar("select count(*) from once_rows"), "0");
  // The next one makes a new session and is sent once.
  EXPECT_NE(db_query_once(h, "insert into once_rows values (3)"), nullptr);
  EXPECT_EQ(db_reconnect_count(h), 1u);
  EXPECT_EQ(admin.scalar("select group_concat(a) from once_rows"), "3");
  db_close(h);
  db_terminate();
}

}  // namespace
