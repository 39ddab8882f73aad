// A lost session is ended on the server before anything is sent again, but
// only on the server run it was on: when the address has moved to another
// server meanwhile (a fail-over), the lost session's number there may be
// another client's. The test runs two MariaDB servers of its own behind a
// relay it moves from one to the other; the client library reads the
// socket once, when it starts, so the test has a program of its own.
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "tests/db/dbtest.h"
#include "tests/db/private_server.h"
#include "tests/db/session_proxy.h"

namespace {

using kxtest::os_user;
using kxtest::PrivateServer;

// A session of another client of the server on socket.
std::unique_ptr<kxtest::AdminConnection> session_of(const PrivateServer &server) {
  return std::make_unique<kxtest::AdminConnection>("", server.socket().c_str(), os_user().c_str(), "");
}

unsigned long number_of(kxtest::AdminConnection &session) { return mysql_thread_id(session.raw()); }

// The address moves to another server (a fail-over) while a session is
// lost: the lost session's number names nothing of it there, so the new
// server's session of that number, another client's, is not killed.
TEST(DbFailover, ALostSessionOfAnotherServerKillsNothingThere) {
  KX_REQUIRE_DB();
  PrivateServer first, second;
  ASSERT_TRUE(first.installed());
  ASSERT_TRUE(second.installed());
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  kxtest::SessionProxy address(first.socket());
  ASSERT_TRUE(address.ok());
  setenv("MYSQL_UNIX_PORT", address.path().c_str(), 1);
  ASSERT_EQ(db_initialize(), -1);
  // The daemon's session on the first server gets a number higher than
  // the second server has given yet.
  unsigned long second_next = 0;
  {
    auto look = session_of(second);
    ASSERT_TRUE(look->ok());
    second_next = number_of(*look) + 1;
  }
  for (;;) {
    auto look = session_of(first);
    ASSERT_TRUE(look->ok());
    if (number_of(*look) > second_next + 2) break;
  }
  int h = db_open("mysql", "localhost", os_user().c_str(), "");
  ASSERT_NE(h, 0);
  DB_RESULT *rs = db_execute(h, "select connection_id()");
  ASSERT_NE(rs, nullptr);
  const std::string lost = rs->fields[0];
  rs->close(rs);
  // Another client of the second server holds the same number; the next
  // session there is numbered higher.
  std::unique_ptr<kxtest::AdminConnection> other;
  while (!other) {
    auto s = session_of(second);
    ASSERT_TRUE(s->ok());
    ASSERT_LE(number_of(*s), std::stoul(lost));
    if (std::to_string(number_of(*s)) == lost) other = std::move(s);
  }

  address.set_upstream(second.socket());
  ASSERT_TRUE(address.cut(lost));
  testing::internal::CaptureStderr();
  rs = db_execute(h, "select 6 * 7");
  testing::internal::GetCapturedStderr();
  ASSERT_NE(rs, nullptr);
  EXPECT_STREQ(rs->fields[0], "42");
  rs->close(rs);
  EXPECT_EQ(db_reconnect_count(h), 1u);
  EXPECT_EQ(other->scalar("select 1"), "1") << "the second server's session " << lost << " was killed";
  db_close(h);
  db_terminate();
}


}  // namespace
