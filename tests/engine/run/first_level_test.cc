// Level 0 of a report as the worker runs it: read, counted and its detail
// rows written on three threads, the store byte for byte what one thread
// makes (over three log formats, files that end inside a block, derived
// keys, a filter, a level that spills, keys of the request data's words); a
// pool whose threads are all busy leaves the work to the report's thread;
// the run is charged the temporary bytes the one-thread run is; a size
// limit and a cancel still end the level.
#include "src/report/run/subreport.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "src/report/fields/fields.h"
#include "src/report/lists/kwsearch.h"
#include "src/report/run/pool.h"
#include "tests/engine/derive_fixture.h"
#include "tests/fixtures/report_driver.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reportdrv::ReportDriver;

constexpr time_t T = 1200000000;

uint32_t next(uint32_t &x) {
  x = x * 1103515245u + 12345u;
  return x >> 8;
}

std::string uri_of(uint32_t r, int i) {
  // One user browses thousands of hosts of its own: a level of hosts spills.
  if (r % 5 == 0) return "http://h" + std::to_string(r) + ".many.example/x" + std::to_string(i % 3);
  return "http://www.site" + std::to_string((r >> 4) % 700) + (r % 3 ? ".com/p" : ".co.uk/q") + std::to_string(r % 9);
}

// About 40 000 records in three files of the three formats, their times
// interleaved, one file ending early: many blocks, and blocks that hold
// rows of several files.
void write_logs() {
  uint32_t x = 777;
  std::vector<reqlog::SbRecord> sb;
  for (int i = 0; i < 24000; ++i) {
    const uint32_t r = next(x);
    reqlog::SbRecord rec;
    rec.time = static_cast<int32_t>(T + i);
    const int u = static_cast<int>(r % 40);
    rec.ip = 0x0A000001u + static_cast<uint32_t>(u);
    rec.user = "user" + std::to_string(u);
    rec.group = "group" + std::to_string(u % 4);
    rec.uri = uri_of(r, i);
    rec.cats = std::string(1, static_cast<char>(1 + r % 30));
    rec.denied = static_cast<uint8_t>(r % 11 == 0);
    sb.push_back(rec);
  }
  reqlog::LogImage img = reqlog::sb_image(sb);
  for (const auto &r : sb) img.times.push_back(r.time);
  reqlog::write_log("../logs", std::string(reqlog::prefix(reqlog::Format::SB)) + "a", img);

  std::vector<std::string> eb;
  std::vector<int64_t> eb_times;
  for (int i = 0; i < 9000; ++i) {
    const uint32_t r = next(x);
    const int32_t t = static_cast<int32_t>(T + 2 * i + 1);
    eb.push_back(reqlog::eb_sample_record(t, 0xC0A80001u + r % 7, "eb" + std::to_string(r % 25), uri_of(r, i), i));
    eb_times.push_back(t);
  }
  reqlog::LogImage e = reqlog::eb_image(reqlog::eb_header(reqlog::eb_sample_fields(), reqlog::eb_sample_constants()),
                                        eb, eb_times);
  e.times = eb_times;
  reqlog::write_log("../logs", std::string(reqlog::prefix(reqlog::Format::EB)) + "b", e);

  std::vector<std::string> lines;
  std::vector<int64_t> txt_times;
  for (int i = 0; i < 8000; ++i) {
    const uint32_t r = next(x);
    const int64_t t = T + 3 * i + 2;
    lines.push_back(std::to_string(t) + " " + uri_of(r, i) + " 10.0.0." + std::to_string(r % 50) + " tx" +
                    std::to_string(r % 30) + " g" + std::to_string(r % 3) + " " + std::to_string(r % 2) + " " +
                    std::to_string(1 + r % 20) + "," + std::to_string(21 + r % 9));
    txt_times.push_back(t);
  }
  reqlog::LogImage tx = reqlog::txt_image("", lines, txt_times);
  tx.times = txt_times;
  reqlog::write_log("../logs", std::string(reqlog::prefix(reqlog::Format::TXT)) + "c", tx);
}


struct outcome {
  int result = 0;
  std::string error;
  long long done = 0;
  bool spilled = false;
  long long end_temp = 0;  // temporary bytes charged at the end
  std::map<std::string, std::string> files;
};

// The run of definition with level 0 on first (null: row by row on this
// thread) and the second stage on a pool of one.
outcome run_on(report_pool *first, const std::string &definition, long long max_temp = 0, bool cancel = false,
              const std::string &keywords = "") {
  report_pool one(1);
  ReportDriver d(definition, T, T + 30000);
  EXPECT_TRUE(d.parsed()) << d.error();
  if (!keywords.empty()) {
    kwsearch_engine *e = kwsearch_new_engine();
    EXPECT_EQ(kwsearch_load_file(e, keywords.c_str()), 0) << keywords;
    d.rep->keyword_search_engine.reset(e, kwsearch_destroy_engine);
  }
  d.pool = &one;
  d.first_level_pool = first;
  d.settings.max_temp_size = max_temp;
  // Caches of a few entries: a derived value that a row kept from another
  // thread would soon name another row's host or domain.
  report_field_cache_set_size(d.rep, 2);
  if (cancel) d.rep->cancel.store(1);
  outcome o;
  o.result = d.run();
  o.error = d.error();
  o.done = d.rep->recs_done;
  o.spilled = d.spilled();
  o.end_temp = d.rep->size_temp;
  if (o.result == -1) o.files = reportdrv::store_files(d.root_path());
  return o;
}

void expect_same(const outcome &one, const outcome &many, const std::string &what) {
  ASSERT_EQ(many.result, -1) << what << ": " << many.error;
  EXPECT_EQ(many.done, one.done) << what;
  ASSERT_EQ(many.files.size(), one.files.size()) << what;
  for (const auto &[name, bytes] : one.files) {
    auto it = many.files.find(name);
    ASSERT_NE(it, many.files.end()) << name << " (" << what << ")";
    EXPECT_TRUE(it->second == bytes) << name << " differs (" << what << ")";
  }
}

const std::string S = "[group]\ntype=SUMMARY\n";

const std::vector<std::string> kDefinitions = {
    // Users, then each user's domains (the benchmark's report).
    S + "groupby=3\nsummary=9,11,65,66\norderby=9,-1\n" + S + "groupby=48\nsummary=9,11,65,66\norderby=9,-1\n",
    // A derived key at level 0, details of several kinds below it.
    S + "groupby=48\nsummary=9,11\norderby=9,-1\n" + S + "groupby=3\nsummary=9\norderby=9,-1\n" +
        "[group]\ntype=DETAIL\ndetails=1,3,32,4\norderby=1,-1\n",
    // A filter, and a level of hosts that spills.
    S + "groupby=32\nsummary=9,11\norderby=9,-1\n" + S + "groupby=3\nsummary=9\n" +
        "[static_filter]\nurl=!% \"/p1\"\n",
    // Domains (derived here), then each domain's hosts: the detail rows
    // carry a field derived from the same URL.
    S + "groupby=48\nsummary=9\norderby=9,-1\n" + S + "groupby=32\nsummary=9,11\norderby=9,-1\n" +
        "[fields metadata precompiled]\n48=|*\n",
    // Addresses at level 0, hours below.
    S + "groupby=2\nsummary=9,11\norderby=9,-1\n" + S + "groupby=20\nsummary=9\n",
};

class FirstLevel : public ::testing::Test {
 protected:
  reqlog::WorkDir wd;
  void SetUp() override { write_logs(); }
};

TEST_F(FirstLevel, TheStoreIsTheSameOnOneThreadAndOnThree) {
  // A host table of a few entries on the counting thread: a derived value
  // it leaves in a row would soon name another row's host.
  fields_set_thread_host_slots(4);
  for (size_t i = 0; i < kDefinitions.size(); ++i) {
    const outcome one = run_on(nullptr, kDefinitions[i]);
    ASSERT_EQ(one.result, -1) << i << ": " << one.error;
    ASSERT_GT(one.files.size(), 20u) << i;
    EXPECT_GE(one.done, 41000) << i;
    // The level of hosts has more hosts than a level keeps groups.
    EXPECT_EQ(one.spilled, i == 2) << i;
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      report_pool pool(threads);
      expect_same(one, run_on(&pool, kDefinitions[i]), "definition " + std::to_string(i) + ", " +
                                                           std::to_string(threads) + " threads");
    }
  }
  fields_set_thread_host_slots(FIELDS_HOST_SLOTS);
}

// With every pool thread taken by other work the report's thread reads,
// counts and writes alone, once the helpers are late; the store is the same.
TEST_F(FirstLevel, ABusyPoolLeavesTheWorkToTheReportsThread) {
  const outcome one = run_on(nullptr, kDefinitions[0]);
  ASSERT_EQ(one.result, -1) << one.error;
  report_pool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 2; ++i) pool.submit([gate] { gate.wait(); });
  const outcome busy = run_on(&pool, kDefinitions[0]);
  release.set_value();
  expect_same(one, busy, "busy pool");
}

// Levels 0 that keep only their top groups: a key turned down takes its
// detail table with it, and what it was charged is given back.
const std::vector<std::string> kEvicting = {
    S + "groupby=32\nsummary=9,11\ntopk=12\norderby=9,-1\n" + S + "groupby=3\nsummary=9\n",
    S + "groupby=48\nsummary=9\ntopk=6\n" + S + "groupby=32\nsummary=9,11\n" +
        "[group]\ntype=DETAIL\ndetails=1,3,4\n[fields metadata precompiled]\n48=|*\n",
};

// Level 0 alone of definition on first (null: row by row on this thread)
// with a temporary-size limit: whether it ends well, what it was charged at
// the end of its rows, and the most it was charged (its table included).
struct level0 {
  int result = 0;
  std::string error;
  long long temp = 0, peak = 0;
};
level0 level0_on(report_pool *first, const std::string &definition, long long max_temp) {
  ReportDriver d(definition, T, T + 30000);
  EXPECT_TRUE(d.parsed()) << d.error();
  d.first_level_pool = first;
  d.level0_only = true;
  d.settings.max_temp_size = max_temp;
  level0 o;
  o.result = d.run();
  o.error = d.error();
  o.temp = d.level0_temp();
  o.peak = d.rep->peak_temp;
  return o;
}

// Level 0 charges the run with what its detail rows take, once, and gives
// back what a dropped group took, whole: on any number of threads it ends
// with the temporary size of the one-thread run, within a limit of the most
// the one-thread run took (where no group goes, what it wrote and its table:
// a run charged twice for its rows passes it by far).
TEST_F(FirstLevel, Level0IsChargedWhatItWroteOnAnyNumberOfThreads) {
  std::vector<std::string> definitions = kEvicting;
  for (size_t i = 0; i < 3; ++i) definitions.push_back(kDefinitions[i]);
  for (size_t i = 0; i < definitions.size(); ++i) {
    const std::string what = "definition " + std::to_string(i);
    const level0 one = level0_on(nullptr, definitions[i], 0);
    ASSERT_EQ(one.result, -1) << what << ": " << one.error;
    ASSERT_GT(one.temp, 0) << what;
    const level0 tight = level0_on(nullptr, definitions[i], one.peak);
    EXPECT_EQ(tight.result, -1) << what << ": " << tight.error;
    for (unsigned threads : {1u, 3u}) {
      report_pool pool(threads);
      const std::string with = what + ", " + std::to_string(threads) + " threads, limit " + std::to_string(one.peak);
      const level0 many = level0_on(&pool, definitions[i], one.peak);
      EXPECT_EQ(many.result, -1) << with << ": " << many.error;
      EXPECT_EQ(many.temp, one.temp) << with;
    }
  }
}

// The whole run, second stage included, ends with the same temporary size
// on any number of threads.
TEST_F(FirstLevel, TheRunEndsWithTheOneThreadRunsTemporarySize) {
  std::vector<std::string> definitions = kEvicting;
  for (size_t i = 0; i < 3; ++i) definitions.push_back(kDefinitions[i]);
  for (size_t i = 0; i < definitions.size(); ++i) {
    const outcome one = run_on(nullptr, definitions[i]);
    ASSERT_EQ(one.result, -1) << i << ": " << one.error;
    report_pool pool(3);
    const outcome many = run_on(&pool, definitions[i]);
    expect_same(one, many, "definition " + std::to_string(i));
    EXPECT_EQ(many.end_temp, one.end_temp) << i;
  }
}

// A temporary-size limit passed at level 0 fails the run with its text on
// any number of threads; a cancel ends it with no error.
TEST_F(FirstLevel, ALimitOrACancelEndsTheLevel) {
  for (unsigned threads : {1u, 3u}) {
    report_pool pool(threads);
    const outcome limited = run_on(&pool, kDefinitions[0], 50000);
    EXPECT_EQ(limited.result, 0) << threads;
    EXPECT_EQ(limited.error.rfind("Error 10601: (status) Temporary File Size Limit", 0), 0u) << limited.error;
    const outcome cancelled = run_on(&pool, kDefinitions[0], 0, true);
    EXPECT_EQ(cancelled.result, 0) << threads;
    EXPECT_EQ(cancelled.error, "") << threads;
  }
}

// Text events (type 8) whose request data holds words of a keyword list,
// over more blocks than one: a report keyed on the data's words at level 0
// or below stores on three threads what it stores on one. (The counting
// thread finds the words of the key, the writer those of the detail row:
// an entry the counting thread left behind would name freed memory.)
TEST(FirstLevelDataWords, KeyedOnTheDataWordsTheStoreIsTheSameOnThreeThreads) {
  enginetest::InstallRoot root;
  enginetest::write_file(root.path() + "/kw.txt", "pets x dog OR cat\ngambling x poker OR casino\nweapons x gun\n");
  reqlog::WorkDir wd;
  using reqlog::EbField;
  const std::vector<EbField> per = {{7, 0x43, "DATE"}, {1, 0x16, "URI"}, {3, 0x16, "USER"}, {64, 0x16, "DATA"}};
  const std::vector<EbField> constants = {EbField{63, 0x03, "TYPE", EbField::Int, 8, ""}};
  const char *const words[] = {"dog", "cat", "poker", "casino", "gun", "plain"};
  std::vector<std::string> recs;
  std::vector<int64_t> times;
  uint32_t x = 99;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t r = next(x);
    times.push_back(T + i);
    std::string data = std::string("a ") + words[r % 6] + " and " + words[(r >> 5) % 6] + " " + std::to_string(r % 13);
    recs.push_back(reqlog::le32(static_cast<uint32_t>(T + i)) + reqlog::cstr(uri_of(r, i)) +
                   reqlog::cstr("u" + std::to_string(r % 17)) + reqlog::cstr(data));
  }
  reqlog::LogImage img = reqlog::eb_image(reqlog::eb_header(per, constants), recs, times);
  img.times = times;
  reqlog::write_log("../logs", std::string(reqlog::prefix(reqlog::Format::EB)) + "ev", img);
  const std::vector<std::string> definitions = {
      S + "groupby=70\nsummary=9\norderby=9,-1\n" + S + "groupby=3\nsummary=9\norderby=9,-1\n" +
          "[group]\ntype=DETAIL\ndetails=1,70\norderby=1,-1\n",
      S + "groupby=3\nsummary=9\norderby=9,-1\n" + S + "groupby=70\nsummary=9\norderby=9,-1\n" +
          "[group]\ntype=DETAIL\ndetails=1,70\norderby=1,-1\n",
  };
  for (size_t i = 0; i < definitions.size(); ++i) {
    const outcome one = run_on(nullptr, definitions[i], 0, false, "/kw.txt");
    ASSERT_EQ(one.result, -1) << i << ": " << one.error;
    ASSERT_GT(one.files.size(), 5u) << i;
    EXPECT_GE(one.done, 20000) << i;
    for (unsigned threads : {1u, 3u}) {
      report_pool pool(threads);
      expect_same(one, run_on(&pool, definitions[i], 0, false, "/kw.txt"),
                  "data words " + std::to_string(i) + ", " + std::to_string(threads) + " threads");
    }
  }
}

}  // namespace
