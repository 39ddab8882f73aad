// A daemon sandbox for the tests of one demand job at a time: the store,
// concurrent_demand_reports 1, a request log of 20 records from two hours
// ago, and a one-level definition over it. At its end it stops the daemon,
// drops the script time limit a test set, and ends what the hanging
// stand-in scripts (tests/fixtures/scripts.h) left in pids() after a failed
// run.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"
#include "tests/fixtures/scripts.h"

namespace kxtest {

class JobsSandbox {
 public:
  explicit JobsSandbox(const std::string &tag) : d_(tag) {}
  ~JobsSandbox() {
    if (d_.running()) d_.stop(SIGTERM);
    unsetenv("KX_SCRIPT_TIME_LIMIT");
    for (pid_t g : pids_in(pids()))
      if (g > 0 && group_alive(g)) kill(-g, SIGKILL);
  }
  JobsSandbox(const JobsSandbox &) = delete;
  JobsSandbox &operator=(const JobsSandbox &) = delete;

  // The settings and the log; false when the database refused.
  bool prepare() {
    if (!d_.ok() || !d_.admin().exec("insert into settings (name, value) values ('report_dir', '" + d_.store() +
                                     "'), ('concurrent_demand_reports', '1')"))
      return false;
    reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                      reqlog::sb_image(reqlog::sb_sample(20, static_cast<int32_t>(t0_), 10)));
    return true;
  }
  // Queues demand job id over the log with the row's name, login and email
  // (SQL text, quotes doubled) and general lines for the definition.
  bool queue(int id, const std::string &name, const std::string &login, const std::string &email = "",
             const std::string &general = "") {
    return d_.admin().exec("insert into demand_reports (report_id, name, login, email, next_run_time, definition) "
                           "values (" + std::to_string(id) + ", '" + name + "', '" + login + "', '" + email +
                           "', now() - interval 2 second, '" +
                           definition_of(kOneLevelDefinition, t0_, t0_ + 1000, general) + "')");
  }
  // The status of job id once it starts with want (or the last one read).
  std::string status_of(int id, const std::string &want) {
    return d_.wait_for_sql("select status from demand_reports where report_id=" + std::to_string(id),
                           [&](const std::string &v) { return v.rfind(want, 0) == 0; });
  }
  // Where the hanging stand-ins write their groups.
  std::string pids() const { return d_.root() + "/pids"; }
  DaemonSandbox &d() { return d_; }

 private:
  DaemonSandbox d_;
  time_t t0_ = time(nullptr) - 7200;
};

}  // namespace kxtest
