// Folder src/report/filter: the rule language of filters and thresholds, the
// walk of a tree over a row, trees compiled for a row layout, thresholds and
// file-name tests.
// It may call the engine folders model, lists, fields, and the layers below the
// engine.
//
// Filter rules and thresholds: the operator language of the filter and
// threshold lines of report definitions, the rule tree it builds, the test of
// one row against a tree, the threshold test over a finished report table and
// the file-name tests that let the request-log window skip whole log files.
//
// A rule is a list of blank-separated tokens: operator, operand(s), operator,
// operand(s) ... (the terms of one rule are ORed), or for categories exactly
// "&list" / "$list". Operators and codes:
//   1 "<"  2 "<="  3 "=="  4 ">="  5 ">"  6 "!="  7 "%" contains
//   8 "&" any category of the set  9 "$" none of the set
//   10 "~" matches  11 "!~" does not match  12 "!%" does not contain
//   13 "?" contains as a word  14 "!?" does not contain as a word
//   "@ a b" gives (>= a) AND (<= b); "!@ a b" gives (< a) OR (> b).
//
// Trees are built only with the constructors of src/report/model/rule.h (they
// keep each node's parent link, which lets every walk here run without
// recursion and without allocating, however deep a long chain of filter
// lines makes the tree). A tree belongs to one report and is evaluated by
// the one thread that runs it; the per-leaf caches (file-name forms, pool
// numbers, the last time broken down) and the evaluation links are written
// by that thread only. Nothing here locks.
//
// The code: src/report/model/rule.h and src/report/model/rule.cc (the tree's nodes,
// building and releasing them), parse.cc (rules into trees),
// walk.cc (the tree walk), program.cc (trees compiled for a
// row layout), threshold.cc and filename.cc; the leaf tests
// the walk and the programs share are in leaf.h.
#pragma once

#include <stdint.h>
#include <time.h>

#include "src/report/model/rule.h"

struct REPORT;
struct REPORT_DEFINITION;

// --- Parsing -----------------------------------------------------------

// Parses one rule for field id `field` and returns prev AND the rule (prev
// on the left), or null when the rule is rejected; prev is consumed either
// way (released on rejection). options: FILTER_OPT_LOWER | FILTER_OPT_URLDECODE.
// def (may be null) gets its cat_filter replaced by the numbers of a
// category rule on 5, 54, 60 or 61; rep (may be null) gets the error texts
// of invalid expressions and failed decodes, and the search-term list for a
// rule on 53.
// A number operand is read as strtoull reads it (blanks, an optional sign,
// a minus negating in 64 bits), but refused with text after its digits or a
// value past 64 bits. Refused besides what the language forbids: an address
// prefix that is not a decimal above 0; a category list that is empty, holds
// a number past 32 bits or more than 4096 numbers; a regular expression that
// kxregex_compile refuses (back-references, programs whose size or closures
// explode), compiled in the "C" locale, so it matches bytes.
FILTER_RULE *report_definition_add_filter(const char *text, FILTER_RULE *prev, int field,
                                          REPORT_DEFINITION *def, REPORT *rep, int options);

// "TRUE" gives a leaf == 1 on field 6, "FALSE" == 0, joined with AND after
// prev; any other text (or null) releases prev and returns null.
FILTER_RULE *report_definition_filter_add_denied(FILTER_RULE *prev, const char *text);

// The category leaf of list (numbers separated by ",") with operator "&"
// (code 8) or "$" (code 9), for field, joined with AND after prev; the
// numbers also replace def's cat_filter when field is 5, 54, 60 or 61.
// Null (prev released) for an empty or unreadable list or another operator.
FILTER_RULE *report_definition_filter_add_cats(FILTER_RULE *prev, const char *list, int op,
                                               REPORT_DEFINITION *def, int field);

// Sorts bytes[from .. to] (inclusive) ascending in place.
void report_definition_sort_cats(unsigned char *bytes, int from, int to);


// --- Evaluation --------------------------------------------------------

// 1 when row passes tree, else 0. The first evaluation from a root (and
// the first after a subtree of it was evaluated on its own) links the tree's
// nodes in place and resolves its leaves; later ones follow the links.
// REQUIRES: a leaf is not changed between evaluations from the same root
// (translate relative dates before the first one). map is row's field map; totals (may be
// null) the column totals of the percent fields 33 to 35, indexed like the
// row's entries (totals[map[field]]); rownum the row's number
// (from 1) for the order field 36; partial the verdict of a leaf whose field
// and source field the row lacks. rep (may be null) gives the report time
// zone for 43 to 45 (the process zone without one) and what the derived
// fields 32, 48, 53 and 70 need. Allocates nothing except what a derived
// field stores in the row.
int check_filter_recursive(REPORT *rep, FILTER_RULE *tree, RECORD *row, unsigned char *map,
                           const int64_t *totals, int64_t rownum, int partial);

// Whether some row of the report table file `name` passes the threshold
// tree: *reached is cleared, then set when a row passes. Returns -1, or 0
// when the table cannot be opened.
// A tree compiled for one row layout: the rows of one reader, whose field
// map and entry ids stay the same from row to row (their type bytes and
// values may change). Each leaf becomes a step that reads its entry by
// index; a row whose entry has another type byte than the compiled one, or
// no value, takes the leaf's own evaluation. So filter_program_run gives
// check_filter_recursive(rep, tree, row, map, nullptr, 0, partial) for any
// such row. Compiling links the tree as its first evaluation would; the
// program keeps pointers into it and must be freed before it. Null when
// memory runs out.
struct filter_program;
filter_program *filter_program_compile(FILTER_RULE *tree, const RECORD *row, const unsigned char *map,
                                       int partial);
int filter_program_run(const filter_program *p, REPORT *rep, RECORD *row, unsigned char *map);
void filter_program_free(filter_program *p);  // null-safe

int check_threshold(int *reached, const char *name, FILTER_RULE *threshold, REPORT *rep);

// --- File-name tests ---------------------------------------------------

// Whether a log file whose name carries `text` for field may hold a
// matching row: false only when an "==" leaf on field, its text written with
// "_" and "/" as "-", differs from text and the tree's logic needs it.
int check_filename_filter_recursive(FILTER_RULE *tree, int field, const char *text);

// As above for a file that holds chunk `chunk` of `pools` pools of field,
// hashed over (offset, length): an "==" leaf on field whose value falls in
// another chunk is false; a value without a computable chunk is true.
int check_filename_hash_filter_recursive(FILTER_RULE *tree, int field, int offset, int length,
                                         int pools, int chunk);

// Computes the chunk of leaf's value among pools pools over (offset,
// length), caches pools and chunk in the leaf and returns 1; 0 when the
// value gives no chunk (other fields, a slice past the value, a bit length
// past the address, a mask that hides hashed bits, pools below 1).
int filter_calc_hash(FILTER_RULE *leaf, int offset, int length, int pools);
