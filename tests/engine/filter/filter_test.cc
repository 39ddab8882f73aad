// Filter rules: parsing, evaluation on request-log rows and report-table
// rows, thresholds over table files, and the file-name tests.
#include "src/report/filter/filter.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/kxnet.h"
#include "lib/lists/mdburl.h"
#include "src/report/fields/fields.h"
#include "src/report/model/period.h"
#include "src/report/model/report.h"
#include "src/table/table.h"
#include "src/table/table_file.h"
#include "tests/fixtures/tmpdir.h"

namespace {

struct RuleFree {
  void operator()(FILTER_RULE *r) const { free_filter_rule(r); }
};
using Rule = std::unique_ptr<FILTER_RULE, RuleFree>;

Rule parse(int field, const char *text, int options = 0) {
  return Rule(report_definition_add_filter(text, nullptr, field, nullptr, nullptr, options));
}

// A row built field by field; values live in the builder, at odd offsets
// like those of a decoded table row.
class RowBuilder {
 public:
  RowBuilder() { storage_.reserve(4096); }
  RowBuilder &text(uint8_t id, const char *s, uint8_t type = 0x16) {
    return raw(id, type, s, strlen(s) + 1);
  }
  RowBuilder &u8(uint8_t id, uint8_t v, uint8_t type = 0x71) { return raw(id, type, &v, 1); }
  RowBuilder &u16(uint8_t id, uint16_t v, uint8_t type = 0x02) { return raw(id, type, &v, 2); }
  RowBuilder &u32(uint8_t id, uint32_t v, uint8_t type = 0x03) { return raw(id, type, &v, 4); }
  RowBuilder &u64(uint8_t id, uint64_t v, uint8_t type = 0x04) { return raw(id, type, &v, 8); }
  RowBuilder &ip(uint8_t id, const char *addr) {
    auto ip = std::make_unique<kx_ipaddr>();
    EXPECT_EQ(kxnet_aton(addr, ip.get()), 0) << addr;
    record_ip_to_host_order(ip.get());
    entries_.push_back({id, 0x57, 0, ip.get(), 0});
    ips_.push_back(std::move(ip));
    return *this;
  }
  RowBuilder &cats(uint8_t id, std::vector<uint8_t> bytes) {
    bytes.push_back(0);
    return raw(id, 0x36, bytes.data(), bytes.size());
  }
  RECORD *row() {
    rec_.clear();
    for (const auto &e : entries_) {
      void *data = e.ptr != nullptr ? e.ptr : storage_.data() + e.offset;
      rec_.push_back({e.id, e.type, 0, data});
    }
    rec_.push_back({0, 0, 0, nullptr});
    record_build_map(map_, rec_.data());
    return rec_.data();
  }
  unsigned char *map() { return map_; }

 private:
  struct Entry {
    uint8_t id, type;
    size_t offset;
    void *ptr;
    int pad;
  };
  RowBuilder &raw(uint8_t id, uint8_t type, const void *v, size_t n) {
    storage_.push_back(0);  // misaligns every value
    size_t off = storage_.size();
    storage_.resize(off + n);
    memcpy(storage_.data() + off, v, n);
    entries_.push_back({id, type, off, nullptr, 0});
    return *this;
  }
  std::vector<unsigned char> storage_;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<kx_ipaddr>> ips_;
  std::vector<RECORD> rec_;
  unsigned char map_[RECORD_MAP_SIZE];
};

// 2026-03-04 05:06:07 UTC, a Wednesday.
constexpr uint32_t kWhen = 1772600767;

RowBuilder request_row() {
  RowBuilder b;
  b.text(1, "http://www.example.com/search?q=cheap+flights&lang=en")
      .ip(2, "10.1.2.3")
      .text(3, "alice")
      .text(4, "sales_team")
      .text(5, "5,7,30")
      .u8(6, 1)
      .u32(7, kWhen, 0x43)
      .ip(47, "2001:db8:abcd:12f0::1")
      .u32(63, 8, 0x03)
      .text(64, "some event text")
      .text(32, "www.example.com")
      .text(58, "default policy");
  return b;
}

struct EvalCase {
  int field;
  const char *rule;
  int expect;
};

int eval(RowBuilder &b, const EvalCase &c, const int64_t *totals = nullptr, int64_t rownum = 1) {
  Rule r = parse(c.field, c.rule);
  if (!r) return -1;
  RECORD *row = b.row();
  return check_filter_recursive(nullptr, r.get(), row, b.map(), totals, rownum, 0);
}

// --- Parsing --------------------------------------------------------------

struct ParseCase {
  int field;
  const char *rule;
  bool accepted;
};

TEST(FilterParse, TokenSequencesByValueKind) {
  const ParseCase cases[] = {
      {7, "< 100", true},
      {7, "<100", false},        // operator alone; the number is ignored, no operand follows
      {7, "<100 200", true},
      {7, "< \"100\"", false},  // number operands never begin with a quote
      {7, "== yesterday", false},
      {7, "== 12abc", false},  // trailing text is refused
      {7, "== 1:2", false},
      // A sign is read as the C library's unsigned conversion reads it.
      {7, "== -5", true},
      {7, "== +100", true},
      {31, ">= -86400", true},
      {9, ">= +1", true},
      {7, "== -", false},
      {7, "== +", false},
      {7, "== --5", false},
      {7, "== +-5", false},
      {7, "== -18446744073709551616", false},  // past 64 bits
      {7, "== 18446744073709551615", true},
      {7, "== 18446744073709551616", false},  // past 64 bits
      {7, "== 99999999999999999999999999999", false},
      {7, "@ 100", false},
      {7, "@ 100 200", true},
      {7, "!@ 100 200 > 5", true},
      {7, "% 5", false},
      {7, "~ 5", false},
      {7, "& 5", false},
      {7, "", false},
      {7, "   ", false},
      {7, "<  100", true},  // repeated blanks make no empty operands
      {7, "= 100", false},
      {7, "!= 100", true},
      {7, "!=100", false},
      {9, "> 5", true},
      {9, "> \"5\"", false},  // text on a counter
      {3, "== alice", false},
      {3, "== \"alice\"", true},
      {3, "== 10.0.0.1", false},  // an address on a text field
      {3, "% \"ali\" !% \"bob\" ? \"x\" !? \"y\" ~ \"^a\" !~ \"z$\"", true},
      {3, "@ \"a\" \"m\"", true},
      {3, "@ \"a\" m", false},
      {3, "== \"unterminated", true},
      {3, "== \"a b\" \"c\"", false},  // one operand too many
      {2, "== 10.0.0.0/8", true},
      {2, "== 10.0.0.0/0", false},
      {2, "== 10.0.0.0/x", false},
      {2, "== 10.0.0.0/", false},
      {2, "== 10.0.0.0/99", true},  // capped at 32
      {2, "== 2001:db8::/60", true},
      {2, "== bogus", false},
      {2, "== \"10.0.0.1\"", false},
      {2, "% 10.0.0.1", false},
      {5, "& 5,7", true},
      {5, "$ 5", true},
      {5, "&5,7 9", true},   // operator token's rest ignored; second token is the list
      {5, "&5,7 x", false},
      {5, "& x", false},
      {5, "== 5", false},
      {5, "& 5 7", false},
      {5, "& 99999999999", false},
      {8, "$ 3,1,2", true},
      {6, "TRUE", true},
      {6, "FALSE", true},
      {6, "true", false},
      {6, "== 1", false},
      {63, "== keyword", true},
      {63, "== KEYW", true},
      {63, "== nonsense", false},
      {63, "@ 1 8", true},
      {63, "@ policy virus", false},
      {1, "~ \"(\"", false},         // does not compile
      {1, "~ \"(a)\\\\1\"", false},  // back-reference
      {1, "~ \"((a{100}){100}){100}\"", false},  // would compile to a million copies
      {1, "~ \"^http://[a-z]+\\\\.example\"", true},
      {58, "== \"x\"", true},     // other ids: kind by the second token
      {58, "== 5", true},
      {58, "== 10.1.1.1", true},
      {58, "& 5,7", true},
      {58, "& 5", false},  // a whole number makes the rule a number rule
      {58, "== foo", false},
      {58, "==", false},
  };
  for (const auto &c : cases) {
    Rule r = parse(c.field, c.rule);
    EXPECT_EQ(r != nullptr, c.accepted) << c.field << " " << c.rule;
  }
}

TEST(FilterParse, TermsAreOredLaterOnTheLeftAndRulesAndedAfterPrev) {
  Rule r = parse(7, "< 10 > 20");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operation, FILTER_OR);
  EXPECT_EQ(r->left->comparetype, FILTER_GT);
  EXPECT_EQ(*static_cast<uint64_t *>(r->left->data), 20u);
  EXPECT_EQ(r->right->comparetype, FILTER_LT);

  FILTER_RULE *prev = report_definition_add_filter("== \"a\"", nullptr, 3, nullptr, nullptr, 0);
  Rule both(report_definition_add_filter("== \"b\"", prev, 4, nullptr, nullptr, 0));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->operation, FILTER_AND);
  EXPECT_EQ(both->left->datatype, 3);
  EXPECT_EQ(both->right->datatype, 4);

  Rule between = parse(7, "@ 100 200");
  EXPECT_EQ(between->operation, FILTER_AND);
  EXPECT_EQ(between->left->comparetype, FILTER_GE);
  EXPECT_EQ(between->right->comparetype, FILTER_LE);
  Rule outside = parse(7, "!@ 100 200");
  EXPECT_EQ(outside->operation, FILTER_OR);
  EXPECT_EQ(outside->left->comparetype, FILTER_LT);
  EXPECT_EQ(outside->right->comparetype, FILTER_GT);
}

TEST(FilterParse, RejectionReleasesPrev) {
  // Under the sanitizers a leak of prev fails this test.
  FILTER_RULE *prev = report_definition_add_filter("== \"a\"", nullptr, 3, nullptr, nullptr, 0);
  ASSERT_NE(prev, nullptr);
  EXPECT_EQ(report_definition_add_filter("== nope", prev, 7, nullptr, nullptr, 0), nullptr);
  prev = report_definition_add_filter("== \"a\"", nullptr, 3, nullptr, nullptr, 0);
  EXPECT_EQ(report_definition_filter_add_denied(prev, "maybe"), nullptr);
  prev = report_definition_add_filter("== \"a\"", nullptr, 3, nullptr, nullptr, 0);
  EXPECT_EQ(report_definition_filter_add_cats(prev, "", FILTER_CAT_ANY, nullptr, 5), nullptr);
}

TEST(FilterParse, ValuesOfEachKind) {
  Rule ip = parse(2, "== 10.1.0.0/16");
  auto *f = static_cast<ipfilter *>(ip->data);
  EXPECT_EQ(f->ip.family, AF_INET);
  EXPECT_EQ(f->ip.addr.ip, 0x0A010000u);  // host order
  EXPECT_EQ(f->mask.addr.ip, 0xFFFF0000u);
  Rule nomask = parse(2, "== 10.1.0.0");
  EXPECT_EQ(static_cast<ipfilter *>(nomask->data)->mask.family, 0);
  Rule v6 = parse(2, "== 2001:db8::/60");
  auto *m = reinterpret_cast<unsigned char *>(&static_cast<ipfilter *>(v6->data)->mask.addr.ip6);
  const unsigned char want[16] = {255, 255, 255, 255, 255, 255, 255, 0xF0};
  EXPECT_EQ(memcmp(m, want, 16), 0);

  Rule cats = parse(5, "& 7,5,7,3,x9");
  auto *set = static_cast<cat_t *>(cats->data);
  ASSERT_EQ(set->num, 3u);
  EXPECT_EQ(set->catnums[0], 3u);
  EXPECT_EQ(set->catnums[2], 7u);

  Rule ev = parse(63, "== bandwidth");
  EXPECT_EQ(*static_cast<uint64_t *>(ev->data), 1u);

  Rule text = parse(53, "== \"Cheap%20Flights\"", FILTER_OPT_LOWER | FILTER_OPT_URLDECODE);
  ASSERT_TRUE(text);
  EXPECT_STREQ(static_cast<char *>(text->data), "cheap flights");
  Rule escaped = parse(3, "== \"a\\\"b\"");
  EXPECT_STREQ(static_cast<char *>(escaped->data), "a\"b");
}

TEST(FilterParse, SignedNumberOperands) {
  // Values as strtoull gives them: a minus sign negates in 64 bits.
  const struct {
    int field;
    const char *rule;
    uint64_t value;
  } cases[] = {
      {31, ">= -86400", static_cast<uint64_t>(-86400LL)},
      {7, ">= +100", 100},
      {7, "== -0", 0},
      {9, ">= +1", 1},
      {9, "< -1", UINT64_MAX},
      {7, "== -18446744073709551615", 1},
  };
  for (const auto &c : cases) {
    Rule r = parse(c.field, c.rule);
    ASSERT_TRUE(r) << c.rule;
    ASSERT_EQ(r->operation, FILTER_LEAF) << c.rule;
    EXPECT_EQ(*static_cast<uint64_t *>(r->data), c.value) << c.rule;
  }
  // The day before a scheduled period: its start less a day.
  Rule rel = parse(31, ">= -86400");
  translate_relative_dates(rel.get(), 1781000000);
  EXPECT_EQ(rel->datatype, 7);
  EXPECT_EQ(*static_cast<uint64_t *>(rel->data), 1781000000u - 86400u);
  RowBuilder b;
  b.u32(7, 1781000000 - 86400, 0x43);
  EXPECT_EQ(check_filter_recursive(nullptr, rel.get(), b.row(), b.map(), nullptr, 1, 0), 1);
  RowBuilder before;
  before.u32(7, 1781000000 - 86401, 0x43);
  EXPECT_EQ(check_filter_recursive(nullptr, rel.get(), before.row(), before.map(), nullptr, 1, 0), 0);
}

TEST(FilterParse, HostileRules) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "== " + std::to_string(i) + " ";
  Rule ors = parse(7, many.c_str());
  ASSERT_TRUE(ors);
  RowBuilder b;
  b.u32(7, 4999, 0x43);
  EXPECT_EQ(check_filter_recursive(nullptr, ors.get(), b.row(), b.map(), nullptr, 1, 0), 1);

  std::string cats = "& ";
  for (int i = 0; i < 10000; ++i) cats += std::to_string(i) + ",";
  EXPECT_FALSE(parse(5, cats.c_str()));
  EXPECT_FALSE(parse(1, "~ \"(((a{100}){100}){100})\""));
  EXPECT_FALSE(parse(1, "~ \"((((((((((a*)*)*)*)*)*)*)*)*)*){1000}\""));
  std::string stars;
  for (int i = 0; i < 1000; ++i) stars += "(a*)*";
  EXPECT_FALSE(parse(1, ("~ \"" + stars + "\"").c_str()));
  // Long patterns that loop over nothing empty are taken.
  std::string dotted;
  for (int i = 0; i < 200; ++i) dotted += "([a-z]+[.])*";
  EXPECT_TRUE(parse(1, ("~ \"" + dotted + "\"").c_str()));
  EXPECT_FALSE(parse(1, "~ \"^(.*)*$\""));  // a loop of empty steps
  EXPECT_FALSE(parse(7, std::string(100000, '9').insert(0, "== ").c_str()));
}

// "host0[.]com|host1[.]com|..." with n domains.
std::string domain_alternation(int n) {
  std::string alt;
  for (int i = 0; i < n; ++i) alt += (i ? "|host" : "host") + std::to_string(i) + "[.]com";
  return alt;
}

TEST(FilterParse, LongAlternationsLoadAndMatch) {
  for (int n : {200, 5000}) {
    const std::string rule = "~ \"^(.*[.])?(" + domain_alternation(n) + ")$\"";
    SCOPED_TRACE(rule.size());
    Rule r = parse(32, rule.c_str());
    ASSERT_TRUE(r);
    const struct {
      const char *host;
      int expect;
    } hosts[] = {{"host0.com", 1},         {"www.host199.com", 1}, {"host1999.com", n > 1999},
                 {"a.b.host4999.com", n > 4999}, {"host5000.com", 0},    {"host12.com.evil", 0},
                 {"xhost12.com", 0}};
    for (const auto &h : hosts) {
      RowBuilder b;
      b.text(32, h.host);
      EXPECT_EQ(check_filter_recursive(nullptr, r.get(), b.row(), b.map(), nullptr, 1, 0), h.expect) << h.host;
    }
  }
}

TEST(FilterParse, ThousandsOfAndedLinesEvaluateAndFreeWithoutRecursion) {
  FILTER_RULE *tree = nullptr;
  for (int i = 0; i < 200000; ++i) {
    tree = report_definition_add_filter(">= 1", tree, 9, nullptr, nullptr, 0);
    ASSERT_NE(tree, nullptr);
  }
  EXPECT_EQ(filter_tree_has_field(tree, 9), 1);
  EXPECT_EQ(filter_tree_has_field(tree, 7), 0);
  RowBuilder b;
  b.u64(9, 1);
  EXPECT_EQ(check_filter_recursive(nullptr, tree, b.row(), b.map(), nullptr, 1, 0), 1);
  RowBuilder z;
  z.u64(9, 0);
  EXPECT_EQ(check_filter_recursive(nullptr, tree, z.row(), z.map(), nullptr, 1, 0), 0);
  free_filter_rule(tree);
}

// --- Evaluation on request-log rows ---------------------------------------

TEST(FilterEval, RequestLogRows) {
  const EvalCase cases[] = {
      // Text fields, every text operator.
      {3, "== \"alice\"", 1}, {3, "!= \"alice\"", 0}, {3, "< \"bob\"", 1}, {3, "<= \"alice\"", 1},
      {3, "> \"alicf\"", 0},  {3, ">= \"alice\"", 1}, {3, "% \"lic\"", 1}, {3, "!% \"lic\"", 0},
      {3, "~ \"^al.*e$\"", 1}, {3, "!~ \"^al\"", 0}, {3, "@ \"a\" \"b\"", 1}, {3, "!@ \"a\" \"b\"", 0},
      {3, "== \"bob\" == \"alice\"", 1},  // terms of a rule are ORed
      {4, "== \"sales_team\"", 1},
      // Word test on the URL.
      {1, "? \"search\"", 1}, {1, "? \"flights\"", 1}, {1, "? \"cheap\"", 1}, {1, "? \"fli\"", 0},
      {1, "? \"ample\"", 0},  {1, "!? \"ample\"", 1}, {1, "!? \"lang\"", 0}, {1, "? \"en\"", 1},
      // Derived host stored in the row.
      {32, "== \"www.example.com\"", 1}, {32, "% \"other\"", 0},
      // Addresses.
      {2, "== 10.1.2.3", 1}, {2, "== 10.0.0.0/8", 1}, {2, "== 11.0.0.0/8", 0}, {2, "< 10.1.2.4", 1},
      {2, "> 9.255.255.255", 1}, {2, "@ 10.1.0.0 10.1.255.255", 1}, {2, "!@ 10.1.0.0 10.1.255.255", 0},
      {2, "< ::1", 1},  // an IPv4 row value orders before an IPv6 rule value
      {2, "!= 10.1.2.3/32", 0},
      {47, "== 2001:db8:abcd:12f0::/60", 1}, {47, "== 2001:db8:abcd:12e0::/60", 0},
      {47, "== 2001:db8:abcd:12ff::/60", 1},  // bits past the prefix do not count
      {47, "> 10.0.0.1", 1},                   // an IPv6 row value orders after IPv4
      // Categories (text list).
      {5, "& 5,9", 1}, {5, "& 8,9", 0}, {5, "$ 8,9", 1}, {5, "$ 30", 0},
      // Denied flag.
      {6, "TRUE", 1}, {6, "FALSE", 0},
      // Date: 32-bit unsigned compare.
      {7, "== 1772600767", 1}, {7, "< 1772600767", 0}, {7, "@ 1772600000 1772700000", 1},
      // Event type by name and number.
      {63, "== keyword", 1}, {63, "== policy", 0}, {63, "@ 8 8", 1},
      // Other ids by their storage type.
      {58, "== \"default policy\"", 1}, {58, "% \"policy\"", 1}, {58, "== 5", 0},
      // A field the row lacks (and that has no source) gives the partial verdict, 0.
      {57, "== \"x\"", 0},
  };
  RowBuilder b = request_row();
  for (const auto &c : cases) EXPECT_EQ(eval(b, c), c.expect) << c.field << " " << c.rule;
}

TEST(FilterEval, WordTestFindsEveryOccurrence) {
  // Each search starts one character past the start of the previous
  // occurrence, so an occurrence overlapping a failed one is found.
  const struct {
    const char *text, *rule;
    int expect;
  } cases[] = {
      {"xa.a.a", "? \"a.a\"", 1},  {"xa.a.a", "!? \"a.a\"", 0}, {"a.a.a", "? \"a.a\"", 1},
      {"xa.ax", "? \"a.a\"", 0},   {"aaa", "? \"aa\"", 0},       {"baa.aa", "? \"aa\"", 1},
      {"abab", "? \"ab\"", 0},     {"ab/ab", "? \"ab\"", 1},     {"ba=a=a", "? \"a=a\"", 1},
  };
  for (const auto &c : cases) {
    RowBuilder b;
    b.text(1, c.text);
    EXPECT_EQ(eval(b, {1, c.rule, 0}), c.expect) << c.text << " " << c.rule;
  }
}

// The contains, does-not-contain and word tests search sixteen bytes at a
// time from the aligned block of the text's start; they must agree with
// strstr whatever the text's alignment, wherever the value lies (across
// block edges, cut at the text's end, at a page's last byte).
TEST(FilterEval, TextSearchAgreesWithStrstrAtEveryPlace) {
  const std::string values[] = {"e", "ex", "example", "abcdefghijklmno", "abcdefghijklmnop",
                                "abcdefghijklmnopq", "pathpathpathpathpathpathpathpathpath/x", ""};
  long page = sysconf(_SC_PAGESIZE);
  auto *pages = static_cast<char *>(mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, static_cast<size_t>(page), PROT_NONE), 0);
  char *page_end = pages + page;
  int checked = 0;
  for (const std::string &value : values) {
    const std::string rules[] = {"% \"" + value + "\"", "!% \"" + value + "\"", "? \"" + value + "\""};
    Rule parsed[3];
    for (int k = 0; k < 3; ++k) {
      parsed[k] = parse(1, rules[k].c_str());
      ASSERT_TRUE(parsed[k]) << rules[k];
    }
    // The value whole, with its last byte changed, and cut by the text's end.
    std::string changed = value, cut = value.substr(0, value.size() / 2);
    if (!changed.empty()) changed.back() = '#';
    for (const std::string &piece : {value, changed, cut}) {
      for (size_t at = 0; at <= 40; at += (at < 20 ? 1 : 7)) {
        for (bool at_end : {false, true}) {
          std::string text = std::string(at, 'x') + piece + (at_end ? "" : "/tail.x");
          // At every alignment, and with the NUL as the page's last byte.
          for (size_t align = 0; align <= 16; ++align) {
            char *start = align < 16 ? pages + 64 + align : page_end - text.size() - 1;
            memcpy(start, text.c_str(), text.size() + 1);
            RECORD row[] = {{1, 0x16, 0, start}, {0, 0, 0, nullptr}};
            unsigned char map[RECORD_MAP_SIZE];
            record_build_map(map, row);
            const char *found = strstr(start, value.c_str());
            bool word = false;
            for (const char *p = start; (p = strstr(p, value.c_str())) != nullptr; ++p) {
              auto separator = [](char c) { return c != '\0' && strchr("./?=&+ ", c) != nullptr; };
              if ((p == start || separator(p[-1])) && (p[value.size()] == '\0' || separator(p[value.size()]))) {
                word = true;
                break;
              }
              if (*p == '\0') break;
            }
            const int expect[] = {found != nullptr, found == nullptr, word};
            for (int k = 0; k < 3; ++k) {
              EXPECT_EQ(check_filter_recursive(nullptr, parsed[k].get(), row, map, nullptr, 1, 0), expect[k])
                  << rules[k] << " in \"" << text << "\" at alignment " << align;
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10000);
  munmap(pages, static_cast<size_t>(2 * page));
}

TEST(FilterEval, CategoryBytesAndSingleCategories) {
  RowBuilder b;
  b.cats(5, {5, 7}).u32(8, 42, 0x83).u32(62, 7, 0x83).text(54, "1,2");
  const EvalCase cases[] = {
      {5, "& 5,7", 1}, {5, "$ 5,7", 0}, {5, "& 7", 1}, {5, "& 6", 0}, {5, "$ 6", 1},
      {8, "& 41,42", 1}, {8, "$ 41,42", 0}, {62, "& 7", 1}, {62, "$ 8", 1},
      {54, "& 2", 1}, {60, "& 5", 1},  // 60 reads the categories of 5
      {61, "& 9", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(eval(b, c), c.expect) << c.field << " " << c.rule;
}

// The filter reads a row's category list as the grouping does
// (get_category): odd lists give the same categories to both.
TEST(FilterEval, CategoryListsReadAsTheGroupingReadsThem) {
  struct ListCase {
    const char *list;
    std::vector<uint32_t> cats;
  } cases[] = {
      {"5,,7", {5, 7}},          {",5", {5}},        {"5,", {5}},          {"5,x,7", {5}},
      {"5x,7", {5}},             {"-1", {}},         {" 5", {}},           {"+5", {}},
      {"4294967295", {4294967295u}},  {"4294967296,3", {3}},  {"99999999999999999999,8", {8}},
      {"", {}},                  {",,,", {}},        {"007,7", {7}},       {"5,7 ", {5, 7}},
  };
  const uint32_t probes[] = {0, 1, 3, 5, 7, 8, 4294967295u};
  for (const auto &c : cases) {
    cat_t *set = cat_new();
    ASSERT_NE(set, nullptr);
    get_category(set, 0x16, c.list);
    EXPECT_EQ(std::vector<uint32_t>(set->catnums, set->catnums + set->num), c.cats) << '"' << c.list << '"';
    cat_free(set);
    RowBuilder b;
    b.text(5, c.list);
    for (uint32_t n : probes) {
      bool listed = std::find(c.cats.begin(), c.cats.end(), n) != c.cats.end();
      std::string any = "& " + std::to_string(n), none = "$ " + std::to_string(n);
      EXPECT_EQ(eval(b, {5, any.c_str(), 0}), listed ? 1 : 0) << '"' << c.list << "\" " << any;
      EXPECT_EQ(eval(b, {5, none.c_str(), 0}), listed ? 0 : 1) << '"' << c.list << "\" " << none;
    }
  }
}

// Categories below 256 are tested by bits made with the leaf, the others
// in the set: numbers on both sides of each word of bits and of 256.
TEST(FilterEval, CategorySetsAcrossTheBitsAndBeyond) {
  const char *sets[] = {"0", "63", "64", "127,128", "255", "256", "0,255,256,70000", "4294967295"};
  const uint32_t probes[] = {0, 1, 63, 64, 127, 128, 255, 256, 257, 70000, 4294967295u};
  for (const char *set : sets) {
    std::vector<uint32_t> members;
    for (const char *p = set; *p;) {
      char *end;
      members.push_back(static_cast<uint32_t>(strtoul(p, &end, 10)));
      p = *end == ',' ? end + 1 : end;
    }
    std::string any = std::string("& ") + set, none = std::string("$ ") + set;
    for (uint32_t n : probes) {
      bool in = std::find(members.begin(), members.end(), n) != members.end();
      RowBuilder list, one;
      list.text(5, std::to_string(n).c_str());
      one.u32(8, n, 0x83);
      EXPECT_EQ(eval(list, {5, any.c_str(), 0}), in ? 1 : 0) << set << " " << n;
      EXPECT_EQ(eval(list, {5, none.c_str(), 0}), in ? 0 : 1) << set << " " << n;
      EXPECT_EQ(eval(one, {8, any.c_str(), 0}), in ? 1 : 0) << set << " " << n;
      if (n < 256) {
        RowBuilder bytes;
        bytes.cats(5, {static_cast<uint8_t>(n == 0 ? 1 : n)});
        bool byte_in = std::find(members.begin(), members.end(), n == 0 ? 1 : n) != members.end();
        EXPECT_EQ(eval(bytes, {5, any.c_str(), 0}), byte_in ? 1 : 0) << set << " byte " << n;
      }
    }
  }
}

// Text order compares the first byte before the rest: empty texts, a
// first byte above 127, values that differ only late or in length.
TEST(FilterEval, TextOrderAtTheEdges) {
  std::string longv(300, 'a');
  std::string longer = longv + "b", rule_eq = "== \"" + longv + "\"", rule_lt = "< \"" + longv + "\"";
  const struct {
    std::string row, rule;
    int expect;
  } cases[] = {
      {"", "== \"\"", 1},        {"", "< \"a\"", 1},           {"a", "> \"\"", 1},
      {"a", "== \"\"", 0},       {"", "!= \"\"", 0},           {"\xe9t\xe9", "> \"z\"", 1},
      {"abc", "< \"abd\"", 1},   {"abc", ">= \"abcd\"", 0},    {"abcd", "> \"abc\"", 1},
      {longv, rule_eq, 1},       {longer, rule_eq, 0},          {longer, rule_lt, 0},
      {longv, "<= \"b\"", 1},    {"b", "!= \"bob\"", 1},
      // A first byte of 0x80 or more is above every ASCII byte.
      {"\xc3\x89mile", "< \"b\"", 0}, {"\xc3\x89mile", ">= \"b\"", 1}, {"\xff", "> \"\x7f\"", 1},
  };
  for (const auto &c : cases) {
    RowBuilder b;
    b.text(3, c.row.c_str());
    EXPECT_EQ(eval(b, {3, c.rule.c_str(), 0}), c.expect) << c.row.size() << " " << c.rule;
  }
}

// Every order operator on a 64-bit counter, at the ends of the range
// and beside the rule's value.
TEST(FilterEval, NumberOperatorsAtTheEdges) {
  const uint64_t kMax = UINT64_MAX;
  const uint64_t rule_values[] = {0, 1, 1000, kMax - 1, kMax};
  const char *ops[] = {"<", "<=", "==", ">=", ">", "!="};
  for (uint64_t b : rule_values) {
    const uint64_t row_values[] = {0, 1, b - 1, b, b + 1, kMax - 1, kMax};
    for (int op = 0; op < 6; ++op) {
      std::string rule = std::string(ops[op]) + " " + std::to_string(b);
      Rule r = parse(65, rule.c_str());
      ASSERT_TRUE(r) << rule;
      for (uint64_t a : row_values) {
        const bool expect[] = {a < b, a <= b, a == b, a >= b, a > b, a != b};
        RowBuilder row;
        row.u64(65, a);
        EXPECT_EQ(check_filter_recursive(nullptr, r.get(), row.row(), row.map(), nullptr, 1, 0), expect[op] ? 1 : 0)
            << a << " " << rule;
      }
    }
  }
}

TEST(FilterEval, BetweenAndOutsideOnDates) {
  for (uint32_t t : {99u, 100u, 150u, 200u, 201u}) {
    RowBuilder b;
    b.u32(7, t, 0x43);
    bool inside = t >= 100 && t <= 200;
    EXPECT_EQ(eval(b, {7, "@ 100 200", 0}), inside ? 1 : 0) << t;
    EXPECT_EQ(eval(b, {7, "!@ 100 200", 0}), inside ? 0 : 1) << t;
    // Both ends the same second: that second only.
    EXPECT_EQ(eval(b, {7, "@ 150 150", 0}), t == 150 ? 1 : 0) << t;
    EXPECT_EQ(eval(b, {7, "!@ 150 150", 0}), t == 150 ? 0 : 1) << t;
  }
}

// The second leaf of a range reads the number the first one read: each leaf
// still gets its own verdict, and a row without the field gives the partial
// verdict to both; a leaf on another field reads its own.
TEST(FilterEval, RangesReadTheirNumberOnce) {
  RowBuilder b;
  b.u32(7, 5000, 0x43).u64(9, 7).u16(10, 3);
  const struct {
    const char *rules[3];
    int fields[3];
    int expect;
  } cases[] = {
      {{"@ 7 7", nullptr}, {9}, 1},           {{"!@ 7 7", nullptr}, {9}, 0},
      {{"@ 0 6", nullptr}, {9}, 0},           {{"!@ 8 9", nullptr}, {9}, 1},
      {{">= 7", "<= 6"}, {9, 10}, 1},         {{">= 7", "<= 7", "== 5000"}, {9, 10, 7}, 1},
      {{"@ 0 86399", "@ 7 7"}, {43, 9}, 1},   {{"@ 0 86399", "@ 8 8"}, {43, 9}, 0},
  };
  for (const auto &c : cases) {
    FILTER_RULE *tree = nullptr;
    for (int i = 0; i < 3 && c.rules[i] != nullptr; ++i)
      tree = report_definition_add_filter(c.rules[i], tree, c.fields[i], nullptr, nullptr, 0);
    Rule r(tree);
    ASSERT_TRUE(r) << c.rules[0];
    EXPECT_EQ(check_filter_recursive(nullptr, r.get(), b.row(), b.map(), nullptr, 1, 0), c.expect) << c.rules[0];
  }
  RowBuilder none;
  none.text(3, "alice");
  for (int partial : {0, 1})
    for (const char *rule : {"@ 0 3600", "!@ 10 20"}) {
      Rule r = parse(43, rule);
      EXPECT_EQ(check_filter_recursive(nullptr, r.get(), none.row(), none.map(), nullptr, 1, partial), partial)
          << rule;
    }
}

TEST(FilterEval, PrefixMembership) {
  for (const char *a : {"10.0.0.0", "10.255.255.255", "10.1.2.3"}) {
    RowBuilder b;
    b.ip(2, a);
    EXPECT_EQ(eval(b, {2, "== 10.0.0.0/8", 0}), 1) << a;
  }
  RowBuilder out;
  out.ip(2, "11.0.0.0");
  EXPECT_EQ(eval(out, {2, "== 10.0.0.0/8", 0}), 0);
  // IPv6 /60: the first seven bytes and the top four bits of the eighth.
  const struct {
    const char *addr;
    int expect;
  } v6[] = {{"2001:db8:1:ab0::", 1}, {"2001:db8:1:abf:ffff::", 1}, {"2001:db8:1:ac0::", 0},
            {"2001:db8:2:ab0::", 0}};
  for (const auto &c : v6) {
    RowBuilder b;
    b.ip(2, c.addr);
    EXPECT_EQ(eval(b, {2, "== 2001:db8:1:ab0::/60", 0}), c.expect) << c.addr;
  }
}

TEST(FilterEval, TimeOfDayWeekdayMonthDay) {
  RowBuilder b;
  b.u32(7, kWhen, 0x43);
  time_t t = kWhen;
  struct tm tm{};
  ASSERT_NE(localtime_r(&t, &tm), nullptr);
  std::string day = "== " + std::to_string(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  std::string wd = "== " + std::to_string(tm.tm_wday);
  std::string md = "== " + std::to_string(tm.tm_mday);
  EXPECT_EQ(eval(b, {43, day.c_str(), 0}), 1);
  EXPECT_EQ(eval(b, {44, wd.c_str(), 0}), 1);
  EXPECT_EQ(eval(b, {45, md.c_str(), 0}), 1);
  EXPECT_EQ(eval(b, {43, "@ 0 86399", 0}), 1);
  EXPECT_EQ(eval(b, {44, "> 6", 0}), 0);

  // Rows without the date fail every date, daytime, weekday and month-day leaf.
  RowBuilder none;
  none.text(3, "alice");
  for (int field : {7, 43, 44, 45})
    EXPECT_EQ(eval(none, {field, ">= 0", 0}), 0) << field;
  // The partial verdict decides such leaves.
  Rule r = parse(43, ">= 0");
  EXPECT_EQ(check_filter_recursive(nullptr, r.get(), none.row(), none.map(), nullptr, 1, 1), 1);
}

TEST(FilterEval, SameLeafOverChangingRows) {
  // The leaf's cached conversion must follow the row's time.
  Rule r = parse(43, "< 43200");
  for (uint32_t base : {0u, 86400u * 10}) {
    for (uint32_t secs : {3600u, 50000u, 3600u}) {
      RowBuilder b;
      b.u32(7, base + secs, 0x43);
      time_t t = base + secs;
      struct tm tm{};
      localtime_r(&t, &tm);
      int want = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) < 43200;
      EXPECT_EQ(check_filter_recursive(nullptr, r.get(), b.row(), b.map(), nullptr, 1, 0), want);
    }
  }
}

struct ReportFree {
  void operator()(REPORT *r) const { free_report(r); }
};
using Report = std::unique_ptr<REPORT, ReportFree>;

Report new_report() {
  return Report(new_report_initialize(REPORT_DEMAND, 1, "filter", "tester", 0, 0, 0, nullptr));
}

TEST(FilterEval, TimeTestsUseTheReportZone) {
  Report rep = new_report();
  ASSERT_TRUE(rep);
  if (!rep->zone.load("Asia/Tokyo")) GTEST_SKIP() << "no zoneinfo for Asia/Tokyo";
  time_t local = static_cast<time_t>(kWhen) + 9 * 3600;  // Tokyo keeps no daylight time
  struct tm tm{};
  gmtime_r(&local, &tm);
  const struct {
    int field;
    int value;
  } parts[] = {{43, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec}, {44, tm.tm_wday}, {45, tm.tm_mday}};
  RowBuilder b;
  b.u32(7, kWhen, 0x43);
  for (const auto &p : parts) {
    Rule eq = parse(p.field, ("== " + std::to_string(p.value)).c_str());
    EXPECT_EQ(check_filter_recursive(rep.get(), eq.get(), b.row(), b.map(), nullptr, 1, 0), 1) << p.field;
  }
  // 05:06:07 UTC is 14:06:07 in Tokyo.
  Rule afternoon = parse(43, "@ 50400 54000");
  EXPECT_EQ(check_filter_recursive(rep.get(), afternoon.get(), b.row(), b.map(), nullptr, 1, 0), 1);
  ASSERT_TRUE(rep->zone.load("UTC"));
  Rule fresh = parse(43, "@ 50400 54000");
  EXPECT_EQ(check_filter_recursive(rep.get(), fresh.get(), b.row(), b.map(), nullptr, 1, 0), 0);
}

TEST(FilterParse, ErrorTextsAndCategoryFilterOfTheRun) {
  Report rep = new_report();
  ASSERT_TRUE(rep);
  EXPECT_EQ(report_definition_add_filter("~ \"(\"", nullptr, 1, nullptr, rep.get(), 0), nullptr);
  ASSERT_NE(rep->error, nullptr);
  EXPECT_STREQ(rep->error, "Error 10153: (def) Invalid regular expression '(' in the filter");

  REPORT_DEFINITION def;
  Rule cats(report_definition_add_filter("& 7,3,7", nullptr, 5, &def, rep.get(), 0));
  ASSERT_TRUE(cats);
  ASSERT_NE(def.cat_filter, nullptr);
  ASSERT_EQ(def.cat_filter->num, 2u);
  EXPECT_EQ(def.cat_filter->catnums[0], 3u);
  Rule one(report_definition_add_filter("& 9", nullptr, 8, &def, rep.get(), 0));
  EXPECT_EQ(def.cat_filter->num, 2u);  // one category (8) leaves the set alone
  Rule all(report_definition_filter_add_cats(nullptr, "1", FILTER_CAT_NONE, &def, 54));
  ASSERT_EQ(def.cat_filter->num, 1u);
  EXPECT_EQ(def.cat_filter->catnums[0], 1u);
  cat_free(def.cat_filter);
}

TEST(FilterEval, DerivedHostFromTheUrl) {
  Report rep = new_report();
  Rule host = parse(32, "== \"www.example.com:8080\"");
  // A table row without a host entry: derived, nothing stored.
  RowBuilder b;
  b.text(1, "http://user@WWW.Example.com:8080/x");
  EXPECT_EQ(check_filter_recursive(rep.get(), host.get(), b.row(), b.map(), nullptr, 1, 0), 1);
  // A window row: the empty owned entry gets the host.
  char url[] = "http://www.example.com:8080/y";
  RECORD row[] = {{1, 0x16, 0, url}, {32, 0x16, RECORD_FLAG_OWNED, nullptr}, {0, 0, 0, nullptr}};
  unsigned char map[RECORD_MAP_SIZE];
  record_build_map(map, row);
  EXPECT_EQ(check_filter_recursive(rep.get(), host.get(), row, map, nullptr, 1, 0), 1);
  ASSERT_NE(row[1].data, nullptr);
  EXPECT_STREQ(static_cast<char *>(row[1].data), "www.example.com:8080");
  record_free_owned(row);
  // No URL, no host: the partial verdict.
  RowBuilder none;
  none.text(3, "x");
  EXPECT_EQ(check_filter_recursive(rep.get(), host.get(), none.row(), none.map(), nullptr, 1, 0), 0);
}

// --- Evaluation on report-table rows -----------------------------------------

TEST(FilterEval, TableRows) {
  RowBuilder b;
  b.text(3, "bob").u64(9, 120).u64(10, 100).u64(11, 20).u64(33, 30).u64(65, 5000000000ull)
      .u16(51, 300).u8(55, 7, 0x01).u64(12, 0);
  int64_t totals[16] = {};
  totals[4] = 120;  // column of field 33 (index 4): 30 x 100 / 120 = 25 percent
  const EvalCase cases[] = {
      {9, "== 120", 1},  {9, "> 119", 1},  {9, "< 120", 0},  {9, ">= 121", 0}, {9, "<= 120", 1},
      {9, "!= 120", 0},  {10, "@ 50 100", 1}, {11, "!@ 0 19", 1}, {65, "> 4294967296", 1},
      {33, "== 25", 1},  {33, "> 25", 0},
      {36, "<= 3", 1},   {36, "> 3", 0},  // row number 2
      {59, "== \"anything\"", 1},       // the log-file tag always passes
      {51, "== 300", 1}, {51, "== 44", 0},  // 16-bit storage, value cut to 16 bits
      {55, "== 7", 1},   {55, "== 263", 1},  // 263 cut to 8 bits is 7
      {3, "== \"bob\"", 1}, {12, "== 0", 1},
      {9, "& 120", -1},  // category operators are refused on counters
  };
  for (const auto &c : cases) EXPECT_EQ(eval(b, c, totals, 2), c.expect) << c.field << " " << c.rule;
  // Without totals a percent is 0.
  EXPECT_EQ(eval(b, {33, "== 0", 0}, nullptr, 2), 1);
}

TEST(FilterEval, OldTableAddressAsInteger) {
  RowBuilder b;
  b.u32(2, 0x0A010203, 0x53);
  EXPECT_EQ(eval(b, {2, "== 10.1.2.3", 0}), 1);
  EXPECT_EQ(eval(b, {2, "== 10.0.0.0/8", 0}), 1);
}

TEST(FilterEval, EmptyTreeAndEmptySidesPass) {
  RowBuilder b;
  b.text(3, "x");
  EXPECT_EQ(check_filter_recursive(nullptr, nullptr, b.row(), b.map(), nullptr, 1, 0), 1);
  Rule no = parse(3, "== \"y\"");
  Rule orn(new_filter_op_node(FILTER_OR, nullptr, no.release()));
  EXPECT_EQ(check_filter_recursive(nullptr, orn.get(), b.row(), b.map(), nullptr, 1, 0), 1);
  Rule no2 = parse(3, "== \"y\"");
  Rule andn(new_filter_op_node(FILTER_AND, nullptr, no2.release()));
  EXPECT_EQ(check_filter_recursive(nullptr, andn.get(), b.row(), b.map(), nullptr, 1, 0), 0);
}

// --- Thresholds -----------------------------------------------------------

void write_table(const std::string &name, const std::vector<std::vector<uint64_t>> &rows) {
  // Columns: user (3), request count (9), request percent (33).
  char user[] = "u";
  uint64_t count = 0, pct = 0;
  RECORD rec[] = {{3, 0x16, 0, user}, {9, 0x04, 0, &count}, {33, 0x04, 0, &pct}, {0, 0, 0, nullptr}};
  TABLE *w = table_open(TABLE_WRITE, nullptr, name.c_str(), rec, 0, TABLE_WRITE_BUFFER_SIZE);
  ASSERT_NE(w, nullptr);
  for (const auto &r : rows) {
    count = r[0];
    pct = r[1];
    ASSERT_EQ(table_write_record(w, rec, nullptr), -1);
  }
  ASSERT_EQ(table_close(w), -1);
}

TEST(FilterThreshold, ReachedAndNotReached) {
  TempDir dir;
  std::string t = dir.file("t.tbl");
  write_table(t, {{10, 10}, {30, 30}, {60, 60}});
  std::string zeros = dir.file("z.tbl");
  write_table(zeros, {{0, 0}, {0, 0}});
  std::string empty = dir.file("e.tbl");
  write_table(empty, {});
  const struct {
    const std::string *file;
    int field;
    const char *rule;
    int reached;
  } cases[] = {
      {&t, 9, "> 50", 1},  {&t, 9, "> 60", 0},  {&t, 33, ">= 60", 1},  // 60 of 100
      {&t, 33, "> 60", 0}, {&zeros, 33, "== 0", 1}, {&zeros, 33, "> 0", 0},
      {&t, 36, "<= 3", 1}, {&zeros, 36, "<= 3", 1}, {&empty, 36, "<= 3", 0},
      {&t, 36, "> 3", 0},
  };
  for (const auto &c : cases) {
    Rule r = parse(c.field, c.rule);
    ASSERT_TRUE(r);
    int reached = -5;
    EXPECT_EQ(check_threshold(&reached, c.file->c_str(), r.get(), nullptr), -1);
    EXPECT_EQ(reached, c.reached) << *c.file << " " << c.field << " " << c.rule;
  }
  Rule r = parse(9, "> 1");
  int reached = 7;
  EXPECT_EQ(check_threshold(&reached, dir.file("missing.tbl").c_str(), r.get(), nullptr), 0);
  EXPECT_EQ(reached, 0);
}

// --- File-name tests -----------------------------------------------------------

TEST(FilterFileName, GroupAndTagMarkers) {
  Rule g = parse(4, "== \"sales_team/east\"");
  EXPECT_EQ(check_filename_filter_recursive(g.get(), 4, "sales-team-east"), 1);
  EXPECT_EQ(check_filename_filter_recursive(g.get(), 4, "sales-team-east"), 1);  // cached
  EXPECT_STREQ(g->filename_substr, "sales-team-east");
  EXPECT_EQ(check_filename_filter_recursive(g.get(), 4, "support"), 0);
  EXPECT_EQ(check_filename_filter_recursive(g.get(), 3, "support"), 1);  // another field
  Rule other = parse(4, "% \"sales\"");
  EXPECT_EQ(check_filename_filter_recursive(other.get(), 4, "support"), 1);  // not "=="
  Rule either = parse(4, "== \"a\" == \"b\"");
  EXPECT_EQ(check_filename_filter_recursive(either.get(), 4, "b"), 1);
  EXPECT_EQ(check_filename_filter_recursive(either.get(), 4, "c"), 0);
  Rule tag = parse(59, "== \"proxy_2\"");
  ASSERT_TRUE(tag);
  EXPECT_EQ(check_filename_filter_recursive(tag.get(), 59, "proxy-2"), 1);
  EXPECT_EQ(check_filename_filter_recursive(tag.get(), 59, "proxy-3"), 0);
  EXPECT_EQ(check_filename_filter_recursive(nullptr, 59, "x"), 1);
}

TEST(FilterFileName, HashMatchesThePoolNumbersOfTheLists) {
  Rule u = parse(3, "== \"alice.smith\"");
  for (int pools : {1, 2, 16, 64}) {
    int chunk = static_cast<int>(mdburl_poolid("alice.smith", 11, pools));
    EXPECT_EQ(check_filename_hash_filter_recursive(u.get(), 3, 0, 0, pools, chunk), 1) << pools;
    if (pools > 1) {
      EXPECT_EQ(check_filename_hash_filter_recursive(u.get(), 3, 0, 0, pools, (chunk + 1) % pools), 0);
    }
    EXPECT_EQ(u->hashsize, pools);
    EXPECT_EQ(u->hashchunk, chunk);
  }
  // Slices: offset 6 and length 3 hash "smi"; offset -5 hashes "smith".
  const struct {
    int offset, length;
    const char *part;
  } slices[] = {{6, 3, "smi"}, {-5, 0, "smith"}, {-5, 2, "sm"}, {-50, 0, "alice.smith"}, {0, 5, "alice"}};
  for (const auto &s : slices) {
    int chunk = static_cast<int>(mdburl_poolid(s.part, static_cast<int>(strlen(s.part)), 64));
    ASSERT_EQ(filter_calc_hash(u.get(), s.offset, s.length, 64), 1);
    EXPECT_EQ(u->hashchunk, chunk) << s.part;
    // A cached chunk of another slice is not reused.
    EXPECT_EQ(check_filename_hash_filter_recursive(u.get(), 3, s.offset, s.length, 64, chunk), 1) << s.part;
  }
  EXPECT_EQ(filter_calc_hash(u.get(), 11, 0, 64), 0);  // nothing left: keep the file
  EXPECT_EQ(check_filename_hash_filter_recursive(u.get(), 3, 20, 0, 64, 0), 1);
  EXPECT_EQ(filter_calc_hash(u.get(), 0, 0, 0), 0);  // no pools: keep the file
  EXPECT_EQ(check_filename_hash_filter_recursive(u.get(), 3, 0, 0, 0, 0), 1);
  EXPECT_EQ(check_filename_hash_filter_recursive(u.get(), 3, 0, 0, -4, 0), 1);

  // "_hash_group..." names hash the group (field 4) the same way.
  Rule g = parse(4, "== \"sales\"");
  int gc = static_cast<int>(mdburl_poolid("sal", 3, 32));
  EXPECT_EQ(check_filename_hash_filter_recursive(g.get(), 4, 0, 3, 32, gc), 1);
  EXPECT_EQ(check_filename_hash_filter_recursive(g.get(), 4, 0, 3, 32, (gc + 1) % 32), 0);
  EXPECT_EQ(check_filename_hash_filter_recursive(g.get(), 3, 0, 3, 32, (gc + 1) % 32), 1);

  Rule url = parse(1, "== \"http://a/\"");
  int c = static_cast<int>(mdburl_poolid("http://a/", 9, 8));
  EXPECT_EQ(check_filename_hash_filter_recursive(url.get(), 1, 0, 0, 8, c), 1);
  EXPECT_EQ(check_filename_hash_filter_recursive(url.get(), 1, 0, 0, 8, (c + 3) % 8), 0);
  Rule contains = parse(1, "% \"a\"");
  EXPECT_EQ(check_filename_hash_filter_recursive(contains.get(), 1, 0, 0, 8, (c + 3) % 8), 1);
}

TEST(FilterFileName, HashOfAddressesAndDenied) {
  const struct {
    const char *rule;
    int length;
    int pools;
    int has_chunk;
    int chunk;
  } cases[] = {
      {"== 10.1.2.3", 0, 1000, 1, 10 + 1 + 2 + 3},
      {"== 10.1.2.3", 24, 1000, 1, 13},
      {"== 10.1.2.200", 28, 1000, 1, 10 + 1 + 2 + (200 >> 4)},
      {"== 10.1.2.0/24", 24, 1000, 1, 13},
      {"== 10.1.2.0/24", 0, 1000, 0, 0},  // the mask hides hashed bits
      {"== 10.1.2.0/20", 24, 1000, 0, 0},
      {"== 10.1.0.0/20", 20, 1000, 1, 11},
      {"== 10.1.2.3", 33, 1000, 0, 0},  // past the address
      {"== 10.1.2.3", 0, 0, 0, 0},
      {"== 10.1.2.3", 0, 4, 1, 16 % 4},
      {"== ::1", 0, 1000, 1, 1},
      {"== 2001:db8::", 16, 1000, 1, 0x20 + 0x01},
      {"== 2001:db8::", 129, 1000, 0, 0},
  };
  for (const auto &c : cases) {
    Rule r = parse(2, c.rule);
    ASSERT_TRUE(r) << c.rule;
    EXPECT_EQ(filter_calc_hash(r.get(), 0, c.length, c.pools), c.has_chunk) << c.rule << " " << c.length;
    if (c.has_chunk) {
      EXPECT_EQ(r->hashchunk, c.chunk) << c.rule;
      EXPECT_EQ(check_filename_hash_filter_recursive(r.get(), 2, 0, c.length, c.pools, c.chunk), 1);
      EXPECT_EQ(check_filename_hash_filter_recursive(r.get(), 2, 0, c.length, c.pools, c.chunk + 1), 0);
    } else {
      EXPECT_EQ(check_filename_hash_filter_recursive(r.get(), 2, 0, c.length, c.pools, 12345), 1);
    }
  }
  Rule yes(report_definition_filter_add_denied(nullptr, "TRUE"));
  Rule no(report_definition_filter_add_denied(nullptr, "FALSE"));
  EXPECT_EQ(check_filename_hash_filter_recursive(yes.get(), 6, 0, 0, 2, 1), 1);
  EXPECT_EQ(check_filename_hash_filter_recursive(yes.get(), 6, 0, 0, 2, 0), 0);
  EXPECT_EQ(check_filename_hash_filter_recursive(no.get(), 6, 0, 0, 2, 0), 1);
  EXPECT_EQ(check_filename_hash_filter_recursive(no.get(), 6, 0, 0, 2, 1), 0);
  EXPECT_EQ(check_filename_hash_filter_recursive(yes.get(), 6, 0, 0, 1, 0), 1);
  // AND: both sides must allow the file; OR: one.
  FILTER_RULE *both = report_definition_add_filter("== \"bob\"", nullptr, 3, nullptr, nullptr, 0);
  both = report_definition_filter_add_denied(both, "TRUE");
  Rule b(both);
  int bc = static_cast<int>(mdburl_poolid("bob", 3, 4));
  EXPECT_EQ(check_filename_hash_filter_recursive(b.get(), 6, 0, 0, 4, 0), 0);
  EXPECT_EQ(check_filename_hash_filter_recursive(b.get(), 3, 0, 0, 4, bc), 1);
}

// The walk by parent links gives what plain recursion gives.
int reference_eval(const FILTER_RULE *n, uint64_t v) {
  if (n == nullptr) return 1;
  if (n->operation == FILTER_AND) return reference_eval(n->left, v) ? reference_eval(n->right, v) : 0;
  if (n->operation == FILTER_OR) return reference_eval(n->left, v) ? 1 : reference_eval(n->right, v);
  uint64_t x = *static_cast<const uint64_t *>(n->data);
  return n->comparetype == FILTER_LT ? v < x : v > x;
}

FILTER_RULE *random_tree(unsigned *seed, int depth) {
  int pick = static_cast<int>(rand_r(seed) % 10);
  if (depth == 0 || pick < 3) {
    if (pick == 0 && depth > 0) return nullptr;  // an empty side
    auto *v = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
    *v = rand_r(seed) % 10;
    return new_filter_data_node(rand_r(seed) % 2 ? FILTER_LT : FILTER_GT, 9, v, FILTER_VALUE_NUMBER);
  }
  FILTER_RULE *l = random_tree(seed, depth - 1);
  FILTER_RULE *r = random_tree(seed, depth - 1);
  return new_filter_op_node(pick < 6 ? FILTER_AND : FILTER_OR, l, r);
}

TEST(FilterEval, WalkAgreesWithRecursionOnRandomTrees) {
  unsigned seed = 12345;
  for (int t = 0; t < 300; ++t) {
    Rule tree(random_tree(&seed, 6));
    // Subtrees are evaluated as trees of their own too.
    FILTER_RULE *sub = tree && tree->operation != FILTER_LEAF && tree->left ? tree->left : tree.get();
    for (uint64_t v = 0; v < 11; ++v) {
      RowBuilder b;
      b.u64(9, v);
      EXPECT_EQ(check_filter_recursive(nullptr, tree.get(), b.row(), b.map(), nullptr, 1, 0),
                reference_eval(tree.get(), v));
      EXPECT_EQ(check_filter_recursive(nullptr, sub, b.row(), b.map(), nullptr, 1, 0), reference_eval(sub, v));
    }
  }
}

// A tree compiled for a row layout gives the walk's verdict on every row of
// that layout: values, type bytes and missing values change from row to
// row, and fields or their sources the layout lacks decide at once.
TEST(FilterProgram, AgreesWithTheWalkOnEveryRowOfTheLayout) {
  REPORT *rep = new_report_initialize(REPORT_DEMAND, 1, "t", "t", 0, 0, 0, nullptr);
  ASSERT_NE(rep, nullptr);
  const std::string when = std::to_string(kWhen);
  const std::string near = std::to_string(kWhen - 10) + " " + std::to_string(kWhen + 10);
  // The first midnight after kWhen in the run's zone, and kWhen's weekday.
  struct tm local{};
  ASSERT_TRUE(rep->zone.localtime(kWhen, &local));
  const uint32_t midnight = kWhen - static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) + 86400;
  const int wday = local.tm_wday;
  const std::vector<std::pair<int, std::string>> rules = {
      {3, "== \"alice\""}, {3, "!= \"alice\""}, {3, "< \"b\""}, {3, "<= \"alice\""}, {3, "> \"\""},
      {3, ">= \"alicf\""}, {3, "@ \"a\" \"b\""}, {3, "!@ \"a\" \"b\""}, {3, "== \"alice\" == \"bob\""},
      {1, "% \"example\""}, {1, "!% \"example\""}, {1, "% \"\""}, {1, "? \"q\""}, {1, "!? \"search\""},
      {1, "% \"e\""}, {1, "% \"exa\""}, {1, "!% \"www.abcdefghij.com/\""}, {1, "% \"example.com/search?q\""},
      {1, "~ \"^ftp\""}, {4, "== \"sales_team\""}, {5, "& 5,7"}, {5, "$ 7"}, {5, "& 300"}, {5, "$ 1,2"},
      {6, "TRUE"}, {6, "FALSE"}, {7, "== " + when}, {7, "< " + when}, {7, "@ " + near},
      {7, "!@ " + when + " " + when}, {7, "@ 200 100"}, {7, "> 4294967294"}, {7, "<= 0"},
      {43, "@ 0 43200"}, {43, "!@ 3600 7200"}, {43, ">= 18367"}, {43, "@ 100 50"}, {44, "== 3"},
      {45, "@ 1 4"}, {63, "@ 7 9"}, {63, "!@ 8 8"}, {2, "== 10.0.0.0/8"},
      {32, "== \"www.example.com\""}, {9, "> 5"}, {70, "% \"text\""}, {58, "== \"x\""}, {36, "<= 3"}, {263, "== 5"},
      // Texts whose first byte is 0x80 or more; values of 17 and 16 bytes,
      // and a short one whose first place fails; category bytes of 32 and
      // more; a range of one second; times of day around midnight.
      {3, ">= \"b\""}, {1, "% \"www.example.com/s\""}, {1, "!% \"www.example.com/\""}, {1, "% \"abc\""},
      {5, "& 40"}, {5, "& 64,127"}, {5, "$ 255"}, {5, "& 255,1"}, {7, "@ " + when + " " + when},
      {43, "< 2"}, {43, ">= 86399"}, {44, "!= " + std::to_string(wday)}};

  // Layout A: a request row (the derived host owned and empty); layout B:
  // a table row without the date, the user or the flag.
  struct Values {
    const char *url, *user, *cats;
    uint8_t cats_type, denied, denied_type;
    uint32_t date;
    uint8_t date_type, user_type;
    uint32_t type;
    bool null_values;
  };
  const Values values[] = {
      {"http://www.example.com/search?q=cheap+flights", "alice", "5,7,30", 0x16, 1, 0x71, kWhen, 0x43, 0x16, 8, false},
      {"ftp://example.org/", "bob", "\x07", 0x36, 0, 0x71, kWhen + 50000, 0x43, 0x16, 1, false},
      {"", "", "", 0x16, 0, 0x02, 0, 0x03, 0x26, 0, false},
      {"x", "alicf", "300,5", 0x16, 2, 0x71, 0xFFFFFFFFu, 0x43, 0x16, 9, false},
      {"x", "alice", "5", 0x16, 1, 0x71, kWhen, 0x43, 0x16, 8, true},
      // The search's first sixteen bytes: a place that fails before one
      // that holds, the value past them, a text ending there, the value
      // across their end; texts equal to a value in the first byte; lists
      // of category bytes; rows of one day, then another.
      {"http://exexample.com/x", "alice", "\x07\x05", 0x36, 0, 0x71, kWhen + 1, 0x43, 0x16, 8, false},
      {"http://www.abcdfghijk.com/example", "Alice", "5,300", 0x16, 1, 0x71, kWhen + 2, 0x43, 0x16, 8, false},
      {"exa", "alicd", "\x01", 0x36, 0, 0x71, kWhen + 3, 0x43, 0x16, 8, false},
      {"http://www.fooexample.org/", "bob", "", 0x36, 0, 0x71, kWhen - 86400, 0x43, 0x16, 8, false},
      {"http://www.abcdefexa", "b", "\x05\x07", 0x36, 1, 0x71, kWhen - 86399, 0x43, 0x16, 8, false},
      {"http://www.abcdefghij.com/", "alice", "\x07", 0x36, 0, 0x71, kWhen - 1, 0x43, 0x16, 8, false},
      {"http://www.abcdefghij.com/", "alice", "\x07", 0x36, 0, 0x71, kWhen, 0x43, 0x16, 8, false},
      // The value starting just after the first sixteen bytes (no place in
      // them), and at their last byte.
      {"http://abcdfghijexample.com/", "alice", "\x07", 0x36, 0, 0x71, kWhen + 4, 0x43, 0x16, 8, false},
      {"http://abcdfghiexample.com/", "alice", "5,7", 0x16, 0, 0x71, kWhen + 5, 0x43, 0x16, 8, false},
      // Values of 17 and 16 bytes whose first sixteen and fifteen bytes are
      // there; texts beginning with bytes of 0x80 and more; a short text
      // whose first place fails before one that holds, and one where none
      // does; category bytes of 32 and more; consecutive rows that cross
      // midnight, one at the new day's first second.
      {"http://www.example.com/x", "\xc3\x89mile", "\x28", 0x36, 0, 0x71, midnight - 2, 0x43, 0x16, 8, false},
      {"http://www.example.comX/s", "\xc3\x89", "\x40\x7f", 0x36, 1, 0x71, midnight - 1, 0x43, 0x16, 8, false},
      {"abXabc", "\xff", "\xff", 0x36, 0, 0x71, midnight, 0x43, 0x16, 8, false},
      {"abXab", "b", "\x20\x21\x3f\x41", 0x36, 0, 0x71, midnight + 1, 0x43, 0x16, 8, false},
      {"http://www.example.com/s", "\x80", "40,64", 0x16, 0, 0x71, midnight + 2, 0x43, 0x16, 8, false},
      {"http://www.example.com/", "a\xff", "127,255", 0x16, 0, 0x71, midnight + 86399, 0x43, 0x16, 8, false},
      {"www.example.com/", "bob", "\x01\xfe", 0x36, 0, 0x71, midnight + 86400, 0x43, 0x16, 8, false},
  };
  kx_ipaddr ip{};
  ASSERT_EQ(kxnet_aton("10.1.2.3", &ip), 0);
  record_ip_to_host_order(&ip);
  char data[] = "event text";
  uint64_t count = 7;
  auto layout_a = [&](const Values &v, uint16_t &denied, RECORD *row) {
    denied = v.denied;
    const bool n = v.null_values;
    RECORD r[] = {{1, 0x16, 0, n ? nullptr : const_cast<char *>(v.url)},
                  {2, 0x57, 0, &ip},
                  {3, v.user_type, 0, n ? nullptr : const_cast<char *>(v.user)},
                  {4, 0x16, 0, const_cast<char *>("sales_team")},
                  {5, v.cats_type, 0, n ? nullptr : const_cast<char *>(v.cats)},
                  {6, v.denied_type, 0, n ? nullptr : &denied},
                  {7, v.date_type, 0, n ? nullptr : const_cast<uint32_t *>(&v.date)},
                  {63, 0x03, 0, const_cast<uint32_t *>(&v.type)},
                  {64, 0x16, 0, data},
                  {32, 0x16, RECORD_FLAG_OWNED, nullptr},
                  {0, 0, 0, nullptr}};
    memcpy(row, r, sizeof r);
  };
  unsigned char map_a[RECORD_MAP_SIZE], map_b[RECORD_MAP_SIZE];
  RECORD row_b[] = {{1, 0x16, 0, const_cast<char *>("http://a.b/")}, {9, 0x04, 0, &count}, {0, 0, 0, nullptr}};
  record_build_map(map_b, row_b);

  const size_t n = rules.size();
  int checked = 0;
  for (size_t i = 0; i < n * 3; ++i) {
    // Single rules, then pairs and triples of them ANDed.
    FILTER_RULE *tree = nullptr;
    const size_t picks[] = {i % n, (i * 7 + 3) % n, (i * 5 + 1) % n};
    for (size_t k = 0; k <= i / n; ++k)
      tree = report_definition_add_filter(rules[picks[k]].second.c_str(), tree, rules[picks[k]].first, nullptr, rep, 0);
    ASSERT_NE(tree, nullptr) << rules[picks[0]].second;
    for (int partial = 0; partial < 2; ++partial) {
      RECORD row[11];
      uint16_t denied;
      // Compiled from rows of the first two kinds (a text list and bytes
      // of categories, among others).
      layout_a(values[0], denied, row);
      record_build_map(map_a, row);
      filter_program *a = filter_program_compile(tree, row, map_a, partial);
      layout_a(values[1], denied, row);
      filter_program *a2 = filter_program_compile(tree, row, map_a, partial);
      filter_program *b = filter_program_compile(tree, row_b, map_b, partial);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(a2, nullptr);
      ASSERT_NE(b, nullptr);
      for (const Values &v : values) {
        layout_a(v, denied, row);
        int walked = check_filter_recursive(rep, tree, row, map_a, nullptr, 0, partial);
        record_free_owned(row + 9);
        for (const filter_program *program : {a, a2}) {
          EXPECT_EQ(filter_program_run(program, rep, row, map_a), walked)
              << "rule " << i << " partial " << partial << " user " << v.user;
          record_free_owned(row + 9);
        }
        ++checked;
      }
      EXPECT_EQ(filter_program_run(b, rep, row_b, map_b),
                check_filter_recursive(rep, tree, row_b, map_b, nullptr, 0, partial))
          << "rule " << i << " partial " << partial;
      filter_program_free(a);
      filter_program_free(a2);
      filter_program_free(b);
    }
    free_filter_rule(tree);
  }
  EXPECT_EQ(checked, static_cast<int>(n * 3 * 2 * (sizeof values / sizeof values[0])));
  free_report(rep);
}

// Runs fn on a thread whose stack is `bytes` (a process's first thread may
// have far more): work whose stack grows with its input fails here in every
// build.
void on_small_stack(size_t bytes, const std::function<void()> &fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto call = [](void *f) -> void * {
    (*static_cast<const std::function<void()> *>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()> *>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A filter of 20,000 lines, and a rule of 20,000 terms, parsed, walked,
// compiled and run on a stack of 512 KiB, whatever the build: every step
// leaves the compiled loop for a test out of it (an address, a text equal
// in its first byte, a search past the first sixteen bytes, a list of
// categories in text), and the program gives the walk's verdicts.
TEST(FilterProgram, LongFiltersRunInABoundedStack) {
  on_small_stack(512 * 1024, [] {
    REPORT *rep = new_report_initialize(REPORT_DEMAND, 1, "t", "t", 0, 0, 0, nullptr);
    ASSERT_NE(rep, nullptr);
    const std::pair<int, const char *> lines[] = {
        {2, "== 10.0.0.0/8"}, {3, "== \"alice\""}, {1, "% \"flights\""}, {5, "& 5,7"}};
    FILTER_RULE *chain = nullptr;
    for (int i = 0; i < 20000; ++i)
      chain = report_definition_add_filter(lines[i % 4].second, chain, lines[i % 4].first, nullptr, rep, 0);
    chain = report_definition_add_filter("== \"sales_team\"", chain, 4, nullptr, rep, 0);
    std::string terms;
    for (int i = 0; i < 20000; ++i) terms += "== \"a" + std::to_string(i) + "\" ";
    terms += "== \"alice\"";
    FILTER_RULE *ored = report_definition_add_filter(terms.c_str(), nullptr, 3, nullptr, rep, 0);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(ored, nullptr);
    for (FILTER_RULE *tree : {chain, ored}) {
      // A row that passes, and one that fails at the last line or term (a
      // second entry of the field: the map finds the last one).
      RowBuilder pass = request_row(), other = request_row();
      if (tree == chain)
        other.text(4, "marketing");
      else
        other.text(3, "alicf");
      for (RowBuilder *b : {&pass, &other}) {
        RECORD *row = b->row();
        filter_program *program = filter_program_compile(tree, row, b->map(), 0);
        ASSERT_NE(program, nullptr);
        const int walked = check_filter_recursive(rep, tree, row, b->map(), nullptr, 0, 0);
        EXPECT_EQ(walked, b == &pass ? 1 : 0);
        EXPECT_EQ(filter_program_run(program, rep, row, b->map()), walked);
        filter_program_free(program);
      }
    }
    free_filter_rule(chain);
    free_filter_rule(ored);
    free_report(rep);
  });
}

TEST(FilterBuild, SortCatsAndAddToFilter) {
  unsigned char bytes[] = {9, 5, 3, 7, 1};
  report_definition_sort_cats(bytes, 1, 3);
  const unsigned char want[] = {9, 3, 5, 7, 1};
  EXPECT_EQ(memcmp(bytes, want, 5), 0);
  FILTER_RULE *a = report_definition_add_filter("== 1", nullptr, 9, nullptr, nullptr, 0);
  FILTER_RULE *b = report_definition_add_filter("== 2", nullptr, 9, nullptr, nullptr, 0);
  EXPECT_EQ(report_definition_add_to_filter(nullptr, a, FILTER_OR), a);
  Rule n(report_definition_add_to_filter(a, b, FILTER_OR));
  EXPECT_EQ(n->left, b);
  EXPECT_EQ(n->right, a);
  EXPECT_EQ(a->parent, n.get());
}

}  // namespace
