/*
 * Tests the record layer, where a row is an array of 16-byte Record entries (field id, type byte,
 * flags, data pointer) ended by an entry of type 0. The type byte's high nibble is the print type
 * and its low nibble the storage type, which together decide how the data pointer is read. The
 * tests check the field-id table and its name and key lookups, the type hints, the map from field
 * id to row index, the freeing of owned data, and the reading of IP, integer and text values by
 * storage type. Any map passed to record_get or record_find must first be filled by
 * record_build_map from that same row.
 */
#include "lib/record/record.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Rows in these tests are written as positional initializers {type, datatype, flags, data}, so the
// field order and offsets checked here must hold; bytes 3 to 7 lie between flags and the pointer.
TEST(RecordLayout, EntryIsSixteenBytes) {
  EXPECT_EQ(sizeof(Record), 16u);
  EXPECT_EQ(offsetof(Record, type), 0u);
  EXPECT_EQ(offsetof(Record, datatype), 1u);
  EXPECT_EQ(offsetof(Record, flags), 2u);
  EXPECT_EQ(offsetof(Record, data), 8u);
  EXPECT_EQ(RECORD_FLAG_OWNED, 1);
}

// Each case gives a type byte, its print nibble, its storage nibble and its fixed value size. For
// example, 0x53 splits into print 5 (IP) and storage 3 (INT32) with 4 bytes. Unnamed storage codes
// such as 15 (0x1F) and 8 (0x38) come back as the raw nibble with fixed size 0.
TEST(RecordTypeByte, PrintAndStorageNibbles) {
  struct Case {
    unsigned t, print, storage;
    size_t fixed;
  } cases[] = {
      {0x57, PTYPE_IP, STORT_IPADDR, 0},     {0x53, PTYPE_IP, STORT_INT32, 4},
      {0x16, PTYPE_STRING, STORT_STR, 0},    {0x36, PTYPE_CATS, STORT_STR, 0},
      {0x43, PTYPE_TIMESTAMP, STORT_INT32, 4}, {0x71, PTYPE_BOOL, STORT_INT8, 1},
      {0x83, PTYPE_CAT, STORT_INT32, 4},     {0x04, PTYPE_UNDEFINED, STORT_INT64, 8},
      {0x25, PTYPE_OCTETS, STORT_INT128, 16}, {0x62, PTYPE_CHAR, STORT_INT16, 2},
      {0x00, PTYPE_UNDEFINED, STORT_UNKNOWN, 0}, {0x1F, PTYPE_STRING, 15, 0},
      {0x38, PTYPE_CATS, 8, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(static_cast<unsigned>(PrintType(c.t)), c.print) << std::hex << c.t;
    EXPECT_EQ(static_cast<unsigned>(StorageType(c.t)), c.storage) << std::hex << c.t;
    EXPECT_EQ(record_fixed_size(c.t), c.fixed) << std::hex << c.t;
  }
  EXPECT_EQ(PTYPE_DATE, PTYPE_TIMESTAMP);
  // The byte flag is set in storage code 15 but not in code 7, so it is a bit of the storage
  // nibble rather than a separate value.
  EXPECT_TRUE(StorageType(0x1F) & STORT_BYTE_FLAG);
  EXPECT_FALSE(StorageType(0x17) & STORT_BYTE_FLAG);
}

// Every print type against every storage: the pairs a row may hold, and
// the types the system itself gives (hints, version-1 tables) among them.
TEST(RecordTypeByte, PairsOfPrintTypeAndStorage) {
  // Each string is indexed by the storage nibble, and '1' means record_type_pairs accepts that
  // pair. For example, 0x43 (timestamp in INT32) is accepted, while 0x45 is not. Storage 7 is
  // refused for every print type, and print types 0x10 and 0x30 allow only storage 6.
  const char *rows[16] = {
      //          storage 0123456789ABCDEF
      /* 0x00 */ "1111111011111111",
      /* 0x10 */ "0000001000000000",
      /* 0x20 */ "1111111011111111",
      /* 0x30 */ "0000001000000000",
      /* 0x40 */ "0001100000000000",
      /* 0x50 */ "0001010100000000",
      /* 0x60 */ "1111111011111111",
      /* 0x70 */ "1111111011111111",
      /* 0x80 */ "1111111011111111",
      // Print types no reader names: read by their storage.
      /* 0x90 */ "1111111011111111",
      /* 0xA0 */ "1111111011111111",
      /* 0xB0 */ "1111111011111111",
      /* 0xC0 */ "1111111011111111",
      /* 0xD0 */ "1111111011111111",
      /* 0xE0 */ "1111111011111111",
      /* 0xF0 */ "1111111011111111",
  };
  for (unsigned t = 0; t < 256; ++t) {
    const char *row = rows[t >> 4];
    // t >> 4 picks the row and t & 0xF the column, so t = 0x57 reads rows[5][7], which is '1'.
    EXPECT_EQ(record_type_pairs(t), row != nullptr && row[t & 0xF] == '1') << std::hex << t;
  }
  // type_hints ends at an entry of type 0. Every hint's datatype, and below every nonzero
  // version-1 type, must itself be an accepted pair.
  for (const Record *h = type_hints; h->type; ++h) EXPECT_TRUE(record_type_pairs(h->datatype)) << int(h->type);
  for (size_t i = 0; i < record_field_table_size; ++i)
    if (record_field_table[i].v1_type) {
      EXPECT_TRUE(record_type_pairs(record_field_table[i].v1_type));
    }
}

// --- The field-id table ------------------------------------------------------

TEST(RecordFields, PrintedNames) {
  struct Case {
    unsigned id;
    const char *name;
  } cases[] = {
      {1, "URI"},        {2, "IP"},          {6, "DENIEDFLAG"},         {7, "DATE"},
      {8, "CAT"},        {62, "CAT"},        {60, "CATSNUM"},           {61, "ALLCATSNUM"},
      {52, "ONLINETIME"}, {47, "DSTIP"},     {18, "SUBREPORTFILENAME"}, {53, "SEARCHTERM"},
      {33, "REQUESTCOUNTPERCENT"}, {66, "OUTPUTBYTES"}, {50, "ADDITIONAL"}, {19, "ADDITIONAL"},
      {31, "ADDITIONAL"}, {70, "ADDITIONAL"}, {0, "ADDITIONAL"},         {200, "ADDITIONAL"},
  };
  // Names are not unique: 8 and 62 both print "CAT". "ADDITIONAL" is returned both for ids outside
  // the table (0, 19, 200) and for listed ids such as 31 and 50.
  for (const auto &c : cases) EXPECT_STREQ(record_field_name(c.id), c.name) << c.id;
}

TEST(RecordFields, MacrosMatchTheTable) {
  struct Case {
    unsigned id;
    const char *macro;
  } cases[] = {
      {FIELD_URI, "FIELD_URI"},           {FIELD_IP, "FIELD_IP"},
      {FIELD_DENIED_FLAG, "FIELD_DENIED_FLAG"}, {FIELD_DATE, "FIELD_DATE"},
      {FIELD_LONGCATS, "FIELD_LONGCATS"}, {FIELD_ALL_CATS, "FIELD_ALL_CATS"},
      {FIELD_LOGFILE_TAG, "FIELD_LOGFILE_TAG"}, {FIELD_SCREENSHOT, "FIELD_SCREENSHOT"},
  };
  for (const auto &c : cases) {
    const RecordFieldInfo *info = record_field_info(c.id);
    ASSERT_NE(info, nullptr) << c.macro;
    EXPECT_STREQ(info->macro, c.macro);
  }
  // FIELD_LONGCATS and FIELD_ONLINETIME share id 52, whose printed name is "ONLINETIME".
  EXPECT_EQ(FIELD_LONGCATS, 52);
  EXPECT_EQ(FIELD_ONLINETIME, FIELD_LONGCATS);
  EXPECT_EQ(FIELD_SCREENSHOT, 69);
  size_t with_macro = 0;
  std::set<unsigned> ids;
  unsigned prev = 0;
  // Ids must rise strictly, so the table holds no duplicate id. Each entry needs a name, and the
  // count of entries with a macro must equal FIELD_CODE_COUNT.
  for (size_t i = 0; i < record_field_table_size; ++i) {
    const RecordFieldInfo &f = record_field_table[i];
    EXPECT_GT(f.id, prev) << "table is in ascending id order";
    prev = f.id;
    ASSERT_NE(f.name, nullptr);
    if (f.macro) ++with_macro;
  }
  EXPECT_EQ(with_macro, static_cast<size_t>(FIELD_CODE_COUNT));
  EXPECT_EQ(record_field_info(19), nullptr);
  EXPECT_EQ(record_field_info(0), nullptr);
}

// Lookup by name matches the printed name exactly and by case, while lookup by key uses separate
// lower-case filter keys, so "URL" finds neither but "url" is key 1. "ADDITIONAL" resolves to
// nothing even though many ids print it. A miss, an empty text or null gives -1.
TEST(RecordFields, LookupByNameAndFilterKey) {
  struct Case {
    const char *text;
    int by_name, by_key;
  } cases[] = {
      {"URI", 1, -1},          {"CAT", 8, -1},        {"ONLINETIME", 52, -1},
      {"ADDITIONAL", -1, -1},  {"url", -1, 1},        {"reldate", -1, 31},
      {"search_terms", -1, 53}, {"dstip", -1, 47},    {"monthday", -1, 45},
      {"URL", -1, -1},         {"", -1, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(record_field_by_name(c.text), c.by_name) << c.text;
    EXPECT_EQ(record_field_by_key(c.text), c.by_key) << c.text;
  }
  EXPECT_EQ(record_field_by_name(nullptr), -1);
  EXPECT_EQ(record_field_by_key(nullptr), -1);
}

TEST(RecordFields, VersionOneTypesOfEveryId) {
  // Fixed types of a version-1 report table, as its format lists them.
  auto expected = [](unsigned id) -> unsigned {
    // Counters 9 to 17 are 64-bit (0x04). Every id not listed here, including 0 and those above
    // 70, must give 0.
    switch (id) {
      case 1: case 3: case 4: case 18: case 32: case 48: return 0x16;
      case 2: return 0x53;
      case 5: return 0x36;
      case 6: return 0x71;
      case 7: return 0x43;
      case 8: case 62: return 0x83;
      case 33: case 34: case 35: case 52: case 65: case 66: return 0x04;
      default: return id >= 9 && id <= 17 ? 0x04 : 0x00;
    }
  };
  for (unsigned id = 0; id < 256; ++id) EXPECT_EQ(record_v1_type(id), expected(id)) << id;
}

// --- Type hints ------------------------------------------------------------

TEST(RecordTypeHints, ExactSequence) {
  // The order is checked exactly, including id 49 appearing twice (positions 15 and 22, both
  // 0x01). The entry just past the last pair must be the type-0 terminator.
  const unsigned pairs[][2] = {
      {1, 0x16},  {2, 0x57},  {3, 0x16},  {4, 0x16},  {5, 0x16},  {6, 0x71},  {7, 0x43},  {8, 0x83},
      {62, 0x83}, {47, 0x57}, {50, 0x57}, {51, 0x16}, {32, 0x16}, {46, 0x16}, {48, 0x16}, {49, 0x01},
      {53, 0x16}, {54, 0x16}, {55, 0x01}, {56, 0x16}, {57, 0x16}, {58, 0x16}, {49, 0x01}, {60, 0x16},
      {61, 0x16}, {63, 0x03}, {64, 0x16}, {67, 0x16}, {68, 0x16}, {69, 0x16}, {70, 0x16},
  };
  size_t n = sizeof pairs / sizeof pairs[0];
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(type_hints[i].type, pairs[i][0]) << i;
    EXPECT_EQ(type_hints[i].datatype, pairs[i][1]) << i;
    EXPECT_EQ(type_hints[i].flags, 0) << i;
    EXPECT_EQ(type_hints[i].data, nullptr) << i;
  }
  EXPECT_EQ(type_hints[n].type, 0);
}

TEST(RecordTypeHints, LookupAgreesWithTheFieldTable) {
  EXPECT_EQ(record_type_hint(2), 0x57);
  EXPECT_EQ(record_type_hint(49), 0x01);
  EXPECT_EQ(record_type_hint(59), 0);  // the log-file tag has no hint
  EXPECT_EQ(record_type_hint(9), 0);   // nor have counters
  EXPECT_EQ(record_type_hint(0), 0);
  // For every id, the hint lookup must equal the field table's hint, or 0 when the id has no table
  // entry.
  for (unsigned id = 1; id < 256; ++id) {
    const RecordFieldInfo *f = record_field_info(id);
    EXPECT_EQ(record_type_hint(id), f ? f->hint : 0) << id;
  }
}

// --- Rows and field maps -----------------------------------------------------

TEST(RecordMap, AbsentIdsReachATypeZeroEntry) {
  // A reader's row: three fields, a derived field, the terminator and a
  // spare zeroed entry.
  kx_ipaddr ip;
  kxnet_defaultip(&ip);
  std::vector<Record> row = {
      {7, 0x43, 0, nullptr}, {2, 0x57, 0, &ip}, {3, 0x16, 0, nullptr}, {32, 0x16, RECORD_FLAG_OWNED, nullptr},
      {0, 0, 0, nullptr},    {0, 0, 0, nullptr},
  };
  RecordMap map;
  // The returned count excludes the terminator, which sits at index 4. The spare zeroed entry
  // after it must never be reached.
  ASSERT_EQ(record_build_map(map, row.data()), 4);
  EXPECT_EQ(record_count(row.data()), 4);
  struct Case {
    unsigned id;
    int index;  // -1: absent
  } cases[] = {{7, 0}, {2, 1}, {3, 2}, {32, 3}, {5, -1}, {1, -1}, {0, -1}, {255, -1}};
  for (const auto &c : cases) {
    // For an absent id, record_get returns the terminator entry rather than null, so a caller
    // always gets an entry whose type it can test. record_find returns null in that case.
    Record *e = record_get(row.data(), map, c.id);
    if (c.index >= 0) {
      EXPECT_EQ(e, &row[static_cast<size_t>(c.index)]) << c.id;
      EXPECT_EQ(e->type, c.id);
      EXPECT_EQ(record_find(row.data(), map, c.id), e);
    } else {
      EXPECT_EQ(e->type, 0) << c.id << " must not reach another field";
      EXPECT_EQ(e, &row[4]) << c.id;
      EXPECT_EQ(record_find(row.data(), map, c.id), nullptr) << c.id;
    }
  }
  const Record *crow = row.data();
  EXPECT_EQ(record_find(crow, map, 2)->data, &ip);
}

TEST(RecordMap, LaterDuplicateWinsAndLongRowsFail) {
  std::vector<Record> row = {{5, 0x16, 0, nullptr}, {5, 0x36, 0, nullptr}, {0, 0, 0, nullptr}};
  RecordMap map;
  // Both entries have id 5, and the map keeps the later index 1, so record_get gives the 0x36
  // entry.
  ASSERT_EQ(record_build_map(map, row.data()), 2);
  EXPECT_EQ(record_get(row.data(), map, 5), &row[1]);

  // 256 fields: the terminator would need index 256.
  std::vector<Record> longrow(257, Record{9, 0x04, 0, nullptr});
  longrow.back() = Record{0, 0, 0, nullptr};
  // Filling the map with 0xAB lets the next check see whether a failed build wrote anything.
  memset(map, 0xAB, sizeof map);
  EXPECT_EQ(record_build_map(map, longrow.data()), -1);
  EXPECT_EQ(map[9], 0xAB) << "a failed build leaves the map alone";
  // 255 fields still fit.
  std::vector<Record> maxrow(256, Record{9, 0x04, 0, nullptr});
  maxrow.back() = Record{0, 0, 0, nullptr};
  // With 255 fields the terminator takes index 255, the largest that fits. An absent id such as 10
  // still reaches it.
  EXPECT_EQ(record_build_map(map, maxrow.data()), 255);
  EXPECT_EQ(record_get(maxrow.data(), map, 10)->type, 0);

  EXPECT_EQ(record_build_map(nullptr, row.data()), -1);
  EXPECT_EQ(record_build_map(map, nullptr), -1);
  EXPECT_EQ(record_count(nullptr), 0);
}

TEST(RecordOwned, FreesOnlyOwnedData) {
  char text[] = "kept";
  std::vector<Record> row = {
      {1, 0x16, 0, text},
      {32, 0x16, RECORD_FLAG_OWNED, strdup("host")},
      {48, 0x16, RECORD_FLAG_OWNED, nullptr},
      {53, 0x16, RECORD_FLAG_OWNED, strdup("terms")},
      {0, 0, 0, nullptr},
  };
  // Only entries flagged RECORD_FLAG_OWNED are freed and set to null. An owned entry with null
  // data is passed over, and the unowned text pointer is kept.
  record_free_owned(row.data());
  EXPECT_EQ(row[0].data, text);
  EXPECT_EQ(row[1].data, nullptr);
  EXPECT_EQ(row[2].data, nullptr);
  EXPECT_EQ(row[3].data, nullptr);
  EXPECT_EQ(row[1].flags, RECORD_FLAG_OWNED) << "the entry keeps owning what it gets next";
  // From an index on, as the table readers do for entries after their own.
  row[1].data = strdup("again");
  row[3].data = strdup("again");
  // Starting at &row[2] frees only from that entry to the terminator, so row[1]'s new copy
  // survives until the full-row call below.
  record_free_owned(&row[2]);
  EXPECT_NE(row[1].data, nullptr);
  EXPECT_EQ(row[3].data, nullptr);
  record_free_owned(row.data());
  record_free_owned(nullptr);
}

// --- IP values in rows -------------------------------------------------------

TEST(RecordIp, StoredIPv6BytesAndHostOrder) {
  struct Case {
    const char *text;
    int family;
    uint32_t v4;  // host-order value for family 2
  } cases[] = {
      {"::ffff:10.1.2.3", AF_INET, (10u << 24) + (1u << 16) + (2u << 8) + 3u},
      {"::ffff:255.255.255.255", AF_INET, 0xFFFFFFFFu},
      {"2001:db8::7", AF_INET6, 0},
      {"::10.1.2.3", AF_INET6, 0},  // IPv4-compatible, not mapped
      {"::", AF_INET6, 0},
  };
  for (const auto &c : cases) {
    kx_ipaddr parsed;
    ASSERT_EQ(kxnet_aton(c.text, &parsed), 0) << c.text;
    kx_ipaddr ip;
    record_ip_from_ipv6(&ip, parsed.addr.ip6.s6_addr);
    EXPECT_EQ(ip.family, c.family) << c.text;
    if (c.family == AF_INET)
      EXPECT_EQ(ip.addr.ip, c.v4) << c.text;
    else
      EXPECT_EQ(memcmp(&ip.addr.ip6, &parsed.addr.ip6, 16), 0) << c.text;
  }
  kx_ipaddr v4;
  ASSERT_EQ(kxnet_aton("10.1.2.3", &v4), 0);
  record_ip_to_host_order(&v4);
  EXPECT_EQ(v4.addr.ip, 0x0A010203u);
  kx_ipaddr v6;
  ASSERT_EQ(kxnet_aton("::1", &v6), 0);
  kx_ipaddr before = v6;
  record_ip_to_host_order(&v6);
  EXPECT_EQ(memcmp(&before, &v6, sizeof v6), 0);
  record_ip_to_host_order(nullptr);
}

// record_ip_ntop takes an AF_INET value in host order and returns null for family 0.
TEST(RecordIp, PrintsRowFormValues) {
  struct Case {
    int family;
    uint32_t v4;
    const char *v6;
    const char *expected;
  } cases[] = {
      {AF_INET, 0x0A010203u, nullptr, "10.1.2.3"},
      {AF_INET, 0xFFFFFFFFu, nullptr, "255.255.255.255"},
      {AF_INET6, 0, "2001:db8::7", "2001:db8::7"},
      {0, 0, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    kx_ipaddr ip;
    memset(&ip, 0, sizeof ip);
    if (c.v6) {
      ASSERT_EQ(kxnet_aton(c.v6, &ip), 0);
    }
    ip.family = c.family;
    if (c.family == AF_INET) ip.addr.ip = c.v4;
    char buf[KXNET_ADDRSTRLEN];
    const char *r = record_ip_ntop(&ip, buf, sizeof buf);
    if (c.expected)
      EXPECT_STREQ(r, c.expected);
    else
      EXPECT_EQ(r, nullptr);
  }
  kx_ipaddr v4;
  memset(&v4, 0, sizeof v4);
  v4.family = AF_INET;
  v4.addr.ip = 0x0A010203u;
  char small[8];
  EXPECT_EQ(record_ip_ntop(&v4, small, sizeof small), nullptr);
  EXPECT_EQ(record_ip_ntop(nullptr, small, sizeof small), nullptr);
}

// --- Values by storage type --------------------------------------------------

TEST(RecordValue, IntegersByStorageAtAnyOffset) {
  // Bytes 1..16 of the buffer: odd offsets, as inside a packed row.
  unsigned char buf[24];
  // buf[i] is 0x11 * (i % 15 + 1), so bytes from buf + 1 run 0x22, 0x33, 0x44 and so on. Reading
  // them little-endian gives 0x3322 for two bytes and 0x9988776655443322 for eight. Offset 1 makes
  // every read unaligned.
  for (int i = 0; i < 24; i++) buf[i] = static_cast<unsigned char>(0x11 * (i % 15 + 1));
  struct Case {
    uint8_t datatype;
    size_t size;
    uint64_t value;
  } cases[] = {
      {0x00, 1, 0x22},                    // storage 0: one byte
      {0x01, 1, 0x22},
      {0x02, 2, 0x3322},
      {0x03, 4, 0x55443322},
      {0x04, 8, 0x9988776655443322ull},
      {0x05, 16, 0x9988776655443322ull},  // the low 64 bits of 16 bytes
      {0x0B, 1, 0x22},                    // a one-byte storage code
      {0x16, 0, 0},                       // text
      {0x57, 0, 0},                       // address
  };
  for (const auto &c : cases) {
    Record r{1, c.datatype, 0, buf + 1};
    // Storage 5 has 16 bytes but yields only their low 64 bits. Text (0x16) and address (0x57)
    // storages have no size and read as 0, and null data always reads as 0.
    EXPECT_EQ(record_value_size(c.datatype), c.size) << int(c.datatype);
    EXPECT_EQ(record_value_uint(r), c.value) << int(c.datatype);
    Record none{1, c.datatype, 0, nullptr};
    EXPECT_EQ(record_value_uint(none), 0u) << int(c.datatype);
  }
}

TEST(RecordValue, TextsOnlyOfTextStorage) {
  char text[] = "abc";
  EXPECT_STREQ(record_value_text(Record{3, 0x16, 0, text}), "abc");
  EXPECT_EQ(record_value_text(Record{3, 0x16, 0, nullptr}), nullptr);
  // Text comes back only for storage 6. Storage 4 (0x14) and address storage 7 (0x57) give null
  // even with a valid string behind the pointer.
  EXPECT_EQ(record_value_text(Record{3, 0x14, 0, text}), nullptr);
  EXPECT_EQ(record_value_text(Record{3, 0x57, 0, text}), nullptr);
}

TEST(RecordValue, AddressesOfEveryAddressStorage) {
  kx_ipaddr stored;
  ASSERT_EQ(kxnet_aton("2001:db8::9", &stored), 0);
  // Storage 3 holds four bytes in host order, so 03 02 01 0A reads as 0x0A010203, which is
  // 10.1.2.3. Storage 5 holds 16 raw bytes, where the ::ffff: prefix yields IPv4 10.1.2.4. Storage
  // 7 points at a kx_ipaddr.
  unsigned char v4[5] = {0, 0x03, 0x02, 0x01, 0x0A};  // host-order 10.1.2.3 at offset 1
  unsigned char mapped[17] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 4};
  unsigned char v6[17];
  memcpy(v6 + 1, stored.addr.ip6.s6_addr, 16);
  char text[] = "10.1.2.3";
  struct Case {
    Record r;
    const char *expected;  // null: no address
  } cases[] = {
      {{2, 0x57, 0, &stored}, "2001:db8::9"},
      {{2, 0x53, 0, v4 + 1}, "10.1.2.3"},
      {{2, 0x55, 0, mapped + 1}, "10.1.2.4"},
      {{2, 0x55, 0, v6 + 1}, "2001:db8::9"},
      {{2, 0x57, 0, nullptr}, nullptr},
      {{2, 0x53, 0, nullptr}, nullptr},
      {{2, 0x55, 0, nullptr}, nullptr},
      {{2, 0x56, 0, text}, nullptr},
      {{2, 0x54, 0, v6 + 1}, nullptr},
  };
  for (const auto &c : cases) {
    kx_ipaddr ip;
    // The 0x5A fill shows whether a failed read zeroes the whole output, as the checks below
    // require for text (0x56), 8-byte (0x54) and null data.
    memset(&ip, 0x5A, sizeof ip);
    bool got = record_value_address(c.r, &ip);
    EXPECT_EQ(got, c.expected != nullptr) << int(c.r.datatype);
    if (!c.expected) {
      static const kx_ipaddr zero{};
      EXPECT_EQ(memcmp(&ip, &zero, sizeof ip), 0) << int(c.r.datatype);
      continue;
    }
    char buf[KXNET_ADDRSTRLEN];
    EXPECT_STREQ(record_ip_ntop(&ip, buf, sizeof buf), c.expected);
  }
}

}  // namespace
