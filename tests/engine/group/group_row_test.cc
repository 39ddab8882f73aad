// Reading one input row for the grouping engine: the key of a plain level
// (read or derived), the analysis, and the next-level detail values, which
// must be the values the layout's general road gives for the same row.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "src/report/group/group.h"
#include "src/report/group/row.h"
#include "tests/engine/group_fixture.h"

namespace {

using grouptest::GroupRun;
using grouptest::Row;

// Builds the definition text of one SUMMARY level: groupby is the key field code and fields the
// comma-separated summary field codes, so summary(3, "9") gives the lines "[group]",
// "type=SUMMARY", "groupby=3" and "summary=9".
std::string summary(int groupby, const std::string &fields) {
  return grouptest::join("[group]\ntype=SUMMARY\ngroupby=", std::to_string(groupby), "\nsummary=", fields, "\n");
}

// Sets a domain definition of type DOMAIN_TYPE_LISTS on the report; the tests call it after
// constructing the run and before building the tree.
void use_domain_lists(GroupRun &run) {
  auto *d = new DOMAIN_DEFINITION;
  d->type = DOMAIN_TYPE_LISTS;
  run.rep->def->domain = d;
}

TEST(GroupRow, TextKeysReadOrDerivedFromTheRow) {
  struct Case {
    int groupby;
    std::function<void(Row &)> fill;
    const char *key;  // null: the row is not counted
  } cases[] = {
      {FIELD_USER, [](Row &r) { r.text(FIELD_USER, "bob"); }, "bob"},
      {FIELD_USER, [](Row &r) { r.text(FIELD_URI, "http://a.example/"); }, "-"},
      {FIELD_URIHOST, [](Row &r) { r.text(FIELD_URI, "http://Me@WWW.Example.com:8080/a"); }, "www.example.com:8080"},
      {FIELD_URIDOMAIN, [](Row &r) { r.text(FIELD_URI, "http://img.A.example/x.gif"); }, "a.example"},
      {FIELD_PROTOCOL, [](Row &r) { r.text(FIELD_URI, "ftp://y.example/a"); }, "ftp"},
      {FIELD_SEARCHTERM, [](Row &r) { r.text(FIELD_URI, "http://a.example/?q=x"); }, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.groupby);
    GroupRun run(summary(c.groupby, "9,10"));
    use_domain_lists(run);
    Row typed;
    // The tree's layout comes from this typed row: empty user and URI fields of type 0x16 plus the
    // derived fields, so every case's filled row maps onto the same layout.
    typed.empty(FIELD_USER, 0x16).empty(FIELD_URI, 0x16).derived();
    GROUP_TREE *gl = run.tree(0, GROUP_MAX_GROUPS, typed);
    ASSERT_NE(gl, nullptr);
    Row row;
    c.fill(row);
    // The denied flag of 1 is why each counted case expects request_count 1, request_denied 1 and
    // request_allowed 0.
    row.num(FIELD_DENIED_FLAG, 1, 0x71).derived();
    group_row got;
    group_read_row(gl, row.rec(), row.map(), run.rep, GROUP_READ_DETAIL, &got);
    // A row without a key stops before its detail values are read, so detail stays
    // GROUP_DETAIL_UNREAD even though GROUP_READ_DETAIL was asked for.
    if (!c.key) {
      EXPECT_EQ(got.key, nullptr);
      EXPECT_EQ(got.detail, GROUP_DETAIL_UNREAD);
      continue;
    }
    ASSERT_NE(got.key, nullptr);
    EXPECT_STREQ(static_cast<const char *>(got.key), c.key);
    EXPECT_EQ(got.analysis.request_count, 1);
    EXPECT_EQ(got.analysis.request_denied, 1);
    EXPECT_EQ(got.analysis.request_allowed, 0);
  }
}

TEST(GroupRow, DetailValuesAreTheValuesOfTheLayoutsGeneralRoad) {
  // Three levels: users by field 3, then field 48 with three summary fields, then a DETAIL level
  // of eight fields, whose layout the assertion below expects to be sized by the writer.
  GroupRun run(summary(3, "9") + summary(48, "9,11,52") + "[group]\ntype=DETAIL\ndetails=60,61,46,4,7,32,55,1\n");
  use_domain_lists(run);
  Row typed;
  typed.empty(FIELD_USER, 0x16).empty(FIELD_DATE, 0x43).empty(FIELD_DENIED_FLAG, 0x71).empty(55, 0x01).derived();
  GROUP_TREE *gl = run.tree(0, GROUP_MAX_GROUPS, typed);
  ASSERT_NE(gl, nullptr);
  group_layout *layout = gl->datarec.get();
  ASSERT_TRUE(layout->sized_by_writer);
  // The fields vary independently with i; row 5, for example, has no URL (5%3 is 2), the category
  // text "5,9" (5%4 is 1), no group text (odd), no date and no denied flag (5%6 is 5).
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    Row row;
    row.text(FIELD_USER, "u");
    if (i % 3 != 2) row.text(FIELD_URI, "https://Host" + std::to_string(i % 5) + ".Example.org/p");
    if (i % 4 == 0) row.cats({3, 17, static_cast<unsigned>(200 + i)});
    if (i % 4 == 1) row.text(FIELD_CATS, std::to_string(i) + ",9");
    if (i % 2 == 0) row.text(FIELD_GROUP, std::string(i, 's'));
    if (i % 3 == 0) row.num(FIELD_DATE, 1700000000 + i, 0x43);
    if (i % 6 != 5) row.num(FIELD_DENIED_FLAG, i % 2, 0x71);
    row.derived();

    group_row key_only;
    // Reading only the key must leave the detail values unread.
    group_read_row(gl, row.rec(), row.map(), run.rep, GROUP_READ_KEY, &key_only);
    EXPECT_EQ(key_only.detail, GROUP_DETAIL_UNREAD);

    group_row got;
    group_read_row(gl, row.rec(), row.map(), run.rep, GROUP_READ_DETAIL, &got);
    ASSERT_EQ(got.detail, GROUP_DETAIL_READY);
    ASSERT_EQ(got.detail_count, layout->steps.size());
    // Copied out before the general road reuses the layout's texts.
    std::vector<std::string> read;
    // The lengths of all values added up must equal the detail_size the read reports.
    size_t size = 0;
    for (size_t k = 0; k < got.detail_count; ++k) {
      read.emplace_back(static_cast<const char *>(got.vals[k]), got.lens[k]);
      size += got.lens[k];
    }
    EXPECT_EQ(got.detail_size, size);

    // The general road fills layout->rec from the same row; the test expects -1 from it for each
    // of these rows.
    ASSERT_EQ(group_prep_temp_data(row.rec(), row.map(), layout, run.rep, gl), -1);
    for (size_t k = 0; k < got.detail_count; ++k) {
      const RECORD &e = layout->rec[k];
      // Texts are compared with their terminating NUL and fixed types by their record_fixed_size,
      // so lens[k] must count the NUL of a text.
      const size_t n = StorageType(e.datatype) == STORT_STR ? strlen(static_cast<const char *>(e.data)) + 1
                                                            : record_fixed_size(e.datatype);
      EXPECT_EQ(read[k], std::string(static_cast<const char *>(e.data), n)) << "entry " << int{e.type};
    }
    // Clears the layout's values so the next row's general road starts empty.
    group_reset_temp_data(layout);

    GROUP_ANALYZE a;
    group_analyze_record(row.rec(), row.map(), &a, gl, run.rep, group_record_mask(gl));
    // The analysis read with the row must match, byte for byte, the one group_analyze_record
    // computes under the tree's record mask.
    EXPECT_EQ(memcmp(&a, &got.analysis, sizeof a), 0);
  }
}

TEST(GroupRow, ARowWithoutAKeyDerivesNothingMore) {
  // No search terms: the row is not counted, and the host its detail row
  // would hold is not derived.
  GroupRun run(summary(FIELD_SEARCHTERM, "9") + "[group]\ntype=DETAIL\ndetails=32\n");
  Row typed;
  typed.empty(FIELD_URI, 0x16).derived();
  GROUP_TREE *gl = run.tree(0, GROUP_MAX_GROUPS, typed);
  ASSERT_NE(gl, nullptr);
  Row row;
  row.text(FIELD_URI, "http://a.example/x").derived();
  group_row got;
  group_read_row(gl, row.rec(), row.map(), run.rep, GROUP_READ_DETAIL, &got);
  EXPECT_EQ(got.key, nullptr);
  EXPECT_EQ(got.detail, GROUP_DETAIL_UNREAD);
  // The host field stays unset because the key was missing before any derivation.
  EXPECT_EQ(record_find(row.rec(), row.map(), FIELD_URIHOST)->data, nullptr);
  // Adding the keyless row still returns 0.
  EXPECT_EQ(run.add(row), 0);
}

}  // namespace

TEST(GroupRow, ARowNoGroupTakesDerivesNothingOfItsDetailRow) {
  // The group limit spills the second user's row; top-k turns it down
  // (the first user's count is 2, the list holds one key). Only the row a
  // group took has its host derived for its detail row.
  struct Case {
    const char *what;
    std::string definition;
    int max_groups;
    int result;  // of the second user's row
  } cases[] = {
      {"spilled", summary(FIELD_USER, "9") + "[group]\ntype=DETAIL\ndetails=32\n", 1, 2},
      {"turned down", summary(FIELD_USER, "9") + "topk=1\n[group]\ntype=DETAIL\ndetails=32\n", GROUP_MAX_GROUPS, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GroupRun run(c.definition);
    // With one place in the list and "a" counted twice, "b" cannot enter the top-k.
    run.rep->settings->topk_buffer_size = 1;  // the list holds one key
    Row typed;
    typed.empty(FIELD_USER, 0x16).empty(FIELD_URI, 0x16).derived();
    GROUP_TREE *gl = run.tree(0, c.max_groups, typed);
    ASSERT_NE(gl, nullptr);
    ASSERT_NE(gl->datarec, nullptr);
    Row a1, a2, b;
    a1.text(FIELD_USER, "a").text(FIELD_URI, "http://a.example/x").derived();
    a2.text(FIELD_USER, "a").text(FIELD_URI, "http://a.example/y").derived();
    b.text(FIELD_USER, "b").text(FIELD_URI, "http://b.example/x").derived();
    EXPECT_EQ(run.add(a1), 0);
    EXPECT_EQ(run.add(a2), 0);
    // The row a group took has its host derived for the detail level.
    EXPECT_STREQ(static_cast<const char *>(record_find(a2.rec(), a2.map(), FIELD_URIHOST)->data), "a.example");
    EXPECT_EQ(run.add(b), c.result);
    // Whether spilled (result 2) or turned down (result 0), the second user's host is never
    // derived.
    EXPECT_EQ(record_find(b.rec(), b.map(), FIELD_URIHOST)->data, nullptr);
    // In both cases only the first user's group exists.
    EXPECT_EQ(gl->record_count, 1);
  }
}
