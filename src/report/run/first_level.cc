// Level 0 of a report over its request-log window (src/report/run/subreport.h):
// on one thread, or as three stages, reading, counting and writing the
// detail rows, the first and the last on pool threads. The writing is
// shared by up to two threads, each with the detail tables of its half of
// the groups, so that each table still gets its rows in the logs' order.
#include <libintl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "src/report/group/group.h"
#include "src/report/group/record.h"
#include "src/report/window/logfile_window.h"
#include "src/report/run/pool.h"
#include "src/report/model/status.h"
#include "src/report/run/subreport.h"
#include "src/table/table.h"
#include "lib/base/kxcpuinfo.h"

namespace {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Rows of a block: enough that handing a block on costs nothing per row,
// few enough that the ring of blocks stays a few megabytes.
constexpr size_t kBlockRows = 8192;
// Blocks in turn between the stages: one each being read, counted and
// written, and one ready in between.
constexpr uint64_t kRing = 4;
// Threads that write the detail rows: the writing costs more per row than
// the reading or the counting.
constexpr int kMaxWriters = 2;

int fail(REPORT *rep, const char *text) {
  status_add_error(rep, "%s", dgettext("Tallowmere", text));
  return 0;
}

int one_thread(REPORT *rep, TABLE *window) {
  while (table_read_record(window) == -1) {
    if (rep->cancel.load()) return 0;
    rep->recs_done++;
    if (!logfile_filter_record(rep, window->rec, window->map)) continue;
    if (!process_sub_report_record(rep, window->rec, window->map)) return 0;
  }
  return -1;
}

// A detail row to write: its copied input row and its group's table. The
// writer touches nothing of the group (whose first cache lines the
// counting thread works on). It charges its bytes to its own run, which
// the counting thread adds to the report's; no group keeps a charge of its
// own, as a level in three stages neither evicts nor turns down a group,
// the one time a group's charge is given back.
struct detail_job {
  const LOGFILE_ROW *row;
  TABLE *tbl;
  GROUP_ANALYZE analysis;
};

// The reader writes a block's rows while the counting thread appends to
// the block before it: each block, and what the counting thread writes in
// it, starts a cache line of its own, or every row would move a line
// between the two threads.
struct alignas(64) block_work {
  logfile_block rows;  // the rows that passed the filter, copied
  long long read = 0;  // rows of the window read for them
  alignas(64) std::vector<detail_job> details[kMaxWriters];  // per writer, in row order
};

// A helper stage's life: a pool task that has not started soon (the pool's
// threads busy with other reports' work) is claimed by the counting
// thread, which then does its work; once started it runs until its work
// is done, the level ends or the pool stops.
enum class helper { waiting, running, claimed, gone };

// A writer of the detail rows: the tables of its share of the groups.
struct writer_state {
  helper state = helper::waiting;
  uint64_t written = 0;  // blocks whose rows of this writer's share are written
  bool failed = false;
  long long charged = 0;  // its run's temporary bytes, after its last block
  REPORT *run = nullptr;  // its derivations and charges
  std::unique_ptr<group_layout> layout;  // its own copy of the detail layout (null: the level's)
};

// What the three stages share. Block n is blocks[n % kRing]; it is read,
// then counted, then written by every writer, then settled (the reader's
// again), and read again as block n + kRing.
struct level_state {
  std::mutex lock;
  std::condition_variable changed;
  // Counts the changes: a thread about to wait spins a moment on it first,
  // as a sleeping thread of a virtual machine may wake late.
  std::atomic<uint64_t> events{0};
  block_work blocks[kRing];
  uint64_t filled = 0, counted = 0, settled = 0;
  bool input_end = false;     // the reader read the window to its end
  bool counting_end = false;  // no block is counted after `counted`
  bool abort = false;         // the level ends early
  helper reader = helper::waiting;
  bool reader_failed = false;
  int writer_count = 1;
  writer_state writers[kMaxWriters];

  // Blocks written by every writer.
  uint64_t written() const {
    uint64_t n = writers[0].written;
    for (int w = 1; w < writer_count; ++w) n = std::min(n, writers[w].written);
    return n;
  }
  bool writer_failed() const {
    for (int w = 0; w < writer_count; ++w)
      if (writers[w].failed) return true;
    return false;
  }
  long long write_charged() const {
    long long n = 0;
    for (int w = 0; w < writer_count; ++w) n += writers[w].charged;
    return n;
  }

  REPORT *rep = nullptr;
  TABLE *window = nullptr;
  GROUP_TREE *gl = nullptr;
  report_pool *pool = nullptr;
  REPORT *read_run = nullptr;   // the reader's filter runs here (its derivation cache)
  bool wanted[RECORD_MAP_SIZE] = {};
};

// Under the lock: tells the waiting threads that something changed.
void signal(level_state &st) {
  st.events.fetch_add(1, std::memory_order_release);
  st.changed.notify_all();
}

// Under the lock: waits for a change, at most `most` (0: no limit), after
// a short spin without the lock.
void await_change(level_state &st, std::unique_lock<std::mutex> &guard,
                  std::chrono::milliseconds most = std::chrono::milliseconds{0}) {
  const uint64_t seen = st.events.load(std::memory_order_acquire);
  guard.unlock();
  for (int i = 0; i < 4000 && st.events.load(std::memory_order_acquire) == seen; ++i) spin_pause();
  guard.lock();
  // A change signalled from now on finds this thread waiting.
  if (st.events.load(std::memory_order_acquire) != seen) return;
  if (most.count()) st.changed.wait_for(guard, most);
  else st.changed.wait(guard);
}

template <typename Ready>
void await(level_state &st, std::unique_lock<std::mutex> &guard, Ready ready) {
  while (!ready()) await_change(st, guard);
}

// Reads rows of the window into b until it holds a block's rows or the
// window ends: each row counted in b.read, filtered with run, and copied
// when it passes. 1 full, 0 at the end of the window, -1 out of memory.
int read_block(level_state &st, REPORT *run, block_work &b) {
  b.rows.reset(true);
  b.read = 0;
  while (b.rows.rows.size() < kBlockRows) {
    if (table_read_record(st.window) != -1) return 0;
    b.read++;
    if (!logfile_filter_record(run, st.window->rec, st.window->map)) continue;
    if (!logfile_block_add_current(&b.rows, st.window, st.wanted)) return -1;
  }
  return 1;
}

// Writes writer w's rows of block b.
bool write_block(level_state &st, block_work &b, int w) {
  writer_state &me = st.writers[w];
  // The run's size_temp has the charge; the sum per row is not kept.
  long long charged = 0;
  for (const detail_job &j : b.details[w]) {
    if (!save_temp_data_into(j.row->rec, j.row->map, me.run, st.gl, j.tbl, &charged, &j.analysis, me.layout.get()))
      return false;
    logfile_row_clear_derived(*j.row);
  }
  return true;
}

void reader_task(const std::shared_ptr<level_state> &sp) {
  level_state &st = *sp;
  std::unique_lock<std::mutex> guard(st.lock);
  if (st.reader == helper::claimed) {
    st.reader = helper::gone;
    return;
  }
  st.reader = helper::running;
  // A stopping pool runs its tasks only to end them: the counting thread
  // reads on where this one stopped.
  while (!st.pool->stopping() && st.reader == helper::running) {
    await(st, guard, [&] { return st.abort || st.reader != helper::running || st.filled < st.settled + kRing; });
    if (st.abort || st.reader != helper::running) break;
    if (st.rep->cancel.load()) break;
    block_work &b = st.blocks[st.filled % kRing];
    guard.unlock();
    int r;
    try {
      if (auto hook = report_task_hook.load()) hook("reader");
      r = read_block(st, st.read_run, b);
    } catch (...) {
      r = report_task_failed(st.read_run) - 1;
    }
    guard.lock();
    if (r < 0) {
      st.reader_failed = true;
      break;
    }
    st.filled++;
    if (r == 0) st.input_end = true;
    signal(st);
    if (r == 0) break;
  }
  // This thread works on no row of the window any more.
  logfile_forget_current();
  st.reader = helper::gone;
  signal(st);
}

void writer_task(const std::shared_ptr<level_state> &sp, int w) {
  level_state &st = *sp;
  writer_state &me = st.writers[w];
  std::unique_lock<std::mutex> guard(st.lock);
  if (me.state == helper::claimed) {
    me.state = helper::gone;
    return;
  }
  me.state = helper::running;
  while (!st.pool->stopping() && me.state == helper::running) {
    await(st, guard, [&] {
      return st.abort || me.state != helper::running || me.written < st.counted || st.counting_end;
    });
    if (st.abort || me.state != helper::running || me.written == st.counted) break;
    block_work &b = st.blocks[me.written % kRing];
    guard.unlock();
    bool ok;
    try {
      if (auto hook = report_task_hook.load()) hook("writer");
      ok = write_block(st, b, w);
    } catch (...) {
      ok = report_task_failed(me.run) != 0;
    }
    guard.lock();
    me.charged = me.run->size_temp;
    if (!ok) {
      me.failed = true;
      break;
    }
    me.written++;
    signal(st);
  }
  me.state = helper::gone;
  signal(st);
}

// The counting thread (the report's): the level's groups, counters, queue
// and spill rows, as group_add_record makes them on one thread.
class counter {
 public:
  explicit counter(level_state &st) : st_(st), rep_(st.rep) {}

  int run() {
    int result = -1;
    while (result) {
      block_work *b = next_block(&result);
      if (!b) break;
      if (!count_block(*b)) result = 0;
      std::lock_guard<std::mutex> guard(st_.lock);
      // A block that failed is not written.
      if (result) st_.counted++;
      signal(st_);
    }
    return finish(result);
  }

 private:
  // The next block to count, read by the reader or here; null at the end
  // of the window or when the level ends (*result then 0).
  block_work *next_block(int *result) {
    std::unique_lock<std::mutex> guard(st_.lock);
    for (;;) {
      if (rep_->cancel.load() || !settle_and_merge()) {
        *result = 0;
        return nullptr;
      }
      if (st_.reader_failed) {
        // The reader's own text (an exception it caught), else its one failure.
        if (st_.read_run->error) status_add_error(rep_, "%s", st_.read_run->error);
        *result = st_.read_run->error ? 0 : fail(rep_, "Error 10416: (process) Memory allocation error");
        return nullptr;
      }
      if (st_.counted < st_.filled) {
        block_work &b = st_.blocks[st_.counted % kRing];
        rep_->recs_done += b.read;
        return &b;
      }
      if (st_.input_end) return nullptr;
      if (st_.reader == helper::waiting && late()) st_.reader = helper::claimed;
      const bool ring_full = st_.filled >= st_.settled + kRing;
      if (ring_full && write_one(guard)) continue;
      if (st_.reader == helper::claimed || st_.reader == helper::gone) {
        // Read here, where the reader stopped (or from the start).
        if (ring_full) {
          await_change(st_, guard, kPatience);
          continue;
        }
        block_work &b = st_.blocks[st_.filled % kRing];
        guard.unlock();
        const int r = read_block(st_, rep_, b);
        guard.lock();
        if (r < 0) {
          *result = fail(rep_, "Error 10416: (process) Memory allocation error");
          return nullptr;
        }
        st_.filled++;
        if (r == 0) st_.input_end = true;
        signal(st_);
        continue;
      }
      await_change(st_, guard, kPatience);
    }
  }

  // How long a helper may take to start before its work is done here.
  static constexpr std::chrono::milliseconds kPatience{20};
  bool late() const { return std::chrono::steady_clock::now() - started_ > kPatience; }

  // Writes here the oldest counted block of a writer that is behind and
  // not running (it has not started, or has stopped), claiming its work
  // when it never started. False when no writer is behind, or every one
  // behind is running.
  bool write_one(std::unique_lock<std::mutex> &guard) {
    for (int w = 0; w < st_.writer_count; ++w) {
      writer_state &ws = st_.writers[w];
      if (ws.written >= st_.counted || ws.state == helper::running) continue;
      if (ws.state == helper::waiting) {
        if (!late()) {
          await_change(st_, guard, kPatience);
          return true;
        }
        ws.state = helper::claimed;
      }
      guard.unlock();
      const bool ok = write_block(st_, st_.blocks[ws.written % kRing], w);
      guard.lock();
      ws.charged = ws.run->size_temp;
      if (!ok) ws.failed = true;
      else ws.written++;
      signal(st_);
      return true;
    }
    return false;
  }

  // Waits until a writer has written a block, or writes one here.
  void wait_for_writer(std::unique_lock<std::mutex> &guard) {
    if (!write_one(guard)) await_change(st_, guard);
  }

  // Gives the written blocks back to the reader, and charges the run with
  // what the writers wrote. False when a writer failed or a size limit is
  // passed.
  bool settle_and_merge() {
    if (st_.writer_failed()) return false;
    const uint64_t before = st_.settled;
    while (st_.settled < st_.written()) {
      for (int w = 0; w < st_.writer_count; ++w) st_.blocks[st_.settled % kRing].details[w].clear();
      st_.settled++;
    }
    if (st_.settled != before) signal(st_);
    return merge(st_.write_charged());
  }

  // Charges the run with what the writer wrote since the last call.
  bool merge(long long charged) {
    const long long delta = charged - merged_;
    merged_ = charged;
    return delta == 0 || status_add_temp_size(rep_, delta) != 0;
  }

  bool count_block(block_work &b) {
    const int writers = st_.writer_count;
    try {
      for (int w = 0; w < writers; ++w) b.details[w].reserve(b.rows.rows.size());
    } catch (const std::bad_alloc &) {
      return fail(rep_, "Error 10416: (process) Memory allocation error");
    }
    GROUP_TREE *gl = st_.gl;
    for (const LOGFILE_ROW &row : b.rows.rows) {
      if (rep_->cancel.load()) return false;
      group_deferred_row d;
      const int r = group_add_record_deferred(gl, row.rec, row.map, rep_->index_fd, st_.window, rep_, &d);
      if (r == 2) {
        // No room for another group: the row waits in the spill table.
        if (!group_save_spill_record(rep_, gl, row.rec, row.map)) return false;
        rep_->recs_done--;
      } else if (r != 0) {
        return false;
      } else if (d.item) {
        b.details[writer_of(d.item, writers)].push_back(detail_job{&row, d.item->tbl, d.analysis});
      }
      // What was derived here may be a view into this thread's caches: the
      // writer derives its own.
      logfile_row_clear_derived(row);
    }
    return true;
  }

  // The writer of a group's rows: always the same one, so that its table
  // gets them in order.
  static int writer_of(const GROUP_INDEX *item, int writers) {
    if (writers == 1) return 0;
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(item)) * 0x9E3779B97F4A7C15ull;
    return static_cast<int>((h >> 32) % static_cast<uint64_t>(writers));
  }

  // Every block counted is written (unless the level failed), the helpers
  // are gone or claimed, the charges are merged.
  int finish(int result) {
    std::unique_lock<std::mutex> guard(st_.lock);
    st_.counting_end = true;
    if (!result) st_.abort = true;
    if (st_.reader == helper::waiting) st_.reader = helper::claimed;
    signal(st_);
    while (result && st_.written() < st_.counted && !st_.writer_failed()) wait_for_writer(guard);
    for (int w = 0; w < st_.writer_count; ++w)
      if (st_.writers[w].state == helper::waiting) st_.writers[w].state = helper::claimed;
    await(st_, guard, [&] {
      if (st_.reader != helper::gone && st_.reader != helper::claimed) return false;
      for (int w = 0; w < st_.writer_count; ++w)
        if (st_.writers[w].state != helper::gone && st_.writers[w].state != helper::claimed) return false;
      return true;
    });
    // No writer writes any more: the last of their charges.
    if (!settle_and_merge()) result = 0;
    for (int w = 0; w < st_.writer_count && st_.writer_failed(); ++w) {
      if (!st_.writers[w].failed) continue;
      if (!rep_->error)
        status_add_error(rep_, "%s",
                         st_.writers[w].run->error ? st_.writers[w].run->error
                                                   : "Error 10307: (group) Error when writing a next group level record");
      result = 0;
    }
    return result;
  }

  level_state &st_;
  REPORT *rep_;
  long long merged_ = 0;  // of the writer's bytes, those charged to the run
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

int three_stages(REPORT *rep, TABLE *window, report_pool &pool) {
  std::shared_ptr<level_state> sp;
  try {
    sp = std::make_shared<level_state>();
  } catch (const std::bad_alloc &) {
    return fail(rep, "Error 10416: (process) Memory allocation error");
  }
  level_state &st = *sp;
  st.rep = rep;
  st.window = window;
  st.gl = rep->groups;
  st.pool = &pool;
  // Two writers where the pool has a thread for each and the machine the
  // cores to run them beside the reader and the counting thread.
  st.writer_count = st.gl->datarec && pool.size() >= 3 && kxcpuinfo_usable_cpus() >= 4 ? kMaxWriters : 1;
  st.read_run = new_table_run(rep);
  bool made = st.read_run != nullptr;
  for (int w = 0; w < st.writer_count; ++w) {
    st.writers[w].run = new_table_run(rep);
    made = made && st.writers[w].run;
    // The first writer fills the level's own layout; each other a copy.
    if (w > 0 && made) {
      st.writers[w].layout = group_layout_copy(*st.gl->datarec);
      made = st.writers[w].layout != nullptr;
    }
  }
  const auto free_runs = [&st] {
    free_table_run(st.read_run);
    st.read_run = nullptr;
    for (writer_state &ws : st.writers) {
      free_table_run(ws.run);
      ws.run = nullptr;
    }
  };
  if (!made) {
    free_runs();
    return fail(rep, "Error 10416: (process) Memory allocation error");
  }
  // What counting and writing read of a row: the group's key and its
  // source, what the analysis and the derived fields are made from, the
  // detail and spill layouts' fields and their sources.
  for (int id : {st.gl->output_code, st.gl->source_type, int{FIELD_URI}, int{FIELD_TYPE}, int{FIELD_DATA},
                 int{FIELD_DATE}, int{FIELD_REQUEST_PROPS}, int{FIELD_DENIED_FLAG}})
    if (id > 0 && id < RECORD_MAP_SIZE) st.wanted[id] = true;
  for (const group_layout *layout : {st.gl->datarec.get(), st.gl->spill.get()})
    for (size_t i = 0; layout && i < layout->src.size() && layout->rec[i].type; ++i) {
      st.wanted[layout->rec[i].type] = true;
      st.wanted[layout->src[i]] = true;
    }
  // The reader goes first: a task waits only for tasks queued before it.
  if (!pool.submit([sp] { reader_task(sp); })) st.reader = helper::claimed;
  for (int w = 0; w < st.writer_count; ++w)
    if (!pool.submit([sp, w] { writer_task(sp, w); })) st.writers[w].state = helper::claimed;
  const int result = counter(st).run();
  free_runs();
  return result;
}

}  // namespace

int process_first_level(REPORT *rep, TABLE *window) {
  // The helpers hold their threads for the whole level: they run on the
  // helper pool, never on the threads that serve other reports' tables.
  if (report_pool::process_size() < 2) return one_thread(rep, window);
  report_pool *helpers = nullptr;
  try {
    helpers = &report_pool::helpers();
  } catch (const std::exception &) {
    // Not one thread could be started: this thread does the work.
    return one_thread(rep, window);
  }
  return process_first_level(rep, window, *helpers);
}

int process_first_level(REPORT *rep, TABLE *window, report_pool &pool) {
  const bool split = rep->group_def && rep->group_def->type == GROUP_TYPE_SUMMARY && group_defers_details(rep->groups) &&
                     window && window->type == TABLE_LOGFILE && pool.size() > 1 && !pool.stopping();
  return split ? three_stages(rep, window, pool) : one_thread(rep, window);
}
