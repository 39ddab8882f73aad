// The real daemon loses its session in the middle of saving a run's
// instance row: the row is stored once, whether the server kept the INSERT
// or not, and the job ends "Processed Ok". The test holds the INSERT in a
// trigger on a user lock it owns, kills the session from another
// connection, then lets the trigger go.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/db/held_statement.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

namespace fs = std::filesystem;

TEST(LostInstanceRow, ASessionLostUnderTheInstanceInsertStoresOneRow) {
  KX_REQUIRE_DB();
  struct Case {
    const char *name;
    const char *engine;  // MyISAM keeps a row whose trigger the kill ended
    const char *when;    // before: the row not stored; after: stored, its answer lost
  } cases[] = {
      {"held before the row is stored", "InnoDB", "before"},
      {"held after the row was stored, answer lost", "MyISAM", "after"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::DaemonSandbox d("lostrow");
    ASSERT_TRUE(d.ok());
    const std::string lock = "kxrow_" + std::to_string(getpid());
    fs::create_directories(d.root() + "/tmp");
    ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() +
                               "'), ('temp_dir', '" + d.root() + "/tmp/'), ('process_demand_reports', '1'), ('concurrent_demand_reports', '2'), ('max_parallel_reports', '3')"))
        << d.admin().error();
    ASSERT_TRUE(d.admin().exec(std::string("alter table demand_report_instance engine=") + c.engine +
                               "; " + kxtest::hold_trigger(c.when, "insert", "demand_report_instance", lock, false)))
        << d.admin().error();
    kxtest::AdminConnection holder(d.admin().scalar("select database()"));
    ASSERT_TRUE(holder.ok()) << holder.error();
    ASSERT_EQ(holder.scalar("select get_lock('" + lock + "', 10)"), "1");
    const time_t t0 = time(nullptr) - 7200;
    reqlog::write_log(d.root() + "/logs", "kxlogger_requests_bin_1",
                      reqlog::sb_image(reqlog::sb_sample(50, static_cast<int32_t>(t0), 10)));
    ASSERT_TRUE(d.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) "
                               "values (1, 'r1', 'admin', now() - interval 2 second, '" +
                               kxtest::definition_of(kxtest::kOneLevelDefinition, t0, t0 + 600) + "')"))
        << d.admin().error();
    ASSERT_TRUE(d.start());
    // The worker's session waits in the trigger; it is killed there.
    const std::string db = d.admin().scalar("select database()");
    const std::string failed = kxtest::kill_held(db, "the INSERT");
    ASSERT_EQ(failed, "") << d.admin().scalar("select concat(status, '/', error_flag) from demand_reports")
                          << d.log("error") << d.log("message");
    holder.exec("do release_lock('" + lock + "')");
    const std::string status = d.wait_for_sql(
        "select status from demand_reports where report_id=1 and error_flag<>1 and status<>''",
        [](const std::string &v) { return !v.empty(); }, 60);
    EXPECT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d.log("error");
    EXPECT_EQ(d.admin().scalar("select count(*) from demand_report_instance where report_id=1"), "1");
    d.stop(SIGTERM);
  }
}

}  // namespace
