// Continuous jobs through the real daemon against the private MariaDB: two
// jobs naming one result table, whichever runs first.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

class ContinuousE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_DB();
    ASSERT_TRUE(d_.ok());
    ASSERT_TRUE(d_.configure_jobs({"continuous"})) << d_.admin().error();
  }
  void TearDown() override {
    if (d_.running()) d_.stop(SIGTERM);
  }

  // An hourly job due at the start of this hour (it covers the last one)
  // writing into table, grouping by the field groupby.
  bool add_job(int id, const std::string &table, time_t hour, int groupby) {
    return d_.admin().exec(
        "insert into continuous_reports (report_id, name, login, next_run_time, run_interval, report_table, "
        "definition) values (" + std::to_string(id) + ", 'c', 'admin', from_unixtime(" + std::to_string(hour) +
        "), 23, '" + table + "', '[general]\\nversion=1\\n[group]\\ntype=SUMMARY\\ngroupby=" + std::to_string(groupby) +
        "\\nsummary=9\\n')");
  }
  // The job's status once its run has ended ("Processed Ok ..." or "Error ...").
  std::string status(int id) {
    return d_.wait_for_sql("select status from continuous_reports where report_id=" + std::to_string(id),
                           [](const std::string &v) {
                             return v.rfind("Processed Ok", 0) == 0 || v.rfind("Error", 0) == 0;
                           });
  }
  // Every row of table, in order, as one short text: the count and a digest.
  std::string rows(const std::string &table) {
    return d_.admin().scalar("select concat(count(*), ':', md5(group_concat(date, '/', groupby, '/', request_count "
                             "order by date, groupby separator ','))) from `" + table + "`");
  }

  kxtest::DaemonSandbox d_{"conte2e"};
};

// The job that wrote the table first keeps it: the other (grouping by
// another field) is refused with a
// status naming the table and the owner, and no row of the owner's goes
// (neither the period's removal nor the age cut-off runs for it). Both
// orders: the lower job number first (table shared_a), then the higher
// (shared_b).
TEST_F(ContinuousE2E, TwoJobsNamingOneTableKeepTheFirstJobsRows) {
  const time_t hour = time(nullptr) / 3600 * 3600;
  reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(200, static_cast<int32_t>(hour - 3600 + 5), 10)));
  ASSERT_TRUE(add_job(1, "shared_a", hour, 3) && add_job(4, "shared_b", hour, 3)) << d_.admin().error();
  ASSERT_TRUE(d_.start());
  for (int id : {1, 4}) EXPECT_EQ(status(id).rfind("Processed Ok", 0), 0u) << id << d_.log("error");
  const std::string a = rows("shared_a"), b = rows("shared_b");
  ASSERT_NE(a.rfind("0:", 0), 0u);
  ASSERT_EQ(a, b);
  ASSERT_TRUE(add_job(2, "shared_a", hour, 2) && add_job(3, "shared_b", hour, 2)) << d_.admin().error();
  EXPECT_EQ(status(2), "Error 10423: (process) The table 'shared_a' holds the results of continuous report 1");
  EXPECT_EQ(status(3), "Error 10423: (process) The table 'shared_b' holds the results of continuous report 4");
  EXPECT_EQ(rows("shared_a"), a);
  EXPECT_EQ(rows("shared_b"), b);
  EXPECT_EQ(d_.admin().scalar("select count(*) from shared_a_di"), "1");
  EXPECT_EQ(d_.admin().scalar("select count(*) from shared_b_di"), "1");
}

}  // namespace
