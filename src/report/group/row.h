// Reading one input row for the grouping engine (src/report/group/group.h).
//
// A row is read once: its key in the level's storage form (derived when the
// level groups by a host, protocol, domain, search terms or data words)
// before its group is looked for; then, once a group takes the row, its
// analysis for the counters and the value of every entry of its next-level
// detail row. A row that the group limit spills or that top-k turns down
// is read no further than its key. The group step, the detail writer and
// top-k then work from this value alone, without going back to the row's
// entries or to the derivations for each.
//
//   group_row row;
//   if (group_read_key(gl, rec, map, rep, &row)) {
//     item = ...lookup or make the group of row.key (or spill the row, or
//               let top-k turn it down)...;
//     group_read_taken(gl, rec, map, rep, GROUP_READ_DETAIL, &row);
//     group_write_detail_row(rep, gl, row, rec, map, item->tbl, &item->detail_temp);
//     group_increase_summaries(item, &row.analysis);
//   }
//
// The values point into the row (its entries, the derived texts stored
// there), into the layout's category texts and field-49 byte, or into the
// group_row itself: they stay valid while the row is worked on and the
// group_row lives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/record/record.h"
#include "src/report/group/group.h"

// What group_read_row reads besides the key and the analysis.
enum : int {
  GROUP_READ_KEY = 0,     // the key and the analysis only
  GROUP_READ_DETAIL = 1,  // and the detail row's values (gl->datarec)
};

// What the detail part of a group_row holds.
enum : uint8_t {
  GROUP_DETAIL_UNREAD,    // not read (no layout, or not asked for)
  GROUP_DETAIL_READY,     // vals, lens and size give the row
  GROUP_DETAIL_GENERAL,   // the layout is not one of integers and texts: the writer's general road
  GROUP_DETAIL_REFUSED,   // an entry has no derivation: the row cannot be written
};

// What one input row brings to a group step.
struct group_row {
  // The key in the level's storage form, or null: the row is not counted
  // at this level (no search terms or data words).
  const void *key;
  GROUP_ANALYZE analysis;
  uint8_t detail;  // GROUP_DETAIL_*
  // With GROUP_DETAIL_READY: per entry of gl->datarec its value and its
  // bytes in a written row, and the row's bytes.
  size_t detail_size;
  uint32_t detail_count;  // entries of the layout
  const void *vals[255];
  uint32_t lens[255];
  // Where a key copied out of the row lies.
  uint64_t num[2];
  kx_ipaddr ip;
  uint32_t shown;
};

// Reads the key of row rec/map for level gl of run rep into *out (its
// detail unread) and returns it; null: the row is not counted at this
// level. REQUIRES: gl is a plain level (neither categories nor time
// buckets, which read their keys themselves: src/report/group/cat.cc).
const void *group_read_key(GROUP_TREE *gl, RECORD *rec, unsigned char *map, REPORT *rep, group_row *out);

// Reads the rest of the row whose key *out holds, with `what`
// (GROUP_READ_*): for a row a group took.
void group_read_taken(GROUP_TREE *gl, RECORD *rec, unsigned char *map, REPORT *rep, int what, group_row *out);

// group_read_key, then (with a key) group_read_taken.
void group_read_row(GROUP_TREE *gl, RECORD *rec, unsigned char *map, REPORT *rep, int what, group_row *out);

// Reads the detail part of *out from rec/map for gl's next-level layout,
// with `known` the row's analysis (made with at least the layout's mask;
// null: made here). The values are read through layout, a copy of gl's
// (group_layout_copy) for a thread that writes beside another; null: gl's
// own.
void group_read_detail(GROUP_TREE *gl, RECORD *rec, unsigned char *map, REPORT *rep, const GROUP_ANALYZE *known,
                       group_row *out, group_layout *layout = nullptr);

// Writes the detail row of *row (read with GROUP_READ_DETAIL) into tbl,
// an item's table, adding its charge to *charged; rec/map are the row, for
// a layout the writer's general road takes. -1, or 0 (10304, 10307 or a
// size error recorded).
int group_write_detail_row(REPORT *rep, GROUP_TREE *gl, const group_row &row, RECORD *rec, unsigned char *map,
                           TABLE *tbl, long long *charged);
