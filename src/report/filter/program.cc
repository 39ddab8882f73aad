// The compiled filter: a rule tree compiled for one row layout into steps
// that read their entries by offset, and the loop that runs them.
#include "src/report/filter/filter.h"

#include <stdint.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "src/report/filter/leaf.h"

using namespace filter_detail;

namespace {

// --- Programs: a tree compiled for one row layout ----------------------------

// How a program step tests its row entry. The fast steps hold for the entry's
// type byte seen when compiling and a value present; any other row takes the
// leaf's own evaluation.
enum step_kind : uint8_t {
  STEP_FAIL = 0,      // verdicts
  STEP_PASS,
  STEP_CONST,         // the layout holds neither the field nor its source: `outside` is the verdict
  STEP_TEXT_ORDER,    // TEST_TEXT_ORDER on a text entry
  STEP_TEXT_FIND,     // TEST_TEXT_FIND on a text entry
  STEP_CATEGORY_LIST, // TEST_CATEGORY_LIST
  STEP_CATEGORY_BYTES,// ... on a list of category bytes (type 0x36)
  STEP_FLAG,          // TEST_DENIED on a one-byte entry
  STEP_NUMBER,        // TEST_DATE or TEST_NUMBER on a 32-bit entry of the field
  STEP_TIME_PART,     // TEST_TIME_PART on the 32-bit date of the row
  STEP_GOTO,          // not a test: on to on_true
  STEP_LEAF,          // anything else: the leaf's own evaluation
};

struct program_step {
  uint8_t kind = STEP_LEAF;
  uint16_t at = 0;       // the row entry tested, as a byte offset into the row
  uint8_t datatype = 0;  // its type byte when compiled
  bool outside = false;  // number steps: the interval's sense (STEP_CONST: the verdict)
  uint8_t verdicts = 0;  // flag, category and search steps: the leaf's verdicts
  uint8_t first = 0;           // text order: the value's first byte
  uint8_t first_verdicts = 0;  // ... the verdict when the text's first byte is below it (bit 0), above (bit 1)
  const program_step *on_false = nullptr;  // the step after a false, a true verdict
  const program_step *on_true = nullptr;
  FILTER_RULE *leaf = nullptr;
  FILTER_RULE *second = nullptr;  // a range's second leaf, folded into this step
  // Category-byte steps: by byte, 1 for a category of the set, 2 for the
  // list's end (0), else 0.
  const uint8_t *cat_table = nullptr;
  uint64_t from = 0, span = 0;    // number steps: the interval of values that pass
  // Time-part steps: the times [day_from, day_from + day_len) of the leaf's
  // last conversion, and those of them that pass (pass_from .. + pass_span,
  // or all others when pass_outside), so a day of rows costs two
  // comparisons. Empty until the first conversion.
  mutable uint64_t day_from = 0, day_len = 0, pass_from = 0, pass_span = 0;
  mutable bool pass_outside = false;
  uint32_t next[2] = {STEP_FAIL, STEP_FAIL};  // on_false, on_true by index while compiling
  // Search steps: the leaf's search bytes, so that the loop's first-block
  // test reads them without going through the leaf.
  alignas(16) unsigned char find_first[16] = {};
  alignas(16) unsigned char find_second[16] = {};
  alignas(16) unsigned char find_head[16] = {};
  unsigned find_mask = 0;
  size_t text_len = 0;
};

}  // namespace

struct filter_program {
  std::vector<program_step> steps;
  std::vector<std::array<uint8_t, 256>> cat_tables;  // of the category-byte steps
  uint32_t entry = STEP_FAIL;
  const program_step *first = nullptr;  // steps[entry]
  int partial = 0;
};

namespace {

// A step on a row its fast test does not hold for.
[[gnu::noinline]] bool program_slow(const filter_program *p, const program_step *s, REPORT *rep, RECORD *row,
                                    unsigned char *map) {
  if (!program_leaf(rep, s->leaf, row, map, p->partial)) return false;
  return s->second == nullptr || program_leaf(rep, s->second, row, map, p->partial);
}

// Whether a leaf's number test can be a number step over entry e.
bool number_step_fits(const Record &e) { return StorageType(e.datatype) == STORT_INT32; }

// Fills the step of leaf for the layout (row, map). Returns the leaf whose
// true verdict leads on: leaf, or the second leaf of a range folded in.
FILTER_RULE *compile_step(program_step *s, FILTER_RULE *leaf, const RECORD *row, const unsigned char *map,
                          int partial) {
  s->leaf = leaf;
  s->kind = STEP_LEAF;
  if (leaf->test == TEST_PASS || leaf->test == TEST_ORDER) return leaf;
  // Every other test starts from the entry of the field, else of its source.
  int at = map[leaf->datatype & 0xFF];
  bool own = row[at].type == leaf->datatype;
  if (!own) {
    at = leaf->source != 0 ? map[leaf->source] : 0;
    if (leaf->source == 0 || row[at].type != leaf->source) {
      s->kind = STEP_CONST;
      s->outside = partial != 0;
      return leaf;
    }
  }
  const Record &e = row[at];
  s->at = static_cast<uint16_t>(at * sizeof(Record));
  s->datatype = e.datatype;
  unsigned st = StorageType(e.datatype);
  if (st & STORT_BYTE_FLAG) st = STORT_INT8;
  switch (leaf->test) {
    case TEST_TEXT_ORDER:
      if (st == STORT_STR) s->kind = STEP_TEXT_ORDER;
      s->first = static_cast<uint8_t>(*static_cast<const char *>(leaf->data));
      s->first_verdicts = static_cast<uint8_t>((leaf->order_mask & 1) | ((leaf->order_mask >> 1) & 2));
      return leaf;
    case TEST_TEXT_FIND:
      if (st == STORT_STR) s->kind = STEP_TEXT_FIND;
      s->verdicts = leaf->verdicts;
      memcpy(s->find_first, leaf->find_first, sizeof s->find_first);
      memcpy(s->find_second, leaf->find_second, sizeof s->find_second);
      memcpy(s->find_head, leaf->find_head, sizeof s->find_head);
      s->find_mask = leaf->find_mask;
      s->text_len = leaf->text_len;
      return leaf;
    case TEST_CATEGORY_LIST:
      s->kind = e.datatype == (PTYPE_CATS | STORT_STR) ? STEP_CATEGORY_BYTES : STEP_CATEGORY_LIST;
      s->verdicts = leaf->verdicts;
      return leaf;
    case TEST_DENIED:
      if (st == STORT_INT8) s->kind = STEP_FLAG;
      s->verdicts = leaf->verdicts;
      return leaf;
    case TEST_DATE: case TEST_NUMBER:
      if (!own || !number_step_fits(e)) return leaf;
      s->kind = STEP_NUMBER;
      break;
    case TEST_TIME_PART:
      if (own || e.type != FIELD_DATE || !number_step_fits(e)) return leaf;
      s->kind = STEP_TIME_PART;
      break;
    default:
      return leaf;
  }
  s->from = leaf->number_from;
  s->span = leaf->number_span;
  s->outside = leaf->number_outside;
  // A range: the leaf's true verdict leads to a second leaf on the same
  // number that fails to the same place; both intervals fold into one.
  FILTER_RULE *b = leaf->on_true;
  if (b->test != leaf->test || b->datatype != leaf->datatype || b->on_false != leaf->on_false ||
      leaf->number_outside || b->number_outside)
    return leaf;
  uint64_t lo = std::max(leaf->number_from, b->number_from);
  uint64_t hi = std::min(leaf->number_from + leaf->number_span, b->number_from + b->number_span);
  if (lo > hi) {  // nothing passes both
    s->from = 0;
    s->span = UINT64_MAX;
    s->outside = true;
  } else {
    s->from = lo;
    s->span = hi - lo;
  }
  s->second = b;
  return b;
}

inline const Record *entry_at(const RECORD *row, const program_step *s) {
  return reinterpret_cast<const Record *>(reinterpret_cast<const char *>(row) + s->at);
}

inline bool in_interval(const program_step *s, uint64_t v) { return (v - s->from <= s->span) != s->outside; }

// A time-part step on a time outside the day it holds: the leaf's own
// conversion, then the step takes the leaf's day and which of its times
// pass: by their distance from the day's start for the daytime of a
// steady day, else all or none (the part is the same all the day).
[[gnu::noinline]] bool time_step_convert(const program_step *s, REPORT *rep, uint32_t t) {
  FILTER_RULE *leaf = s->leaf;
  int64_t part;
  if (!time_part(leaf, rep, t, &part)) return false;
  bool v = in_interval(s, static_cast<uint64_t>(part));
  s->day_from = static_cast<uint64_t>(leaf->day_from);
  s->day_len = static_cast<uint64_t>(leaf->day_to - leaf->day_from);
  if (leaf->datatype == FIELD_DAYTIME && s->day_len != 1) {
    s->pass_from = s->day_from + s->from;
    s->pass_span = s->span;
    s->pass_outside = s->outside;
  } else {
    s->pass_from = 0;
    s->pass_span = UINT64_MAX;
    s->pass_outside = !v;
  }
  return v;
}

}  // namespace

// --- Programs ------------------------------------------------------------------

filter_program *filter_program_compile(FILTER_RULE *tree, const RECORD *row, const unsigned char *map,
                                       int partial) {
  if (tree == nullptr || row == nullptr || map == nullptr) return nullptr;
  if (tree->linked_for != tree) link_tree(tree);
  auto *p = new (std::nothrow) filter_program;
  if (p == nullptr) return nullptr;
  p->partial = partial;
  try {
    p->steps.resize(2);
    p->steps[STEP_FAIL].kind = STEP_FAIL;
    p->steps[STEP_PASS].kind = STEP_PASS;
    // Leaf -> step: a hash, since a long OR chain of a rule meets its
    // leaves in falling address order.
    std::unordered_map<const FILTER_RULE *, uint32_t> index;
    std::vector<uint32_t> todo;
    auto step_of = [&](FILTER_RULE *n) -> uint32_t {
      if (n->test == TEST_VERDICT_FAIL) return STEP_FAIL;
      if (n->test == TEST_VERDICT_PASS) return STEP_PASS;
      auto [it, added] = index.try_emplace(n, static_cast<uint32_t>(p->steps.size()));
      if (!added) return it->second;
      const uint32_t i = it->second;
      p->steps.emplace_back();
      p->steps[i].leaf = n;
      todo.push_back(i);
      return i;
    };
    p->entry = step_of(tree->entry);
    while (!todo.empty()) {
      uint32_t i = todo.back();
      todo.pop_back();
      program_step s;
      FILTER_RULE *leaf = p->steps[i].leaf;
      FILTER_RULE *last = compile_step(&s, leaf, row, map, partial);
      s.next[0] = step_of(leaf->on_false);
      s.next[1] = step_of(last->on_true);
      p->steps[i] = s;
    }
    // Laid out so that each step's true verdict goes on to the step after
    // it: where the step after is not the one, a copy of the verdict it
    // goes to, or a goto step, is put between.
    const std::vector<program_step> made = std::move(p->steps);
    std::vector<uint32_t> at(made.size());
    uint32_t n = 0;
    for (uint32_t i = 0; i < made.size(); ++i) {
      at[i] = n++;
      if (i > STEP_PASS && made[i].next[1] != i + 1) ++n;
    }
    p->steps.assign(n, program_step{});
    for (uint32_t i = 0; i < made.size(); ++i) {
      program_step &s = p->steps[at[i]];
      s = made[i];
      s.on_false = &p->steps[at[s.next[0]]];
      s.on_true = &p->steps[at[s.next[1]]];
      if (i > STEP_PASS && s.next[1] != i + 1) {
        program_step &g = p->steps[at[i] + 1];
        g.kind = s.next[1] <= STEP_PASS ? made[s.next[1]].kind : static_cast<uint8_t>(STEP_GOTO);
        g.on_true = g.on_false = s.on_true;
        s.on_true = &g;
      }
    }
    p->first = &p->steps[at[p->entry]];
    for (const program_step &s : p->steps)
      if (s.kind == STEP_CATEGORY_BYTES) {
        std::array<uint8_t, 256> &t = p->cat_tables.emplace_back();
        for (unsigned c = 0; c < 256; ++c) t[c] = (s.leaf->cat_low[c >> 6] >> (c & 63)) & 1;
        t[0] = 2;
      }
    size_t table = 0;
    for (program_step &s : p->steps)
      if (s.kind == STEP_CATEGORY_BYTES) s.cat_table = p->cat_tables[table++].data();
  } catch (const std::bad_alloc &) {
    delete p;
    return nullptr;
  }
  return p;
}

namespace {

// A step's verdict by its full test: what the fast tests below leave to
// it (a new day, a list against a set with numbers of 256 and above, a
// row the step's layout does not hold for, a leaf without a fast test).
[[gnu::noinline]] bool step_verdict(const filter_program *p, const program_step *s, REPORT *rep, RECORD *row,
                                    unsigned char *map) {
  const Record *e = entry_at(row, s);
  switch (s->kind) {
    case STEP_CONST:
      return s->outside;
    case STEP_TEXT_ORDER:
      if (e->data == nullptr || e->datatype != s->datatype) break;
      return text_order(s->leaf, static_cast<const char *>(e->data));
    case STEP_TEXT_FIND:
      if (e->data == nullptr || e->datatype != s->datatype) break;
      return (s->verdicts >> (find_text(s->leaf, static_cast<const char *>(e->data)) != nullptr)) & 1;
    case STEP_CATEGORY_LIST: case STEP_CATEGORY_BYTES:
      if (e->data == nullptr) break;
      return category_list_leaf(s->leaf, e);
    case STEP_TIME_PART: {
      if (e->data == nullptr || e->datatype != s->datatype) break;
      uint32_t t;
      memcpy(&t, e->data, 4);
      if (uint64_t{t} - s->day_from < s->day_len) return (uint64_t{t} - s->pass_from <= s->pass_span) != s->pass_outside;
      return time_step_convert(s, rep, t);
    }
    default:
      break;
  }
  return program_slow(p, s, rep, row, map);
}

// Where the loop below leaves its fast tests for a step: its full test, or a
// search, text comparison or text category list past the usual case.
enum loop_stop : uint32_t {
  STOP_LEAF,           // the step's full test
  STOP_TEXT_ORDER,     // a text that begins with the value's first byte
  STOP_FIND,           // a search its first sixteen bytes leave open
  STOP_FIND_PAST_HEAD, // ... with no place in them
  STOP_CATEGORY_LIST,  // a list in text or bytes against a set below 256
};

// The steps from s on, by their fast tests, to a verdict. kSlow false: the
// loop makes no call, and so keeps its state in registers no call needs
// saved; at the first step whose row needs more it goes on, by a jump that
// does not come back, in the kSlow loop (from that step's test `stop`),
// which tests such steps itself and makes its calls. The stack thus holds
// two frames and the calls of one step's test, however many steps need
// more and whatever the optimiser makes of the calls.
template <bool kSlow>
[[gnu::noinline]] int run_steps(const filter_program *p, const program_step *s, REPORT *rep, RECORD *row,
                                unsigned char *map, uint32_t stop) {
  // Each step jumps straight to the next step's test (one indirect jump per
  // step, each predicted on its own), taking the next step by a branch on
  // the verdict, not a load indexed by it: the next step's loads then start
  // on the predicted side before the verdict is known.
  static const void *const kTests[] = {&&fail,           &&pass,     &&constant, &&text_order,
                                       &&text_find,      &&category_list, &&category_bytes,
                                       &&flag,           &&number,   &&time_part, &&go, &&leaf};
  static_assert(sizeof kTests / sizeof kTests[0] == STEP_LEAF + 1, "a test for every step kind");
  const Record *e = entry_at(row, s);
  // A true verdict goes on to the next step by its address, predicted,
  // without waiting for a load of the link. (The empty statement keeps the
  // compiler from turning the branch into a conditional move, which would
  // make every step wait for the one before.)
#define KX_NEXT_STEP(verdict)                         \
  do {                                                \
    if (__builtin_expect((verdict), 1)) {             \
      ++s;                                            \
    } else {                                          \
      __asm__ volatile("");                           \
      s = s->on_false;                                \
    }                                                 \
    e = entry_at(row, s);                             \
    goto *kTests[s->kind];                            \
  } while (0)
#define KX_STOP(why)                                          \
  do {                                                        \
    if (!kSlow) return run_steps<true>(p, s, rep, row, map, why); \
    stop = why;                                               \
    goto stopped;                                             \
  } while (0)
  if (kSlow) goto stopped;
  goto *kTests[s->kind];
fail:
  return 0;
pass:
  return 1;
constant:
  KX_NEXT_STEP(s->outside);
text_order: {
  if (e->data == nullptr || e->datatype != s->datatype) goto leaf;
  // Most texts differ from the value in their first byte, which decides.
  const auto *t = static_cast<const unsigned char *>(e->data);
  if (t[0] == s->first) KX_STOP(STOP_TEXT_ORDER);
  KX_NEXT_STEP((s->first_verdicts >> (t[0] > s->first)) & 1);
}
text_find: {
  if (e->data == nullptr || e->datatype != s->datatype) goto leaf;
  int found = find_text_first_block(s, static_cast<const char *>(e->data));
  if (found < 0) KX_STOP(found == -2 ? STOP_FIND_PAST_HEAD : STOP_FIND);
  KX_NEXT_STEP((s->verdicts >> found) & 1);
}
category_list:
  // Against a set of numbers below 256 only: out of the fast loop.
  if (e->data == nullptr || StorageType(e->datatype) != STORT_STR || s->verdicts == 0 || s->leaf->cat_wide)
    goto leaf;
  KX_STOP(STOP_CATEGORY_LIST);
category_bytes: {
  if (e->data == nullptr || e->datatype != s->datatype) goto leaf;
  // Each byte is a category below 256: up to one of the set or the end.
  const uint8_t *table = s->cat_table;
  const auto *c = static_cast<const unsigned char *>(e->data);
  unsigned hit;
  while ((hit = table[*c]) == 0) ++c;
  KX_NEXT_STEP((s->verdicts >> (hit & 1)) & 1);
}
flag:
  if (e->data == nullptr || e->datatype != s->datatype) goto leaf;
  KX_NEXT_STEP((s->verdicts >> (*static_cast<const uint8_t *>(e->data) != 0)) & 1);
number: {
  if (e->data == nullptr || e->datatype != s->datatype) goto leaf;
  uint32_t n;
  memcpy(&n, e->data, 4);
  KX_NEXT_STEP(in_interval(s, n));
}
time_part: {
  if (e->data == nullptr || e->datatype != s->datatype) goto leaf;
  uint32_t t;
  memcpy(&t, e->data, 4);
  if (uint64_t{t} - s->day_from >= s->day_len) goto leaf;
  KX_NEXT_STEP((uint64_t{t} - s->pass_from <= s->pass_span) != s->pass_outside);
}
go:
  s = s->on_true;
  e = entry_at(row, s);
  goto *kTests[s->kind];
leaf:
  KX_STOP(STOP_LEAF);
stopped:
  // The kSlow loop's own test of step s, then on with the loop.
  {
    e = entry_at(row, s);
    bool verdict;
    switch (stop) {
      case STOP_TEXT_ORDER:
        verdict = text_order(s->leaf, static_cast<const char *>(e->data));
        break;
      case STOP_FIND: case STOP_FIND_PAST_HEAD: {
        // Past the first sixteen bytes when they hold no place where the
        // value starts.
        const char *from = static_cast<const char *>(e->data) + (stop == STOP_FIND_PAST_HEAD ? 16 : 0);
        verdict = (s->verdicts >> (find_text_inline(s->leaf, from) != nullptr)) & 1;
        break;
      }
      case STOP_CATEGORY_LIST: {
        // Tested by the set's bits.
        const uint64_t *bits = s->leaf->cat_low;
        bool any = cat_for_each_listed(static_cast<const char *>(e->data), PrintType(e->datatype) == PTYPE_STRING,
                                       [bits](uint32_t n) { return n < 256 && ((bits[n >> 6] >> (n & 63)) & 1); });
        verdict = (s->verdicts >> any) & 1;
        break;
      }
      default:
        verdict = step_verdict(p, s, rep, row, map);
        break;
    }
    KX_NEXT_STEP(verdict);
  }
#undef KX_STOP
#undef KX_NEXT_STEP
}

}  // namespace

int filter_program_run(const filter_program *p, REPORT *rep, RECORD *row, unsigned char *map) {
  return run_steps<false>(p, p->first, rep, row, map, STOP_LEAF);
}

void filter_program_free(filter_program *p) { delete p; }
