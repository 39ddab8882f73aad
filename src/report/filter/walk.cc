// The tree walk: a rule tree linked for short-circuit evaluation, each leaf
// resolved to one test, and the test of one row against the tree.
#include "src/report/filter/filter.h"

#include <stdint.h>

#include <cstring>

#include "lib/base/kxregex.h"
#include "src/report/fields/fields.h"
#include "src/report/filter/leaf.h"
#include "src/report/model/period.h"
#include "src/report/model/report.h"

using namespace filter_detail;

namespace {

// Local time of t in the run's zone; without a run, the process zone (read
// without TZ, so no other thread's zone can leak in).
bool filter_glue_localtime(REPORT *rep, time_t t, struct tm *out) {
  const report_tz &zone = rep != nullptr ? rep->zone : report_tz::process();
  return zone.localtime(t, out);
}

// The derived text of 32, 48, 53 or 70, computed on first use and stored in
// the row's own entry (or the derivation's per-thread scratch text).
const char *filter_glue_derived(REPORT *rep, RECORD *row, unsigned char *map, int field) {
  return field == FIELD_PROTOCOL ? nullptr : find_derived(rep, row, map, field);
}

// --- Evaluation -----------------------------------------------------------

const Record *present(const Record *row, const unsigned char *map, int id) {
  const Record *e = row + map[id & 0xFF];
  return (e->type == id && e->data != nullptr) ? e : nullptr;
}

}  // namespace

namespace filter_detail {

// The value of an integer field (storage 1 to 4, or a one-byte value).
bool row_uint(const Record *e, uint64_t *out) {
  unsigned st = StorageType(e->datatype);
  if (st & STORT_BYTE_FLAG) st = STORT_INT8;
  switch (st) {
    case STORT_INT8: {
      uint8_t v;
      memcpy(&v, e->data, 1);
      *out = v;
      return true;
    }
    case STORT_INT16: {
      uint16_t v;
      memcpy(&v, e->data, 2);
      *out = v;
      return true;
    }
    case STORT_INT32: {
      uint32_t v;
      memcpy(&v, e->data, 4);
      *out = v;
      return true;
    }
    case STORT_INT64: {
      uint64_t v;
      memcpy(&v, e->data, 8);
      *out = v;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace filter_detail

namespace {

// Bits of the results (less, equal, greater) for which codes 1 to 6 are
// true; other codes are true for none.
uint8_t order_mask_of(int code) {
  switch (code) {
    case FILTER_LT: return 1;
    case FILTER_LE: return 3;
    case FILTER_EQ: return 2;
    case FILTER_GE: return 6;
    case FILTER_GT: return 4;
    case FILTER_NE: return 5;
    default: return 0;
  }
}

// Makes the leaf's search tables of its text value (filter.h).
void resolve_find(FILTER_RULE *r) {
  r->text_len = 0;
  r->find_mask = 0;
  memset(r->find_first, 0, sizeof r->find_first);
  memset(r->find_second, 0, sizeof r->find_second);
  memset(r->find_head, 0, sizeof r->find_head);
  if (r->valuekind != FILTER_VALUE_TEXT || r->data == nullptr) return;
  const char *v = static_cast<const char *>(r->data);
  r->text_len = strlen(v);
  size_t head = std::min<size_t>(r->text_len, sizeof r->find_head);
  memcpy(r->find_head, v, head);
  r->find_mask = (1u << head) - 1;
  memset(r->find_first, v[0], sizeof r->find_first);
  memset(r->find_second, r->text_len > 1 ? v[1] : 0, sizeof r->find_second);
}

}  // namespace

namespace filter_detail {

const char *find_text(const FILTER_RULE *leaf, const char *s) { return find_text_inline(leaf, s); }

}  // namespace filter_detail

namespace {

bool is_word_separator(char c) { return c != '\0' && strchr("./?=&+ ", c) != nullptr; }

// Each search starts one character past the start of the previous
// occurrence: an occurrence that overlaps one that does not count ("a.a" in
// "xa.a.a") is still found.
bool word_occurs(const FILTER_RULE *leaf, const char *text) {
  size_t wl = leaf->text_len;
  const char *p = text;
  while ((p = find_text(leaf, p)) != nullptr) {
    bool starts = p == text || is_word_separator(p[-1]);
    bool ends = p[wl] == '\0' || is_word_separator(p[wl]);
    if (starts && ends) return true;
    if (*p == '\0') break;
    ++p;
  }
  return false;
}

// How a leaf tests a text, by its operator and the kind of its value.
enum text_test : uint8_t {
  TEXT_NEVER = 0,    // no operator that applies to the value: false
  TEXT_ORDER,        // codes 1 to 6
  TEXT_CONTAINS,     // 7
  TEXT_NOTCONTAINS,  // 12
  TEXT_WORD,         // 13
  TEXT_NOTWORD,      // 14
  TEXT_MATCH,        // 10
  TEXT_NOMATCH,      // 11
};

text_test text_test_of(const FILTER_RULE *r) {
  int code = r->comparetype;
  if (r->valuekind == FILTER_VALUE_REGEX)
    return code == FILTER_MATCH ? TEXT_MATCH : code == FILTER_NOMATCH ? TEXT_NOMATCH : TEXT_NEVER;
  if (r->valuekind != FILTER_VALUE_TEXT || r->data == nullptr) return TEXT_NEVER;
  switch (code) {
    case FILTER_CONTAINS: return TEXT_CONTAINS;
    case FILTER_NOTCONTAINS: return TEXT_NOTCONTAINS;
    case FILTER_WORD: return TEXT_WORD;
    case FILTER_NOTWORD: return TEXT_NOTWORD;
    default: return order_mask_of(code) != 0 ? TEXT_ORDER : TEXT_NEVER;
  }
}

bool text_leaf(const FILTER_RULE *leaf, const char *s) {
  switch (leaf->text) {
    case TEXT_ORDER: return text_order(leaf, s);
    case TEXT_CONTAINS: return find_text(leaf, s) != nullptr;
    case TEXT_NOTCONTAINS: return find_text(leaf, s) == nullptr;
    case TEXT_WORD: return word_occurs(leaf, s);
    case TEXT_NOTWORD: return !word_occurs(leaf, s);
    case TEXT_MATCH: case TEXT_NOMATCH: {
      bool m = regexec(static_cast<const regex_t *>(leaf->data), s, 0, nullptr, 0) == 0;
      return m == (leaf->text == TEXT_MATCH);
    }
    default: return false;
  }
}

// The row's value against the leaf's number (already cut for 7 and 33 to
// 35), cut further to rule_mask.
// The row's value against the leaf's interval (resolve_interval).
inline bool number_leaf(const FILTER_RULE *leaf, uint64_t row_value) {
  return (row_value - leaf->number_from <= leaf->number_span) != leaf->number_outside;
}

// As above with the leaf's number cut to rule_mask first. A leaf whose value
// is not a number has no order_mask.
bool number_leaf(const FILTER_RULE *leaf, uint64_t row_value, uint64_t rule_mask) {
  return order_holds(leaf, row_value, leaf->number & rule_mask);
}

// The values a number leaf's operator holds for (codes 1 to 6 against the
// leaf's number), as one interval or, for "!=", all but one: a row's value
// then costs one comparison. No operator gives the empty set.
void resolve_interval(FILTER_RULE *r) {
  const uint64_t b = r->number;
  const uint8_t m = r->order_mask;
  r->number_outside = false;
  if (m == 5) {  // less or greater
    r->number_from = b;
    r->number_span = 0;
    r->number_outside = true;
    return;
  }
  bool any = false;
  uint64_t from = 0, to = 0;
  if ((m & 1) && b > 0) {
    to = b - 1;
    any = true;
  }
  if (m & 2) {
    if (!any) from = b;
    to = b;
    any = true;
  }
  if ((m & 4) && b < UINT64_MAX) {
    if (!any) from = b + 1;
    to = UINT64_MAX;
    any = true;
  }
  if (!any) {  // nothing: outside of everything
    from = 0;
    to = UINT64_MAX;
    r->number_outside = true;
  }
  r->number_from = from;
  r->number_span = to - from;
}

// An address of a row (kx_ipaddr, or a 4-byte host-order value of an old
// table) against an ipfilter.
bool address_leaf(const FILTER_RULE *leaf, const Record *e) {
  if (leaf->valuekind != FILTER_VALUE_ADDRESS) return false;
  const auto *f = static_cast<const ipfilter *>(leaf->data);
  kx_ipaddr row{};
  unsigned st = StorageType(e->datatype);
  if (st == STORT_IPADDR) {
    memcpy(&row, e->data, sizeof(row));
  } else if (st == STORT_INT32) {
    row.family = AF_INET;
    memcpy(&row.addr.ip, e->data, 4);
  } else {
    return false;
  }
  int c;
  if (row.family == AF_INET && f->ip.family == AF_INET6) {
    c = -1;
  } else if (row.family == AF_INET6 && f->ip.family == AF_INET) {
    c = 1;
  } else if (row.family == AF_INET && f->ip.family == AF_INET) {
    uint32_t a = row.addr.ip, b = f->ip.addr.ip;
    if (f->mask.family != 0) {
      a &= f->mask.addr.ip;
      b &= f->mask.addr.ip;
    }
    c = a < b ? -1 : a > b ? 1 : 0;
  } else if (row.family == AF_INET6 && f->ip.family == AF_INET6) {
    const auto *a = reinterpret_cast<const unsigned char *>(&row.addr.ip6);
    const auto *b = reinterpret_cast<const unsigned char *>(&f->ip.addr.ip6);
    const auto *m = reinterpret_cast<const unsigned char *>(&f->mask.addr.ip6);
    bool masked = f->mask.family != 0;
    c = 0;
    for (int i = 0; i < 16 && c == 0; ++i) {
      unsigned x = a[i], y = b[i];
      if (masked) {
        if (m[i] == 0) break;
        x &= m[i];
        y &= m[i];
      }
      c = x < y ? -1 : x > y ? 1 : 0;
    }
  } else {
    return false;
  }
  return order_holds(leaf, c, 0);
}

// A category leaf's verdicts (filter.h: `verdicts`): "&" is true when a
// number is in the set, "$" when none is; any other operator or value kind
// is false either way.
uint8_t category_verdicts(const FILTER_RULE *r) {
  if (r->valuekind != FILTER_VALUE_CATEGORY) return 0;
  return r->comparetype == FILTER_CAT_ANY ? 2 : r->comparetype == FILTER_CAT_NONE ? 1 : 0;
}

bool category_number_leaf(const FILTER_RULE *leaf, uint64_t n) {
  if (leaf->verdicts == 0 || n > UINT32_MAX) return false;
  return (leaf->verdicts >> category_in_set(leaf, static_cast<uint32_t>(n))) & 1;
}

// A denied-flag leaf's verdicts: the flag (any non-zero value is 1) against
// the leaf's 0 or 1 with "==" or "!="; any other operator or value kind is
// false either way.
uint8_t denied_verdicts(const FILTER_RULE *r) {
  if (r->valuekind != FILTER_VALUE_DENIED || r->data == nullptr) return 0;
  uint8_t v = *static_cast<const uint8_t *>(r->data);
  uint8_t same = static_cast<uint8_t>((v == 0 ? 1 : 0) | (v == 1 ? 2 : 0));
  return r->comparetype == FILTER_EQ ? same : r->comparetype == FILTER_NE ? static_cast<uint8_t>(~same & 3) : 0;
}

}  // namespace

namespace filter_detail {

// Daytime, weekday or month day of a request time in the report's zone (the
// process zone without a report). A leaf keeps the local day of its last
// conversion: inside it the daytime is the distance from its start and the
// weekday and month day do not change.
// Converts t and keeps its local day in the leaf; false when the
// conversion fails. Out of line: a day of rows calls it once.
[[gnu::noinline]] bool time_part_convert(FILTER_RULE *leaf, REPORT *rep, int64_t t, int64_t *out) {
  struct tm tm{};
  if (!filter_glue_localtime(rep, static_cast<time_t>(t), &tm)) return false;
  int64_t from = t - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  const report_tz &zone = rep != nullptr ? rep->zone : report_tz::process();
  // A day with an offset change is not 86400 seconds of one clock: only
  // this second is kept then.
  bool steady = zone.gmtoff(static_cast<time_t>(from)) == tm.tm_gmtoff &&
                zone.gmtoff(static_cast<time_t>(from + 86399)) == tm.tm_gmtoff;
  leaf->day_from = steady ? from : t;
  leaf->day_to = steady ? from + 86400 : t + 1;
  leaf->cached_part = leaf->datatype == FIELD_WEEKDAY ? tm.tm_wday : tm.tm_mday;
  if (!steady && leaf->datatype == FIELD_DAYTIME) leaf->cached_part = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  *out = leaf->datatype == FIELD_DAYTIME && steady ? t - from : leaf->cached_part;
  return true;
}

}  // namespace filter_detail

namespace {

int source_field(int field) {
  switch (field) {
    case 32: case 48: case 53: return FIELD_URI;
    case 43: case 44: case 45: return FIELD_DATE;
    case 54: case 60: case 61: return FIELD_CATS;
    case 70: return FIELD_DATA;
    default: return 0;
  }
}

leaf_test test_of_field(int field) {
  switch (field) {
    case FIELD_LOGFILE_TAG: return TEST_PASS;
    case FIELD_ORDER: return TEST_ORDER;
    case FIELD_URI: case FIELD_USER: case FIELD_GROUP: return TEST_TEXT;
    case FIELD_URIHOST: case FIELD_URIDOMAIN: case FIELD_SEARCHTERM: case FIELD_DATAWORDS: return TEST_DERIVED;
    case FIELD_IP: case FIELD_DST_IP: case FIELD_PEER_IP: return TEST_ADDRESS;
    case FIELD_CATS: case FIELD_ALL_CATS: case FIELD_CATSNUM: case FIELD_ALLCATSNUM: return TEST_CATEGORY_LIST;
    case FIELD_CAT: case FIELD_CATNUM: return TEST_CATEGORY;
    case FIELD_DENIED_FLAG: return TEST_DENIED;
    case FIELD_DATE: return TEST_DATE;
    case FIELD_DAYTIME: case FIELD_WEEKDAY: case FIELD_MONTHDAY: return TEST_TIME_PART;
    case FIELD_REQUESTCOUNTPERCENT: case FIELD_PAGESCOUNTPERCENT: case FIELD_FILESCOUNTPERCENT: return TEST_PERCENT;
    default: return kind_of_field(field) == KIND_NUMBER ? TEST_NUMBER : TEST_BY_STORAGE;
  }
}

// Resolves what a leaf's tests need from its field, operator and value.
void resolve_leaf(FILTER_RULE *r) {
  r->number = 0;
  r->cat_wide = false;
  for (uint64_t &bits : r->cat_low) bits = 0;
  r->test = test_of_field(r->datatype);
  r->source = static_cast<uint8_t>(source_field(r->datatype));
  r->text = text_test_of(r);
  resolve_find(r);
  r->verdicts = r->test == TEST_DENIED ? denied_verdicts(r) : category_verdicts(r);
  if (r->test == TEST_TEXT && r->text == TEXT_ORDER) r->test = TEST_TEXT_ORDER;
  if (r->test == TEST_TEXT && (r->text == TEXT_CONTAINS || r->text == TEXT_NOTCONTAINS)) {
    r->test = TEST_TEXT_FIND;
    r->verdicts = r->text == TEXT_CONTAINS ? 2 : 1;
  }
  // Leaves that compare numbers need a number to compare with.
  bool numbers = r->test == TEST_ORDER || r->test == TEST_DATE || r->test == TEST_TIME_PART ||
                 r->test == TEST_NUMBER || r->test == TEST_PERCENT;
  r->order_mask = numbers && r->valuekind != FILTER_VALUE_NUMBER ? 0 : order_mask_of(r->comparetype);
  if (r->valuekind == FILTER_VALUE_NUMBER && r->data != nullptr) {
    r->number = *static_cast<const uint64_t *>(r->data);
    if (r->test == TEST_DATE || r->test == TEST_PERCENT) r->number &= 0xFFFFFFFFu;
  }
  resolve_interval(r);
  if (r->valuekind == FILTER_VALUE_CATEGORY && r->data != nullptr) {
    const auto *set = static_cast<const cat_t *>(r->data);
    for (uint32_t i = 0; i < set->num; ++i) {
      uint32_t n = set->catnums[i];
      if (n < 256)
        r->cat_low[n >> 6] |= uint64_t{1} << (n & 63);
      else
        r->cat_wide = true;
    }
  }
}

struct eval_ctx {
  REPORT *rep;
  RECORD *row;
  unsigned char *map;
  const int64_t *totals;
  int64_t rownum;
  int partial;
  // The number the last date, time-part or number leaf read from the row
  // (or that it had none, `read_ok` false, with the verdict `read_none`):
  // a range's second leaf on the same field reads it again for nothing.
  int read_field = -1;
  bool read_ok = false;
  bool read_none = false;
  uint64_t read_value = 0;

  // The row's entry of the leaf's field, else of its source field; null
  // when the row has neither.
  const Record *entry(const FILTER_RULE *leaf) const {
    if (const Record *e = present(row, map, leaf->datatype)) return e;
    return leaf->source != 0 ? present(row, map, leaf->source) : nullptr;
  }

  // The number a date (7), time-part (43 to 45) or number leaf compares;
  // false with *none the leaf's verdict when there is none.
  bool read_number(FILTER_RULE *leaf, uint64_t *out, bool *none) {
    int field = leaf->datatype;
    *none = false;
    const Record *e = entry(leaf);
    if (e == nullptr) {
      *none = partial != 0;
      return false;
    }
    uint64_t t;
    if (leaf->test == TEST_TIME_PART && e->type != FIELD_DATE && e->type != field) return false;
    if (!row_uint(e, &t)) return false;
    if (leaf->test == TEST_DATE) {
      *out = t & 0xFFFFFFFFu;
    } else if (leaf->test == TEST_TIME_PART && e->type != field) {
      int64_t part;
      if (!time_part(leaf, rep, static_cast<int64_t>(t & 0xFFFFFFFFu), &part)) return false;
      *out = static_cast<uint64_t>(part);
    } else {
      *out = t;
    }
    return true;
  }

  // Follows the links from leaf to a verdict: each leaf is one jump on its
  // test, resolved when the tree was linked.
  [[gnu::always_inline]] int run(FILTER_RULE *leaf) {
    while (leaf->test < TEST_VERDICT_PASS) leaf = leaf_value(leaf) ? leaf->on_true : leaf->on_false;
    return leaf->test == TEST_VERDICT_PASS;
  }

  // One leaf's verdict on the row.
  [[gnu::always_inline]] bool leaf_value(FILTER_RULE *leaf) {
    bool v;
    switch (leaf->test) {
      case TEST_PASS:
        v = true;
        break;
      case TEST_ORDER:
        v = number_leaf(leaf, static_cast<uint64_t>(rownum));
        break;
      case TEST_DATE: case TEST_TIME_PART: case TEST_NUMBER:
        if (leaf->datatype != read_field) {
          read_field = leaf->datatype;
          read_ok = read_number(leaf, &read_value, &read_none);
        }
        v = read_ok ? number_leaf(leaf, read_value) : read_none;
        break;
      // The tests of one entry of the row: the most common here, the
      // others out of line.
      case TEST_TEXT_ORDER:
        if (const Record *e = entry(leaf))
          v = StorageType(e->datatype) == STORT_STR && text_order(leaf, static_cast<const char *>(e->data));
        else
          v = partial != 0;
        break;
      case TEST_TEXT_FIND:
        if (const Record *e = entry(leaf))
          v = StorageType(e->datatype) == STORT_STR &&
              ((leaf->verdicts >> (find_text(leaf, static_cast<const char *>(e->data)) != nullptr)) & 1);
        else
          v = partial != 0;
        break;
      case TEST_CATEGORY_LIST:
        if (const Record *e = entry(leaf))
          v = category_list_leaf(leaf, e);
        else
          v = partial != 0;
        break;
      case TEST_DENIED:
        if (const Record *e = entry(leaf)) {
          uint64_t n;
          v = row_uint(e, &n) && ((leaf->verdicts >> (n != 0)) & 1);
        } else {
          v = partial != 0;
        }
        break;
      case TEST_BY_STORAGE: case TEST_TEXT: case TEST_DERIVED: case TEST_ADDRESS: case TEST_CATEGORY:
      case TEST_PERCENT:
        if (const Record *e = entry(leaf))
          v = test_entry(rep, row, map, totals, leaf, e);
        else
          v = partial != 0;
        break;
      default:
        // Every leaf reached was resolved when the tree was linked; the
        // jump needs no bounds check.
        __builtin_unreachable();
    }
    return v;
  }

  // The other leaves that test one entry of the row (their field's or
  // their source field's). Static, so that the evaluation's state need not
  // leave its registers for them.
  [[gnu::noinline]] static bool test_entry(REPORT *rep, RECORD *row, unsigned char *map, const int64_t *totals,
                                           FILTER_RULE *leaf, const Record *e) {
    switch (leaf->test) {
      case TEST_TEXT:
        return StorageType(e->datatype) == STORT_STR && text_leaf(leaf, static_cast<const char *>(e->data));
      case TEST_DERIVED: {
        const char *s = filter_glue_derived(rep, row, map, leaf->datatype);
        return s != nullptr && text_leaf(leaf, s);
      }
      case TEST_ADDRESS:
        return address_leaf(leaf, e);
      case TEST_CATEGORY: {
        uint64_t n;
        return row_uint(e, &n) && category_number_leaf(leaf, n);
      }
      case TEST_PERCENT: {
        uint64_t count;
        if (!row_uint(e, &count)) return false;
        int64_t total = totals != nullptr ? totals[map[leaf->datatype]] : 0;
        uint64_t pct = total > 0 ? static_cast<uint64_t>(static_cast<unsigned __int128>(count) * 100 /
                                                         static_cast<uint64_t>(total))
                                 : 0;
        return number_leaf(leaf, pct);
      }
      default:
        break;
    }
    // Any other field: by the row's storage type and the rule's kind.
    unsigned st = StorageType(e->datatype);
    if (st & STORT_BYTE_FLAG) st = STORT_INT8;
    switch (leaf->valuekind) {
      case FILTER_VALUE_NUMBER: {
        uint64_t n;
        if (st < STORT_INT8 || st > STORT_INT64 || !row_uint(e, &n)) return false;
        static const uint64_t width[] = {0, 0xFF, 0xFFFF, 0xFFFFFFFFu, UINT64_MAX};
        return number_leaf(leaf, n, width[st]);
      }
      case FILTER_VALUE_TEXT: case FILTER_VALUE_REGEX:
        return st == STORT_STR && text_leaf(leaf, static_cast<const char *>(e->data));
      case FILTER_VALUE_ADDRESS:
        return st == STORT_IPADDR && address_leaf(leaf, e);
      case FILTER_VALUE_CATEGORY: {
        if (st == STORT_STR) return category_list_leaf(leaf, e);
        uint64_t n;
        return row_uint(e, &n) && category_number_leaf(leaf, n);
      }
      default:
        return false;
    }
  }
};

FILTER_RULE verdict_node(leaf_test test) {
  FILTER_RULE r;
  r.test = test;
  return r;
}

// The verdicts a leaf's link can lead to.
FILTER_RULE pass_node = verdict_node(TEST_VERDICT_PASS), fail_node = verdict_node(TEST_VERDICT_FAIL);

}  // namespace

namespace filter_detail {

// Links the tree below root for short-circuit evaluation: each node's
// on_true/on_false are where evaluation goes once it is true or false (a
// leaf, or a verdict), `entry` the first leaf it evaluates. The right side of
// a node is linked before its left, whose links lead into it; the walk goes
// by the parent links, without recursion. Leaves are resolved here, so what
// was changed in them before (relative dates made absolute) counts. Ancestors of root forget their
// links, which led through root's leaves.
void link_tree(FILTER_RULE *root) {
  for (FILTER_RULE *a = root->parent; a != nullptr; a = a->parent) a->linked_for = nullptr;
  root->on_true = &pass_node;
  root->on_false = &fail_node;
  FILTER_RULE *node = root;
  for (;;) {
    // Arrived at node with its on_true/on_false set: go down if it has a
    // side to link first.
    node->linked_for = root;
    FILTER_RULE *down = nullptr;
    if (node->operation == FILTER_LEAF) {
      resolve_leaf(node);
      node->entry = node;
    } else if (node->operation != FILTER_AND && node->operation != FILTER_OR) {
      node->entry = node->on_false;
    } else if (node->operation == FILTER_OR && node->left == nullptr) {
      node->entry = node->on_true;  // an empty left side of OR passes
    } else if (node->right != nullptr) {
      down = node->right;
      down->on_true = node->on_true;
      down->on_false = node->on_false;
    } else if (node->left != nullptr) {
      // An empty right side: AND is its left side, OR passes after it.
      down = node->left;
      down->on_true = node->on_true;
      down->on_false = node->operation == FILTER_AND ? node->on_false : node->on_true;
    } else {
      node->entry = node->on_true;
    }
    if (down != nullptr) {
      node = down;
      continue;
    }
    // Node is linked: climb while the parent is done too.
    for (;;) {
      if (node == root) return;
      FILTER_RULE *p = node->parent;
      if (node == p->right && p->left != nullptr) {
        down = p->left;
        down->on_true = p->operation == FILTER_AND ? p->right->entry : p->on_true;
        down->on_false = p->operation == FILTER_AND ? p->on_false : p->right->entry;
        break;
      }
      p->entry = node->entry;
      node = p;
    }
    node = down;
  }
}

// A leaf's own evaluation on the row, as the tree walk does it.
[[gnu::noinline]] bool program_leaf(REPORT *rep, FILTER_RULE *leaf, RECORD *row, unsigned char *map, int partial) {
  eval_ctx ctx{rep, row, map, nullptr, 0, partial};
  return ctx.leaf_value(leaf);
}

}  // namespace filter_detail

// --- Evaluation ---------------------------------------------------------------

int check_filter_recursive(REPORT *rep, FILTER_RULE *tree, RECORD *row, unsigned char *map,
                           const int64_t *totals, int64_t rownum, int partial) {
  if (tree == nullptr) return 1;
  if (row == nullptr || map == nullptr) return 0;
  if (tree->linked_for != tree) link_tree(tree);
  eval_ctx ctx{rep, row, map, totals, rownum, partial};
  return ctx.run(tree->entry);
}
