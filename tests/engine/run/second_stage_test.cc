// The second stage on a pool: the same report store, byte for byte, with
// one thread and with many (numbered files of deeper levels, sub-report
// links, top-k survivors, spill passes, truncation, details); the size
// limits still fail a run with their text; a cancel set before the stage
// runs no table.
#include "src/report/run/subreport.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/report/run/pool.h"
#include "tests/fixtures/report_driver.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reportdrv::ReportDriver;

constexpr time_t T = 1200000000;

// 6000 records: 12 users in 3 groups over 400 sites, and one user with 5200
// hosts of their own (a level of hosts spills past 5000 groups).
void write_logs() {
  std::vector<reqlog::SbRecord> recs;
  uint32_t x = 12345;
  for (int i = 0; i < 12000; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = x >> 8;
    reqlog::SbRecord rec;
    rec.time = static_cast<int32_t>(T + i);
    const int u = static_cast<int>(r % 12);
    rec.ip = 0x0A000001u + static_cast<uint32_t>(u);
    rec.user = "user" + std::to_string(u);
    rec.group = "group" + std::to_string(u % 3);
    const int site = static_cast<int>((r >> 4) % 400);
    rec.uri = u == 5 && i % 2 ? "http://h" + std::to_string(i / 2) + ".one.example/"
                              : "http://www.site" + std::to_string(site) + ".com/p" + std::to_string(r % 9);
    rec.cats = std::string(1, static_cast<char>(1 + site % 20));
    rec.denied = static_cast<uint8_t>(site % 11 == 0);
    recs.push_back(rec);
  }
  reqlog::LogImage img = reqlog::sb_image(recs);
  for (const auto &r : recs) img.times.push_back(r.time);
  reqlog::write_log("../logs", std::string(reqlog::prefix(reqlog::Format::SB)) + "a", img);
}

const std::string S = "[group]\ntype=SUMMARY\n";

// Four levels with numbered files at three of them, top-k, truncation by
// views, a spilling level of hosts, and details.
const std::string kDefinition =
    S + "groupby=4\nsummary=9,11\norderby=9,-1\n" + S + "groupby=3\nsummary=9,11\ntopk=8\n" + S +
    "groupby=32\nsummary=9\norderby=9,-1\nview=bar_2d!32,9!40!0\n" + "[group]\ntype=DETAIL\ndetails=1,3,32\norderby=1,-1\n";

// Every file below root (relative path -> bytes).

struct outcome {
  int result;
  std::string error;
  std::map<std::string, std::string> files;
};

outcome run_on(unsigned threads, const std::string &definition, long long max_report = 0, long long max_temp = 0) {
  report_pool pool(threads);
  ReportDriver d(definition, T, T + 20000);
  EXPECT_TRUE(d.parsed()) << d.error();
  d.pool = &pool;
  d.settings.max_report_size = max_report;
  d.settings.max_temp_size = max_temp;
  outcome o;
  o.result = d.run();
  o.error = d.error();
  if (o.result == -1) o.files = reportdrv::store_files(d.root_path());
  return o;
}

TEST(SecondStage, TheStoreIsTheSameWithOneThreadAndWithMany) {
  reqlog::WorkDir wd;
  write_logs();
  const outcome one = run_on(1, kDefinition);
  ASSERT_EQ(one.result, -1) << one.error;
  // The store holds the root table and the tables of three deeper levels.
  ASSERT_GT(one.files.size(), 100u);
  for (unsigned threads : {2u, 5u, 8u}) {
    const outcome many = run_on(threads, kDefinition);
    ASSERT_EQ(many.result, -1) << many.error;
    ASSERT_EQ(many.files.size(), one.files.size()) << threads;
    for (const auto &[name, bytes] : one.files) {
      auto it = many.files.find(name);
      ASSERT_NE(it, many.files.end()) << name << " with " << threads;
      EXPECT_TRUE(it->second == bytes) << name << " differs with " << threads << " threads";
    }
  }
}

// A limit the run passes fails it with that limit's text whatever the
// number of threads (the bytes named may differ).
TEST(SecondStage, ASizeLimitPassedFailsTheRunWithItsText) {
  reqlog::WorkDir wd;
  write_logs();
  const outcome whole = run_on(1, kDefinition);
  ASSERT_EQ(whole.result, -1) << whole.error;
  long long bytes = 0;
  for (const auto &f : whole.files) bytes += static_cast<long long>(f.second.size());
  for (unsigned threads : {1u, 4u}) {
    const outcome report = run_on(threads, kDefinition, bytes / 2);
    EXPECT_EQ(report.result, 0) << threads;
    EXPECT_EQ(report.error.rfind("Error 10600: (status) Report File Size Limit", 0), 0u) << report.error;
    const outcome temp = run_on(threads, kDefinition, 0, 20000);
    EXPECT_EQ(temp.result, 0) << threads;
    EXPECT_EQ(temp.error.rfind("Error 10601: (status) Temporary File Size Limit", 0), 0u) << temp.error;
  }
  // A limit the whole run stays within passes on any number of threads.
  for (unsigned threads : {1u, 4u}) {
    const outcome roomy = run_on(threads, kDefinition, bytes * 4, bytes * 8);
    EXPECT_EQ(roomy.result, -1) << roomy.error;
  }
}

// A cancel seen before the stage takes a table stops it with no table run
// and no error: the queued tables stay as level 0 wrote them.
TEST(SecondStage, ACancelledRunTakesNoTable) {
  reqlog::WorkDir wd;
  write_logs();
  report_pool pool(4);
  const std::string two = S + "groupby=3\nsummary=9\n" + S + "groupby=48\nsummary=9\norderby=9,-1\n";
  ReportDriver d(two, T, T + 20000);
  ASSERT_TRUE(d.parsed()) << d.error();
  d.pool = &pool;
  d.rep->cancel.store(1);
  EXPECT_EQ(d.run(), -1) << d.error();
  EXPECT_EQ(d.error(), "");
}

// A cancelled run takes no further table from its queue, on one thread or
// on several: its store is the store level 0 left, byte for byte (a table
// taken is moved away and the next level's table written in its place),
// though level 0 queued a table for each of its groups.
TEST(SecondStage, ACancelledRunWritesNoNextLevelTable) {
  reqlog::WorkDir wd;
  write_logs();
  ReportDriver level0(kDefinition, T, T + 20000);
  ASSERT_TRUE(level0.parsed()) << level0.error();
  level0.level0_only = true;
  ASSERT_EQ(level0.run(), -1) << level0.error();
  const auto left = reportdrv::store_files(level0.root_path());
  ASSERT_GT(left.size(), 1u);
  ASSERT_GT(run_on(1, kDefinition).files.size(), left.size() + 100);
  for (unsigned threads : {1u, 4u}) {
    report_pool pool(threads);
    ReportDriver d(kDefinition, T, T + 20000);
    ASSERT_TRUE(d.parsed()) << d.error();
    d.pool = &pool;
    d.rep->cancel.store(1);
    EXPECT_EQ(d.run(), -1) << d.error();
    EXPECT_EQ(d.error(), "");
    const auto files = reportdrv::store_files(d.root_path());
    EXPECT_EQ(files.size(), left.size()) << threads << " threads";
    for (const auto &[name, bytes] : left) {
      auto it = files.find(name);
      ASSERT_NE(it, files.end()) << name << " with " << threads << " threads";
      EXPECT_TRUE(it->second == bytes) << name << " was taken with " << threads << " threads";
    }
  }
}

}  // namespace
