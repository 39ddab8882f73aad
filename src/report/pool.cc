/*
 * Runs queued tasks on a set of worker threads that take them from one shared queue in submission
 * order. submit queues a task under the lock and wakes one worker; workers keep running until stop
 * is set and the queue is empty, so tasks queued before a stop still run. running_ counts live
 * workers so the timed stop can wait for them on ended_ before joining. One process-wide pool is
 * made on first use, and its address is kept so is_process and stop_process can find it.
 */
#include "src/report/pool.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <system_error>

namespace {
std::atomic<report_pool *> process_pool{nullptr};
}  // namespace

report_pool::report_pool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Raised before the thread exists, so a worker that exits at once never takes running_
        // below the real count.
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
      // With not one thread started, the failure goes to the caller.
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

bool report_pool::is_process() const { return this == process_pool.load(); }

bool report_pool::stop_process(std::chrono::milliseconds wait) {
  report_pool *p = process_pool.load();
  return p ? p->stop(wait) : true;
}

unsigned report_pool::process_size() {
  if (const char *forced = getenv("KX_REPORT_POOL_THREADS")) {
    char *end = nullptr;
    long n = strtol(forced, &end, 10);
    // Only a whole number from 1 to 256 with nothing after it is taken; "8x" or "0" falls back to
    // the CPU count.
    if (end != forced && *end == '\0' && n >= 1 && n <= 256) return static_cast<unsigned>(n);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the CPUs this process may run on, which can be fewer than the
  // machine has.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

bool report_pool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // False after a stop or when the queue cannot grow; the task is then not run.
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
  // False when workers still run after wait; they are not joined then, and the pool stays stopped.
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
      // Reached only with stop_ set, since the wait ends otherwise only when a task is queued;
      // queued tasks are run before a worker exits.
      if (tasks_.empty()) {  // stopped and drained
        running_--;
        ended_.notify_all();
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}
