// Thresholds: whether some row of a finished report table passes a tree.
#include "src/report/filter/filter.h"

#include <stdint.h>

#include <new>
#include <vector>

#include "lib/base/kxcounter.h"
#include "src/report/filter/leaf.h"
#include "src/table/table.h"

using namespace filter_detail;

// Sets *reached to 1 once some row of the named table passes the tree. It returns 0 when the table
// can't be opened or the totals can't be allocated, and -1 once the rows have been read.
int check_threshold(int *reached, const char *name, FILTER_RULE *threshold, REPORT *rep) {
  if (reached != nullptr) *reached = 0;
  TABLE *t = table_open(TABLE_READ, rep, name, nullptr, 0, 0);
  if (t == nullptr) return 0;
  std::vector<int64_t> totals;
  bool percents = false;
  int columns = record_count(t->rec);
  for (int i = 0; i < columns; ++i)
    if (t->rec[i].type >= FIELD_REQUESTCOUNTPERCENT && t->rec[i].type <= FIELD_FILESCOUNTPERCENT) percents = true;
  if (percents) {
    try {
      // There is one total per column position, since the percent test looks up totals by the
      // row's map index.
      totals.assign(static_cast<size_t>(columns) + 1, 0);
    } catch (const std::bad_alloc &) {
      table_close(t);
      return 0;
    }
    while (table_read_record(t)) {
      for (int i = 1; i < columns; ++i) {
        const Record &e = t->rec[i];
        uint64_t v;
        if (e.type >= FIELD_REQUESTCOUNTPERCENT && e.type <= FIELD_FILESCOUNTPERCENT && e.data && row_uint(&e, &v)) {
          int64_t &total = totals[static_cast<size_t>(i)];
          total = counter_add(total, static_cast<int64_t>(v));
        }
      }
    }
    table_close(t);
    // The totals pass used up the reader, so the table is opened again to test the rows from the
    // start.
    t = table_open(TABLE_READ, rep, name, nullptr, 0, 0);
    if (t == nullptr) return 0;
  }
  int64_t rownum = 0;
  while (table_read_record(t)) {
    // Row numbers start at 1; order leaves compare against them.
    ++rownum;
    if (check_filter_recursive(rep, threshold, t->rec, t->map, percents ? totals.data() : nullptr, rownum, 0)) {
      if (reached != nullptr) *reached = 1;
      // The first passing row settles the answer, so the remaining rows go unread.
      break;
    }
  }
  table_close(t);
  return -1;
}
