// Continuous jobs through the real daemon against the private MariaDB: two
// jobs naming one result table, whichever runs first.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/db/held_statement.h"
#include "tests/db/session_proxy.h"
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

  // Runs job 1 (into table) for the last hour, then sets it due again for
  // the same hour with the trigger hold on table: the rerun's statement
  // event waits in it for the user lock lock, which holder owns. The
  // period's start, or empty when a step failed.
  std::string rerun_held(const std::string &table, const std::string &event, const std::string &lock,
                         kxtest::AdminConnection &holder) {
    const time_t hour = time(nullptr) / 3600 * 3600;
    reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                      reqlog::sb_image(reqlog::sb_sample(200, static_cast<int32_t>(hour - 3600 + 5), 10)));
    if (!add_job(1, table, hour, 3) || !d_.start()) return "";
    if (status(1).rfind("Processed Ok", 0) != 0) return "";
    first_ = rows(table);
    if (first_.rfind("0:", 0) == 0) return "";
    const std::string start = d_.admin().scalar("select min(date) from `" + table + "_di`");
    if (!holder.exec(kxtest::hold_trigger("before", event, table, lock, false)) ||
        holder.scalar("select get_lock('" + lock + "', 10)") != "1" ||
        !d_.admin().exec("update continuous_reports set status='', next_run_time=from_unixtime(" +
                         std::to_string(hour) + ") where report_id=1"))
      return "";
    return start;
  }

  kxtest::DaemonSandbox d_{"conte2e"};
  std::string first_;  // rows() after the first run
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

namespace {

// A period run again is taken out of the date index before its rows go:
// while the rerun's DELETE of the rows is held, a reader who goes by the
// index does not find the period; after the rerun it is listed once with
// the same rows.
TEST_F(ContinuousE2E, APeriodRunAgainLeavesTheDateIndexBeforeItsRows) {
  const std::string lock = "kxdi_" + std::to_string(getpid());
  kxtest::AdminConnection holder(d_.admin().scalar("select database()"));
  ASSERT_TRUE(holder.ok()) << holder.error();
  const std::string start = rerun_held("rerun_a", "delete", lock, holder);
  ASSERT_NE(start, "") << holder.error() << d_.admin().error() << d_.log("error");
  kxtest::AdminConnection watch;
  const std::string id = kxtest::held_thread(watch, d_.admin().scalar("select database()"));
  const std::string listed = d_.admin().scalar("select count(*) from rerun_a_di where date=" + start);
  holder.exec("do release_lock('" + lock + "')");
  ASSERT_NE(id, "") << "the rows' DELETE never reached the trigger";
  EXPECT_EQ(listed, "0") << "the period is listed while its rows are being removed";
  EXPECT_EQ(status(1).rfind("Processed Ok", 0), 0u) << d_.log("error");
  EXPECT_EQ(rows("rerun_a"), first_);
  EXPECT_EQ(d_.admin().scalar("select count(*) from rerun_a_di where date=" + start), "1");
}

// The rerun's session is cut on the daemon's side while the server still
// holds one of its INSERTs of the period's rows (MyISAM: rows before it
// stay): the period is written again from its start once that statement is
// over, and ends whole and once, listed once.
TEST_F(ContinuousE2E, APeriodWhoseSessionIsCutUnderAnInsertIsWrittenWholeOnce) {
  kxtest::SessionProxy relay(getenv("MYSQL_UNIX_PORT"));
  ASSERT_TRUE(relay.ok());
  d_.before_exec = [&] { setenv("MYSQL_UNIX_PORT", relay.path().c_str(), 1); };
  const std::string lock = "kxcut_" + std::to_string(getpid());
  kxtest::AdminConnection holder(d_.admin().scalar("select database()"));
  ASSERT_TRUE(holder.ok()) << holder.error();
  const std::string start = rerun_held("rerun_b", "insert", lock, holder);
  ASSERT_NE(start, "") << holder.error() << d_.admin().error() << d_.log("error");
  std::string id;
  const std::string failed = kxtest::cut_held(relay, d_.admin().scalar("select database()"), "rerun_b", &id);
  holder.exec("do release_lock('" + lock + "')");
  ASSERT_EQ(failed, "") << d_.log("error");
  EXPECT_EQ(status(1).rfind("Processed Ok", 0), 0u) << d_.log("error");
  EXPECT_EQ(kxtest::wait_thread_gone(id), "");
  EXPECT_EQ(rows("rerun_b"), first_);
  EXPECT_EQ(d_.admin().scalar("select count(*) from rerun_b_di where date=" + start), "1");
  d_.stop(SIGTERM);
  // The session was lost under the INSERT and the period written again.
  EXPECT_NE(d_.log("error").find("period " + start + " is written again"), std::string::npos) << d_.log("error");
}

}  // namespace
