// The real daemon keeps what its report store did not make: links in the
// store are never followed, folders not named by the store's numbers stay, a
// garbled total size limit deletes nothing, and a temporary directory that
// is the store under another spelling is not taken for a store folder. The
// temporary directory may lie on another file system; a run that fails, is
// stopped or is killed leaves nothing in it (the last at the next start).
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"
#include "tests/fixtures/scripts.h"
#include "tests/fixtures/tmpdir.h"

namespace {

namespace fs = std::filesystem;

bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_DB();
    ASSERT_TRUE(d_.ok());
    fs::create_directories(d_.root() + "/tmp");
  }
  void TearDown() override {
    if (d_.running()) d_.stop(SIGTERM);
    if (tmpfs_) umount2(temp().c_str(), MNT_DETACH);
  }

  std::string temp() const { return d_.root() + "/tmp/"; }

  // Puts a small tmpfs at the temporary directory, in a mount namespace of
  // this test process's own that the daemons it starts inherit. False (errno
  // set) where the namespace or the mount is refused.
  bool temp_on_tmpfs() {
    tmpfs_ = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount("tmpfs", temp().c_str(), "tmpfs", 0, "size=64m") == 0;
    return tmpfs_;
  }

  // The names in the temporary directory (the top level), where a folder of
  // the daemon's that holds its runs' folders ("kxreporter-XXXXXX") stands
  // for the runs' folders in it ("kxreporter-XXXXXX/N"; an empty one for
  // nothing).
  std::vector<std::string> temp_names() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(temp())) {
      const std::string name = e.path().filename().string();
      struct stat st;
      if (name.rfind("kxreporter-", 0) != 0 || lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != geteuid()) {
        out.push_back(name);
        continue;
      }
      for (const auto &run : fs::directory_iterator(e.path())) out.push_back(name + "/" + run.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void configure(const std::map<std::string, std::string> &extra) {
    std::map<std::string, std::string> s = {{"report_dir", d_.store()},
                                            {"temp_dir", d_.root() + "/tmp/"},
                                            {"process_demand_reports", "1"},
                                            {"concurrent_demand_reports", "1"},
                                            {"max_parallel_reports", "1"}};
    for (const auto &[k, v] : extra) s[k] = v;
    std::string sql = "insert into settings (name, value) values ";
    for (const auto &[k, v] : s) sql += std::string(sql.back() == ')' ? "," : "") + "('" + k + "', '" + v + "')";
    ASSERT_TRUE(d_.admin().exec(sql)) << d_.admin().error();
  }

  // A folder of the store (relative path) with one file in it.
  std::string folder(const std::string &rel) {
    std::string dir = d_.store() + rel;
    fs::create_directories(dir);
    std::ofstream(dir + "/1.tbl") << "x";
    return dir + "/1.tbl";
  }
  void instance_row(const std::string &rel, long size) {
    ASSERT_TRUE(d_.admin().exec("insert into demand_report_instance (report_id, path, server, started_at, "
                                "finished_at, size) values (99, '" +
                                d_.store() + rel + "', 5, now() - interval 1 day, now() - interval 1 day, " +
                                std::to_string(size) + ")"))
        << d_.admin().error();
  }

  // Runs one small demand report (one level, or the two-level definition);
  // the daemon's start-up clean-up and trim are over once its status is
  // saved. The job's status.
  std::string run_one_report(const char *format = kxtest::kOneLevelDefinition) {
    const time_t t0 = time(nullptr) - 7200;
    reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                      reqlog::sb_image(reqlog::sb_sample(20, static_cast<int32_t>(t0), 10)));
    const std::string def = kxtest::definition_of(format, t0, t0 + 1000);
    EXPECT_TRUE(d_.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) "
                                "values (1, 'r1', 'admin', now() - interval 2 second, '" +
                                def + "')"))
        << d_.admin().error();
    if (!d_.start()) return "<no start>";
    return d_.wait_for_sql(
        "select status from demand_reports where report_id=1 and error_flag<>1 and status<>''",
        [](const std::string &v) { return !v.empty(); }, 120);
  }

  kxtest::DaemonSandbox d_{"store"};
  bool tmpfs_ = false;
};

TEST_F(Store, StartUpKeepsWhatTheStoreDidNotMake) {
  // report_maxsize -1 once deleted every instance of the server.
  configure({{"report_maxsize", "-1"}});
  TempDir elsewhere_dir{"kxelsewhere"};
  const std::string elsewhere = elsewhere_dir.path() + "/";
  for (const char *d : {"a/5001", "b", "c"}) fs::create_directories(elsewhere + d);
  for (const char *f : {"a/5001/keep", "b/keep", "c/keep"}) std::ofstream(elsewhere + f) << "k";
  ASSERT_EQ(symlink((elsewhere + "a").c_str(), (d_.store() + "5").c_str()), 0);
  fs::create_directories(d_.store() + "6");
  ASSERT_EQ(symlink((elsewhere + "b").c_str(), (d_.store() + "6/6001").c_str()), 0);
  const std::string orphan = folder("7/7001");
  ASSERT_EQ(symlink((elsewhere + "c").c_str(), (d_.store() + "7/7001/link").c_str()), 0);
  const std::string photo = folder("photos/2024");
  const std::string named = folder("8/notes");
  const std::string kept1 = folder("2/2001"), kept2 = folder("2/2002");
  instance_row("2/2001/", 5000);
  instance_row("2/2002/", 5000);

  const std::string status = run_one_report();
  ASSERT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d_.log("error");
  EXPECT_FALSE(exists(orphan));
  for (const char *f : {"a/5001/keep", "b/keep", "c/keep"}) EXPECT_TRUE(exists(elsewhere + f)) << f;
  for (const std::string &p : {photo, named, kept1, kept2}) EXPECT_TRUE(exists(p)) << p;
  EXPECT_EQ(d_.admin().scalar("select count(*) from demand_report_instance where report_id=99"), "2");
  EXPECT_TRUE(d_.wait_for_log("message", "not made by the report store")) << d_.log("message");
  EXPECT_EQ(kxtest::count_of(d_.log("message"), "not made by the report store"), 1u) << d_.log("message");
  EXPECT_TRUE(d_.running());
}

// temp_dir "<store>/" beside report_dir "<store>": clearing the temporary
// folder of file 7 once removed the first-level store folder 7.
TEST_F(Store, ATemporaryDirectorySpelledOtherwiseIsNotAStoreFolder) {
  configure({{"temp_dir", d_.store() + "/"}});
  ASSERT_TRUE(d_.admin().exec("update global set next_rep_file=7"));
  const std::string owned = folder("7/7001");
  instance_row("7/7001/", 10);

  const std::string status = run_one_report();
  ASSERT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d_.log("error");
  EXPECT_TRUE(exists(owned));
  EXPECT_EQ(d_.admin().scalar("select path from demand_report_instance where report_id=1"), d_.store() + "0/7/");
  EXPECT_TRUE(exists(d_.store() + "0/7/root"));
  EXPECT_FALSE(exists(d_.store() + "0/7/temp"));
  EXPECT_TRUE(d_.running());
}

// With the temporary directory on a tmpfs, a report of two levels once
// failed with 10404: its second level moved a table out of the store with a
// plain rename.
TEST_F(Store, ATemporaryDirectoryOnAnotherFileSystemServesEveryLevel) {
  if (!temp_on_tmpfs()) GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root): " << strerror(errno);
  configure({});
  const std::string status = run_one_report(kxtest::kTwoLevelDefinition);
  ASSERT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d_.log("error");
  const std::string path = d_.admin().scalar("select path from demand_report_instance where report_id=1");
  ASSERT_FALSE(path.empty());
  // The root table and a table of the second level for each user.
  EXPECT_GT(kxtest::files_below(path).size(), 2u);
  EXPECT_TRUE(temp_names().empty());
}

// Runs that end early or fail leave nothing: a demand job without a date
// range (10431), an e-mail test job, and a two-level job that fails once it
// has written temporary files (the temporary size limit).
TEST_F(Store, FailedRunsLeaveNothing) {
  configure({{"max_temp_size", "1"}});
  const time_t t0 = time(nullptr) - 7200;
  reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                    reqlog::sb_image(reqlog::sb_sample(20, static_cast<int32_t>(t0), 10)));
  const std::string ranged = kxtest::definition_of(kxtest::kTwoLevelDefinition, t0, t0 + 1000);
  const std::string unranged =
      "[general]\nversion=1\n[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n[static_filter]\nuser=== \"user1\"\n";
  const std::string mail = "[general]\nversion=1\nemailtest=1\n[group]\n";
  ASSERT_TRUE(d_.admin().exec("insert into demand_reports (report_id, name, login, email, next_run_time, definition) "
                              "values (1, 'r1', 'admin', '', now() - interval 9 second, '" + unranged +
                              "'), (2, 'r2', 'admin', 'a@x.example', now() - interval 8 second, '" + mail +
                              "'), (3, 'r3', 'admin', '', now() - interval 7 second, '" + ranged + "')"))
      << d_.admin().error();
  ASSERT_TRUE(d_.start());
  const auto ended = [](const std::string &v) { return !v.empty() && v != "NULL"; };
  EXPECT_EQ(d_.wait_for_sql("select status from demand_reports where report_id=1 and error_flag=2", ended, 120),
            "Error 10431: (process) Date Range Not Found or Invalid");
  EXPECT_EQ(d_.wait_for_sql("select count(*) from demand_reports where report_id=2",
                            [](const std::string &v) { return v == "0"; }, 120),
            "0");
  EXPECT_EQ(d_.wait_for_sql("select status from demand_reports where report_id=3 and error_flag=2", ended, 120)
                .rfind("Error 10601: (status) Temporary File Size Limit", 0),
            0u)
      << d_.log("error");
  EXPECT_EQ(d_.admin().scalar("select count(*) from demand_report_instance"), "0");
  EXPECT_EQ(temp_names(), std::vector<std::string>{});
  // At most the store's empty first-level folders stay.
  for (const std::string &p : kxtest::paths_below(d_.store()))
    EXPECT_EQ(p.find('/', d_.store().size()), std::string::npos) << p;
  EXPECT_TRUE(d_.running());
}

// The stop meets a report of two levels whose tables run on the pool and
// another report that waits for its category script: the daemon ends with
// status 0 at once, the script's whole group ends with it, nothing of
// either run is left in the temporary directory, and both reports stay
// taken without an outcome, to run again after the restart. A library
// preloaded into the daemon holds the report's tables where each makes its
// pool folder until the stop has begun, so that the stop always meets the
// second stage; and holds the stop where it removes the pid file (the pool
// stopped, the database still open) while the test looks for an outcome
// that the report would record there.
TEST_F(Store, AStopDuringTheSecondStageAndAHeldScriptLeavesNothing) {
  configure({{"concurrent_demand_reports", "2"}});
  const std::string holds = d_.root() + "/holds";
  fs::create_directories(holds);
  for (const char *f : {"/mkdir.hold", "/unlink.hold"}) std::ofstream(holds + f) << "";
  fs::create_directories(d_.root() + "/var/run");  // where the pid file goes
  d_.before_exec = [holds] {
    setenv("KX_REPORT_POOL_THREADS", "2", 1);
    setenv("LD_PRELOAD", KX_BIN_DIR "/libkxhold_preload.so", 1);
    setenv("KX_HOLD_DIR", holds.c_str(), 1);
    setenv("KX_HOLD_MKDIR", "/pool", 1);
    setenv("KX_HOLD_UNLINK", "kxreporter.pid", 1);
    // A sanitizer build's runtime then comes after the preloaded library.
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
  };
  const std::string pids = d_.root() + "/script.pids";
  kxtest::write_script(d_.root() + "/webadmin/bin/kxreporter_get_categories.php",
                       "if [ \"$1\" = xx_HANG ]; then\n" + kxtest::hanging_body(pids) + "fi\nprintf '1\\n2\\n3\\n'\n");
  const time_t t0 = time(nullptr) - 7200;
  auto recs = reqlog::sb_sample(3000, static_cast<int32_t>(t0), 1);
  for (size_t i = 0; i < recs.size(); i++) recs[i].user = "u" + std::to_string(i);
  reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1", reqlog::sb_image(recs));
  const std::string two = kxtest::definition_of(kxtest::kTwoLevelDefinition, t0, t0 + 7200);
  const std::string held = kxtest::definition_of(kxtest::kOneLevelDefinition, t0, t0 + 7200, "language=xx_HANG\n");
  ASSERT_TRUE(d_.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) values "
                              "(1, 'two', 'admin', now() - interval 3 second, '" + two + "'), "
                              "(2, 'held', 'admin', now() - interval 2 second, '" + held + "')"))
      << d_.admin().error();
  ASSERT_TRUE(d_.start());
  ASSERT_TRUE(d_.wait_for_path(pids)) << d_.log("error") << d_.log("message");
  // The two-level report's first table on the pool holds.
  ASSERT_TRUE(d_.wait_for_path(holds + "/mkdir.held")) << d_.log("error") << d_.log("message");
  const std::string taken = "select concat(error_flag, ' ', coalesce(status, '')) from demand_reports where report_id=";
  ASSERT_EQ(d_.admin().scalar(taken + "1").substr(0, 2), "1 ");
  // The stop begins; the tables then go on to meet it.
  ASSERT_EQ(kill(d_.pid(), SIGTERM), 0);
  ASSERT_TRUE(d_.wait_for_log("message", "The reporter is stopped (Terminated signal)\n", 60)) << d_.log("message");
  fs::remove(holds + "/mkdir.hold");
  ASSERT_TRUE(d_.wait_for_path(holds + "/unlink.held", 60)) << d_.log("message");
  // A report that ended here would record its outcome now (a moment is
  // given to it; the pass waits for nothing).
  const auto ended = [](const std::string &v) { return v.substr(0, 2) != "1 "; };
  const std::string first = d_.wait_for_sql(taken + "1", ended, 3);
  fs::remove(holds + "/unlink.hold");
  const int status = d_.wait_exit(60);
  ASSERT_TRUE(WIFEXITED(status)) << status << d_.log("message");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<pid_t> groups = kxtest::pids_in(pids);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(kxtest::group_ends(groups[0]));
  if (kxtest::group_alive(groups[0])) kill(-groups[0], SIGKILL);
  EXPECT_EQ(temp_names(), std::vector<std::string>{});
  // Both reports stay taken, without an outcome, for the next start.
  EXPECT_EQ(first.substr(0, 2), "1 ") << first << d_.log("error");
  for (int id : {1, 2}) {
    const std::string o = d_.admin().scalar(taken + std::to_string(id));
    EXPECT_EQ(o.substr(0, 2), "1 ") << id << ": " << o;
    EXPECT_EQ(o.find("Processed"), std::string::npos) << id << ": " << o;
    EXPECT_EQ(o.find("Error"), std::string::npos) << id << ": " << o;
  }
}

// A stopped or killed daemon leaves its runs' temporary folders to no one:
// the stop removes them on its way out, the next start what a kill left.
// Entries the store did not make stay, and the start names them. A batch of
// three scheduled reports, each in a language of its own: the category
// script lets the first language through and holds the next one, so one
// report has its temporary folder while the batch waits, whatever order the
// batch takes. The test adds files there and a link to a file elsewhere.
class StoreStop : public Store, public ::testing::WithParamInterface<int> {
 protected:
  // Starts the daemon on the held batch (settings extra added); returns once
  // the batch holds.
  void start_held_batch(const std::map<std::string, std::string> &extra = {}) {
    std::map<std::string, std::string> s = {{"concurrent_scheduled_reports", "1"}, {"max_parallel_reports", "3"}};
    for (const auto &[k, v] : extra) s[k] = v;
    configure(s);
    const std::string first = d_.root() + "/first";
    const std::string script = d_.root() + "/webadmin/bin/kxreporter_get_categories.php";
    fs::remove(script);
    std::ofstream(script) << "#!/bin/sh\n"
                             "case \"$1\" in xx_*)\n"
                             "  if [ -e '" << first << "' ]; then\n"
                             "    : > '" << held_ << "'\n"
                             "    while [ -e '" << hold_ << "' ]; do sleep 0.1; done\n"
                             "  else : > '" << first << "'; fi;;\n"
                             "esac\n"
                             "printf '1\\n2\\n3\\n'\n";
    fs::permissions(script, fs::perms::owner_all);
    { std::ofstream f(hold_); }
    const time_t midnight = kxtest::local_midnight();
    reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                      reqlog::sb_image(reqlog::sb_sample(50, static_cast<int32_t>(midnight - 86400 + 60), 10)));
    std::string rows;
    for (int id = 1; id <= 3; id++)
      rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(id) + ", 'daily', 'admin', from_unixtime(" +
              std::to_string(midnight) + "), 27, '[general]\nversion=1\nlanguage=xx_" + std::to_string(id) +
              "\n[group]\ntype=SUMMARY\ngroupby=3\nsummary=9\n')";
    ASSERT_TRUE(d_.admin().exec("insert into scheduled_reports (report_id, name, login, next_run_time, run_interval, "
                                "definition) values " + rows))
        << d_.admin().error();
    ASSERT_TRUE(d_.start());
    ASSERT_TRUE(d_.wait_for_path(held_)) << d_.log("error") << d_.log("message");
  }
  // Lets the batch go on, also in a daemon started later.
  void release() { fs::remove(hold_); }
  // Waits until the three jobs are processed; whether they are.
  bool all_processed() {
    return d_.wait_for_sql("select count(*) from scheduled_reports where status like 'Processed Ok%'",
                           [](const std::string &v) { return v == "3"; }, 120) == "3";
  }
  // Files of a run's: one, and a link to a file elsewhere.
  void plant_run_files(const std::string &dir) {
    fs::create_directories(dir + "0");
    std::ofstream(dir + "0/1") << "rows";
    ASSERT_EQ(symlink(victim_.c_str(), (dir + "0/2").c_str()), 0);
  }

  TempDir elsewhere_{"kxelsewhere"};
  const std::string victim_ = elsewhere_.path() + "/victim";
  const std::string hold_ = d_.root() + "/hold", held_ = d_.root() + "/held";
};

TEST_P(StoreStop, NoRunsTemporaryFilesOutliveTheDaemon) {
  const int sig = GetParam();
  // What the store did not make: a file, a link named like a run's folder,
  // a folder whose name has a leading zero.
  std::ofstream(victim_) << "v";
  std::ofstream(temp() + "notes.txt") << "n";
  ASSERT_EQ(symlink(elsewhere_.path().c_str(), (temp() + "77").c_str()), 0);
  fs::create_directories(temp() + "012");
  const std::vector<std::string> foreign = {"012", "77", "notes.txt"};

  start_held_batch();
  std::vector<std::string> runs;
  for (const std::string &name : temp_names())
    if (std::find(foreign.begin(), foreign.end(), name) == foreign.end()) runs.push_back(name);
  ASSERT_FALSE(runs.empty()) << "no run has its temporary folder yet";
  for (const std::string &run : runs) plant_run_files(temp() + run + "/");

  d_.stop(sig);
  release();
  if (sig == SIGKILL) {
    EXPECT_GT(temp_names().size(), foreign.size());  // what the kill left
  } else {
    EXPECT_EQ(temp_names(), foreign);
  }
  // The next start releases the jobs and runs them; nothing of any run
  // stays, and the entries that are not the store's are named.
  ASSERT_TRUE(d_.start());
  EXPECT_TRUE(all_processed()) << d_.log("error");
  EXPECT_EQ(temp_names(), foreign);
  EXPECT_TRUE(exists(victim_));
  EXPECT_TRUE(d_.wait_for_log("message", "Temporary directory cleaning left alone 3 entries not made by the report "
                                         "store: 012, 77, notes.txt\n"))
      << d_.log("message");
}

// With temp_dir the store itself, a run keeps its temporary files in its
// root folder: the stop removes them there (the root goes with the store
// cleaning at the next start).
TEST_F(StoreStop, TemporaryFilesInTheRootGoWithTheStop) {
  std::ofstream(victim_) << "v";
  start_held_batch({{"temp_dir", d_.store()}});
  std::vector<std::string> roots;
  for (const std::string &p : kxtest::paths_below(d_.store()))
    if (fs::is_directory(p) && std::count(p.begin() + static_cast<long>(d_.store().size()), p.end(), '/') == 1)
      roots.push_back(p + "/");
  ASSERT_FALSE(roots.empty()) << "no run has its root folder yet";
  for (const std::string &root : roots) plant_run_files(root + "temp/");

  d_.stop(SIGTERM);
  release();
  for (const std::string &root : roots) EXPECT_FALSE(exists(root + "temp")) << root;
  EXPECT_TRUE(exists(victim_));
  ASSERT_TRUE(d_.start());
  EXPECT_TRUE(all_processed()) << d_.log("error");
  for (const std::string &root : roots) EXPECT_FALSE(exists(root)) << root;
}

INSTANTIATE_TEST_SUITE_P(Signals, StoreStop, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto &info) { return std::string(info.param == SIGTERM ? "Stopped" : "Killed"); });

}  // namespace
