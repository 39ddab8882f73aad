// The report pool: every task runs once, tasks start in the order they were
// submitted (so a task may wait for an earlier one), a stop runs what is
// queued with stopping() true and refuses what comes after it.
#include "src/report/run/pool.h"

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ReportPool, EveryTaskRunsOnceOnEverySize) {
  for (unsigned threads : {1u, 3u, 8u}) {
    std::vector<std::atomic<int>> runs(500);
    {
      report_pool pool(threads);
      EXPECT_EQ(pool.size(), threads);
      for (auto &r : runs) ASSERT_TRUE(pool.submit([&r] { r.fetch_add(1); }));
    }  // the destructor stops: queued tasks still run
    for (auto &r : runs) EXPECT_EQ(r.load(), 1) << threads;
  }
}

TEST(ReportPool, OneThreadRunsTasksInSubmitOrder) {
  std::vector<int> order;
  {
    report_pool pool(1);
    for (int i = 0; i < 100; ++i) pool.submit([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

// Each task waits for the one submitted before it to have started: with
// the tasks started in submit order this never blocks for good, whatever
// the number of threads.
TEST(ReportPool, ATaskMayWaitForAnEarlierOne) {
  for (unsigned threads : {1u, 2u, 4u}) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    report_pool pool(threads);
    for (int i = 0; i < 200; ++i)
      pool.submit([&, i] {
        std::unique_lock<std::mutex> guard(m);
        cv.wait(guard, [&] { return started == i; });
        started = i + 1;
        cv.notify_all();
      });
    pool.stop();
    EXPECT_EQ(started, 200) << threads;
  }
}

TEST(ReportPool, AStopRunsTheQueuedTasksAsStoppingAndRefusesNewOnes) {
  report_pool pool(1);
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<int> stopping_seen{0}, runs{0};
  // The first task holds the only thread until the stop is under way.
  pool.submit([&] {
    std::lock_guard<std::mutex> wait(gate);
    runs++;
  });
  for (int i = 0; i < 10; ++i)
    pool.submit([&] {
      runs++;
      if (pool.stopping()) stopping_seen++;
    });
  std::thread stopper([&] { pool.stop(); });
  while (!pool.stopping()) std::this_thread::yield();
  hold.unlock();
  stopper.join();
  EXPECT_EQ(runs.load(), 11);
  EXPECT_EQ(stopping_seen.load(), 10);
  EXPECT_FALSE(pool.submit([&] { runs++; }));
  pool.stop();  // again: nothing
  EXPECT_EQ(runs.load(), 11);
}

// A stop that may wait only a moment leaves a task that does not end; the
// full stop then waits for it.
TEST(ReportPool, AStopWithATimeLimitLeavesATaskThatDoesNotEnd) {
  report_pool pool(2);
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<bool> ran{false};
  pool.submit([&] {
    std::lock_guard<std::mutex> wait(gate);
    ran = true;
  });
  EXPECT_FALSE(pool.stop(std::chrono::milliseconds(20)));
  EXPECT_TRUE(pool.stopping());
  hold.unlock();
  pool.stop();
  EXPECT_TRUE(ran.load());
  report_pool idle(3);
  EXPECT_TRUE(idle.stop(std::chrono::seconds(60)));
}

// A task that throws ends neither its thread nor the process: the tasks
// after it run, on a pool of one as on several.
TEST(ReportPool, ATaskThatThrowsLeavesThePoolServing) {
  for (unsigned threads : {1u, 3u}) {
    std::atomic<int> runs{0};
    {
      report_pool pool(threads);
      for (int i = 0; i < 20; ++i) {
        pool.submit([] { throw std::bad_alloc(); });
        pool.submit([] { throw std::runtime_error("planted"); });
        pool.submit([] { throw 7; });
        pool.submit([&runs] { runs++; });
      }
    }
    EXPECT_EQ(runs.load(), 20) << threads;
  }
}

TEST(ReportPool, TheProcessSizeFollowsTheKnobOrTheCpus) {
  const char *old = getenv("KX_REPORT_POOL_THREADS");
  const std::string saved = old ? old : "";
  setenv("KX_REPORT_POOL_THREADS", "3", 1);
  EXPECT_EQ(report_pool::process_size(), 3u);
  for (const char *bad : {"0", "257", "x", "4x", ""}) {
    setenv("KX_REPORT_POOL_THREADS", bad, 1);
    EXPECT_GE(report_pool::process_size(), 1u) << bad;
    EXPECT_LE(report_pool::process_size(), 4096u) << bad;
  }
  unsetenv("KX_REPORT_POOL_THREADS");
  EXPECT_GE(report_pool::process_size(), 1u);
  if (old) setenv("KX_REPORT_POOL_THREADS", saved.c_str(), 1);
}

}  // namespace
