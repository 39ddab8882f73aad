// Statements whose second run changes more (a counter step) are sent once:
// when the session is lost with the statement held on the server, the
// daemon never stores it a second time on the new session. The test holds
// the statement in a trigger on a user lock it owns, kills the session from
// another connection, then lets the trigger go.
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "src/report/definition/report_load.h"
#include "tests/db/dbtest.h"
#include "tests/db/held_statement.h"

namespace {

using kxtest::AdminConnection;
using kxtest::TestDatabase;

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
    ASSERT_TRUE(holder.exec(kxtest::hold_trigger(c.when, "update", "global", lock, true)))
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
    const std::string failed = kxtest::kill_held(db.name(), "the step");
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
