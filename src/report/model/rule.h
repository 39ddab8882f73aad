// The rule tree of filters and thresholds: its node types and values, and
// the building and release of trees. A report's definition owns its trees,
// so the run's model frees them without the filter's parser or walk; the
// language that reads rules into trees and the tests of rows against them
// are in src/report/filter/filter.h.
//
// Trees are built only with the constructors below (they keep each node's
// parent link, which lets every walk run without recursion and without
// allocating, however deep a long chain of filter lines makes the tree).
// A tree belongs to one report and is used by the one thread that runs it.
// Nothing here locks.
#pragma once

#include <stdint.h>
#include <time.h>

#include "lib/base/kxnet.h"
#include "lib/record/category.h"
#include "lib/record/record.h"

// operation
#define FILTER_LEAF 0
#define FILTER_AND 1
#define FILTER_OR 2

// comparetype
#define FILTER_LT 1
#define FILTER_LE 2
#define FILTER_EQ 3
#define FILTER_GE 4
#define FILTER_GT 5
#define FILTER_NE 6
#define FILTER_CONTAINS 7
#define FILTER_CAT_ANY 8
#define FILTER_CAT_NONE 9
#define FILTER_MATCH 10
#define FILTER_NOMATCH 11
#define FILTER_NOTCONTAINS 12
#define FILTER_WORD 13
#define FILTER_NOTWORD 14

// Options of report_definition_add_filter.
#define FILTER_OPT_LOWER 1      // lower-case text values
#define FILTER_OPT_URLDECODE 2  // URL-decode text values

// What a leaf's data points at.
enum filter_value_kind {
  FILTER_VALUE_NONE = 0,
  FILTER_VALUE_NUMBER,    // uint64_t
  FILTER_VALUE_ADDRESS,   // ipfilter
  FILTER_VALUE_TEXT,      // NUL-terminated text
  FILTER_VALUE_REGEX,     // regex_t (codes 10 and 11)
  FILTER_VALUE_CATEGORY,  // cat_t
  FILTER_VALUE_DENIED,    // uint8_t: 1 denied, 0 allowed
};

// An address value: ip in row form (IPv4 as a host-order value), mask with
// family 0 for no mask (IPv4 mask as a host-order value, IPv6 mask as 16
// bytes).
struct ipfilter {
  kx_ipaddr ip;
  kx_ipaddr mask;
};

struct FILTER_RULE {
  int operation = FILTER_LEAF;
  FILTER_RULE *left = nullptr;
  FILTER_RULE *right = nullptr;
  int comparetype = 0;
  int datatype = 0;               // field id a leaf tests
  void *data = nullptr;           // owned value, by valuekind
  char *filename_substr = nullptr;  // cached file-name form of a text value
  int hashsize = 0;               // cached pool count (0: none cached)
  int hashchunk = 0;              // cached chunk for hashsize pools
  int hashoffset = 0;             // ... and the slice it was computed over
  int hashlength = 0;
  // Kept by the constructors.
  FILTER_RULE *parent = nullptr;
  filter_value_kind valuekind = FILTER_VALUE_NONE;
  // Leaves on 43, 44 and 45: the local day [day_from, day_to) of the last
  // conversion, when the zone's offset holds all that day, and its weekday
  // or month day, so a day of rows pays for one conversion.
  int64_t day_from = 0;
  int64_t day_to = 0;
  int64_t cached_part = 0;
  // Resolved from the leaf's field, operator and value when the tree is
  // linked, so that a row pays for no lookup by kind.
  uint8_t test = 0;         // how the leaf tests a row (filter/walk.cc)
  uint8_t source = 0;       // field read when the row lacks datatype (0: none)
  uint8_t order_mask = 0;   // codes 1 to 6: bit 0 less, bit 1 equal, bit 2 greater
  bool cat_wide = false;    // a category value holds numbers of 256 and above
  uint64_t number = 0;      // a number value (cut to 32 bits for 7 and 33 to 35)
  uint64_t number_from = 0; // the values the operator holds for against number:
  uint64_t number_span = 0; // from .. from + span, or all others when outside
  bool number_outside = false;
  uint8_t text = 0;         // how the leaf tests a text (filter/walk.cc)
  uint8_t verdicts = 0;     // category and denied-flag leaves: bit 0 the verdict when
                            // no number is in the set (the flag is 0), bit 1 when one is
  size_t text_len = 0;      // a text value's length
  // The search for a text value (filter/leaf.h): its first byte sixteen times,
  // its second, its first sixteen bytes (zeros after its end) and a bit for
  // each of those that is the value's.
  alignas(16) unsigned char find_first[16] = {};
  alignas(16) unsigned char find_second[16] = {};
  alignas(16) unsigned char find_head[16] = {};
  unsigned find_mask = 0;
  uint64_t cat_low[4] = {}; // a category value's numbers below 256, as bits
  // Short-circuit links, set for the root the tree was last evaluated from
  // (`linked_for`): a leaf's next leaf when it is true and when it is false
  // (or the verdict), any node's first leaf in `entry`.
  FILTER_RULE *on_true = nullptr;
  FILTER_RULE *on_false = nullptr;
  FILTER_RULE *entry = nullptr;
  const FILTER_RULE *linked_for = nullptr;
};

// --- Building ----------------------------------------------------------

// A new leaf owning value (of the given kind; the caller gives up value even
// on failure, when it is released). Null when memory runs out.
FILTER_RULE *new_filter_data_node(int comparetype, int datatype, void *value,
                                  filter_value_kind kind);

// A new AND (1) or OR (2) node over left and right (both may be null, an
// empty side passes). Null, with both children released, when memory runs
// out or kind is neither.
FILTER_RULE *new_filter_op_node(int kind, FILTER_RULE *left, FILTER_RULE *right);

// new when old is null, else a new node of kind with left = new and
// right = old; both released and null returned when that fails. A null new
// gives old.
FILTER_RULE *report_definition_add_to_filter(FILTER_RULE *old, FILTER_RULE *newf, int kind);

// Releases the tree (values, compiled expressions, category sets, cached
// file-name texts). Null-safe; no recursion.
void free_filter_rule(FILTER_RULE *tree);

// 1 when some leaf of the tree tests field (no recursion).
int filter_tree_has_field(const FILTER_RULE *tree, int field);
