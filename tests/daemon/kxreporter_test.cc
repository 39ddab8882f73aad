// kxreporter as a process: options, start-up order and failures, the pid
// file, its signals (also those that come before start-up is done), the
// modes of what it makes, and its open-file limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/capability.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The line of /proc/PID/status or /proc/PID/limits that starts with key
// ("" when there is none).
std::string proc_line(pid_t pid, const char *file, const std::string &key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line;
  return "";
}

// The size of the process's descriptor table (FDSize), 0 when unknown.
long fd_table_size(pid_t pid) {
  const std::string line = proc_line(pid, "status", "FDSize:");
  return line.empty() ? 0 : strtol(line.c_str() + 7, nullptr, 10);
}

std::string wchan_of(pid_t pid) { return kxtest::read_text_file("/proc/" + std::to_string(pid) + "/wchan"); }

TEST(Kxreporter, HelpAndVersion) {
  kxtest::DaemonSandbox d("kxrep_opts");
  ASSERT_TRUE(d.start({"-v"}));
  EXPECT_EQ(exit_code(d.wait_exit()), 0);
  std::string v = d.stdout_text();
  EXPECT_EQ(v.rfind("Tallowmere Reporter 6.3.3 64-bit Build: ", 0), 0u) << v;
  EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), 2);

  ASSERT_TRUE(d.start({"-h"}));
  EXPECT_EQ(exit_code(d.wait_exit()), 0);
  std::string h = d.stdout_text();
  EXPECT_NE(h.find("\tNormally this daemon program is run by kxreporterctl script\n\t-h      display usage\n"),
            std::string::npos)
      << h;
  EXPECT_NE(h.find(v), std::string::npos) << h;  // then what -v prints
}

TEST(Kxreporter, MissingReportDirectoryEndsStartUp) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("kxrep_nodir");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.start());
  EXPECT_EQ(exit_code(d.wait_exit()), 1);
  EXPECT_NE(d.log("error").find("Report directory not set (table settings)\n"), std::string::npos) << d.log("error");
  EXPECT_NE(d.stdout_text().find("Starting Reporter Version 6.3.3, "), std::string::npos);
}

TEST(Kxreporter, RunsWithoutPidDirectoryAndStopsOnSignals) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("kxrep_run");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() + "')"));
  // No var/run below the install root: the pid file cannot be written.
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_log("message", "Starting Report Generator\n")) << d.log("message") << d.stderr_text();
  EXPECT_TRUE(d.running());
  kill(d.pid(), SIGHUP);  // ignored
  // SIGUSR1 reloads the lists: a domain list that appeared meanwhile is read.
  std::filesystem::create_directories(d.root() + "/var/lib/lists");
  std::ofstream(d.root() + "/var/lib/lists/reportdomains.dat") << "co.uk\nco.jp\n";
  kill(d.pid(), SIGUSR1);
  EXPECT_TRUE(d.wait_for_log("message", "Domain List loaded: 2 entries\n")) << d.log("message");
  EXPECT_TRUE(d.running());
  EXPECT_EQ(exit_code(d.stop(SIGTERM)), 0);
  EXPECT_NE(d.log("message").find("The reporter is stopped (Terminated signal)\n"), std::string::npos)
      << d.log("message");
}

TEST(Kxreporter, PidFileWrittenAndRemoved) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("kxrep_pid");
  ASSERT_TRUE(d.ok());
  std::filesystem::create_directories(d.root() + "/var/run");
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() + "')"));
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_log("message", "Starting Report Generator\n")) << d.stderr_text();
  std::string pid_file = d.root() + "/var/run/kxreporter.pid";
  for (int i = 0; i < 600 * kxtest::wait_scale() && kxtest::read_text_file(pid_file).empty(); i++) usleep(100000);
  EXPECT_EQ(kxtest::read_text_file(pid_file), std::to_string(d.pid()));
  // The descriptor table was sized at start, while the daemon had one
  // thread: a report's hundreds of tables never grow it (each growth, with
  // threads, waits out an RCU grace period of the kernel).
  EXPECT_GE(fd_table_size(d.pid()), 16384) << proc_line(d.pid(), "status", "FDSize:");
  EXPECT_EQ(exit_code(d.stop(SIGINT)), 0);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_NE(d.log("message").find("The reporter is stopped (Interrupt signal)\n"), std::string::npos);
}

// A pid file that is a link is not followed: what it points at keeps its
// bytes, and the daemon runs (held by its lock on the install root).
TEST(Kxreporter, PidFileLinkIsNotFollowed) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("kxrep_pidlink");
  ASSERT_TRUE(d.ok());
  std::filesystem::create_directories(d.root() + "/var/run");
  const std::string victim = d.root() + "/victim.txt";
  std::ofstream(victim) << "keep me";
  std::filesystem::create_symlink(victim, d.root() + "/var/run/kxreporter.pid");
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() + "')"));
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_log("message", "Starting Report Generator\n")) << d.stderr_text();
  ASSERT_TRUE(d.wait_for_log("message", "SETTINGS: server ID 5\n")) << d.log("message") << d.log("error");
  EXPECT_TRUE(d.running());
  EXPECT_EQ(kxtest::read_text_file(victim), "keep me");
  EXPECT_EQ(exit_code(d.stop(SIGTERM)), 0);
  EXPECT_EQ(kxtest::read_text_file(victim), "keep me");
}

// Start-up held while it loads the locale, before the signal thread runs:
// the locale file the environment names is a FIFO that the test opens only
// after it has sent the signals. No signal may end the daemon by its
// default action: SIGTERM stops it in order (status 0, its stop line) once
// start-up is done, SIGUSR1 leaves it running.
TEST(Kxreporter, SignalsBeforeStartUpIsDoneAreTakenInOrder) {
  KX_REQUIRE_DB();
  for (int sig : {SIGUSR1, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    kxtest::DaemonSandbox d("kxrep_early");
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() + "')"));
    const std::string locales = d.root() + "/locale-hold";
    std::filesystem::create_directories(locales + "/kx_HOLD");
    const std::string fifo = locales + "/kx_HOLD/LC_IDENTIFICATION";  // the first file glibc opens
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    d.before_exec = [locales] {
      setenv("LOCPATH", locales.c_str(), 1);
      setenv("LC_ALL", "kx_HOLD", 1);
    };
    ASSERT_TRUE(d.start());
    bool held = false;
    for (int i = 0; i < 600 * kxtest::wait_scale() && d.running() && !held; i++) {
      held = wchan_of(d.pid()).find("wait_for_partner") != std::string::npos;
      if (!held) usleep(100000);
    }
    ASSERT_TRUE(held) << "the daemon never waited on the locale FIFO: " << wchan_of(d.pid());
    for (int i = 0; i < 3; i++) kill(d.pid(), sig);
    // Let go: open the FIFO's other end, take its name away (no later
    // locale load may wait on it) and close it, so the locale reads empty.
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unlink(fifo.c_str());
    close(fd);
    if (sig == SIGTERM) {
      const int status = d.wait_exit(120);
      EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      EXPECT_EQ(exit_code(status), 0);
      const std::string log = d.log("message");
      const size_t started = log.find("Starting Report Generator\n");
      EXPECT_NE(started, std::string::npos) << log;
      EXPECT_NE(log.find("The reporter is stopped (Terminated signal)\n", started), std::string::npos) << log;
    } else {
      EXPECT_TRUE(d.wait_for_log("message", "SETTINGS: server ID 5\n", 120)) << d.log("message") << d.log("error");
      EXPECT_TRUE(d.running());
      const int status = d.stop(SIGTERM);
      EXPECT_EQ(exit_code(status), 0) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
  }
}

// A start-up held by the database (here a table locked by another session;
// a server that does not answer holds it the same way, its statements tried
// again for ever) does not hold a stop: SIGTERM ends the daemon with status
// 0 and its stop line once the stop's wait for the start-up has passed,
// however long the start-up would still take.
TEST(Kxreporter, AStopIsNotHeldByAStartUpThatWaitsOnTheDatabase) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("kxrep_heldstart");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() + "')"));
  const std::string db = d.admin().scalar("select database()");
  kxtest::AdminConnection locker(db);
  ASSERT_TRUE(locker.exec("lock tables demand_reports write")) << locker.error();
  ASSERT_TRUE(d.start());
  const std::string waiting = "select count(*) from information_schema.processlist where db='" + db +
                              "' and state like 'Waiting for table%' and info like 'update demand_reports%'";
  ASSERT_EQ(d.wait_for_sql(waiting, [](const std::string &v) { return v == "1"; }, 120), "1") << d.log("message");
  const int status = d.stop(SIGTERM, 120);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_NE(d.log("message").find("The reporter is stopped during its start-up (Terminated signal)\n"),
            std::string::npos)
      << d.log("message");
  ASSERT_TRUE(locker.exec("unlock tables")) << locker.error();
}

// Started under umask 000 (a cron line, an init script), the daemon still
// makes nothing that its group or others may write: not in the store, the
// temporary folder or the logs folder.
TEST(Kxreporter, UmaskZeroMakesNothingGroupOrWorldWritable) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("kxrep_umask");
  ASSERT_TRUE(d.ok());
  const std::string temp = d.root() + "/tmp/";
  std::filesystem::create_directories(temp);
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() +
                             "'), ('temp_dir', '" + temp + "'), ('concurrent_demand_reports', '1')"));
  const time_t t0 = time(nullptr) - 7200;
  reqlog::write_log(d.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(50, static_cast<int32_t>(t0), 10)));
  const std::string def = kxtest::definition_of(kxtest::kTwoLevelDefinition, t0, t0 + 1000);
  ASSERT_TRUE(d.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) "
                             "values (1, 'r1', 'admin', now() - interval 2 second, '" + def + "')"))
      << d.admin().error();
  d.before_exec = [] { umask(0); };
  ASSERT_TRUE(d.start());
  const std::string status = d.wait_for_sql(
      "select status from demand_reports where report_id=1 and error_flag<>1 and status<>''",
      [](const std::string &v) { return !v.empty(); }, 120);
  ASSERT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d.log("error");
  // Whatever it makes from now on, too.
  const std::string mask = proc_line(d.pid(), "status", "Umask:");
  EXPECT_EQ(mask, "Umask:\t0022");
  size_t seen = 0;
  for (const std::string &dir : {d.store(), temp, d.root() + "/logs/"}) {
    for (const std::string &p : kxtest::paths_below(dir)) {
      struct stat st;
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      if (S_ISLNK(st.st_mode)) continue;
      seen++;
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << p << " has mode " << std::oct << (st.st_mode & 07777);
    }
  }
  EXPECT_GE(seen, 6u);  // instance folders, tables, the logs and the .rep the daemon wrote
  EXPECT_EQ(exit_code(d.stop(SIGTERM)), 0);
}

// Where the open-file limit it asks for is refused (a hard limit below it,
// no right to raise it), the daemon raises its soft limit to the hard one
// and says so in the message log.
TEST(Kxreporter, RefusedOpenFileLimitTakesTheHardLimit) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("kxrep_nofile");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() + "')"));
  rlimit inherited{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_GE(inherited.rlim_max, 900u);
  d.before_exec = [] {
    // Root keeps the right to raise a hard limit only with CAP_SYS_RESOURCE:
    // out of the bounding set, the daemon runs without it.
    prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
    rlimit low{300, 900};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(126);
  };
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_log("message", "Starting Report Generator\n")) << d.stderr_text() << d.log("error");
  EXPECT_TRUE(d.wait_for_log("message", "The open-file limit of 107400 was refused")) << d.log("message");
  EXPECT_NE(d.log("message").find("the soft limit is now the hard limit, 900\n"), std::string::npos)
      << d.log("message");
  const std::string limits = proc_line(d.pid(), "limits", "Max open files");
  EXPECT_NE(limits.find(" 900 "), std::string::npos) << limits;
  EXPECT_EQ(limits.find(" 300 "), std::string::npos) << limits;
  // Sized for the limit in force, not past it.
  EXPECT_GE(fd_table_size(d.pid()), 900) << proc_line(d.pid(), "status", "FDSize:");
  EXPECT_LT(fd_table_size(d.pid()), 16384) << proc_line(d.pid(), "status", "FDSize:");
  EXPECT_EQ(exit_code(d.stop(SIGTERM)), 0);
}

}  // namespace
