// A statement issued while the server is down waits for it: the layer
// reconnects when the server is back and the caller sees success.  The
// test runs a MariaDB server of its own (the shared test server must not
// be stopped under the other tests), so the client library is pointed at
// its socket before it starts.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "tests/db/dbtest.h"
#include "tests/db/private_server.h"

namespace {

using kxtest::os_user;
using kxtest::PrivateServer;

TEST(DbRestart, StatementWaitsForTheServerAndSucceeds) {
  KX_REQUIRE_DB();  // the same tools as the shared test server
  PrivateServer server;
  ASSERT_TRUE(server.installed());
  // The client library reads the socket once, when it starts.
  setenv("MYSQL_UNIX_PORT", server.socket().c_str(), 1);
  ASSERT_TRUE(server.start());
  ASSERT_EQ(db_initialize(), -1);
  int h = db_open("mysql", "localhost", os_user().c_str(), "");
  ASSERT_NE(h, 0);
  DB_RESULT *rs = db_execute(h, "select 1");
  ASSERT_NE(rs, nullptr);
  rs->close(rs);

  server.stop();
  testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  std::string answer;
  std::thread t([&] {
    DB_RESULT *r = db_execute(h, "select 6 * 7");
    if (r) {
      answer = r->fields[0];
      r->close(r);
    }
    done = true;
  });
  // Once the statement has seen the lost session, bring the server back.
  while (db_reconnect_count(h) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(server.start());
  t.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "42");
  EXPECT_EQ(db_reconnect_count(h), 1u);
  // The failed reconnect is reported once for the statement.
  std::string msg = "Could not connect to database.  (ip=localhost  user=" + os_user() + "  db name=mysql)\n";
  EXPECT_EQ(err, msg);
  db_close(h);
  db_terminate();
}

}  // namespace
