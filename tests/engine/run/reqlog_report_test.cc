// Reports over request logs of every header the readers can read: fields
// of a type byte without a print type of the record model (0x06, and print
// types 0x90 and up) are counted and grouped by their storage; and logs of
// 2040, whose 32-bit times are past 2038-01-19, in every format that can
// hold them.
#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <string>

#include "tests/engine/group_fixture.h"
#include "tests/fixtures/report_driver.h"
#include "tests/fixtures/reqlog_types.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reportdrv::ReportDriver;
using reqlog::command_output;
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
    // The viewer prints the values by their storage too.
    std::string out = command_output(std::string(KX_BIN_DIR) + "/reportpeek '" + d.root_file() + "'");
    EXPECT_NE(out.find("+REC\n64 " + v[0] + "\n9 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("+REC\n64 " + v[1] + "\n9 1\n"), std::string::npos) << out;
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

// The request counts per user of a report over [start, end].
std::map<std::string, std::string> user_counts(time_t start, time_t end) {
  ReportDriver d("[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n", start, end);
  EXPECT_TRUE(d.parsed()) << d.error();
  EXPECT_EQ(d.run(), -1) << d.error();
  grouptest::Table t = grouptest::read_table(d.root_file());
  EXPECT_TRUE(t.ok);
  std::map<std::string, std::string> counts;
  for (size_t i = 0; i < t.rows.size(); ++i) counts[t.at(i, FIELD_USER)] = t.at(i, FIELD_REQUESTCOUNT);
  return counts;
}

constexpr time_t T40 = 2208988800;  // 2040-01-01 00:00:00 UTC

struct DatedCase {
  Format format;
  unsigned date_type;  // 0: the text format's default layout
};

class LateReport : public ::testing::TestWithParam<DatedCase> {};

// A log of 2040: its whole window, then (from the date cache the first run
// wrote) a window that starts at its second record, found by the index.
TEST_P(LateReport, LogsAfter2038AreReadInTheirWindow) {
  const DatedCase c = GetParam();
  reqlog::WorkDir wd;
  reqlog::write_log(wd.logs(), std::string(reqlog::prefix(c.format)) + "y2040",
                    reqlog::dated_log(c.format, c.date_type, T40));
  using Counts = std::map<std::string, std::string>;
  EXPECT_EQ(user_counts(T40, T40 + 100), (Counts{{"u0", "2"}, {"u1", "1"}}));
  EXPECT_GE(reqlog::filesize_of(wd.logs() + "/" + reqlog::prefix(c.format) + "y2040.rep"), 12);
  EXPECT_EQ(user_counts(T40 + 1, T40 + 100), (Counts{{"u0", "1"}, {"u1", "1"}}));
  EXPECT_EQ(user_counts(T40 + 2, T40 + 2), (Counts{{"u0", "1"}}));
  // A window of 1901 (the times read as signed) holds nothing.
  EXPECT_EQ(user_counts(T40 - 4294967296, T40 - 4294967296 + 100), Counts{});
}

INSTANTIATE_TEST_SUITE_P(Formats, LateReport,
                         ::testing::Values(DatedCase{Format::TXT, 0}, DatedCase{Format::TXT, 0x43},
                                           DatedCase{Format::TXT, 0x44}, DatedCase{Format::EB, 0x43},
                                           DatedCase{Format::EB, 0x44}),
                         [](const ::testing::TestParamInfo<DatedCase> &i) {
                           char b[16];
                           snprintf(b, sizeof b, "_%02x", i.param.date_type);
                           return std::string(i.param.format == Format::TXT ? "TXT" : "EB") + b;
                         });

// A standard binary log tells itself from an extended one by its first
// time read as signed: it may start up to 2038-01-19 03:14:07 UTC and go on
// past it; its later records are dated as they are.
TEST(LateReport, StandardLogAcross2038) {
  reqlog::WorkDir wd;
  constexpr time_t last_signed = 2147483647;
  reqlog::write_log(wd.logs(), "kxlogger_requests_bin_across",
                    reqlog::dated_log(Format::SB, 0, last_signed - 1));
  using Counts = std::map<std::string, std::string>;
  EXPECT_EQ(user_counts(last_signed - 1, last_signed + 100), (Counts{{"u0", "2"}, {"u1", "1"}}));
  EXPECT_EQ(user_counts(last_signed + 1, last_signed + 100), (Counts{{"u0", "1"}}));
}

}  // namespace
