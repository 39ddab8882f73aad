// Folder src/report/window: the request-log window: the log files of a period
// read as one stream of filtered rows.
// It may call the engine folders model, lists, fields, filter, definition, and
// the layers below the engine.
//
// The request-log window: every request log file that covers a report's
// period, read as one stream of rows in time order (the third TABLE kind).
//
//   logfile_window_install();              // once, before the first window
//   TABLE *w = table_open(TABLE_LOGFILE, rep, nullptr, nullptr, db, 0);
//   while (table_read_record(w)) { ... w->rec, w->map ... }
//   table_close(w);
//
// The window is a k-way merge over the files' readers. Each file has its own
// row array: the reader's fields, then four derived fields (32 host,
// 48 domain, 53 search terms, 70 data words; type 0x16, owned, empty), then
// the id-0 entry. A row is handed out in place (no copy) and stays valid
// until the next read or the close; its derived fields are empty when it is
// handed out and are filled on demand by the derived-field code.
//
// A window belongs to the thread that opened it, which also reads, filters
// and closes it; nothing here locks.
#pragma once

#include <stddef.h>
#include <time.h>

#include <memory>
#include <vector>

#include "lib/logfiles/logfile.h"
#include "lib/record/record.h"
#include "src/table/table_head.h"

struct REPORT;
struct FILTER_RULE;
struct filter_program;

// One node of the window. The first node (the head, the TABLE the caller
// holds) has no reader: its start/end are the report period, `lastread` the
// file whose row was handed out last and `current_time` that row's time.
// Every other node stands for one log file, linked in the order of the log
// list (ascending file start).
struct LOGFILE_READ : TABLE {
  LogFileReaderPtr reader = nullptr;  // owned (file nodes only)
  int field_count = 0;                // the reader's own fields
  int opened = 0;                     // 1: rec holds a decoded record not yet handed out or read past
  time_t start = 0;                   // head: period start; file: the file's first time
  time_t end = 0;                     // head: period end; file: the file's last time
  time_t current_time = 0;            // file: time of its pending record (its start until opened)
  LOGFILE_READ *lastread = nullptr;   // head only
  LOGFILE_READ *nextfile = nullptr;
  LOGFILE_READ *prevfile = nullptr;
  RECORD *headrec = nullptr;          // head only: the row it showed when opened
  RecordMap field_map{};              // storage of map (file nodes)
  RECORD empty_row[1]{};              // head only: shown when no file row is current
  RecordMap empty_map{};              // head only: every id -> the empty row's terminator
  // Which window the node belongs to: an id never reused in the process,
  // and the head (which gives each report that filters its rows a slot).
  uint64_t window_id = 0;
  LOGFILE_READ *window = nullptr;
  int slots = 0;  // head only: slots given out
  uint64_t serial = 0;  // never reused in the process: tells a file's layout apart
  // File nodes: the report filters compiled for this file's row layout, by
  // report slot (a scheduled batch filters one window for each report, so
  // each report finds its program at once). A slot not used yet, or whose
  // report left the batch early, holds no tree; no report is made while
  // the window is read, so a slot is never given twice.
  struct compiled_filter {
    const FILTER_RULE *tree;
    filter_program *program;  // owned; null: the tree is walked
  };
  compiled_filter *filters = nullptr;
  int filter_count = 0;
  // Head only: file nodes that ended while a block was being read; their
  // rows may still be filtered until the next block, so they are freed
  // then (or at the close).
  LOGFILE_READ *retired = nullptr;
  bool defer_free = false;
};

// One row of a block: its own copy of a window row (the values, then the
// four derived entries, empty, and the terminator), the field map of its
// file (a copy) and the file node it came from (valid until the next block
// is read; for the filter only).
struct LOGFILE_ROW {
  RECORD *rec;
  unsigned char *map;
  LOGFILE_READ *node;
  int field_count;  // the file's own fields: the derived entries follow
};

// Rows copied out of a window, so that many are valid at once: a report of
// a batch takes a whole block before the next report does, and keeps its
// group tree and detail buffers in the cache. The copies live in the
// block's chunks until the block is filled again or destroyed. A block
// belongs to one thread at a time.
struct logfile_block {
  std::vector<LOGFILE_ROW> rows;
  logfile_block() = default;
  logfile_block(const logfile_block &) = delete;
  logfile_block &operator=(const logfile_block &) = delete;
  ~logfile_block();

  // Internals of the copies.
  struct chunk {
    std::unique_ptr<char[]> bytes;
    size_t size;
  };
  std::vector<chunk> chunks;
  size_t chunk_at = 0;  // the chunk being filled
  // The layout of the rows copied last: their file, what was picked of its
  // row (entry indexes) and the copies' map.
  uint64_t map_serial = 0;
  const void *map_wanted = nullptr;
  std::vector<uint8_t> picks;
  unsigned char *map_copy = nullptr;
  char *at = nullptr;      // the free bytes of the chunk being filled
  char *end = nullptr;
  // 8-byte aligned; null when memory runs out.
  void *take(size_t bytes) {
    bytes = (bytes + 7) & ~static_cast<size_t>(7);
    if (static_cast<size_t>(end - at) >= bytes) {
      void *p = at;
      at += bytes;
      return p;
    }
    return take_slow(bytes);
  }
  void *take_slow(size_t bytes);
  // Drops the rows, keeps the chunks; frees the rows' derived values
  // unless the caller emptied them all already.
  void reset(bool derived_emptied = false);
};

// Opens the window of rep's period (rep->start .. rep->end, both inclusive).
// Lists the log files of the period (the file-name prefilter applies unless
// rep belongs to a scheduled batch), positions files that start before the
// period at its first record in range, and sets rep->recs_todo to the
// records of the period and rep->recs_done to 0. A period that no file
// covers gives an empty window. Before the first read `rec`/`map` show the
// first file's (undecoded) row, so callers can see its fields; without
// files an empty row. db is not used here (the dispatcher requires it).
// Returns the head, or null when rep is null or memory runs out. Close
// with logfile_close.
LOGFILE_READ *logfile_open(REPORT *rep, int db);

// Makes the next row of the window current in t->rec / t->map. Returns -1
// when a row was made current, 0 at the end (and on every later call; `rec`
// then shows an empty row). Files that end or cannot be read leave the
// window silently. Allocates nothing.
int logfile_next(TABLE *t);

// Fills block with the next rows of the window, at most `most` (the rows it
// held before, with their derived values, are dropped first). Returns the
// number of rows; 0 at the end of the window. Rows of files that ended
// while the block was filled keep their node until the next call. -1 when
// memory runs out (the window has then read past the rows not copied).
int logfile_next_block(TABLE *t, logfile_block *block, size_t most);

// Appends to block a copy of the window's current row (the one the last
// logfile_next made current) with only the entries whose ids are set in
// wanted (256 flags, by id), then the four derived entries (empty) and the
// terminator, under a map of its own. For a reader that works on the
// window's rows in place and hands some on to another thread. The copy's
// node may leave the window at the next read. The row, or null when memory
// runs out or no row is current.
const LOGFILE_ROW *logfile_block_add_current(logfile_block *block, TABLE *window, const bool *wanted);

// Empties the derived entries of every row of the block (frees owned
// values): a derived value may be a view into this thread's host cache,
// valid only while its row is the one being worked on, so the next report
// of a batch derives its own.
void logfile_block_clear_derived(logfile_block *block);

// Tells the window code that this thread works on no window's row any
// more (a pool thread that read a window another thread closes).
void logfile_forget_current();

// Empties the derived entries of one row of a block.
void logfile_row_clear_derived(const LOGFILE_ROW &row);

// logfile_filter_record for a row of a block: the filter compiled for the
// row's file.
int logfile_filter_row(REPORT *rep, const LOGFILE_ROW &row);

// Frees the window: every remaining reader once, the rows with their
// derived values, the nodes and the head. Accepts null. Returns -1.
int logfile_close(TABLE *t);

// 1 when row (with its field map) passes the filter of rep's definition
// (no filter, no definition or no report: 1), else 0. For the row a window
// of this thread made current last, the filter runs as compiled for that
// file's row layout (once per file and report, found by the report's slot
// in the window: rep->window_id and rep->window_slot are set on its first
// row); other rows walk the tree.
int logfile_filter_record(REPORT *rep, RECORD *row, unsigned char *map);

// The file-name prefilter (a ReqFileFilterFunc): non-zero to keep the log
// file, 0 when filter (a FILTER_RULE tree, may be null) shows the file
// cannot hold a matching record. The name is tested for "_hash_", then
// "_group_", then "_tag_"; the first marker found decides, and a name
// without a marker, or whose marker is not followed by its parts, is kept.
int FileNameFilter(const char *filename, void *filter);

// Hands the window's operations to the table dispatcher (kind 3). Call
// once where the engine starts (tests call it too); calling again is
// harmless.
void logfile_window_install();
