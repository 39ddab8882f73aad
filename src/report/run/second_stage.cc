// The second stage: the report queue's tables on the pool, taken back into
// the run in queue order (src/report/run/subreport.h).
#include <fcntl.h>
#include <libintl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/kxfile.h"
#include "src/report/fields/fields.h"
#include "src/report/run/pool.h"
#include "src/report/model/status.h"
#include "src/report/run/subreport.h"
#include "src/report/model/tfile.h"

std::atomic<void (*)(const char *)> report_task_hook{nullptr};

int report_task_failed(REPORT *run) {
  try {
    throw;
  } catch (const std::bad_alloc &) {
    status_add_error(run, "%s", dgettext("Tallowmere", "Error 10416: (process) Memory allocation error"));
  } catch (const std::exception &e) {
    status_add_error(run, dgettext("Tallowmere", "Error 10452: (process) A report task failed: %s"), e.what());
  } catch (...) {
    status_add_error(run, "%s", dgettext("Tallowmere", "Error 10452: (process) A report task failed"));
  }
  return 0;
}

namespace {

int fail(REPORT *rep, const char *text) {
  status_add_error(rep, "%s", dgettext("Tallowmere", text));
  return 0;
}

// The queue file read through a buffer: its entries are short and many.
// The read side only moves forward, so entries appended while one is
// processed are read in turn once the buffer is used up.
class queue_reader {
 public:
  explicit queue_reader(int fd) : fd_(fd) {}
  // 1 with the next byte in c; else what the read answered: 0 at the end,
  // -1 on an error.
  ssize_t next(char &c) {
    if (at_ == end_) {
      const ssize_t n = read(fd_, buf_, sizeof buf_);
      if (n <= 0) return n;
      at_ = 0;
      end_ = static_cast<size_t>(n);
    }
    c = buf_[at_++];
    return 1;
  }

 private:
  int fd_;
  size_t at_ = 0, end_ = 0;
  char buf_[4096];
};

// Whether the tables of level `level` number report files: the groups of a
// summary level with a level after it save their rows for it.
bool numbers_files(const REPORT *rep, int level) {
  if (!rep->def || !rep->def->group || level < 0) return false;
  for (int i = 0; i <= level; i++)
    if (!rep->def->group[i]) return false;
  return rep->def->group[level]->type == GROUP_TYPE_SUMMARY && rep->def->group[level + 1] != nullptr;
}

}  // namespace

REPORT *new_table_run(const REPORT *rep) {
  REPORT *t = new (std::nothrow) REPORT;
  if (!t) return nullptr;
  t->settings = rep->settings;
  t->report_id = rep->report_id;
  t->report_type = rep->report_type;
  t->file_id = rep->file_id;
  t->db = rep->db;
  t->root_path = rep->root_path;
  t->name = rep->name;
  t->owner = rep->owner;
  t->def = rep->def;
  t->html_extensions = rep->html_extensions;
  t->html_extensions_size = rep->html_extensions_size;
  t->searchterms = rep->searchterms;
  t->cats = rep->cats;
  t->category_groups = rep->category_groups;
  t->type_hints = rep->type_hints;
  t->default_cat = rep->default_cat;
  t->domains_list = rep->domains_list;
  t->search_terms_list = rep->search_terms_list;
  t->keyword_search_engine = rep->keyword_search_engine;
  t->cats_ref = rep->cats_ref;
  t->category_groups_ref = rep->category_groups_ref;
  t->start = rep->start;
  t->end = rep->end;
  t->next_run_time = rep->next_run_time;
  t->run_interval = rep->run_interval;
  t->zone = rep->zone;
  t->process_start = rep->process_start;
  t->derive_stamp = rep->derive_stamp;
  t->report_cancel = &rep->cancel;
  return t;
}

void free_table_run(REPORT *t) {
  if (!t) return;
  if (t->index_fd >= 0) close(t->index_fd);
  t->index_fd = -1;
  // Borrowed from the report's run.
  t->root_path = nullptr;
  t->name = t->owner = nullptr;
  t->def = nullptr;
  t->html_extensions = nullptr;
  t->html_extensions_size = 0;
  t->temp_path = nullptr;  // the slot's
  free_report(t);
}

namespace {

struct stage;

// One queued table in flight.
struct table_task {
  stage *st = nullptr;
  std::string path;
  int level = 0;
  bool numbers = false;    // its level numbers report files
  uint64_t ticket = 0;     // its turn to number, when it numbers
  bool numbered = false;   // its turn has passed to the next
  REPORT *run = nullptr;
  int result = -1;
  bool done = false;       // under the stage's lock
};

// A temporary folder below the report's, with the derivation cache that
// goes with it, lent to one running table at a time.
struct slot {
  std::string temp;
  bool busy = false;
  std::unique_ptr<report_field_cache, report_field_cache_deleter> cache;
};

// The shared state of one report's second stage.
struct stage {
  REPORT *rep = nullptr;
  report_pool *pool = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  bool abort = false;
  uint64_t turn = 0;        // the ticket whose table may number now
  unsigned next_number = 0; // the report-file counter that table starts from
  // Numbering tables taken before their turn, by ticket: each is submitted
  // when the table before it passes the turn on, so none waits on a pool
  // thread.
  std::deque<table_task *> waiting;
  std::deque<slot> slots;   // stable addresses
};

void run_table(table_task *t);

// Under st.lock: a table that will not run (the stage ends, the pool
// stops) is done, its turn passed on with the counter as it was.
void skip_locked(table_task *t) {
  stage &st = *t->st;
  t->done = true;
  if (t->numbers && !t->numbered) {
    t->numbered = true;
    st.turn++;
  }
  st.changed.notify_all();
}

// Under st.lock: submits the waiting tables whose turn it now is.
void start_turn_locked(stage &st) {
  while (!st.waiting.empty() && st.waiting.front()->ticket == st.turn) {
    table_task *t = st.waiting.front();
    st.waiting.pop_front();
    if (st.abort || !st.pool->submit([t] { run_table(t); })) skip_locked(t);
  }
}

// Under st.lock: passes the numbering turn on with the table's counter.
void pass_turn_locked(table_task *t) {
  stage &st = *t->st;
  if (!t->numbers || t->numbered) return;
  t->numbered = true;
  st.next_number = t->run->cur_rep_count;
  st.turn++;
  st.changed.notify_all();
  start_turn_locked(st);
}

void numbering_done(void *arg) {
  auto *t = static_cast<table_task *>(arg);
  std::lock_guard<std::mutex> guard(t->st->lock);
  pass_turn_locked(t);
}

slot *take_slot(stage &st) {
  std::lock_guard<std::mutex> guard(st.lock);
  for (slot &s : st.slots)
    if (!s.busy) {
      s.busy = true;
      return &s;
    }
  try {
    st.slots.emplace_back();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  slot &s = st.slots.back();
  s.busy = true;
  if (st.rep->temp_path) {
    try {
      s.temp = std::string(st.rep->temp_path) + "pool" + std::to_string(st.slots.size() - 1) + "/";
    } catch (const std::bad_alloc &) {
      s.busy = false;
      return nullptr;
    }
  }
  return &s;
}

// The table's own queue file: an unnamed file in its temporary folder.
bool open_table_queue(REPORT *run) {
  char *name = tfile_make_path_valid(run->temp_path, "", "queue");
  if (!name) return false;
  run->index_fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (run->index_fd < 0) file_log_failure("create", name, errno);
  unlink(name);
  free(name);
  return run->index_fd >= 0;
}

// Runs one table on a pool thread (or, with a pool of one, the report's).
// A numbering table runs only in its turn (it is submitted then).
void run_table(table_task *t) {
  stage &st = *t->st;
  REPORT *run = t->run;
  slot *s = take_slot(st);
  bool go = s != nullptr;
  {
    std::lock_guard<std::mutex> guard(st.lock);
    if (t->numbers) run->cur_rep_count = st.next_number;
    if (st.abort || st.pool->stopping()) go = false;
  }
  if (!s) t->result = fail(run, "Error 10416: (process) Memory allocation error");
  if (go) {
    run->temp_path = s->temp.empty() ? nullptr : s->temp.data();
    run->field_cache = std::move(s->cache);
    // What the table throws ends the table, and so the report, with its
    // text; the stage goes on to its end as after a failed table.
    try {
      if (t->numbers && !open_table_queue(run)) {
        t->result = fail(run, "Error 10436: (process) Error creating a report file");
      } else {
        // The slot's folders serve its next table; the stage clears them.
        tfile_temp_folders_kept folders(run, false);
        if (auto hook = report_task_hook.load()) hook("table");
        t->result = process_sub_report(run, t->path.c_str(), t->level, numbering_done, t);
      }
    } catch (...) {
      t->result = report_task_failed(run);
    }
    s->cache = std::move(run->field_cache);
  }
  std::lock_guard<std::mutex> guard(st.lock);
  if (!t->numbers || st.turn == t->ticket) pass_turn_locked(t);
  if (s) s->busy = false;
  t->done = true;
  st.changed.notify_all();
}

// Appends the table's queue entries to the report's queue.
bool append_entries(REPORT *rep, const REPORT *run) {
  if (run->index_fd < 0) return true;
  std::vector<char> buf(65536);
  off_t at = 0;
  for (;;) {
    const ssize_t n = file_pread_full(run->index_fd, buf.data(), buf.size(), at);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!file_write_all(rep->index_fd, buf.data(), static_cast<size_t>(n))) return false;
    at += n;
  }
}

// Takes a finished table back into the report's run, as if the report's
// thread had run it now: its queue entries, counters, size totals (judged
// against the limits with its highest totals) and error text. -1 to go
// on, 0 when the stage ends here.
int take_back(REPORT *rep, table_task *t) {
  REPORT *run = t->run;
  int result = t->result;
  if (!append_entries(rep, run)) result = fail(rep, "Error 10438: (process) Error reading from report queue file");
  rep->recs_done += run->recs_done;
  rep->recs_todo += run->recs_todo;
  rep->size_written += run->size_written;
  if (run->error) {
    status_add_error(rep, "%s", run->error);
    rep->limit_passed = rep->limit_passed || run->limit_passed;
  }
  // The totals the one thread would have reached in this table: a limit
  // passed ends the stage with its text, as the table's own charge would.
  bool within = status_add_report_size(rep, run->peak_report) != 0;
  within = status_add_report_size(rep, run->size_report - run->peak_report) != 0 && within;
  within = status_add_temp_size(rep, run->peak_temp) != 0 && within;
  within = status_add_temp_size(rep, run->size_temp - run->peak_temp) != 0 && within;
  if (!within) result = 0;
  return result;
}

// Tells every table in flight to stop; those waiting for their turn never
// start.
void abort_all(stage &st, std::deque<table_task *> &flight) {
  std::lock_guard<std::mutex> guard(st.lock);
  st.abort = true;
  for (table_task *t : flight) t->run->cancel.store(1);
  for (table_task *t : st.waiting) skip_locked(t);
  st.waiting.clear();
  st.changed.notify_all();
}

}  // namespace

int process_report_queue(REPORT *rep) { return process_report_queue(rep, report_pool::process()); }

int process_report_queue(REPORT *rep, report_pool &pool) {
  stage st;
  st.rep = rep;
  st.pool = &pool;
  st.next_number = rep->cur_rep_count;
  queue_reader queue{rep->index_fd_read};
  std::deque<table_task *> flight;
  // Tables taken ahead of the one the queue waits for: enough that one slow
  // table (a large group's) does not leave the other threads idle while the
  // queue waits for it, few enough that what the done ones hold (a queue
  // file each) stays small.
  const size_t ahead = static_cast<size_t>(pool.size()) * 8;
  uint64_t tickets = 0;
  bool reading = true;  // the queue may still hold or get entries
  bool stopped = false;  // the pool stopped under the stage
  int result = -1;
  std::string path;
  while (reading || !flight.empty()) {
    // Take entries while there is room.
    while (reading && result && flight.size() < ahead && !st.abort) {
      if (rep->cancel.load()) {
        abort_all(st, flight);
        reading = false;
        break;
      }
      path.clear();
      char c = 0;
      ssize_t n;
      while ((n = queue.next(c)) == 1 && c != '\0') path += c;
      if (n == 0 && path.empty()) {
        // The end for now: tables in flight may append more.
        if (flight.empty()) reading = false;
        break;
      }
      char raw[sizeof(int32_t)];
      size_t got = 0;
      while (n == 1 && got < sizeof raw && queue.next(raw[got]) == 1) got++;
      if (n != 1 || got != sizeof raw) {
        result = fail(rep, "Error 10438: (process) Error reading from report queue file");
        reading = false;
        break;
      }
      int32_t level = 0;
      memcpy(&level, raw, sizeof level);
      if (access(path.c_str(), R_OK) != 0) continue;
      auto *t = new (std::nothrow) table_task;
      REPORT *run = t ? new_table_run(rep) : nullptr;
      if (!run) {
        delete t;
        result = fail(rep, "Error 10416: (process) Memory allocation error");
        reading = false;
        break;
      }
      t->st = &st;
      t->run = run;
      t->level = level;
      t->numbers = numbers_files(rep, level);
      if (t->numbers) t->ticket = tickets++;
      try {
        t->path = path;
        flight.push_back(t);
      } catch (const std::bad_alloc &) {
        free_table_run(run);
        delete t;
        result = fail(rep, "Error 10416: (process) Memory allocation error");
        reading = false;
        break;
      }
      // A numbering table before its turn waits off the pool: the table
      // before it submits it when it passes the turn on.
      bool later = false;
      if (t->numbers) {
        std::lock_guard<std::mutex> guard(st.lock);
        if (st.turn != t->ticket) {
          try {
            st.waiting.push_back(t);
            later = true;
          } catch (const std::bad_alloc &) {
            flight.pop_back();
            free_table_run(run);
            delete t;
            result = fail(rep, "Error 10416: (process) Memory allocation error");
            reading = false;
            break;
          }
        }
      }
      if (later) continue;
      // One thread: the report's own runs the table (no hand-over to wait on).
      if (pool.size() == 1 && !pool.stopping()) {
        run_table(t);
      } else if (!pool.submit([t] { run_table(t); })) {
        // The pool is stopping (or out of memory): this table never runs.
        flight.pop_back();
        free_table_run(run);
        delete t;
        if (pool.stopping()) {
          stopped = true;
          abort_all(st, flight);
        } else {
          result = fail(rep, "Error 10450: (process) Unable to create a new thread");
        }
        reading = false;
        break;
      }
    }
    if (flight.empty()) break;
    // The table at the front, in queue order.
    table_task *front = flight.front();
    {
      std::unique_lock<std::mutex> guard(st.lock);
      st.changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return front->done; });
      if (!front->done) {
        guard.unlock();
        if (!st.abort && (rep->cancel.load() || pool.stopping())) {
          stopped = !rep->cancel.load();
          abort_all(st, flight);
          reading = false;
        }
        continue;
      }
    }
    flight.pop_front();
    if (!st.abort && result) {
      result = take_back(rep, front);
      if (!result) {
        abort_all(st, flight);
        reading = false;
      }
    }
    free_table_run(front->run);
    delete front;
  }
  if (stopped) {
    // The process ends (SIGTERM): the report is left as a report thread the
    // exit stops is, taken and without an outcome, to run again after the
    // restart. Another pool's stop fails the report.
    while (pool.is_process()) std::this_thread::sleep_for(std::chrono::seconds(1));
    result = fail(rep, "Error 10450: (process) Unable to create a new thread");
  }
  rep->cur_rep_count = st.next_number;
  // The slots' folders, as the last table's end cleared the folder before.
  tfile_clear_temp(rep);
  return result;
}
