// Filter rules from one input: each line is a rule, its first byte the field
// id it tests, its second byte the parser options (low two bits), the rest
// the rule text; the lines are ANDed as a definition's filter lines are.
// A line whose first byte is 0xFF is not a rule but draws a row
// (Fixture::draw): texts of every length up to 47 bytes with any bytes,
// category lists and category bytes of every value, times around midnight,
// other type bytes and missing values.
// The tree is evaluated on a fixture request row and a table row, and given
// to the file-name tests with parameters from the last line. Compiled for
// the layout of each fixture row and of the first drawn row, it must give
// the walk's verdicts on each of those rows and on every drawn row, in turn
// (so a step's day of times meets the next day). Checks too that every
// verdict is 0 or 1 and that nothing crashes, leaks or hangs.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/kxnet.h"
#include "lib/record/record.h"
#include "src/report/filter/filter.h"
#include "src/report/model/report.h"

namespace {

// A midnight of the process zone (the run's zone here): drawn times lie
// around it.
uint32_t a_midnight() {
  time_t t = 1772600767;
  struct tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return static_cast<uint32_t>(t);
  return static_cast<uint32_t>(t - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) + 86400);
}

struct Fixture {
  kx_ipaddr ip4{}, ip6{};
  char url[64] = "http://www.Example.com:81/search?q=cheap+flights";
  char user[64] = "alice";
  char group[16] = "sales_team";
  char cats[64] = "5,7,30";
  unsigned char catbytes[16] = {5, 7, 0, 0};
  uint16_t denied = 1;  // two bytes: type 0x02 reads both
  unsigned char date[4];
  uint32_t type = 8;
  char data[32] = "event text with words";
  char policy[16] = "default";
  uint64_t counts[4] = {120, 100, 20, 30};
  uint32_t cat = 42;
  RECORD req[20];
  RECORD tbl[10];
  unsigned char req_map[RECORD_MAP_SIZE];
  unsigned char tbl_map[RECORD_MAP_SIZE];
  int64_t totals[10] = {0, 0, 0, 0, 300, 0, 0, 0, 0, 0};

  Fixture() {
    kxnet_aton("10.1.2.3", &ip4);
    record_ip_to_host_order(&ip4);
    kxnet_aton("2001:db8::1", &ip6);
    uint32_t when = 1772600767;
    memcpy(date, &when, 4);
    RECORD r[] = {{1, 0x16, 0, url},        {2, 0x57, 0, &ip4},     {3, 0x16, 0, user},
                  {4, 0x16, 0, group},      {5, 0x16, 0, cats},     {6, 0x71, 0, &denied},
                  {7, 0x43, 0, date},       {47, 0x57, 0, &ip6},    {54, 0x36, 0, catbytes},
                  {63, 0x03, 0, &type},     {64, 0x16, 0, data},    {58, 0x16, 0, policy},
                  {32, 0x16, RECORD_FLAG_OWNED, nullptr}, {48, 0x16, RECORD_FLAG_OWNED, nullptr},
                  {53, 0x16, RECORD_FLAG_OWNED, nullptr}, {70, 0x16, RECORD_FLAG_OWNED, nullptr},
                  {0, 0, 0, nullptr}};
    memcpy(req, r, sizeof(r));
    record_build_map(req_map, req);
    RECORD t[] = {{3, 0x16, 0, user},        {9, 0x04, 0, &counts[0]}, {10, 0x04, 0, &counts[1]},
                  {11, 0x04, 0, &counts[2]}, {33, 0x04, 0, &counts[3]}, {8, 0x83, 0, &cat},
                  {2, 0x53, 0, &ip4.addr.ip}, {0, 0, 0, nullptr}};
    memcpy(tbl, t, sizeof(t));
    record_build_map(tbl_map, tbl);
  }

  // The bytes of a row line, one at a time; zeros past its end. A line
  // holds no newline byte: 0x01 then x stands for x - 1 (0x01 0x0B for
  // 0x0A, 0x01 0x02 for 0x01).
  struct Bytes {
    const unsigned char *p, *end;
    unsigned next() {
      if (p >= end) return 0;
      unsigned v = *p++;
      if (v == 0x01 && p < end) v = (*p++ - 1u) & 0xFF;
      return v;
    }
    unsigned next16() {
      unsigned lo = next();
      return lo | next() << 8;
    }
  };

  // A text of next() % 48 bytes as drawn (a NUL drawn ends it sooner).
  static void draw_text(Bytes &b, char *out) {
    size_t n = b.next() % 48;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(b.next());
    out[n] = '\0';
  }

  // Redraws the rows' values and type bytes from the bytes of a row line:
  // a flags byte (which entries lack a value or have another type byte),
  // the URL and the user, a category list (numbers of one byte, or of two
  // after a 255: past 255 too) or category bytes, the category bytes of 54,
  // the flag, a time (a signed offset in seconds from a midnight, some days
  // on, or 32 bits as drawn), the type, the table's category and counts.
  // The layout (ids and their places) stays.
  void draw(const std::string &line) {
    Bytes b{reinterpret_cast<const unsigned char *>(line.data()) + 1,
            reinterpret_cast<const unsigned char *>(line.data()) + line.size()};
    const unsigned flags = b.next();
    draw_text(b, url);
    draw_text(b, user);
    const size_t listed = b.next() % 8;
    if (flags & 0x04) {
      // Category bytes in the list's own entry.
      size_t i = 0;
      for (; i < listed; ++i) cats[i] = static_cast<char>(b.next());
      cats[i] = '\0';
    } else {
      std::string list;
      for (size_t i = 0; i < listed; ++i) {
        unsigned n = b.next();
        if (n == 255) n = 255 + b.next16();
        list += (i ? "," : "") + std::to_string(n);
      }
      memcpy(cats, list.c_str(), list.size() + 1);
    }
    const size_t bytes = b.next() % 8;
    size_t i = 0;
    for (; i < bytes; ++i) catbytes[i] = static_cast<unsigned char>(b.next());
    catbytes[i] = 0;
    denied = static_cast<uint16_t>(b.next());
    static const uint32_t midnight = a_midnight();
    const unsigned how = b.next();
    uint32_t when;
    if (how & 0x80) {
      when = b.next16();
      when |= static_cast<uint32_t>(b.next16()) << 16;
    } else {
      const auto offset = static_cast<int16_t>(b.next16());
      when = midnight + (how % 4) * 86400u + static_cast<uint32_t>(static_cast<int32_t>(offset));
    }
    memcpy(date, &when, 4);
    type = b.next() % 12;
    cat = b.next16();
    counts[0] = b.next();
    counts[3] = b.next();
    req[0].data = flags & 0x01 ? nullptr : url;
    req[2].data = flags & 0x02 ? nullptr : user;
    req[2].datatype = flags & 0x08 ? 0x26 : 0x16;
    req[4].datatype = flags & 0x04 ? 0x36 : 0x16;
    req[5].datatype = flags & 0x10 ? 0x02 : 0x71;
    req[6].datatype = flags & 0x20 ? 0x03 : 0x43;
    req[6].data = flags & 0x40 ? nullptr : date;
    req[8].data = flags & 0x80 ? nullptr : catbytes;
  }
};

// Compiled for the layouts of (req, tbl) as they are now, the tree gives
// the walk's verdict on the rows of lines (each drawn in turn), or on the
// rows as they are when there are none.
void programs_agree(REPORT *rep, FILTER_RULE *tree, Fixture &fx, const std::vector<std::string> &lines,
                    int partial) {
  filter_program *pa = filter_program_compile(tree, fx.req, fx.req_map, partial);
  filter_program *pb = filter_program_compile(tree, fx.tbl, fx.tbl_map, partial);
  if (pa == nullptr || pb == nullptr) __builtin_trap();
  for (size_t i = 0; i == 0 || i < lines.size(); ++i) {
    if (!lines.empty()) fx.draw(lines[i]);
    int walked = check_filter_recursive(rep, tree, fx.req, fx.req_map, nullptr, 0, partial);
    record_free_owned(fx.req + 12);
    int run = filter_program_run(pa, rep, fx.req, fx.req_map);
    record_free_owned(fx.req + 12);
    if (run != walked) __builtin_trap();
    if (filter_program_run(pb, rep, fx.tbl, fx.tbl_map) !=
        check_filter_recursive(rep, tree, fx.tbl, fx.tbl_map, nullptr, 0, partial))
      __builtin_trap();
  }
  filter_program_free(pa);
  filter_program_free(pb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static REPORT *rep = new_report_initialize(REPORT_DEMAND, 1, "fuzz", "fuzz", 0, 0, 0, nullptr);
  if (rep == nullptr) return 0;
  const std::string input(reinterpret_cast<const char *>(data), size);
  REPORT_DEFINITION def;
  FILTER_RULE *tree = nullptr;
  std::vector<std::string> rows;  // the row lines
  bool rejected = false;
  int last_field = 3;
  size_t pos = 0;
  while (pos < input.size() && !rejected) {
    size_t nl = input.find('\n', pos);
    if (nl == std::string::npos) nl = input.size();
    std::string line = input.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.size() < 2) continue;
    if (static_cast<unsigned char>(line[0]) == 0xFF) {
      if (rows.size() < 64) rows.push_back(line);
      continue;
    }
    int field = static_cast<unsigned char>(line[0]);
    int options = line[1] & 3;
    last_field = field;
    std::string rule = line.substr(2);
    tree = report_definition_add_filter(rule.c_str(), tree, field, &def, rep, options);
    rejected = tree == nullptr;
  }
  if (tree != nullptr) {
    for (int partial = 0; partial < 2; ++partial) {
      Fixture fx;
      int a = check_filter_recursive(rep, tree, fx.req, fx.req_map, nullptr, 1, partial);
      record_free_owned(fx.req + 12);
      int b = check_filter_recursive(rep, tree, fx.tbl, fx.tbl_map, fx.totals, 3, partial);
      int c = check_filter_recursive(nullptr, tree, fx.req, fx.req_map, nullptr, 1, partial);
      record_free_owned(fx.req + 12);
      if ((a | b | c) & ~1) __builtin_trap();
      // Compiled for each fixture row's layout, then for the first drawn
      // row's, the tree gives the walk's verdicts.
      programs_agree(rep, tree, fx, {}, partial);
      if (!rows.empty()) {
        fx.draw(rows[0]);
        programs_agree(rep, tree, fx, rows, partial);
      }
    }
    const unsigned char *p = data;
    int offset = size > 0 ? static_cast<signed char>(p[0]) : 0;
    int length = size > 1 ? p[1] : 0;
    int pools = size > 2 ? p[2] - 8 : 16;
    int chunk = size > 3 ? p[3] : 0;
    for (int field : {1, 2, 3, 4, 6, 59, last_field}) {
      if (check_filename_filter_recursive(tree, field, "sales-team") & ~1) __builtin_trap();
      if (check_filename_hash_filter_recursive(tree, field, offset, length, pools, chunk) & ~1) __builtin_trap();
    }
    filter_tree_has_field(tree, 7);
  }
  free_filter_rule(tree);
  cat_free(def.cat_filter);
  def.cat_filter = nullptr;
  free(rep->error);
  rep->error = nullptr;
  return 0;
}
