// Column totals over finished report tables (the base of a threshold's
// percentages) at the top of the counters' range: they stay at the top,
// never wrap to a negative total.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/report/definition/definition.h"
#include "src/report/filter/filter.h"
#include "tests/fixtures/report_table_writer.h"
#include "tests/fixtures/tmpdir.h"

namespace {

using fixtures::tv_num;
using fixtures::tv_text;

struct RuleFree {
  void operator()(FILTER_RULE *r) const { free_filter_rule(r); }
};

TEST(CounterTotals, ThresholdPercentsOfRowsAtTheTop) {
  TempDir dir{"kxtotals"};
  const uint64_t top = INT64_MAX;
  // Two rows at the top: each is half of the exact total, and all of a
  // total held at the top; a wrapped total (-2) would make them 0%.
  const std::string path = dir.file("t.tbl");
  ASSERT_TRUE(fixtures::write_table(path, {{3, 0x16}, {9, 0x04}, {33, 0x04}},
                                    {{tv_text("a"), tv_num(top), tv_num(top)},
                                     {tv_text("b"), tv_num(top), tv_num(top)}}));
  const struct {
    const char *rule;
    int reached;
  } cases[] = {{">= 50", 1}, {"== 100", 1}, {"== 0", 0}};
  for (const auto &c : cases) {
    std::unique_ptr<FILTER_RULE, RuleFree> r(report_definition_add_filter(c.rule, nullptr, 33, nullptr, nullptr, 0));
    ASSERT_TRUE(r) << c.rule;
    int reached = -5;
    EXPECT_EQ(check_threshold(&reached, path.c_str(), r.get(), nullptr), -1);
    EXPECT_EQ(reached, c.reached) << c.rule;
  }
}

}  // namespace
