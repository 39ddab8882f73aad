// The filter's pieces that its files share: the kind of value a field's
// rules take, and how one leaf tests a value, which the tree walk
// (walk.cc) and the compiled program (program.cc) both inline.
// Private to src/report/filter_*.cc; filter.h is the filter's contract.
#pragma once

#include <stdint.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/base/kxstring.h"
#include "lib/record/category.h"
#include "lib/record/record.h"
#include "src/report/filter/filter.h"

namespace filter_detail {

// --- Value kinds by field ----------------------------------------------

enum field_kind { KIND_OTHER, KIND_NUMBER, KIND_ADDRESS, KIND_TEXT, KIND_CATEGORY, KIND_DENIED };

// The kind of value a field's rules take (parse.cc).
field_kind kind_of_field(int field);

// --- How one leaf tests a value (walk.cc) ---------------------------

// The value of an integer field (storage 1 to 4, or a one-byte value).
bool row_uint(const Record *e, uint64_t *out);

// Whether the leaf's operator (codes 1 to 6) holds for a row value a
// against the leaf's value b.
template <class T>
bool order_holds(const FILTER_RULE *leaf, T a, T b) {
  return (leaf->order_mask >> ((a >= b) + (a > b))) & 1;
}

#if defined(__SSE2__)
// The sixteen bytes from p, which may run past the text's NUL but not into
// the next page; as text_block, unwatched.
[[gnu::no_sanitize_address]] inline __m128i text_bytes(const char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline __m128i leaf_bytes(const unsigned char *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
#endif

// Whether the text at t starts with the leaf's text value. Its first
// sixteen bytes are compared at once unless that would read into the next
// page: a byte read past the text's NUL cannot make a match, since the NUL
// already differs from the value's byte there.
inline bool starts_with_value(const FILTER_RULE *leaf, const char *t) {
  const char *v = static_cast<const char *>(leaf->data);
  size_t i = 0;
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(t) & 4095) <= 4096 - 16) {
    if ((byte_bits(text_bytes(t), leaf_bytes(leaf->find_head)) & leaf->find_mask) != leaf->find_mask) return false;
    if (leaf->text_len <= 16) return true;
    i = 16;
  }
#endif
  while (i < leaf->text_len && t[i] == v[i]) ++i;
  return i == leaf->text_len;
}

// The first place in the NUL-terminated text s where the leaf's text value
// starts, or null: strstr's result without its per-call study of the
// value. Sixteen bytes at a step; a place is tried only where the value's
// first two bytes are. Inlined into the compiled filter's search step.
[[gnu::always_inline]] inline const char *find_text_inline(const FILTER_RULE *leaf, const char *s) {
  size_t n = leaf->text_len;
  if (n == 0) return s;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i c0 = leaf_bytes(leaf->find_first), c1 = leaf_bytes(leaf->find_second);
  // The first block is the sixteen bytes from s where they stay in its page
  // (most values are found there), else the aligned block holding s; then
  // aligned blocks, less the bytes already seen.
  const char *p;
  unsigned live;  // the block's bytes from s on, not seen before
  __m128i block;
  if ((reinterpret_cast<uintptr_t>(s) & 4095) <= 4096 - 16) {
    p = s;
    live = 0xFFFFu;
    block = text_bytes(s);
  } else {
    p = s - (reinterpret_cast<uintptr_t>(s) & 15);
    live = 0xFFFFu << (reinterpret_cast<uintptr_t>(s) & 15);
    block = text_block(p);
  }
  for (;;) {
    unsigned nul = byte_bits(block, zero) & live;
    unsigned at = byte_bits(block, c0) & live;
    // A place whose second byte opens the next block is tried as it is.
    if (n > 1) at &= (byte_bits(block, c1) >> 1) | 0x8000u;
    if (nul) at &= (nul & (0u - nul)) - 1;
    for (; at != 0; at &= at - 1) {
      const char *t = p + __builtin_ctz(at);
      if (starts_with_value(leaf, t)) return t;
    }
    if (nul) return nullptr;
    const char *q = p + 16;
    p = q - (reinterpret_cast<uintptr_t>(q) & 15);
    live = 0xFFFFu << (reinterpret_cast<uintptr_t>(q) & 15);
    block = text_block(p);
  }
#else
  return strstr(s, static_cast<const char *>(leaf->data));
#endif
}

// find_text_inline out of line.
const char *find_text(const FILTER_RULE *leaf, const char *s);

// The search's usual case, decided by the text's first sixteen bytes: a
// value of 2 to 16 bytes whose first place there (by its first two bytes)
// holds it, or a text that ends there without such a place. 1 found, 0
// not found, -2 undecided with no place in the first sixteen bytes (the
// search goes on from the seventeenth), -1 otherwise undecided (the full
// search then decides).
// `leaf` is the leaf or a search step holding a copy of its search bytes.
template <class Holder>
[[gnu::always_inline]] inline int find_text_first_block(const Holder *leaf, const char *s) {
#if defined(__SSE2__)
  if (leaf->text_len - 2 > 14 || (reinterpret_cast<uintptr_t>(s) & 4095) > 4096 - 16) return -1;
  const __m128i block = text_bytes(s);
  unsigned nul = byte_bits(block, _mm_setzero_si128());
  unsigned at = byte_bits(block, leaf_bytes(leaf->find_first)) &
                ((byte_bits(block, leaf_bytes(leaf->find_second)) >> 1) | 0x8000u);
  at &= (nul & (0u - nul)) - 1;  // the places before the text's end (all without one)
  if (at == 0) return nul != 0 ? 0 : -2;
  const char *t = s + __builtin_ctz(at);
  if ((reinterpret_cast<uintptr_t>(t) & 4095) > 4096 - 16) return -1;
  if ((byte_bits(text_bytes(t), leaf_bytes(leaf->find_head)) & leaf->find_mask) == leaf->find_mask) return 1;
  return (at & (at - 1)) == 0 && nul != 0 ? 0 : -1;
#else
  (void)leaf;
  (void)s;
  return -1;
#endif
}

inline bool text_order(const FILTER_RULE *leaf, const char *s) {
  const char *v = static_cast<const char *>(leaf->data);
  // Most rows differ from the value in the first byte.
  auto a = static_cast<unsigned char>(s[0]), b = static_cast<unsigned char>(v[0]);
  int c = a != b || a == 0 ? a - b : strcmp(s, v);
  return order_holds(leaf, c, 0);
}

// Whether n is in the leaf's category set: numbers below 256 by the bits
// made with the leaf.
inline bool category_in_set(const FILTER_RULE *leaf, uint32_t n) {
  if (n < 256) return (leaf->cat_low[n >> 6] >> (n & 63)) & 1;
  return leaf->cat_wide && cat_has(static_cast<const cat_t *>(leaf->data), n) != 0;
}

// Inlined into the evaluator's loop, as text_leaf.
inline __attribute__((always_inline)) bool category_list_leaf(const FILTER_RULE *leaf, const Record *e) {
  if (leaf->verdicts == 0 || StorageType(e->datatype) != STORT_STR) return false;
  bool any = cat_for_each_listed(static_cast<const char *>(e->data), PrintType(e->datatype) == PTYPE_STRING,
                                 [leaf](uint32_t n) { return category_in_set(leaf, n); });
  return (leaf->verdicts >> any) & 1;
}

// Daytime, weekday or month day of a request time in the report's zone (the
// process zone without a report), by the leaf's last local day; out of line
// when t is outside it: converts t and keeps its local day in the leaf;
// false when the conversion fails.
bool time_part_convert(FILTER_RULE *leaf, REPORT *rep, int64_t t, int64_t *out);

inline bool time_part(FILTER_RULE *leaf, REPORT *rep, int64_t t, int64_t *out) {
  if (t < leaf->day_from || t >= leaf->day_to) return time_part_convert(leaf, rep, t, out);
  if (leaf->datatype == FIELD_DAYTIME)
    *out = leaf->day_to - leaf->day_from == 1 ? leaf->cached_part : t - leaf->day_from;
  else
    *out = leaf->cached_part;
  return true;
}

// How a leaf tests a row, by its field.
enum leaf_test : uint8_t {
  TEST_BY_STORAGE = 0,  // any other field: by the row's storage type and the value's kind
  TEST_PASS,            // 59
  TEST_ORDER,           // 36: the row number
  TEST_TEXT,            // 1, 3, 4 (by the text test)
  TEST_TEXT_ORDER,      // ... with codes 1 to 6
  TEST_TEXT_FIND,       // ... with codes 7 and 12 (`verdicts`: found or not)
  TEST_DERIVED,         // 32, 48, 53, 70
  TEST_ADDRESS,         // 2, 47, 50
  TEST_CATEGORY_LIST,   // 5, 54, 60, 61
  TEST_CATEGORY,        // 8, 62
  TEST_DENIED,          // 6
  TEST_DATE,            // 7
  TEST_TIME_PART,       // 43, 44, 45
  TEST_PERCENT,         // 33, 34, 35
  TEST_NUMBER,          // the other number and counter fields
  TEST_VERDICT_PASS,    // not a leaf: where a row passes
  TEST_VERDICT_FAIL,    // ... and where it fails
};

// Links the tree below root for short-circuit evaluation and resolves its
// leaves (walk.cc).
void link_tree(FILTER_RULE *root);

// A leaf's own evaluation on the row, as the tree walk does it.
bool program_leaf(REPORT *rep, FILTER_RULE *leaf, RECORD *row, unsigned char *map, int partial);

}  // namespace filter_detail
