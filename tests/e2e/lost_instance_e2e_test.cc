// The real daemon loses its session in the middle of saving a run's
// instance row: the row is stored once, whether the server kept the INSERT
// or not, and the job ends "Processed Ok". The test holds the INSERT in a
// trigger on a user lock it owns and loses the session there: killed from
// another connection, or cut on the daemon's side only (its connections
// go through a relay), so that the server thread still holds the INSERT
// while the daemon makes its new session. The hold ends only once the
// daemon has gone on.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/db/held_statement.h"
#include "tests/db/session_proxy.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

// A due demand job (report 1, one level) over a log of 50 records two
// hours old.
bool queue_one_level_job(kxtest::DaemonSandbox &d) {
  const time_t t0 = time(nullptr) - 7200;
  reqlog::write_log(d.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(50, static_cast<int32_t>(t0), 10)));
  return d.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) "
                        "values (1, 'r1', 'admin', now() - interval 2 second, '" +
                        kxtest::definition_of(kxtest::kOneLevelDefinition, t0, t0 + 600) + "')");
}

namespace fs = std::filesystem;

TEST(LostInstanceRow, ASessionLostUnderTheInstanceInsertStoresOneRow) {
  KX_REQUIRE_DB();
  struct Case {
    const char *name;
    const char *engine;  // MyISAM keeps a row whose trigger the kill ended
    const char *when;    // before: the row not stored; after: stored, its answer lost
    bool cut;            // the daemon's side cut, the server thread left running
  } cases[] = {
      {"killed, held before the row is stored", "InnoDB", "before", false},
      {"killed, held after the row was stored, answer lost", "MyISAM", "after", false},
      {"cut, held before the row is stored", "InnoDB", "before", true},
      {"cut, held after the row was stored", "MyISAM", "after", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::DaemonSandbox d("lostrow");
    ASSERT_TRUE(d.ok());
    kxtest::SessionProxy relay(getenv("MYSQL_UNIX_PORT"));
    ASSERT_TRUE(relay.ok());
    if (c.cut) d.before_exec = [&] { setenv("MYSQL_UNIX_PORT", relay.path().c_str(), 1); };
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
    ASSERT_TRUE(queue_one_level_job(d)) << d.admin().error();
    ASSERT_TRUE(d.start());
    // The worker's session waits in the trigger; it is lost there.
    const std::string db = d.admin().scalar("select database()");
    std::string failed, id;
    if (!c.cut) {
      failed = kxtest::kill_held(db, "the INSERT");
    } else {
      failed = kxtest::cut_held(relay, db, "demand_report_instance", &id);
    }
    ASSERT_EQ(failed, "") << d.admin().scalar("select concat(status, '/', error_flag) from demand_reports")
                          << d.log("error") << d.log("message");
    holder.exec("do release_lock('" + lock + "')");
    const std::string status = d.wait_for_sql(
        "select status from demand_reports where report_id=1 and error_flag<>1 and status<>''",
        [](const std::string &v) { return !v.empty(); }, 60);
    if (!id.empty()) {
      ASSERT_EQ(kxtest::wait_thread_gone(id), "");
    }
    EXPECT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d.log("error");
    EXPECT_EQ(d.admin().scalar("select count(*) from demand_report_instance where report_id=1"), "1");
    d.stop(SIGTERM);
    // The session was lost under the INSERT, not elsewhere.
    EXPECT_NE(d.log("error").find("sql='insert into demand_report_instance"), std::string::npos) << d.log("error");
  }
}

// The daemon's session is cut on its side while the server holds its step
// of the report file number (the UPDATE of global, in a trigger): the run
// takes a number no other step took, the counter stands past it, and the
// job ends "Processed Ok" with one instance row.
TEST(LostFileNumberStep, ASessionCutUnderTheStepTakesAFreshNumber) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("lostnum");
  ASSERT_TRUE(d.ok());
  kxtest::SessionProxy relay(getenv("MYSQL_UNIX_PORT"));
  ASSERT_TRUE(relay.ok());
  d.before_exec = [&] { setenv("MYSQL_UNIX_PORT", relay.path().c_str(), 1); };
  const std::string lock = "kxnum_" + std::to_string(getpid());
  ASSERT_TRUE(d.configure_jobs({"demand"})) << d.admin().error();
  ASSERT_TRUE(d.admin().exec(kxtest::hold_trigger("before", "update", "global", lock, false))) << d.admin().error();
  const std::string db = d.admin().scalar("select database()");
  kxtest::AdminConnection holder(db);
  ASSERT_TRUE(holder.ok()) << holder.error();
  ASSERT_EQ(holder.scalar("select get_lock('" + lock + "', 10)"), "1");
  ASSERT_TRUE(queue_one_level_job(d)) << d.admin().error();
  ASSERT_TRUE(d.start());
  std::string id;
  const std::string failed = kxtest::cut_held(relay, db, "global", &id);
  holder.exec("do release_lock('" + lock + "')");
  ASSERT_EQ(failed, "") << d.log("error");
  const std::string status = d.wait_for_sql(
      "select status from demand_reports where report_id=1 and error_flag<>1 and status<>''",
      [](const std::string &v) { return !v.empty(); }, 60);
  ASSERT_EQ(kxtest::wait_thread_gone(id), "");
  EXPECT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d.log("error");
  EXPECT_EQ(d.admin().scalar("select count(*) from demand_report_instance where report_id=1"), "1");
  const std::string path = d.admin().scalar("select path from demand_report_instance where report_id=1");
  const std::string next = d.admin().scalar("select next_rep_file from global");
  // The run's folder is named by its number, the last one taken.
  const std::string taken = "/" + std::to_string(atoi(next.c_str()) - 1) + "/";
  EXPECT_TRUE(path.size() > taken.size() && path.ends_with(taken)) << path << " " << next;
  d.stop(SIGTERM);
  EXPECT_NE(d.log("error").find("sql='update global set next_rep_file"), std::string::npos) << d.log("error");
}

}  // namespace
