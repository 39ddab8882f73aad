// What runs on the report pools: a first level's helpers, which hold their
// threads for the whole level, leave the process's pool to the second
// stages' short tables; a numbered table that must wait for its turn holds
// no pool thread meanwhile; a task that throws ends its report with an
// error text, and the process (and its pools) go on.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/report/run/pool.h"
#include "src/report/run/subreport.h"
#include "tests/fixtures/report_driver.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reportdrv::ReportDriver;

constexpr time_t T = 1200000000;
// Long enough for a task that can run to run on any machine; a task held
// behind another waits for its release, which comes only after this.
constexpr std::chrono::seconds kLong{60};

// 3000 records: 12 users over 200 sites, each site with a few hosts.
void write_logs() {
  std::vector<reqlog::SbRecord> recs;
  uint32_t x = 4242;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = x >> 8;
    reqlog::SbRecord rec;
    rec.time = static_cast<int32_t>(T + i);
    const int u = static_cast<int>(r % 12);
    rec.ip = 0x0A000001u + static_cast<uint32_t>(u);
    rec.user = "user" + std::to_string(u);
    rec.group = "group" + std::to_string(u % 3);
    rec.uri = "http://h" + std::to_string((r >> 4) % 3) + ".site" + std::to_string((r >> 6) % 200) + ".com/";
    rec.cats = std::string(1, static_cast<char>(1 + r % 20));
    recs.push_back(rec);
  }
  reqlog::LogImage img = reqlog::sb_image(recs);
  for (const auto &r : recs) img.times.push_back(r.time);
  reqlog::write_log("../logs", std::string(reqlog::prefix(reqlog::Format::SB)) + "a", img);
}

const std::string S = "[group]\ntype=SUMMARY\n";
// Users, their domains (numbered files: a level follows), the hosts.
const std::string kThreeLevels =
    S + "groupby=3\nsummary=9\n" + S + "groupby=48\nsummary=9\norderby=9,-1\n" + S + "groupby=32\nsummary=9\n";

// The hook's plan for the next run: at the first call from `where`, hold
// the task until released, or throw.
struct plan {
  std::mutex m;
  std::condition_variable cv;
  std::string where;
  enum { hold, bad_alloc, other } act = hold;
  int calls = 0;
  bool entered = false, released = false;
} g;

void hook(const char *where) {
  std::unique_lock<std::mutex> guard(g.m);
  if (g.where != where || g.calls++ != 0) return;
  if (g.act == plan::bad_alloc) throw std::bad_alloc();
  if (g.act == plan::other) throw std::runtime_error("planted");
  g.entered = true;
  g.cv.notify_all();
  g.cv.wait(guard, [] { return g.released; });
}

void arm(const std::string &where, decltype(plan::act) act) {
  std::lock_guard<std::mutex> guard(g.m);
  g.where = where;
  g.act = act;
  g.calls = 0;
  g.entered = g.released = false;
  report_task_hook.store(hook);
}

bool wait_entered() {
  std::unique_lock<std::mutex> guard(g.m);
  return g.cv.wait_for(guard, kLong, [] { return g.entered; });
}

void release() {
  std::lock_guard<std::mutex> guard(g.m);
  g.released = true;
  g.cv.notify_all();
}

int calls() {
  std::lock_guard<std::mutex> guard(g.m);
  return g.calls;
}

class PoolUse : public ::testing::Test {
 protected:
  void SetUp() override { write_logs(); }
  void TearDown() override { report_task_hook.store(nullptr); }
  reqlog::WorkDir wd_;
};

// While a report's level 0 holds its helpers (its reader held at its first
// block), a short task given to the process's pool of two runs.
TEST_F(PoolUse, AFirstLevelsHelpersLeaveTheProcessPoolToShortTasks) {
  // Before the process's pool is made (nothing in this program made it).
  setenv("KX_REPORT_POOL_THREADS", "2", 1);
  ASSERT_EQ(report_pool::process().size(), 2u);
  ReportDriver d(kThreeLevels, T, T + 10000);
  ASSERT_TRUE(d.parsed()) << d.error();
  d.first_level_as_daemon = true;
  arm("reader", plan::hold);
  int result = 0;
  std::thread report([&] { result = d.run(); });
  // The reader may be late and its work done by the report's thread: then
  // nothing holds a pool thread, and the short task runs all the same.
  const bool held = wait_entered();
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  ASSERT_TRUE(report_pool::process().submit([&ran] { ran.set_value(); }));
  const bool ran_beside = done.wait_for(kLong) == std::future_status::ready;
  release();
  report.join();
  done.wait();
  EXPECT_TRUE(ran_beside) << "a short task waited for a first level's helpers (reader held: " << held << ")";
  EXPECT_EQ(result, -1) << d.error();
}

// The second stage's first numbered table held: the tables queued after
// it, which number after it, hold no pool thread while they wait, so a
// short task on the same pool of two runs.
TEST_F(PoolUse, ATableWaitingForItsTurnHoldsNoPoolThread) {
  report_pool pool(2);
  ReportDriver d(kThreeLevels, T, T + 10000);
  ASSERT_TRUE(d.parsed()) << d.error();
  d.pool = &pool;
  arm("table", plan::hold);
  int result = 0;
  std::thread report([&] { result = d.run(); });
  ASSERT_TRUE(wait_entered());
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }));
  const bool ran_beside = done.wait_for(kLong) == std::future_status::ready;
  release();
  report.join();
  done.wait();
  EXPECT_TRUE(ran_beside) << "a short task waited for a table waiting for its turn";
  EXPECT_EQ(result, -1) << d.error();
}

// A task that throws ends its report with an error text; the same
// process then runs the report to its end.
TEST_F(PoolUse, ATaskThatThrowsEndsItsReportWithAnError) {
  const struct {
    const char *where;
    decltype(plan::act) act;
    const char *error;
  } cases[] = {
      {"table", plan::bad_alloc, "Error 10416: (process) Memory allocation error"},
      {"table", plan::other, "Error 10452: (process) A report task failed: planted"},
      {"reader", plan::bad_alloc, "Error 10416: (process) Memory allocation error"},
      {"writer", plan::bad_alloc, "Error 10416: (process) Memory allocation error"},
      {"writer", plan::other, "Error 10452: (process) A report task failed: planted"},
  };
  for (const auto &c : cases) {
    report_pool pool(3);
    ReportDriver d(kThreeLevels, T, T + 10000);
    ASSERT_TRUE(d.parsed()) << d.error();
    d.pool = &pool;
    d.first_level_pool = &pool;
    arm(c.where, c.act);
    const int result = d.run();
    report_task_hook.store(nullptr);
    // A helper that starts late leaves its work to the report's thread,
    // where the hook is not called: then the run has nothing to fail.
    if (calls() == 0 && strcmp(c.where, "table") != 0) {
      EXPECT_EQ(result, -1) << d.error();
      continue;
    }
    EXPECT_EQ(result, 0) << c.where;
    EXPECT_EQ(d.error(), c.error) << c.where;
  }
  report_pool pool(3);
  ReportDriver d(kThreeLevels, T, T + 10000);
  ASSERT_TRUE(d.parsed()) << d.error();
  d.pool = &pool;
  d.first_level_pool = &pool;
  EXPECT_EQ(d.run(), -1) << d.error();
}

}  // namespace
