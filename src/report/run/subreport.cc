/*
 * Runs one group level of a report over one input table, keeping all its state in the REPORT: the
 * input and output tables and their file names, the group tree or the detail row layout, the spill
 * table, and the written-size and sort counters. A level is driven in a fixed order: start opens
 * the input and prepares either a summary group tree or a detail output layout; each input row is
 * then counted into groups or copied and written; a summary level re-groups its spilled rows in
 * further passes; finalize closes, sorts, truncates and tests the threshold; terminate releases
 * what is held. Terminate is also the clean-up after any failure, so every step leaves the
 * pointers it has released null.
 */
#include "src/report/run/subreport.h"

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/kxfile.h"
#include "src/report/definition/definition.h"
#include "src/report/fields/fields.h"
#include "src/report/filter/filter.h"
#include "src/report/group/group.h"
#include "src/report/group/record.h"
#include "src/report/order/sort.h"
#include "src/report/model/status.h"
#include "src/report/model/tfile.h"
#include "src/report/order/truncate.h"
#include "src/table/table.h"
#include "src/table/table_file.h"

namespace {

// The group limit handed to group_initialize for the first pass and for each spill pass alike.
constexpr int kMaxGroups = 5000;
// Write buffer size for the detail output table; the empty table made in finalisation uses 8
// instead.
constexpr int kOutputBuffer = 131072;
// Room for a category list written as decimal numbers and commas.
constexpr size_t kCategoryText = GROUP_CATTEXT_SIZE;

// Records a failure's text through the message catalogue.
int fail(REPORT *rep, const char *text) {
  // Returns 0 so a caller can end with "return fail(...)" as its own failure result.
  status_add_error(rep, "%s", dgettext("Tallowmere", text));
  return 0;
}

// A null path or a failed stat gives 0, so no temporary size is credited back for a file that
// cannot be measured.
long long size_of_file(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Leaves the pointer null so a later terminate does not close the same table twice.
void close_table(TABLE *&t) {
  if (t) table_close(t);
  t = nullptr;
}

void free_name(char *&name) {
  free(name);
  name = nullptr;
}

// Each entry below level must be non-null, so an offset past the null-ended list gives null
// without reading beyond it: with group = {A, B, null}, level 2 returns the null at index 2, and
// level 3 stops at index 2.
REPORT_GROUP *level_group(REPORT *rep, int level) {
  if (!rep->def || !rep->def->group || level < 0) return nullptr;
  for (int i = 0; i < level; i++)
    if (!rep->def->group[i]) return nullptr;
  return rep->def->group[level];
}

// The tables of one level run side by side on the pool and share its
// definition: the flag is only ever set, and read once they are all done.
void mark_threshold_reached(REPORT_GROUP *g) {
  std::atomic_ref<int>(g->threshold_reached).store(1, std::memory_order_relaxed);
}

bool cancelled(const REPORT *rep) {
  // Either the run's own flag or the shared flag of the report it belongs to ends the level.
  return rep->cancel.load() || (rep->report_cancel && rep->report_cancel->load());
}

// Defaults of a column whose value the input row lacks.
const char kDash[] = "-";
// The address written for a missing IP column: an IPv4 value with every address bit set.
const kx_ipaddr kNoAddress = [] {
  kx_ipaddr ip{};
  ip.family = AF_INET;
  ip.addr.ip = 0xFFFFFFFFu;
  return ip;
}();
const unsigned char kZero[16] = {};

// The text area for the category list of column j, after the row's entries.
char *category_text(REPORT *rep, int columns, int j) {
  // outrec holds columns + 1 entries (the last left zeroed by calloc as the terminator), then one
  // area of kCategoryText + 1 bytes per column; with 3 columns, column 2's area starts after 4
  // entries plus 2 areas.
  auto *base = reinterpret_cast<char *>(rep->outrec + columns + 1);
  return base + static_cast<size_t>(j) * (kCategoryText + 1);
}

int start_summary(REPORT *rep, int level) {
  TABLE *in = rep->input;
  // An absent input passes a null row and map to the group tree.
  rep->groups = group_initialize(rep, level, kMaxGroups, in ? in->rec : nullptr, in ? in->map : nullptr);
  if (!rep->groups) return fail(rep, "Error 10407: (process) Error initializing group list");
  if (!rep->output) {
    rep->output = group_open_output(rep->groups, rep, rep->output_file_name);
    if (!rep->output) return fail(rep, "Error 10408: (process) Unable to create report file");
  }
  return -1;
}

int start_detail(REPORT *rep, int level) {
  const unsigned char *details = rep->group_def->details;
  int n = 0;
  while (details && details[n]) n++;
  // The entries and the category text areas come from one allocation; for 2 columns that is 3
  // RECORDs plus 2 text areas.
  size_t bytes = static_cast<size_t>(n + 1) * sizeof(RECORD) + static_cast<size_t>(n) * (kCategoryText + 1);
  rep->outrec = static_cast<RECORD *>(calloc(1, bytes));
  rep->srctypes = static_cast<unsigned char *>(calloc(static_cast<size_t>(n) + 1, 1));
  if (!rep->outrec || !rep->srctypes) return fail(rep, "Error 10416: (process) Memory allocation error");
  TABLE *in = rep->input;
  for (int j = 0; j < n; j++) {
    unsigned f = details[j];
    unsigned src = f;
    const Record *has = in ? record_find(in->rec, in->map, f) : nullptr;
    // When the input row has no ids 60 or 61 of its own, the column is read from FIELD_CATS or
    // FIELD_ALL_CATS instead; the output column keeps its own id.
    if (!has && f == 60) src = FIELD_CATS;
    if (!has && f == 61) src = FIELD_ALL_CATS;
    rep->srctypes[j] = static_cast<unsigned char>(src);
    const Record *source = in ? record_find(in->rec, in->map, src) : nullptr;
    // A column without any type would write a table nobody can read.
    uint8_t type = report_definition_detail_type(rep, f, source ? source->datatype : 0, level + 1);
    // A type of 0 fails the start without adding text here.
    if (!type) return 0;
    // Category columns are written as text, because the record step turns each category list into
    // a string in the column's area.
    if (PrintType(type) == PTYPE_CATS) type = 0x16;
    rep->outrec[j].type = static_cast<uint8_t>(f);
    rep->outrec[j].datatype = type;
  }
  return -1;
}

}  // namespace

// A deeper level's file is moved aside first so that its output can be written under the same name
// while the moved copy is read; a failure leaves whatever was set for terminate to release.
int process_sub_report_start(REPORT *rep, const char *filename, int group_offset, TABLE *input) {
  REPORT_GROUP *g = level_group(rep, group_offset);
  if (!g) return fail(rep, "Error 10400: (process) Invalid group level");
  rep->group_def = g;
  if (filename) {
    char *temp = tfile_next_temp_file(rep);
    if (!temp) return fail(rep, "Error 10403: (process) Unable to create report temp filename");
    rep->input_file_name = temp;
    if (!file_move(filename, temp)) return fail(rep, "Error 10404: (process) Error when renaming a file");
    rep->input = table_open(TABLE_READ, rep, temp, nullptr, 0, 0);
    if (!rep->input) return fail(rep, "Error 10405: (process) Unable to open report file");
    rep->output_file_name = strdup(filename);
    if (!rep->output_file_name) return fail(rep, "Error 10406: (process) Unable to create report filename");
  } else {
    rep->input = input;
    rep->output_file_name = tfile_root_file(rep);
    if (!rep->output_file_name) return fail(rep, "Error 10402: (process) Unable to create report root filename");
  }
  // Counts rows written to the output, for the sort.
  rep->sort_todo = 0;
  switch (g->type) {
    case GROUP_TYPE_SUMMARY: return start_summary(rep, group_offset);
    case GROUP_TYPE_DETAIL: return start_detail(rep, group_offset);
    // Any other group type fails the start.
    default: return 0;
  }
}

int process_sub_report_record_summary(REPORT *rep, RECORD *inrec, unsigned char *inmap) {
  // Result 0 means the row was taken, 2 that the group limit was reached and the row must spill;
  // any other value fails the row.
  int r = group_add_record(rep->groups, inrec, inmap, rep->index_fd, rep->input, rep, rep->output);
  if (r == 0) return -1;
  if (r != 2) return 0;
  if (!group_save_spill_record(rep, rep->groups, inrec, inmap)) return 0;
  // The spill pass increments recs_done again when it reads this row back.
  rep->recs_done--;
  return -1;
}

int process_sub_report_record(REPORT *rep, RECORD *inrec, unsigned char *inmap) {
  return rep->group_def->type == GROUP_TYPE_SUMMARY ? process_sub_report_record_summary(rep, inrec, inmap)
                                                    : process_sub_report_record_detail(rep, inrec, inmap);
}

int process_sub_report_record_detail(REPORT *rep, RECORD *inrec, unsigned char *inmap) {
  const unsigned char *details = rep->group_def->details;
  int n = 0;
  while (details && details[n]) n++;
  for (int j = 0; j < n; j++) {
    RECORD &out = rep->outrec[j];
    // Looked up by srctypes, so the fallback ids chosen at start are used here.
    const Record *src = record_find(inrec, inmap, rep->srctypes[j]);
    if (src && src->data) {
      if (PrintType(src->datatype) == PTYPE_CATS) {
        char *text = category_text(rep, n, j);
        // The category list is rendered into this column's own area in outrec, so the written row
        // never points into the input's category data.
        group_category_text(static_cast<const unsigned char *>(src->data), text, kCategoryText);
        out.data = text;
      } else {
        out.data = src->data;
      }
      continue;
    }
    // Missing value: these ids take the derived text, or a dash when none is derived; others take
    // a default by storage type.
    const char *derived = find_derived(rep, inrec, inmap, out.type);
    switch (out.type) {
      case 32:
      case 46:
      case 48:
      case 53:
      case 70:
        out.datatype = 0x16;
        out.data = const_cast<char *>(derived ? derived : kDash);
        break;
      default:
        if (StorageType(out.datatype) == STORT_STR) {
          out.datatype = 0x16;
          out.data = const_cast<char *>(kDash);
        } else if (StorageType(out.datatype) == STORT_IPADDR) {
          out.data = const_cast<kx_ipaddr *>(&kNoAddress);
        } else {
          out.data = const_cast<unsigned char *>(kZero);
        }
    }
  }
  // The row is charged to the report size before it is written, so a passed limit stops the level
  // before this row is on disk.
  long long length = record_length(rep->outrec, report_table_ip_type(rep));
  if (!status_add_report_size(rep, length)) return 0;
  if (!rep->output) {
    // The output is opened on the first row, with outrec as its layout; a level without rows has
    // no output until finalisation.
    rep->output = table_open(TABLE_WRITE, rep, rep->output_file_name, rep->outrec, 0, kOutputBuffer);
    if (!rep->output) return fail(rep, "Error 10417: (process) Unable to create report file");
  }
  int64_t written = 0;
  if (!table_write_record(rep->output, rep->outrec, &written))
    return fail(rep, "Error 10419: (process) Unable to write a report record");
  rep->size_written += written;
  rep->sort_todo++;
  return -1;
}

int process_sub_report_close_summary_group(REPORT *rep) {
  close_table(rep->input);
  // Only a moved or spilled input has a file name; its size is credited back before the file is
  // removed.
  if (rep->input_file_name) {
    if (!status_add_temp_size(rep, -size_of_file(rep->input_file_name))) return 0;
    if (unlink(rep->input_file_name) != 0) {
      file_log_failure("remove", rep->input_file_name, errno);
      return fail(rep, "Error 10411: (process) Error when removing a file");
    }
    free_name(rep->input_file_name);
  }
  int64_t bytes = 0, records = 0;
  if (!group_write(rep, &bytes, &records)) return fail(rep, "Error 10412: (process) Error writing to a report file");
  rep->size_written += bytes;
  rep->sort_todo += records;
  GROUP_TREE *tree = rep->groups;
  // Cleared before terminating, so terminate never frees the same tree again, even when this
  // fails.
  rep->groups = nullptr;
  if (!group_terminate(tree)) return fail(rep, "Error 10413: (process) Error writing to a report file");
  return -1;
}

int process_sub_report_process_spill(REPORT *rep, int group_offset) {
  // Each pass writes out the groups so far, then reads the spill file back as the new input;
  // re-grouped rows may spill again, which sets rep->spill and repeats the loop.
  while (rep->spill) {
    if (!process_sub_report_close_summary_group(rep)) return 0;
    // Closed before it is reopened for reading as the next pass's input.
    close_table(rep->spill);
    rep->input_file_name = rep->spill_file_name;
    rep->spill_file_name = nullptr;
    rep->input = table_open(TABLE_READ, rep, rep->input_file_name, nullptr, 0, 0);
    if (!rep->input) return fail(rep, "Error 10414: (process) Unable to open a report file");
    rep->groups = group_initialize(rep, group_offset, kMaxGroups, rep->input->rec, rep->input->map);
    if (!rep->groups) return fail(rep, "Error 10407: (process) Error initializing group list");
    while (table_read_record(rep->input) == -1) {
      if (cancelled(rep)) return 0;
      rep->recs_done++;
      if (!process_sub_report_record_summary(rep, rep->input->rec, rep->input->map)) return 0;
    }
  }
  return -1;
}

int process_sub_report_finalize(REPORT *rep) {
  REPORT_GROUP *g = rep->group_def;
  int max = report_definition_get_max_records(rep);
  long long removed = 0;
  if (g->type == GROUP_TYPE_SUMMARY) {
    if (!process_sub_report_close_summary_group(rep)) return 0;
    TABLE *out = rep->output;
    // The output is closed before sorting and truncation, which work on the file by its name.
    rep->output = nullptr;
    if (out && !table_close(out)) return fail(rep, "Error 10412: (process) Error writing to a report file");
    if (g->orderby && g->orderby[0].field && !sort_table(rep, rep->output_file_name, g->orderby)) return 0;
    if (max > 0) {
      if (!truncate_report(rep, rep->output_file_name, max, 1, &removed)) return 0;
      rep->size_written -= removed;
    }
    // Without a threshold the level is always marked reached; with one, only when check_threshold
    // succeeds and reports it reached.
    if (g->threshold) {
      int reached = 0;
      if (check_threshold(&reached, rep->output_file_name, g->threshold, rep) == -1 && reached)
        mark_threshold_reached(g);
    } else {
      mark_threshold_reached(g);
    }
    return -1;
  }
  // Detail.
  if (rep->input_file_name && !status_add_temp_size(rep, -size_of_file(rep->input_file_name))) return 0;
  if (!rep->output) {
    // With no rows an empty table with outrec's layout is still written under the output name.
    TABLE *empty = table_open(TABLE_WRITE, rep, rep->output_file_name, rep->outrec, 0, 8);
    if (!empty || !table_close(empty)) return fail(rep, "Error 10446: (process) Unable to create report file");
  } else {
    TABLE *out = rep->output;
    rep->output = nullptr;
    if (!table_close(out)) return fail(rep, "Error 10419: (process) Unable to write a report record");
    if (g->orderby && g->orderby[0].field && !sort_table(rep, rep->output_file_name, g->orderby)) return 0;
  }
  if (max > 0) {
    // The 1 or 0 passed as the fourth argument is the only difference between the summary and
    // detail truncation calls.
    if (!truncate_report(rep, rep->output_file_name, max, 0, &removed)) return 0;
    rep->size_written -= removed;
  }
  mark_threshold_reached(g);
  return -1;
}

int process_sub_report_terminate(REPORT *rep) {
  REPORT_GROUP *g = rep->group_def;
  if (!g) return 0;
  if (g->type == GROUP_TYPE_SUMMARY) {
    if (rep->groups) {
      GROUP_TREE *tree = rep->groups;
      rep->groups = nullptr;
      // A failed tree release adds its text only when no earlier error is recorded.
      if (!group_terminate(tree) && !rep->error) fail(rep, "Error 10413: (process) Error writing to a report file");
    }
    close_table(rep->input);
    close_table(rep->output);
    close_table(rep->spill);
    tfile_clear_temp(rep);
    free_name(rep->input_file_name);
    free_name(rep->output_file_name);
    free_name(rep->spill_file_name);
    return -1;
  }
  if (g->type == GROUP_TYPE_DETAIL) {
    // Detail state: the row layout and its source ids from start.
    free(rep->outrec);
    rep->outrec = nullptr;
    free(rep->srctypes);
    rep->srctypes = nullptr;
    close_table(rep->input);
    close_table(rep->output);
    free_name(rep->input_file_name);
    tfile_clear_temp(rep);
    free_name(rep->output_file_name);
    return -1;
  }
  return 0;
}

int process_sub_report(REPORT *rep, const char *filename, int group_offset, void (*numbered)(void *), void *arg) {
  if (!process_sub_report_start(rep, filename, group_offset, nullptr)) {
    process_sub_report_terminate(rep);
    return 0;
  }
  // Fixed at start, so every row of the level takes the same record step.
  const bool summary = rep->group_def->type == GROUP_TYPE_SUMMARY;
  while (table_read_record(rep->input) == -1) {
    if (cancelled(rep)) {
      process_sub_report_terminate(rep);
      // A cancel or a failed row returns -1, unlike a failed start, spill pass or finalisation,
      // which return 0.
      return -1;
    }
    rep->recs_done++;
    int ok = summary ? process_sub_report_record_summary(rep, rep->input->rec, rep->input->map)
                     : process_sub_report_record_detail(rep, rep->input->rec, rep->input->map);
    if (!ok) {
      process_sub_report_terminate(rep);
      return -1;
    }
  }
  if (summary && rep->spill && !process_sub_report_process_spill(rep, group_offset)) {
    process_sub_report_terminate(rep);
    return 0;
  }
  // Every group of the level exists: no report file is numbered from here on.
  if (numbered) numbered(arg);
  // Terminate runs whatever finalisation returns, and the result is passed on unchanged.
  int result = process_sub_report_finalize(rep);
  process_sub_report_terminate(rep);
  return result;
}
