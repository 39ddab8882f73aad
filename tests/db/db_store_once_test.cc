// Rows that no unique key guards (db_store_once) are stored once when the
// session is lost with their INSERT held on the server, whether the server
// kept the rows or not. The test holds the INSERT in a trigger on a user
// lock it owns and loses the session there: killed from another connection,
// or cut on the client's side only, so that the server thread still runs
// the INSERT while the client makes its new session. The hold ends only
// once the client has gone on.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "tests/db/dbtest.h"
#include "tests/db/held_statement.h"

namespace {

using kxtest::AdminConnection;
using kxtest::TestDatabase;

TEST(DbStoreOnce, ARowWhoseSessionWasLostIsStoredOnce) {
  KX_REQUIRE_DB();
  struct Case {
    const char *name;
    const char *engine;  // MyISAM keeps a row whose trigger the kill ended
    const char *when;    // before: the row not stored; after: stored, its answer lost
    bool cut;            // the client's side cut, the server thread left running
  } cases[] = {
      {"killed, held before the row is stored", "InnoDB", "before", false},
      {"killed, held after the row was stored, answer lost", "MyISAM", "after", false},
      {"cut, held before the row is stored", "InnoDB", "before", true},
      {"cut, held after the row was stored", "InnoDB", "after", true},
      {"cut, held before the row is stored", "MyISAM", "before", true},
      {"cut, held after the row was stored", "MyISAM", "after", true},
  };
  TestDatabase db("storeonce");
  ASSERT_TRUE(db.ok()) << db.error();
  const std::string lock = "kxstore_" + std::to_string(getpid());
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (" + c.engine + ")");
    AdminConnection holder(db.name());
    ASSERT_TRUE(holder.ok()) << holder.error();
    ASSERT_TRUE(holder.exec(std::string("drop table if exists rows_once; create table rows_once (k varchar(20)) "
                                        "engine=") + c.engine))
        << holder.error();
    // Only the session that set @kxhold waits: a new session goes through.
    ASSERT_TRUE(holder.exec(kxtest::hold_trigger(c.when, "insert", "rows_once", lock, true)))
        << holder.error();
    ASSERT_EQ(holder.scalar("select get_lock('" + lock + "', 10)"), "1");
    ASSERT_EQ(db_initialize(), -1);
    const int h = db.open_handle();
    ASSERT_NE(h, 0);
    MYSQL *session = db_query(h, "set @kxhold = 1");
    ASSERT_NE(session, nullptr);
    const int fd = mysql_get_socket(session);
    testing::internal::CaptureStderr();
    bool stored = false;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      stored = db_store_once(h, "insert into rows_once values ('k1')", "select count(*) from rows_once where k='k1'");
      done = true;
    });
    // Nothing fails before the writer is joined: each step says what went wrong.
    std::string failed;
    std::string id;
    if (!c.cut) {
      failed = kxtest::kill_held(db.name(), "the INSERT");
    } else {
      AdminConnection watch;
      id = kxtest::held_thread(watch, db.name());
      if (id.empty()) {
        failed = "the INSERT never reached the trigger";
      } else {
        shutdown(fd, SHUT_RDWR);
        failed = kxtest::wait_client_went_on(id, "rows_once", [&] { return done.load(); });
      }
    }
    holder.exec("do release_lock('" + lock + "')");
    writer.join();
    if (failed.empty() && !id.empty()) failed = kxtest::wait_thread_gone(id);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(failed, "");
    EXPECT_TRUE(stored);
    EXPECT_EQ(db_reconnect_count(h), 1u);
    EXPECT_EQ(holder.scalar("select count(*) from rows_once"), "1");
    db_close(h);
    db_terminate();
  }
}

}  // namespace
