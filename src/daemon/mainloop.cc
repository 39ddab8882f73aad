/*
 * Drives the reporter daemon: reporter_main_loop runs one reporter_main_pass a second, forever.
 * Each pass serves this server's cancel and file-deletion requests, runs periodic upkeep and
 * recounts the queued jobs. It then claims ready demand, scheduled and continuous jobs, in that
 * order, and hands each demand or continuous row, or each batch of scheduled rows, to one worker
 * through dispatch_ops. A claim holds a table lock and marks the row with error_flag=1 and this
 * server; if the worker cannot start, the row is given back. The per-kind running counters shared
 * with the workers cap how many jobs are claimed, and the waiting counts are published as
 * statistics at the end of a pass.
 */
#include "src/daemon/mainloop.h"

#include <libintl.h>
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/kxlog.h"
#include "lib/base/kxpath.h"
#include "lib/base/kxraii.h"
#include "lib/runtime/db.h"
#include "lib/runtime/kxtime.h"
#include "src/daemon/housekeeping.h"
#include "src/daemon/mail.h"
#include "src/daemon/registry.h"
#include "src/daemon/workers.h"
#include "src/report/fields/fields.h"
#include "src/report/model/report.h"
#include "src/report/lists/reportlists.h"
#include "src/report/model/status.h"
#include "src/support/runtime.h"
#include "src/support/settings.h"

// Nonzero asks the next pass to reload the report definition lists; the pass clears it with
// exchange(0), so one request triggers one reload.
std::atomic<int> reload_lists{0};

namespace {

// Prefers the shared current_time when it has been set (nonzero) and falls back to the system
// clock otherwise.
time_t wall_clock() {
  time_t now = current_time.load();
  return now ? now : time(nullptr);
}

std::string time_text(time_t t) {
  char buf[32];
  format_date_time(t, buf, sizeof buf);
  return buf;
}

// A null field, as an SQL NULL gives, reads as 0, and so does text that does not start with
// digits.
long long as_integer(const char *s) { return s ? strtoll(s, nullptr, 10) : 0; }

// Runs a claim statement and tells whether it took the row: the statement
// only changes a row that is still ready, so a row another server took is
// never taken again. A claim whose answer was lost with its session ran
// again on a new one and found the row taken: by this claim when the row
// holds this server and this very status.
bool claimed(int db, const char *table, const std::string &status, long long id) {
  // The reconnect count before the update lets a changed session be told apart from a row that
  // simply was not ready.
  const unsigned long session = db_reconnect_count(db);
  MYSQL *m = db_query(db,
                      "update %s as rep set status='%s', error_flag=1, server=%d where report_id=%lld and "
                      "error_flag=0",
                      table, status.c_str(), settings.server_id, id);
  // A failed query counts as not taken.
  if (!m) return false;
  if (mysql_affected_rows(m) == 1) return true;
  // Same session and no row changed: the row was not ready, so another server or an earlier claim
  // holds it.
  if (db_reconnect_count(db) == session) return false;
  db_result_ptr rs{db_execute2(db,
                               "select count(*) from %s as rep where report_id=%lld and error_flag=1 and server=%d "
                               "and status='%s'",
                               table, id, settings.server_id, status.c_str())};
  // Only an exact count of one proves the row carries this server and this status.
  return rs && rs->fields[0] && strcmp(rs->fields[0], "1") == 0;
}

// Makes the row ready again (error_flag 0, empty status) so a later pass, here or on another
// server, can claim it.
void release_claim(int db, const char *table, long long id) {
  db_query(db, "update %s as rep set error_flag=0, status='' where report_id=%lld", table, id);
}

// A row that cannot become a report run fails with its text; the queue goes on.
void fail_row(int db, const char *table, long long id) {
  const std::string text = db_escaped(db, "Error: the job has no name, owner or definition");
  db_query(db, "update %s as rep set error_flag=2, status='%s' where report_id=%lld", table, text.c_str(), id);
  kxlog_send(KXLOG_ERROR, "Job %lld of %s cannot be run: no name or owner\n", id, table);
}

// Frees the reports of a batch (through next_task).
void free_batch(REPORT *head) {
  // Walks forward through next_task and reads each successor before freeing the current report.
  while (head) {
    REPORT *next = head->next_task;
    free_report(head);
    head = next;
  }
}

// done: the kind's queue was served for this pass. lost_lock: the session reconnected, so the
// table lock is gone and the kind is tried again. skip_pass: a report could not be built or a
// worker could not start, so the rest of the pass is skipped.
enum class claim_result { done, lost_lock, skip_pass };

// --- Steps 1 to 6 -------------------------------------------------------------

void serve_cancels(const dispatch_ops &ops) {
  // Cancel requests addressed to this server; each row gives a report id, a type letter and the
  // time of the request.
  db_result_ptr rs{db_execute2(support_db, "select report_id, type, time from cancel_report where server=%d",
                            settings.server_id)};
  if (!rs) return;
  // The deletes run on a second connection while this result set is still open; if no clone opens,
  // they fall back to support_db.
  int clone = db_open_clone(support_db);
  for (int eof = rs->eof; eof == 0; eof = rs->movenext(rs.get())) {
    long long id = as_integer(rs->fields[0]);
    const char *type = rs->fields[1] ? rs->fields[1] : "";
    int kind = 0;  // afresh for every row
    // The kind follows the type's first letter: 'd' 1, 's' 2, 'c' 3, and any other letter leaves
    // 0.
    if (type[0] == 'd') kind = 1;
    if (type[0] == 's') kind = 2;
    if (type[0] == 'c') kind = 3;
    bool running = processed_reports_cancel(static_cast<int>(id), kind) != 0;
    // A request is dropped once it reached a running report, or once it is more than 60 seconds
    // old; until then it stays and is retried each pass.
    if (running || ops.now() - as_integer(rs->fields[2]) > 60) {
      const std::string t = db_escaped(clone ? clone : support_db, type);
      db_query(clone ? clone : support_db, "delete from cancel_report where report_id=%lld and type='%s'", id,
               t.c_str());
    }
  }
  if (clone) db_close(clone);
}

void maintenance(main_loop_state *state, const dispatch_ops &ops) {
  time_t now = ops.now();
  // Upkeep runs when the hour set in next_maintenance has passed or when more than five reports
  // have started since the last upkeep; for example, a sixth started report triggers it early.
  if (!(now > state->next_maintenance || state->started > 5)) return;
  report_clean_report_dir(support_db, settings.reports_directory);
  reporter_trim_reports(support_db, settings.reports_directory);
  // The next regular upkeep is an hour after this one, and the started count restarts from zero.
  state->next_maintenance = ops.now() + 3600;
  state->started = 0;
  // Forgets file_reports rows that have not been read for more than an hour.
  db_query(support_db, "delete from file_reports where UNIX_TIMESTAMP(now())-UNIX_TIMESTAMP(last_read) > 3600");
}

void serve_deletions() {
  // Deletion requests addressed to this server, each a row id and a file path.
  db_result_ptr rs{db_execute2(support_db, "select fid, path from delete_files where server=%d", settings.server_id)};
  if (!rs) return;
  int clone = db_open_clone(support_db);
  for (int eof = rs->eof; eof == 0; eof = rs->movenext(rs.get())) {
    long long fid = as_integer(rs->fields[0]);
    const char *path = rs->fields[1];
    bool drop = true;
    // The row is dropped unless the path passes check_del_filename and unlinking fails for a
    // reason other than the file already being gone. A null path, a rejected name or a removed
    // file all drop the row; only a failed unlink keeps it for the next pass.
    if (path && check_del_filename(path) && unlink(path) != 0 && errno != ENOENT) {
      kxlog_send(KXLOG_MESSAGE, "Can't remove file '%s': %s\n", path, strerror(errno));
      drop = false;
    }
    if (drop) db_query(clone ? clone : support_db, "delete from delete_files where fid=%lld", fid);
  }
  if (clone) db_close(clone);
}

void count_waiting(main_loop_state *state, const dispatch_ops &ops) {
  // Counts only on seconds divisible by five; in between, waiting keeps the values from earlier
  // passes, as lowered by the claims.
  if (ops.now() % 5 != 0) return;
  // One count per kind, in the order demand, scheduled, continuous, with the same ready conditions
  // as the claim queries; job_filter is spliced into the server test.
  static const char *const queries[3] = {
      "select count(*) from demand_reports rep left join run_on_servers run on rep.report_id = run.report_id AND "
      "run.type = 1 where (%s run.server=%d) and unix_timestamp(next_run_time)>0 and "
      "unix_timestamp(next_run_time)<unix_timestamp() and error_flag=0",
      "select count(*) from scheduled_reports rep left join run_on_servers run on rep.report_id = run.report_id AND "
      "run.type = 2 where (%s run.server=%d) and unix_timestamp(next_run_time)<unix_timestamp()-60 and error_flag=0",
      "select count(*) from continuous_reports rep left join run_on_servers run on rep.report_id = run.report_id "
      "AND run.type = 3 where (%s run.server=%d) and unix_timestamp(next_run_time)<unix_timestamp()-60 and "
      "error_flag=0",
  };
  for (int k = 0; k < 3; k++) {
    db_result_ptr rs{db_execute2(support_db, queries[k], state->job_filter.c_str(), settings.server_id)};
    // If a count query fails, the last published value stands in for it.
    state->waiting[k] = rs ? static_cast<int>(as_integer(rs->fields[0])) : state->published[k];
  }
}

// --- Steps 7 to 9: claiming ---------------------------------------------------

// Demand (kind 1) and continuous (kind 3) jobs: one report and one worker a row.
claim_result claim_single(main_loop_state *state, const dispatch_ops &ops, int kind) {
  // Serves only demand or continuous jobs; every other kind takes the continuous branches.
  const bool demand = kind == REPORT_DEMAND;
  const char *table = demand ? "demand_reports" : "continuous_reports";
  std::atomic<int> &running = demand ? demand_count : continuous_count;
  const int max = demand ? settings.demand_count_max : settings.continuous_count_max;
  const int db = support_db;
  const unsigned long session = db_reconnect_count(db);
  // The lock covers both aliases the select uses, so no other server can claim rows from this
  // queue until the unlock.
  if (!db_query(db, demand ? "lock tables demand_reports as rep write, run_on_servers as run write"
                           : "lock tables continuous_reports as rep write, run_on_servers as run write")) {
    // Even a failed lock is followed by an unlock; the pass then goes on with the next kind as if
    // this one were done.
    db_query(db, "unlock tables");
    return claim_result::done;
  }
  db_result_ptr rs{demand ? db_execute2(db,
                                     "select rep.report_id,name,login from demand_reports rep left join "
                                     "run_on_servers run on rep.report_id = run.report_id AND run.type = 1 where (%s "
                                     "run.server=%d) and unix_timestamp(next_run_time)>0  and "
                                     "unix_timestamp(next_run_time)<unix_timestamp()  and error_flag=0 order by "
                                     "next_run_time",
                                     state->job_filter.c_str(), settings.server_id)
                       : db_execute2(db,
                                     "select rep.report_id,unix_timestamp(next_run_time),name,login,run_interval "
                                     "from continuous_reports rep left join run_on_servers run on rep.report_id = "
                                     "run.report_id AND run.type = 3 where (%s run.server=%d) and "
                                     "unix_timestamp(next_run_time)<unix_timestamp()-60  and error_flag=0 order by "
                                     "next_run_time",
                                     state->job_filter.c_str(), settings.server_id)};
  claim_result result = claim_result::done;
  // A null result set starts at -1 and skips the loop. Claiming also stops when the running count
  // reaches its maximum, and the rows left stay ready for a later pass.
  for (int eof = rs ? rs->eof : -1; eof == 0 && running.load() < max; eof = rs->movenext(rs.get())) {
    // Table locks belong to the session, so after a reconnect this loop no longer holds the lock
    // and stops.
    if (db_reconnect_count(db) != session) {
      result = claim_result::lost_lock;
      break;
    }
    char **f = rs->fields;
    long long id = as_integer(f[0]);
    const char *name = demand ? f[1] : f[2];
    const char *login = demand ? f[2] : f[3];
    // Demand rows carry no next run time or interval, so the report gets 0 for both.
    time_t next_run = demand ? 0 : static_cast<time_t>(as_integer(f[1]));
    int interval = demand ? 0 : static_cast<int>(as_integer(f[4]));
    // Every continuous row seen lowers the continuous waiting count, whether or not it is claimed.
    if (!demand) state->waiting[2]--;
    if (!name || !login) {
      fail_row(db, table, id);
      continue;
    }
    // Each report gets its own connection; after a successful start it goes with the report to the
    // worker, and on every failure path below it is closed here.
    int clone = db_open_clone(db);
    REPORT *rep = clone ? new_report_initialize(kind, static_cast<int>(id), name, login, next_run, interval, clone,
                                                &settings)
                        : nullptr;
    if (!rep) {
      kxlog_send(KXLOG_ERROR, "Error during malloc\n");
      if (clone) db_close(clone);
      result = claim_result::skip_pass;
      break;
    }
    // The status text records the claim time and is escaped before it goes into the update.
    if (!claimed(db, table, db_escaped(db, status_text_at("Started Processing [%s]", ops.now()).c_str()), id)) {
      free_report(rep);
      db_close(clone);
      continue;
    }
    if (demand) {
      kxlog_send(KXLOG_MESSAGE, "Processing demand report %lld '%s' (%s)\n", id, name, login);
      // started feeds the early-upkeep test in maintenance.
      state->started++;
      state->waiting[0]--;
    } else {
      kxlog_send(KXLOG_MESSAGE, "Processing continuous report %lld '%s' (%s) for time %s (%li)\n", id, name, login,
                 time_text(next_run).c_str(), static_cast<long>(next_run));
    }
    // The counter goes up before the start and is lowered again if the start fails.
    running.fetch_add(1);
    if (ops.start_worker(kind, rep) != 0) {
      running.fetch_sub(1);
      // The row is given back so the job runs later, and the report and its connection are freed
      // here.
      release_claim(db, table, id);
      free_report(rep);
      db_close(clone);
      result = claim_result::skip_pass;
      break;
    }
  }
  // The result set is freed before the unlock.
  rs.reset();
  db_query(db, "unlock tables");
  // A reconnect after the loop means the unlock went to a new session, so the kind is reported as
  // lost_lock and run again.
  if (result == claim_result::done && db_reconnect_count(db) != session) result = claim_result::lost_lock;
  return result;
}

// Scheduled jobs: batches of equal (run interval, next run time) share one
// worker, one connection and one pass over the logs.
claim_result claim_scheduled(main_loop_state *state, const dispatch_ops &ops) {
  const int db = support_db;
  const unsigned long session = db_reconnect_count(db);
  if (!db_query(db, "lock tables scheduled_reports as rep write, run_on_servers as run write")) {
    db_query(db, "unlock tables");
    return claim_result::done;
  }
  // Sorting by run_interval, then next_run_time puts rows with the same key next to each other, so
  // each batch is a contiguous run of rows.
  db_result_ptr rs{db_execute2(db,
                            "select rep.report_id,unix_timestamp(next_run_time),name,login,run_interval from "
                            "scheduled_reports rep left join run_on_servers run on rep.report_id = run.report_id AND "
                            "run.type = 2 where (%s run.server=%d) and unix_timestamp(next_run_time)<unix_timestamp()-60 "
                            " and error_flag=0 order by run_interval, next_run_time",
                            state->job_filter.c_str(), settings.server_id)};
  claim_result result = claim_result::done;
  // Every batch takes at least its first row, so the rows run out and the
  // lock is given back in this pass whatever the setting holds.
  const int per_batch = settings.max_parallel_reports > 0 ? settings.max_parallel_reports : 1;
  // A null result set starts at -1, so no batch is formed.
  int eof = rs ? rs->eof : -1;
  // Each batch takes one worker, so the scheduled maximum limits batches, not rows.
  while (eof == 0 && scheduled_count.load() < settings.scheduled_count_max && result == claim_result::done) {
    // One connection serves every report in the batch.
    int clone = db_open_clone(db);
    if (!clone) {
      kxlog_send(KXLOG_ERROR, "Error during malloc\n");
      result = claim_result::skip_pass;
      break;
    }
    REPORT *head = nullptr;
    int batch = 0;
    // key_interval 0 means no row of this batch has been claimed yet, so the first claimed row
    // sets the key.
    int key_interval = 0;
    int64_t key_time = 0;
    std::vector<long long> ids;
    while (eof == 0 && batch < per_batch) {
      if (db_reconnect_count(db) != session) {
        result = claim_result::lost_lock;
        break;
      }
      char **f = rs->fields;
      int interval = static_cast<int>(as_integer(f[4]));
      int64_t next_run = as_integer(f[1]);
      // For example, with per_batch 2 and rows (60,100),(60,100),(60,100),(3600,100): the first
      // batch takes two rows, the second takes the third and stops at the (3600,100) row without
      // moving past it, and a third batch starts with that row.
      if (key_interval != 0 && (interval != key_interval || next_run != key_time)) break;  // next batch
      long long id = as_integer(f[0]);
      if (!f[2] || !f[3]) {
        fail_row(db, "scheduled_reports", id);
        eof = rs->movenext(rs.get());
        continue;
      }
      REPORT *rep = new_report_initialize(REPORT_SCHEDULED, static_cast<int>(id), f[2], f[3],
                                          static_cast<time_t>(next_run), interval, clone, &settings);
      if (!rep) {
        kxlog_send(KXLOG_ERROR, "Error during malloc\n");
        result = claim_result::skip_pass;
        break;
      }
      if (!claimed(db, "scheduled_reports", db_escaped(db, status_text_at("Started Processing [%s]", ops.now()).c_str()), id)) {
        free_report(rep);
        eof = rs->movenext(rs.get());
        continue;
      }
      key_interval = interval;
      key_time = next_run;
      kxlog_send(KXLOG_MESSAGE, "Processing scheduled report %lld '%s' (%s) for time %s (%li)\n", id, f[2], f[3],
                 time_text(static_cast<time_t>(next_run)).c_str(), static_cast<long>(next_run));
      state->started++;
      state->waiting[1]--;
      // Claimed reports are pushed at the front, so head is the last one claimed, and the list
      // runs back through next_task with prev_task links.
      rep->next_task = head;
      if (head) head->prev_task = rep;
      head = rep;
      // ids keeps every claimed row so all of them can be given back if the batch cannot start.
      ids.push_back(id);
      batch++;
      eof = rs->movenext(rs.get());
    }
    // No row was claimed (all failed or were taken elsewhere), so the unused connection is closed.
    // If the inner loop ended in lost_lock or skip_pass, the outer condition then ends the pass.
    if (!head) {
      db_close(clone);
      continue;
    }
    scheduled_count.fetch_add(1);
    // After a failed allocation, the rows this batch already claimed are given back instead of
    // started.
    if (result == claim_result::skip_pass || ops.start_worker(REPORT_SCHEDULED, head) != 0) {
      scheduled_count.fetch_sub(1);
      for (long long id : ids) release_claim(db, "scheduled_reports", id);
      free_batch(head);
      db_close(clone);
      result = claim_result::skip_pass;
      break;
    }
  }
  rs.reset();
  db_query(db, "unlock tables");
  if (result == claim_result::done && db_reconnect_count(db) != session) result = claim_result::lost_lock;
  return result;
}

// Runs a kind's claim sequence, from the lock again when the lock was lost.
bool claim_kind(claim_result (*claim)(main_loop_state *, const dispatch_ops &, int), main_loop_state *state,
                const dispatch_ops &ops, int kind) {
  // Up to three runs of the kind's claim. If the lock is still lost after the third, the pass goes
  // on to the next kind.
  for (int attempt = 0; attempt < 3; attempt++) {
    claim_result r = claim(state, ops, kind);
    if (r == claim_result::skip_pass) return false;
    if (r == claim_result::done) return true;
  }
  return true;
}

// Adapts claim_scheduled to the signature claim_kind takes; the kind argument is not used.
claim_result claim_scheduled_kind(main_loop_state *state, const dispatch_ops &ops, int) {
  return claim_scheduled(state, ops);
}

void publish_waiting(main_loop_state *state) {
  // Claims and per-row decrements can push a count below zero; negative counts are shown as zero.
  for (int &w : state->waiting)
    if (w < 0) w = 0;
  // Logs only when a count differs from the last published one.
  if (state->waiting[0] != state->published[0] || state->waiting[1] != state->published[1] ||
      state->waiting[2] != state->published[2])
    kxlog_send(KXLOG_MESSAGE, "Waiting in queue: demand %d; scheduled %d; continuous %d\n", state->waiting[0],
               state->waiting[1], state->waiting[2]);
  stats_num_dem_waiting = state->waiting[0];
  stats_num_sched_waiting = state->waiting[1];
  stats_num_cont_waiting = state->waiting[2];
  stats_num_waiting = state->waiting[0] + state->waiting[1] + state->waiting[2];
  for (int k = 0; k < 3; k++) state->published[k] = state->waiting[k];
}

}  // namespace

main_loop_state main_loop_state_at(time_t now) {
  main_loop_state s;
  // The first regular upkeep comes an hour after start-up.
  s.next_maintenance = now + 3600;
  // When not restricted, the filter lets jobs with no run_on_servers row run here too, giving for
  // example "(run.server is null or run.server=3)"; when restricted, only jobs bound to this
  // server qualify.
  s.job_filter = settings.restricted == 0 ? "run.server is null or" : "";
  return s;
}

int check_del_filename(const char *name) {
  // Returns 1 when the path may be removed, or is already gone, and 0 when it must not be touched.
  if (!name) return 0;
  kx_malloc_ptr<char> prefix{kxpath_append("/logs/kxlogger_requests_")};
  if (!prefix) return 0;
  // An example prefix string is "<root>/logs/kxlogger_requests_", with <root> supplied by
  // kxpath_append; a name like that prefix followed by "a/../x" is refused because of the '/'.
  size_t n = strlen(prefix.get());
  // Only a name directly in the logs folder: nothing after the prefix may
  // lead elsewhere.
  if (strncmp(name, prefix.get(), n) != 0 || strchr(name + n, '/') || strstr(name + n, "..")) {
    kxlog_send(KXLOG_MESSAGE, "Can't remove file '%s': wrong name\n", name);
    return 0;
  }
  struct stat st;
  if (stat(name, &st) != 0) {
    // A missing file counts as allowed, so the deletion request is dropped.
    if (errno == ENOENT) return 1;
    kxlog_send(KXLOG_MESSAGE, "Can't fstat '%s': %s\n", name, strerror(errno));
    return 0;
  }
  // Directories, links and other special files are refused.
  if (!S_ISREG(st.st_mode)) {
    kxlog_send(KXLOG_MESSAGE, "Can't remove '%s': is not a regular file\n", name);
    return 0;
  }
  return 1;
}

// Runs the steps in a fixed order: cancels, upkeep, deletions, counts, unused reports, list
// reload, then claims of demand, scheduled and continuous jobs. It returns false as soon as a
// claim step ends in skip_pass, and in that case the waiting counts are not published.
bool reporter_main_pass(main_loop_state *state, const dispatch_ops &ops) {
  serve_cancels(ops);
  maintenance(state, ops);
  serve_deletions();
  count_waiting(state, ops);
  // Runs only on a pass whose clock reads a whole hour.
  if (ops.now() % 3600 == 0) reporter_process_unused_reports(support_db, &settings, ops.now());
  if (reload_lists.exchange(0)) report_definition_reload_lists();
  // Without a worker-start step the pass dispatches nothing.
  if (ops.start_worker) {
    // A kind is claimed only while it has free worker slots.
    if (demand_count.load() < settings.demand_count_max &&
        !claim_kind(claim_single, state, ops, REPORT_DEMAND))
      return false;
    if (scheduled_count.load() < settings.scheduled_count_max &&
        !claim_kind(claim_scheduled_kind, state, ops, REPORT_SCHEDULED))
      return false;
    if (continuous_count.load() < settings.continuous_count_max &&
        !claim_kind(claim_single, state, ops, REPORT_CONTINUOUS))
      return false;
  }
  publish_waiting(state);
  return true;
}

const dispatch_ops kDaemonDispatch = {wall_clock, start_report_worker};

// Never returns; the result of each pass is ignored, and the next pass starts a second later.
void reporter_main_loop() {
  main_loop_state state = main_loop_state_at(wall_clock());
  dispatch_ops ops = kDaemonDispatch;
  // Guards against a dispatch table whose clock step is null.
  if (!ops.now) ops.now = wall_clock;
  for (;;) {
    reporter_main_pass(&state, ops);
    sleep(1);
  }
}
