// A pool of threads that runs the report engine's independent work (the
// second stage's queued tables) on the machine's cores.
//
// One pool serves the whole process (report_pool::process()), shared by
// every running report, so that reports running side by side never start
// more threads than the machine has cores. Pool threads are not report
// workers: the daemon's running counts of workers and second stages know
// nothing of them.
//
// What it owns: its threads and the tasks submitted and not yet run. Tasks
// start in the order they were submitted (one queue for all submitters), so
// a task may wait for a task submitted before it (which has then started on
// another thread, or ended) but never for one submitted after it.
//
// Which threads call what: submit, size and stopping from any thread; a
// task runs on one pool thread; stop and the destructor from a thread that
// is not a pool thread.
//
// Cancel and stop: the pool knows no report. A task learns of a cancel from
// its submitter (the second stage sets each of its tasks' cancel flags when
// its report is cancelled). stop() ends the pool: tasks not yet started
// still run, each once, with stopping() true, so that they return at once
// and a submitter waiting for them is never left waiting; then the threads
// end. A submit after stop() runs nothing and returns false. The daemon's
// SIGTERM stops the process's pool (stop_process) and gives the tables in
// flight a moment to end at their next row before the process exits.
//
// Size: the process pool has as many threads as the CPUs this process may
// run on (kxcpuinfo_usable_cpus: its affinity, at most 256), or
// KX_REPORT_POOL_THREADS (1 to 256) when set, a knob for tests and
// benchmarks that compare one thread with many.
//
// Short tasks and long-lived helpers: the process pool serves short tasks
// (a second-stage table). Work that holds its thread for a whole pass (a
// first level's reader and writer) runs on the helper pool
// (report_pool::helpers(), three times the process pool's size), so that a short
// task never waits for another report's pass; a helper the helper pool does
// not start in time leaves its work to its report's thread. No task waits
// on a pool thread for another task's turn: what must follow a task is
// submitted when that task ends.
//
// A task that throws: the exception ends that task (logged); the thread
// serves on. Tasks of a report catch what they throw and end their report
// with an error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class report_pool {
 public:
  // A pool of threads threads (at least 1), started at once.
  explicit report_pool(unsigned threads);
  // stop().
  ~report_pool();
  report_pool(const report_pool &) = delete;
  report_pool &operator=(const report_pool &) = delete;

  // The process's pool, made on first use (process_size() threads); it
  // lives to the process's end.
  static report_pool &process();
  // KX_REPORT_POOL_THREADS when set and valid, else the CPUs of this
  // process's affinity mask (at least 1).
  static unsigned process_size();

  // The pool of long-lived helpers, made on first use (helpers_size()
  // threads); it lives to the process's end.
  static report_pool &helpers();
  // Three times process_size(): a reader and two writers for as many
  // reports at their first level as the process pool has threads.
  static unsigned helpers_size();

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  // Whether this is the process's pool.
  bool is_process() const;

  // Queues task to run once on a pool thread. False (task dropped, nothing
  // run) after stop() or when memory runs out.
  bool submit(std::function<void()> task);

  // True once stop() was called.
  bool stopping() const;

  // Runs what is queued (stopping() then true for the tasks) and joins the
  // threads. Idempotent.
  void stop();
  // The same, waiting at most wait for the threads to end: true when they
  // all ended; else they are left to run on (for a process about to end).
  bool stop(std::chrono::milliseconds wait);

  // Stops the process's pool and the helper pool, those that were made,
  // waiting at most wait in all; true when no pool thread runs any more.
  static bool stop_process(std::chrono::milliseconds wait);

 private:
  void work();

  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  unsigned running_ = 0;  // threads not yet ended
  std::condition_variable ended_;
  std::vector<std::thread> threads_;
};
