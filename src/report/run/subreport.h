// Folder src/report/run: the run of a report: the first level over the window,
// the levels of sub-reports, the second stage and the thread pool.
// It may call the engine folders model, lists, fields, filter, definition,
// window, group, order, output, and the layers below the engine.
//
// One group level of one report run: start, the per-record steps, the
// closing of a summary group, the spill passes, finalisation (sort,
// truncation, threshold) and termination, and process_sub_report, which runs
// a whole deeper level from a queued sub-report table for the second stage.
//
// Level 0 reads the request-log window (the caller's input table); each
// deeper level reads a sub-report table that the level above wrote and
// queued, and writes its result under that table's name. A summary level
// groups and counts rows; a detail level copies them column by column.
//
// Every function returns -1 on success and 0 on failure, with the error text
// then recorded in the run. A run belongs to one thread.
#pragma once

#include <atomic>

#include "src/report/model/report.h"

struct TABLE;

// Starts level group_offset (from 0) of rep's definition. With a filename
// (a deeper level) the file is moved to a temporary name and read from
// there, and the output is written under filename; without one (level 0)
// input is the caller's table and the output is the report's root file.
int process_sub_report_start(REPORT *rep, const char *filename, int group_offset, TABLE *input);

// One input row of a summary level: counted in the level's groups, or
// spilled when the group limit is reached (then recs_done is lowered by one,
// since the spill pass counts the row again).
int process_sub_report_record_summary(REPORT *rep, RECORD *inrec, unsigned char *inmap);

// One input row of a detail level: copied into the output row (missing
// values as their defaults), charged to the report size and written.
int process_sub_report_record_detail(REPORT *rep, RECORD *inrec, unsigned char *inmap);

// The row taken by the current level: process_sub_report_record_summary or
// _detail by the level's type.
int process_sub_report_record(REPORT *rep, RECORD *inrec, unsigned char *inmap);

// Closes the input, writes the groups and releases the tree.
int process_sub_report_close_summary_group(REPORT *rep);

// Groups the spilled rows in further passes until no pass spills.
int process_sub_report_process_spill(REPORT *rep, int group_offset);

// Closes the output, sorts it by the level's order, truncates it to the
// definition's record limit and tests the level's threshold.
int process_sub_report_finalize(REPORT *rep);

// Releases what the level holds and clears the temporary files: -1 for a
// summary or detail level, 0 for any other type.
int process_sub_report_terminate(REPORT *rep);

// Runs the level of one queued sub-report table to its finished table. A set
// cancel flag or a failed record step ends the level at once and returns -1
// (the second stage goes on with its next entry); a failed spill pass or
// finalisation returns 0. numbered (when not null) is called with arg once
// every group of the level exists, before the table is sorted: the level
// numbers no report file after it (on the paths that end the level sooner
// it is not called).
int process_sub_report(REPORT *rep, const char *filename, int group_offset, void (*numbered)(void *) = nullptr,
                       void *arg = nullptr);

// The second stage's walk of the report queue file (rep->index_fd_read): each
// entry (a NUL-terminated sub-report table path and its 32-bit level) is
// processed as process_sub_report does; entries appended meanwhile (deeper
// levels) are read in turn, so the levels go breadth first. An entry whose
// file cannot be read is skipped. Returns -1 at the end of the queue; 0 when
// an entry is cut short ("Error 10438") or a level fails.
//
// The tables run side by side on pool (src/report/run/pool.h; the overload
// without one takes the process's pool), each as a run of its own (its
// temporary folder below rep's, its own queue file and size totals), and
// are taken back into rep in queue order: the queue's entries, the numbered
// report files and their names in SUBREPORTFILENAME, the tables, the
// progress, the size totals and the error text come out as one thread taking
// the entries one by one makes them. What the order decides is fixed before
// the work is shared out: a table whose level numbers report files (a
// summary level with a level after it) is handed to the pool only when the
// tables queued before it have numbered theirs (no pool thread waits for a
// turn). A table that throws fails the run with report_task_failed's text. The size limits are judged
// in queue order with each table's highest totals; a table whose own charges
// pass a limit stops at once. Which charge is taken to cross a limit, and so
// the bytes named in the text, may differ from a run on one thread.
// Each table reads rep->cancel beside its own flag at every row; a stopping
// pool (seen within 100 ms) sets every table's flag. The call returns once
// no table of rep runs. With a pool of one thread the tables run in the
// calling thread, in turn, as before the pool.
//
// Memory: at most eight times the pool's size of tables are taken ahead of
// the one the queue waits for (each an open queue file once done); a table
// holds its own buffers (group tree, table writers, sort runs) only while it
// runs.
int process_report_queue(REPORT *rep);
class report_pool;
int process_report_queue(REPORT *rep, report_pool &pool);

// A run of rep's for work on another thread: what the definition, lists and
// store folders are, borrowed from rep; its own step state, temporary
// folder (none yet), queue file, derivation cache, error text, counters and
// size totals (from 0). Its cancel flag is its own; rep's is read beside it.
// Null when memory runs out. Free with free_table_run, before rep.
REPORT *new_table_run(const REPORT *rep);
void free_table_run(REPORT *run);

// Level 0 of a report over its request-log window, after
// process_sub_report_start(rep, nullptr, 0, window): every row of the
// window counted in recs_done, filtered by the report's filter and taken by
// the level. -1 when every row was taken; 0 when the report is cancelled
// (rep->cancel) or a row failed (its error text recorded).
//
// A summary level whose groups save detail rows for the next level (and is
// neither top-k, categories nor time buckets) runs in three stages when
// pool has more than one thread: a pool thread reads and filters the
// window, copying what counting and writing need of each passing row into
// blocks; this thread counts the blocks' rows into the level's groups (the
// groups, their numbered tables, the queue, the counters and the spill rows
// come out as on one thread); another pool thread writes the blocks' detail
// rows into the groups' tables, each table's rows in window order. With a
// pool of three threads or more on a machine of four CPUs or more, two
// writers share that work, each with its own half of the groups (and a
// copy of the detail layout). A block goes from stage to stage in a ring
// of four. The reader and the writers run on runs of their own
// (new_table_run: their own derivation caches); the writers' charges are
// taken into rep's temporary size after each block, and given to their
// groups at the level's end,
// so a size limit that the level passes fails it with that limit's text,
// maybe at a later row, and the bytes the text names may differ. A helper
// that has not started within 20 ms (the pool busy with other reports'
// work), or that a stopping pool ends, leaves its work to this thread,
// which goes on where it stopped; this thread never waits for a task that
// has not started. A cancel is seen at every row counted and at every
// block read. A helper that throws fails the level with
// report_task_failed's text.
//
// The overload without a pool is the daemon's: the helpers run on the
// helper pool (report_pool::helpers()), never on the process's pool, whose
// threads serve the second stages' short tables; with a process pool of
// one thread (one CPU, or KX_REPORT_POOL_THREADS=1) the level runs on this
// thread alone.
int process_first_level(REPORT *rep, TABLE *window);
int process_first_level(REPORT *rep, TABLE *window, report_pool &pool);

// For tests: when set, called with "reader" or "writer" by the first
// level's helper tasks before each block they take, and with "table" by a
// second-stage table on the pool before its level runs. It may wait (to
// hold a task) or throw (as a failing task would).
extern std::atomic<void (*)(const char *where)> report_task_hook;

// In a catch block of a report's task: records the exception as run's
// error text ("Error 10416" when memory ran out, else "Error 10452" with
// the exception's text) and returns 0.
int report_task_failed(REPORT *run);
