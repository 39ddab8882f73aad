/*
 * Runs submitted tasks on a fixed set of threads, each looping in work() and taking tasks from one
 * shared queue under lock_, sleeping on ready_ while the queue is empty. Two pools are made lazily
 * and kept for the whole process, and each is recorded in an atomic so stop_process can reach
 * whichever exist. Stopping sets stop_ and wakes every thread. The threads go on draining the
 * queue and end only once it is empty, each lowering running_ and signalling ended_, which the
 * timed stop waits on before joining.
 */
#include "src/report/run/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

#include "lib/base/kxcpuinfo.h"
#include "lib/base/kxlog.h"

namespace {
// Null until process() first runs; is_process and stop_process read it.
std::atomic<report_pool *> process_pool{nullptr};
std::atomic<report_pool *> helper_pool{nullptr};
}  // namespace

report_pool::report_pool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Counted before the thread starts, so a thread that finds stop_ at once cannot take
        // running_ below zero; undone below when the start fails.
        running_++;
      }
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        running_--;
      }
      // Fewer threads than asked still run every task.
      if (!threads_.empty()) break;
      throw;
    }
  }
}

report_pool::~report_pool() { stop(); }

report_pool &report_pool::process() {
  // Never destroyed: threads still running at the exit keep their pool.
  static report_pool *pool = [] {
    auto *p = new report_pool(process_size());
    process_pool.store(p);
    return p;
  }();
  return *pool;
}

report_pool &report_pool::helpers() {
  static report_pool *pool = [] {
    auto *p = new report_pool(helpers_size());
    helper_pool.store(p);
    return p;
  }();
  return *pool;
}

// With 8 process threads, for example, this gives 24 helpers.
unsigned report_pool::helpers_size() { return process_size() * 3; }

bool report_pool::is_process() const { return this == process_pool.load(); }

bool report_pool::stop_process(std::chrono::milliseconds wait) {
  // Both pools are told at once, then each is given what is left of wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  report_pool *pools[] = {process_pool.load(), helper_pool.load()};
  for (report_pool *p : pools)
    if (p) {
      std::lock_guard<std::mutex> guard(p->lock_);
      p->stop_ = true;
      p->ready_.notify_all();
    }
  bool ended = true;
  for (report_pool *p : pools) {
    if (!p) continue;
    // A pool reached after the deadline gets zero and succeeds only if its threads already ended.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // stop is called first so that an earlier failure never skips a later pool.
    ended = p->stop(std::max(left, std::chrono::milliseconds{0})) && ended;
  }
  return ended;
}

unsigned report_pool::process_size() {
  if (const char *forced = getenv("KX_REPORT_POOL_THREADS")) {
    char *end = nullptr;
    long n = strtol(forced, &end, 10);
    // For example, "16" gives 16, while "16x", "0" or "300" fall back to the CPU count.
    if (end != forced && *end == '\0' && n >= 1 && n <= 256) return static_cast<unsigned>(n);
  }
  return static_cast<unsigned>(std::min(kxcpuinfo_usable_cpus(), 256));
}

bool report_pool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Checked under the lock, so no task can be queued after the last thread has left on an empty
    // queue.
    if (stop_) return false;
    try {
      tasks_.push_back(std::move(task));
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  ready_.notify_one();
  return true;
}

bool report_pool::stopping() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stop_;
}

void report_pool::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  ready_.notify_all();
  for (std::thread &t : threads_)
    if (t.joinable()) t.join();
}

bool report_pool::stop(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(lock_);
  stop_ = true;
  ready_.notify_all();
  // On timeout the threads stay joinable and unjoined.
  if (!ended_.wait_for(guard, wait, [this] { return running_ == 0; })) return false;
  guard.unlock();
  for (std::thread &t : threads_)
    if (t.joinable()) t.join();
  return true;
}

void report_pool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(lock_);
      ready_.wait(guard, [this] { return stop_ || !tasks_.empty(); });
      // The predicate held, so an empty queue here means stop_ is set; tasks queued before the
      // stop have all been run first.
      if (tasks_.empty()) {  // stopped and drained
        running_--;
        ended_.notify_all();
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The pool knows no report: a task that lets an exception out has
    // failed its own report already where it could; this thread serves on.
    try {
      task();
    } catch (const std::exception &e) {
      kxlog_send(KXLOG_ERROR, "report pool: a task ended with an exception: %s\n", e.what());
    } catch (...) {
      kxlog_send(KXLOG_ERROR, "report pool: a task ended with an exception\n");
    }
  }
}
