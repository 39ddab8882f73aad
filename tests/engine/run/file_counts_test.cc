// The file counters of a level below the first: users, then each user's
// hosts, count on their second level the files, allowed files and denied
// files that a report of hosts alone counts, over a log that carries the
// request-properties field and over one that leaves them to the URL.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/engine/group_fixture.h"
#include "tests/fixtures/report_driver.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reportdrv::ReportDriver;

constexpr time_t T = 1200000000;

// Per host: requests, files, allowed files, denied files.
using Counts = std::map<std::string, std::vector<long long>>;

const int kCounters[] = {FIELD_REQUESTCOUNT, FIELD_FILESCOUNT, FIELD_FILESALLOWED, FIELD_FILESDENIED};

// Adds every row of table t keyed by host to *sum.
void add_hosts(const grouptest::Table &t, Counts *sum) {
  for (size_t i = 0; i < t.rows.size(); ++i) {
    std::vector<long long> &c = (*sum)[t.at(i, FIELD_URIHOST)];
    c.resize(std::size(kCounters));
    for (size_t k = 0; k < std::size(kCounters); ++k) c[k] += std::stoll(t.at(i, kCounters[k]));
  }
}

bool keyed_by_host(const grouptest::Table &t) {
  for (const auto &[id, type] : t.header)
    if (id == FIELD_URIHOST) return true;
  return false;
}

// Three users over four hosts; pages and files, some denied. With
// `props`, each record carries its request bits (1 denied, 2 page, 4
// file) as the grouping's own rows do.
void write_log(const std::string &dir, bool props) {
  using reqlog::EbField;
  std::vector<EbField> per = {{7, 0x43, "DATE"}, {3, 0x16, "USER"}, {1, 0x16, "URI"}, {6, 0x71, "DENIEDFLAG"}};
  if (props) per.push_back({FIELD_REQUEST_PROPS, 0x01, "PROPS"});
  const char *const paths[] = {"/", "/a.gif", "/b.css", "/index.html", "/c.zip", "/d.png", "/dir/"};
  std::vector<std::string> recs;
  std::vector<int64_t> times;
  for (int i = 0; i < 120; ++i) {
    const int32_t t = static_cast<int32_t>(T + i);
    const std::string path = paths[(i * 5 + i / 7) % std::size(paths)];
    const bool file = path.find('.') != std::string::npos && path.find(".html") == std::string::npos;
    const bool denied = i % 4 == 1 || i % 9 == 0;
    std::string r = reqlog::le32(static_cast<uint32_t>(t)) + reqlog::cstr("user" + std::to_string(i % 3)) +
                     reqlog::cstr("http://h" + std::to_string((i / 2) % 4) + ".example" + path) +
                     std::string(1, static_cast<char>(denied));
    if (props) r += std::string(1, static_cast<char>((denied ? 1 : 0) | (file ? 4 : 2)));
    recs.push_back(r);
    times.push_back(t);
  }
  const std::vector<EbField> constants = {EbField{63, 0x03, "TYPE", EbField::Int, 1, ""}};
  reqlog::LogImage img = reqlog::eb_image(reqlog::eb_header(per, constants), recs, times);
  reqlog::write_log(dir, std::string(reqlog::prefix(reqlog::Format::EB)) + "props", img);
}

const std::string kSummary = "summary=9,15,16,17\n";

class FileCounts : public ::testing::TestWithParam<bool> {};

TEST_P(FileCounts, TheSecondLevelCountsTheFilesOfAOneLevelReport) {
  reqlog::WorkDir wd;
  write_log(wd.logs(), GetParam());

  Counts alone;
  {
    ReportDriver d("[group]\ntype=SUMMARY\ngroupby=32\n" + kSummary, T, T + 1000);
    ASSERT_TRUE(d.parsed()) << d.error();
    ASSERT_EQ(d.run(), -1) << d.error();
    const grouptest::Table t = grouptest::read_table(d.root_file());
    ASSERT_TRUE(t.ok);
    add_hosts(t, &alone);
  }
  ASSERT_EQ(alone.size(), 4u);
  // The log has files, allowed and denied.
  long long files = 0, allowed = 0, denied = 0;
  for (const auto &[host, c] : alone) files += c[1], allowed += c[2], denied += c[3];
  ASSERT_GT(allowed, 0);
  ASSERT_GT(denied, 0);
  ASSERT_EQ(files, allowed + denied);

  ReportDriver d("[group]\ntype=SUMMARY\ngroupby=3\n" + kSummary + "[group]\ntype=SUMMARY\ngroupby=32\n" + kSummary, T,
                 T + 1000);
  ASSERT_TRUE(d.parsed()) << d.error();
  ASSERT_EQ(d.run(), -1) << d.error();
  // Each user's table of hosts, summed over the users.
  Counts below;
  int tables = 0;
  for (const auto &[name, bytes] : reportdrv::store_files(d.root_path())) {
    const grouptest::Table t = grouptest::read_table(d.root_path() + name);
    if (!t.ok || !keyed_by_host(t)) continue;
    add_hosts(t, &below);
    tables++;
  }
  EXPECT_EQ(tables, 3);
  EXPECT_EQ(below, alone);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutRequestBits, FileCounts, ::testing::Bool());

}  // namespace
