// A temporary-size limit ends a run with its own text whatever road the
// run takes when it passes it: the rows of level 0, the queue entries of a
// level that keeps its top groups, the files of a sort, the levels below,
// on the report's thread or on three.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/report/run/pool.h"
#include "tests/fixtures/report_driver.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reportdrv::ReportDriver;

constexpr time_t T = 1200000000;

void write_log(const std::string &dir) {
  std::vector<reqlog::SbRecord> recs;
  uint32_t x = 4242;
  for (int i = 0; i < 6000; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = x >> 8;
    reqlog::SbRecord rec;
    rec.time = static_cast<int32_t>(T + i);
    rec.ip = 0x0A000001u + r % 60;
    rec.user = "user" + std::to_string(r % 60);
    rec.group = "group" + std::to_string(r % 5);
    rec.uri = "http://h" + std::to_string((r >> 6) % 300) + ".example/p" + std::to_string(r % 7);
    rec.cats = std::string(1, static_cast<char>(1 + r % 20));
    rec.denied = static_cast<uint8_t>(r % 7 == 0);
    recs.push_back(rec);
  }
  reqlog::write_log(dir, std::string(reqlog::prefix(reqlog::Format::SB)) + "limit", reqlog::sb_image(recs));
}

const std::string S = "[group]\ntype=SUMMARY\n";

const std::vector<std::string> kDefinitions = {
    // Top users, then each one's hosts.
    S + "groupby=3\nsummary=9,11\ntopk=5\norderby=9,-1\n" + S + "groupby=32\nsummary=9\norderby=9,-1\n",
    // Top hosts (derived), then each one's users.
    S + "groupby=32\nsummary=9,11\ntopk=40\n" + S + "groupby=3\nsummary=9\norderby=9,-1\n",
    // Users, then each one's top hosts, then their addresses.
    S + "groupby=3\nsummary=9\norderby=9,-1\n" + S + "groupby=32\nsummary=9\ntopk=3\norderby=9,-1\n" + S +
        "groupby=2\nsummary=9\n",
    // Top groups with the rows of each below.
    S + "groupby=4\nsummary=9,11\ntopk=2\n[group]\ntype=DETAIL\ndetails=1,3,32\norderby=1,-1\n",
    // No top-k: users, then each one's hosts.
    S + "groupby=3\nsummary=9,11\norderby=9,-1\n" + S + "groupby=32\nsummary=9\norderby=9,-1\n",
};

struct outcome {
  int result = 0;
  std::string error;
  long long peak = 0;
};

outcome run_on(report_pool *first, const std::string &definition, long long max_temp) {
  report_pool one(1);
  ReportDriver d(definition, T, T + 10000);
  EXPECT_TRUE(d.parsed()) << d.error();
  d.pool = &one;
  d.first_level_pool = first;
  d.settings.max_temp_size = max_temp;
  outcome o;
  o.result = d.run();
  o.error = d.error();
  o.peak = d.rep->peak_temp;
  return o;
}

TEST(TempLimit, EveryRoadEndsWithTheLimitsText) {
  reqlog::WorkDir wd;
  write_log(wd.logs());
  for (size_t i = 0; i < kDefinitions.size(); ++i) {
    const outcome free_run = run_on(nullptr, kDefinitions[i], 0);
    ASSERT_EQ(free_run.result, -1) << i << ": " << free_run.error;
    ASSERT_GT(free_run.peak, 16) << i;
    // Limits from far below the most the run takes to just below it: each
    // passed somewhere else on the run's road.
    std::vector<long long> limits;
    for (int k = 1; k < 16; ++k) limits.push_back(free_run.peak * k / 16);
    for (long long back : {1, 2, 3, 5, 8, 13, 21}) limits.push_back(free_run.peak - back);
    for (unsigned threads : {0u, 3u}) {
      report_pool pool(threads ? threads : 1);
      for (long long limit : limits) {
        const outcome o = run_on(threads ? &pool : nullptr, kDefinitions[i], limit);
        const std::string what = "definition " + std::to_string(i) + ", limit " + std::to_string(limit) + " of " +
                                 std::to_string(free_run.peak) + ", " + std::to_string(threads) + " threads";
        EXPECT_EQ(o.result, 0) << what;
        EXPECT_EQ(o.error.rfind("Error 10601: (status) Temporary File Size Limit " + std::to_string(limit) +
                                    " Exceeded by ",
                                0),
                  0u)
            << what << ": " << o.error;
      }
    }
  }
}

}  // namespace
