// Reports over request logs of every header the readers can read: fields
// of a type byte without a print type of the record model (0x06, and print
// types 0x90 and up) are counted and grouped by their storage.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/group_fixture.h"
#include "tests/fixtures/report_driver.h"
#include "tests/fixtures/reqlog_types.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reportdrv::ReportDriver;
using reqlog::Format;

constexpr time_t T = 1200000000;  // 2008-01-10

struct TypedCase {
  Format format;
  unsigned type;
};

class TypedReport : public ::testing::TestWithParam<TypedCase> {};

// Grouped by the DATA field: each value with its request count; and the
// users' request counts, so every record was read.
TEST_P(TypedReport, RecordsAreCountedAndGroupedByStorage) {
  const TypedCase c = GetParam();
  reqlog::WorkDir wd;
  reqlog::write_log(wd.logs(), std::string(reqlog::prefix(c.format)) + "typed", reqlog::typed_log(c.format, c.type, T));
  const std::vector<std::string> v = reqlog::typed_values(c.type);
  {
    ReportDriver d("[group]\ntype=SUMMARY\ngroupby=64\nsummary=9\n", T, T + 100);
    ASSERT_TRUE(d.parsed()) << d.error();
    EXPECT_EQ(d.run(), -1) << d.error();
    grouptest::Table t = grouptest::read_table(d.root_file());
    ASSERT_TRUE(t.ok);
    std::map<std::string, std::string> counts;
    for (size_t i = 0; i < t.rows.size(); ++i) counts[t.at(i, 64)] = t.at(i, FIELD_REQUESTCOUNT);
    EXPECT_EQ(counts, (std::map<std::string, std::string>{{v[0], "2"}, {v[1], "1"}}));
  }
  {
    ReportDriver d("[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n", T, T + 100);
    ASSERT_TRUE(d.parsed()) << d.error();
    EXPECT_EQ(d.run(), -1) << d.error();
    grouptest::Table t = grouptest::read_table(d.root_file());
    ASSERT_TRUE(t.ok);
    std::map<std::string, std::string> counts;
    for (size_t i = 0; i < t.rows.size(); ++i) counts[t.at(i, FIELD_USER)] = t.at(i, FIELD_REQUESTCOUNT);
    EXPECT_EQ(counts, (std::map<std::string, std::string>{{"u0", "2"}, {"u1", "1"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Types, TypedReport,
                         ::testing::Values(TypedCase{Format::TXT, 0x06}, TypedCase{Format::TXT, 0x96},
                                           TypedCase{Format::TXT, 0xA3}, TypedCase{Format::TXT, 0xF6},
                                           TypedCase{Format::EB, 0x06}, TypedCase{Format::EB, 0x96},
                                           TypedCase{Format::EB, 0xA3}, TypedCase{Format::EB, 0xF6}),
                         [](const ::testing::TestParamInfo<TypedCase> &i) {
                           char b[16];
                           snprintf(b, sizeof b, "_%02x", i.param.type);
                           return std::string(i.param.format == Format::TXT ? "TXT" : "EB") + b;
                         });

}  // namespace
