// Statements whose second run changes more (a counter step) are sent once:
// when the session is lost with the statement held on the server, the
// daemon never stores it a second time on the new session. The test holds
// the statement in a trigger on a user lock it owns, kills the session from
// another connection, then lets the trigger go.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "src/report/report_load.h"
#include "tests/db/dbtest.h"

namespace {

using kxtest::AdminConnection;
using kxtest::TestDatabase;

// The server thread of the session that waits in the trigger for the
// user lock, once it waits there; empty when it never comes (two minutes).
std::string held_thread(AdminConnection &watch, const std::string &db) {
  for (int i = 0; i < 6000; ++i) {
    const std::string id = watch.scalar("select min(id) from information_schema.processlist where db='" + db +
                                        "' and state='User lock'");
    if (!id.empty() && id != "NULL") return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// The step of the report file number held in a trigger and its session
// killed: the counter moves once for the step the server stored (then that
// number is skipped) and once for the number taken, never more. Before the
// step only the session that set @kxhold waits, so the new session goes
// through.
TEST(LostSessionOnce, TheFileNumberCounterStepsOncePerStoredStep) {
  KX_REQUIRE_DB();
  struct Case {
    const char *name;
    const char *engine;   // the table's engine: MyISAM keeps a step its trigger ended
    const char *when;     // before: the step not stored; after: stored, its answer lost
    int skipped;          // numbers the lost step took
  } cases[] = {
      {"held before the row changes", "InnoDB", "before", 0},
      {"held after the row changed, answer lost", "MyISAM", "after", 1},
  };
  TestDatabase db("once_seq");
  ASSERT_TRUE(db.ok()) << db.error();
  const std::string lock = "kxseq_" + std::to_string(getpid());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AdminConnection holder(db.name());
    ASSERT_TRUE(holder.ok()) << holder.error();
    ASSERT_TRUE(holder.exec(std::string("drop trigger if exists hold; alter table global engine=") + c.engine +
                            "; delete from global; insert into global (id, next_rep_file) values (1, 40)"))
        << holder.error();
    ASSERT_TRUE(holder.exec(std::string("create trigger hold ") + c.when +
                            " update on global for each row begin if @kxhold = 1 then "
                            "set @kxheld = get_lock('" + lock + "', 3600); set @kxheld = release_lock('" + lock +
                            "'); end if; end"))
        << holder.error();
    ASSERT_EQ(holder.scalar("select get_lock('" + lock + "', 10)"), "1");
    ASSERT_EQ(db_initialize(), -1);
    const int h = db.open_handle();
    ASSERT_NE(h, 0);
    ASSERT_NE(db_query(h, "set @kxhold = 1"), nullptr);
    testing::internal::CaptureStderr();
    int number = 0;
    std::thread taker([&] { number = report_take_file_number(h); });
    // Nothing fails before the taker is joined: each step says what went wrong.
    std::string failed;
    {
      AdminConnection watch;
      const std::string id = watch.ok() ? held_thread(watch, db.name()) : "";
      if (id.empty()) failed = "the step never reached the trigger";
      else if (!watch.exec("kill connection " + id)) failed = "kill: " + watch.error();
    }
    holder.exec("do release_lock('" + lock + "')");
    taker.join();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(failed, "");
    EXPECT_GE(db_reconnect_count(h), 1u);
    EXPECT_EQ(number, 40 + c.skipped);
    EXPECT_EQ(holder.scalar("select next_rep_file from global"), std::to_string(41 + c.skipped));
    db_close(h);
    db_terminate();
  }
}

}  // namespace
