// Reports over request logs of 2040 and across 2038-01-19 03:14:07 UTC,
// whose 32-bit times do not fit a signed 32-bit value: time buckets, date
// and daytime filters, the stored tables and reportpeek's dates come out
// as for the same log of an earlier year with the same calendar.
#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "src/report/filter/filter.h"
#include "src/report/model/period.h"
#include "tests/engine/group_fixture.h"
#include "tests/fixtures/report_driver.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reportdrv::ReportDriver;
using reqlog::command_output;
using reqlog::Format;

// 2012 and 2040 are leap years that both begin on a Sunday: their calendars
// (weekdays, month lengths, the EU's summer-time days) are the same.
constexpr time_t T12 = 1325376000;  // 2012-01-01 00:00:00 UTC
constexpr time_t T40 = 2208988800;  // 2040-01-01 00:00:00 UTC
// The midnights (UTC) before the last second of signed 32-bit times, and
// of the same month day of 2012.
constexpr time_t T38 = 2147472000;    // 2038-01-19 00:00:00 UTC
constexpr time_t T12_19 = 1326931200;  // 2012-01-19 00:00:00 UTC

constexpr time_t kDay = 86400;

struct LogKind {
  Format format;
  unsigned date_type;  // 0x43 (32 bits) or 0x44 (64 bits)
};

// A log of layout DATE USER with one record per time, users u0, u1, u0 ...
reqlog::LogImage dated(const LogKind &k, const std::vector<int64_t> &times) {
  std::vector<std::string> recs;
  for (size_t i = 0; i < times.size(); ++i) {
    const std::string user = "u" + std::to_string(i % 2);
    if (k.format == Format::TXT)
      recs.push_back(std::to_string(times[i]) + " " + user);
    else
      recs.push_back((k.date_type == 0x44 ? reqlog::le64(static_cast<uint64_t>(times[i]))
                                          : reqlog::le32(static_cast<uint32_t>(times[i]))) +
                     reqlog::cstr(user));
  }
  if (k.format == Format::TXT)
    return reqlog::txt_image(reqlog::txt_header({{7, static_cast<int>(k.date_type)}, {3, 0x16}}, {"DATE", "USER"}),
                             recs, times);
  return reqlog::eb_image(
      reqlog::eb_header({{7, static_cast<uint8_t>(k.date_type), "DATE"}, {3, 0x16, "USER"}}, {}), recs, times);
}

struct Case {
  const char *name;
  const char *definition;
  const char *zone;
  time_t early, late;  // the two bases: same calendar, the late one past 2038 or across it
  std::vector<int64_t> offsets;  // record times from the base
  size_t rows;                   // rows of the main table
  std::string late_peek;         // what reportpeek prints of the late main table ("": not checked)
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
void PrintTo(const LogKind &k, std::ostream *os) {
  *os << (k.format == Format::TXT ? "TXT " : "EB ") << std::hex << k.date_type << std::dec;
}

// Offsets of the records of a 2012 / 2040 log.
const std::vector<int64_t> kSpread{0, 1800, 3600, 3601, kDay + 7200, 8 * kDay + 10, 40 * kDay + 5};
// 02:00 to 04:59 on 2038-01-19, across 03:14:07.
const std::vector<int64_t> kAcross{7200, 11646, 11647, 11648, 14400, 17999};

const Case kCases[] = {
    {"Hour", "[group]\ntype=SUMMARY\ngroupby=23\nsummary=9\n", "UTC", T12, T40, kSpread, 961,
     "+REC\n7 2208988800\n9 2\n+END\n+REC\n7 2208992400\n9 2\n+END\n+REC\n7 2208996000\n9 0\n+END\n"},
    {"TenMinutes", "[group]\ntype=SUMMARY\ngroupby=21\nsummary=9\n", "UTC", T12, T40, {0, 599, 600, 1300}, 3, ""},
    {"Day", "[group]\ntype=SUMMARY\ngroupby=27\nsummary=9\n", "UTC", T12, T40, kSpread, 41,
     "+REC\n7 2208988800\n9 4\n+END\n+REC\n7 2209075200\n9 1\n+END\n+REC\n7 2209161600\n9 0\n+END\n"},
    {"DayInBerlin", "[group]\ntype=SUMMARY\ngroupby=27\nsummary=9\n", "Europe/Berlin", T12, T40, kSpread, 41, ""},
    {"Week", "[group]\ntype=SUMMARY\ngroupby=29\nsummary=9\n", "UTC", T12, T40, kSpread, 6, ""},
    {"Month", "[group]\ntype=SUMMARY\ngroupby=30\nsummary=9\n", "Europe/Berlin", T12, T40, kSpread, 2, ""},
    {"DayThenUser", "[group]\ntype=SUMMARY\ngroupby=27\nsummary=9\n[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n",
     "UTC", T12, T40, kSpread, 41, ""},
    {"UserThenHour", "[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n[group]\ntype=SUMMARY\ngroupby=23\nsummary=9\n",
     "UTC", T12, T40, kSpread, 2, ""},
    {"RelativeDate", "[group]\ntype=SUMMARY\ngroupby=27\nsummary=9\n[static_filter]\nreldate=>= 3601\n", "UTC",
     T12, T40, kSpread, 41, "+REC\n7 2208988800\n9 1\n+END\n"},
    {"Daytime", "[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n[static_filter]\ndaytime=@ 0 3599\n", "UTC", T12, T40,
     kSpread, 2, ""},
    {"HourAcross2038", "[group]\ntype=SUMMARY\ngroupby=23\nsummary=9\n", "UTC", T12_19, T38, kAcross, 5,
     "+REC\n7 2147479200\n9 1\n+END\n+REC\n7 2147482800\n9 3\n+END\n+REC\n7 2147486400\n9 2\n+END\n"},
    {"DayAcross2038", "[group]\ntype=SUMMARY\ngroupby=27\nsummary=9\n", "UTC", T12_19, T38, kAcross, 1, ""},
    {"OnlineTimeAcross2038",
     "[group]\ntype=SUMMARY\ngroupby=23\nsummary=9,52\n[fields metadata precompiled]\n52=600\n", "UTC", T12_19, T38,
     kAcross, 5, "+REC\n7 2147482800\n9 3\n52 602\n+END\n+REC\n7 2147486400\n9 2\n52 1200\n+END\n"},
    {"DateAcross2038", "[group]\ntype=SUMMARY\ngroupby=7\nsummary=9\norderby=7,-1\n", "UTC", T12_19, T38, kAcross,
     6, "+REC\n7 2147489999\n9 1\n+END\n+REC\n7 2147486400\n9 1\n+END\n+REC\n7 2147483648\n9 1\n+END\n+REC\n7 2147483647\n9 1\n+END\n"},
};

// Every table of the store with the dates (field 7) made relative to base:
// by path below the root, its rows as "id=value" texts.
using Store = std::map<std::string, std::vector<std::string>>;

struct Outcome {
  Store store;
  size_t rows = 0;
  std::string peek, peek_csv;
};

Outcome run_report(const Case &c, const LogKind &k, time_t base) {
  Outcome out;
  reqlog::WorkDir wd;
  std::vector<int64_t> times;
  for (int64_t o : c.offsets) times.push_back(base + o);
  reqlog::write_log(wd.logs(), std::string(reqlog::prefix(k.format)) + "dated", dated(k, times));
  ReportDriver d(c.definition, base, base + 45 * kDay - 1, c.zone);
  EXPECT_TRUE(d.parsed()) << d.error();
  if (!d.parsed()) return out;
  report_translate_relative_dates(d.rep);
  EXPECT_EQ(d.run(), -1) << d.error();
  for (const auto &[path, bytes] : reportdrv::store_files(d.root_path())) {
    grouptest::Table t = grouptest::read_table(d.root_path() + path);
    if (!t.ok) continue;
    std::vector<std::string> &rows = out.store[path];
    for (const auto &row : t.rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        std::string v = row[i];
        if (t.header[i].first == 7) v = std::to_string(std::stoll(v) - static_cast<long long>(base));
        line += std::to_string(t.header[i].first) + "=" + v + " ";
      }
      rows.push_back(line);
    }
    if (path == "root") out.rows = t.rows.size();
  }
  out.peek = command_output(std::string(KX_BIN_DIR) + "/reportpeek '" + d.root_file() + "'");
  out.peek_csv = command_output(std::string(KX_BIN_DIR) + "/reportpeek -c '" + d.root_file() + "'");
  return out;
}

class Late : public ::testing::TestWithParam<std::tuple<Case, LogKind>> {};

TEST_P(Late, ReportsAsTheSameCalendarEarlier) {
  const auto &[c, k] = GetParam();
  const Outcome early = run_report(c, k, c.early);
  const Outcome late = run_report(c, k, c.late);
  EXPECT_EQ(early.rows, c.rows);
  EXPECT_EQ(late.rows, c.rows);
  EXPECT_EQ(late.store, early.store);
  if (!c.late_peek.empty()) {
    EXPECT_NE(late.peek.find(c.late_peek), std::string::npos) << late.peek;
  }
}

// Times of 64 bits go on past 2106 (2014 and 2110 have the same calendar) in
// the stored tables. (reportpeek shows every time as its low 32 bits.)
TEST(Late, SixtyFourBitTimesPast2106) {
  constexpr time_t T14 = 1388534400;    // 2014-01-01 00:00:00 UTC
  constexpr time_t T2110 = 4417977600;  // 2110-01-01 00:00:00 UTC
  for (const LogKind k : {LogKind{Format::TXT, 0x44}, LogKind{Format::EB, 0x44}}) {
    for (Case c : {kCases[0], kCases[2], kCases[5]}) {
      c.early = T14;
      c.late = T2110;
      const Outcome early = run_report(c, k, c.early);
      const Outcome late = run_report(c, k, c.late);
      EXPECT_EQ(late.rows, c.rows) << c.name;
      EXPECT_EQ(late.store, early.store) << c.name;
    }
  }
}

// A browse window across 2106-02-07 06:28:16 UTC (2^32 seconds) of a log
// with 64-bit times counts its whole length.
TEST(Late, OnlineTimeAcross2106) {
  constexpr time_t T = 4294967296;
  const Case c{"Online", "[group]\ntype=SUMMARY\ngroupby=3\nsummary=52\n[fields metadata precompiled]\n52=600\n",
               "UTC", 0, 0, {900, 950, 1100}, 2, ""};
  for (const LogKind k : {LogKind{Format::TXT, 0x44}, LogKind{Format::EB, 0x44}}) {
    const Outcome r = run_report(c, k, T - 1000);
    EXPECT_EQ(r.store.at("root"), (std::vector<std::string>{"3=u0 52=800 ", "3=u1 52=600 "}));
  }
}

// A scheduled run's period and next run of 2040 are those of 2012 moved
// on; a demand run's period comes from 2040 dates in its filter.
TEST(Late, PeriodsOf2040) {
  report_tz tz;
  ASSERT_TRUE(tz.load("Europe/Berlin"));
  // Dates of a run: midnight, a spring-change day, a summer afternoon.
  for (time_t offset : {time_t{0}, 88 * kDay + 3 * 3600, 190 * kDay + 15 * 3600 + 17}) {
    for (int code : {23, 27, 29, 30, 37}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " code " + std::to_string(code));
      time_t early[4], late[4];
      calculate_times(tz, T12 + offset, code, &early[0], &early[1], &early[2], &early[3]);
      calculate_times(tz, T40 + offset, code, &late[0], &late[1], &late[2], &late[3]);
      ASSERT_NE(late[2], 0);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(late[i] - T40, early[i] - T12) << i;
    }
  }
  FILTER_RULE *from = report_definition_add_filter(">= 2208988800", nullptr, 7, nullptr, nullptr, 0);
  FILTER_RULE *both = report_definition_add_filter("<= 4417977600", from, 7, nullptr, nullptr, 0);
  ASSERT_NE(both, nullptr);
  time_t start = 0, end = 0;
  EXPECT_EQ(report_demand_period(both, &start, &end), -1);
  EXPECT_EQ(start, T40);
  EXPECT_EQ(end, time_t{4417977600});
  free_filter_rule(both);
}

// The CSV form prints the bucket starts as local dates (the work folder's
// zone is CET).
TEST(Late, ReportpeekPrintsLocalDatesOf2040) {
  for (const LogKind k : {LogKind{Format::TXT, 0x43}, LogKind{Format::EB, 0x44}}) {
    const Outcome r = run_report(kCases[0], k, T40);
    EXPECT_NE(r.peek_csv.find("\"2040-01-01 01:00:00\",\"2\"\n\"2040-01-01 02:00:00\",\"2\"\n"), std::string::npos)
        << r.peek_csv;
    EXPECT_NE(r.peek_csv.find("\"2040-02-10 01:00:00\",\"1\"\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Late,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(LogKind{Format::TXT, 0x43}, LogKind{Format::TXT, 0x44},
                                         LogKind{Format::EB, 0x43}, LogKind{Format::EB, 0x44})),
    [](const ::testing::TestParamInfo<std::tuple<Case, LogKind>> &i) {
      const LogKind &k = std::get<1>(i.param);
      return std::string(std::get<0>(i.param).name) + (k.format == Format::TXT ? "_TXT_" : "_EB_") +
             (k.date_type == 0x44 ? "64" : "32");
    });

}  // namespace
