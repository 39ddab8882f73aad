// A temporary directory that other users may write to (a sticky folder
// such as /tmp): another local user who knows the next file numbers plants
// folders and links at every name a run could take, and the real daemon
// still runs its reports as it would without them, touches none of them,
// and after a crash removes what its own runs left and nothing else.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/reqlog_writer.h"
#include "tests/fixtures/tmpdir.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// What a planted entry looks like from outside: owner, type and mode, its
// times to the nanosecond, and a link's target or a file's content.
std::string look_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "<gone>";
  std::string out = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISLNK(st.st_mode)) out += " -> " + fs::read_symlink(path).string();
  if (S_ISREG(st.st_mode)) out += " " + read_all(path);
  return out;
}

// The files of an instance folder, relative, each with its content.
std::map<std::string, std::string> instance_files(const std::string &dir) {
  std::map<std::string, std::string> out;
  for (const std::string &p : kxtest::files_below(dir)) out[p.substr(dir.size())] = read_all(p);
  return out;
}

class SharedTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
    KX_REQUIRE_DB();
    ASSERT_TRUE(d_.ok());
    ASSERT_TRUE(d_.configure_jobs({"demand"})) << d_.admin().error();
    // The other user reaches the temporary directory, which anyone may
    // write to, with the sticky bit as /tmp has.
    ASSERT_EQ(chmod(d_.root().c_str(), 0711), 0);
    ASSERT_EQ(chmod(temp().c_str(), 01777), 0);
    std::ofstream(victim_ + "/thesis.txt") << "theirs";
    const time_t t0 = time(nullptr) - 7200;
    reqlog::write_log(d_.root() + "/logs", "kxlogger_requests_bin_1",
                      reqlog::sb_image(reqlog::sb_sample(40, static_cast<int32_t>(t0), 10)));
    definition_ = kxtest::definition_of(kxtest::kTwoLevelDefinition, t0, t0 + 1000);
  }
  void TearDown() override {
    if (d_.running()) d_.stop(SIGTERM);
  }

  std::string temp() const { return d_.root() + "/tmp/"; }

  // Queues demand reports first..last of the same definition, runs them to
  // their end; whether all ended "Processed Ok".
  bool run_reports(int first, int last) {
    std::string rows;
    for (int id = first; id <= last; id++)
      rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(id) + ", 'r', 'admin', now() - interval 2 second, '" +
              definition_ + "')";
    EXPECT_TRUE(d_.admin().exec("insert into demand_reports (report_id, name, login, next_run_time, definition) values " +
                                rows))
        << d_.admin().error();
    if (!d_.running() && !d_.start()) return false;
    const std::string where = " from demand_reports where report_id between " + std::to_string(first) + " and " +
                              std::to_string(last);
    const std::string n = std::to_string(last - first + 1);
    d_.wait_for_sql("select count(*)" + where + " and status <> '' and error_flag <> 1",
                    [&](const std::string &v) { return v == n; }, 120);
    return d_.admin().scalar("select count(*)" + where + " and status like 'Processed Ok%'") == n;
  }

  // As the other user: for each of the next count file numbers a folder
  // (with a file in it) at the name a run's folder once had, every tenth a
  // link to the victim folder instead, and folders named as the daemon's own
  // folder of runs might be. The paths planted.
  std::vector<std::string> plant(int count) {
    const int next = std::stoi(d_.admin().scalar("select next_rep_file from global"));
    std::vector<std::string> names;
    for (int n = next; n < next + count; n++) names.push_back(std::to_string(n));
    for (const char *guess : {"kxreporter-000000", "kxreporter-XXXXXX", "kxreporter-aaaaaa"}) names.push_back(guess);
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
      for (size_t i = 0; i < names.size(); i++) {
        const std::string at = temp() + names[i];
        if (i % 10 == 3) {
          if (symlink(victim_.c_str(), at.c_str()) != 0) _exit(3);
          continue;
        }
        if (mkdir(at.c_str(), 0777) != 0 || chmod(at.c_str(), 0777) != 0) _exit(4);
        std::ofstream(at + "/work.txt") << "work of " << names[i];
      }
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> out;
    for (const std::string &name : names) {
      out.push_back(temp() + name);
      if (!fs::is_symlink(out.back())) out.push_back(temp() + name + "/work.txt");
    }
    return out;
  }

  std::map<std::string, std::string> looks(const std::vector<std::string> &paths) {
    std::map<std::string, std::string> out;
    for (const std::string &p : paths) out[p] = look_of(p);
    for (const std::string &p : kxtest::paths_below(victim_)) out[p] = look_of(p);
    out[victim_] = look_of(victim_);
    return out;
  }

  // The daemon's folders of runs in the temporary directory.
  std::vector<std::string> own_folders() {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(temp())) {
      struct stat st;
      const std::string name = e.path().filename().string();
      if (name.rfind("kxreporter-", 0) == 0 && lstat(e.path().c_str(), &st) == 0 && st.st_uid == geteuid())
        out.push_back(e.path().string());
    }
    return out;
  }

  kxtest::DaemonSandbox d_{"sharedtemp"};
  TempDir victim_dir_{"kxvictim"};
  const std::string victim_ = victim_dir_.path();
  std::string definition_;
};

TEST_F(SharedTempDir, PlantedNamesStopNoReportAndStayUntouched) {
  // Without the planting: the store the reports make.
  ASSERT_TRUE(run_reports(1, 3)) << d_.log("error");
  const std::vector<std::string> planted = plant(200);
  const auto before = looks(planted);

  ASSERT_TRUE(run_reports(4, 6)) << d_.log("error");
  for (int id = 1; id <= 3; id++) {
    const std::string plain = d_.admin().scalar("select path from demand_report_instance where report_id=" +
                                                std::to_string(id));
    const std::string amid = d_.admin().scalar("select path from demand_report_instance where report_id=" +
                                               std::to_string(id + 3));
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(amid.empty());
    EXPECT_EQ(instance_files(amid), instance_files(plain)) << plain << " " << amid;
    EXPECT_GT(instance_files(amid).size(), 2u) << amid;
  }
  EXPECT_EQ(looks(planted), before);

  // A crash leaves a run's folder behind in the daemon's folder of runs: the
  // next start removes both, and nothing planted.
  const std::vector<std::string> own = own_folders();
  ASSERT_EQ(own.size(), 1u);
  d_.stop(SIGKILL);
  const std::string left = own[0] + "/99999/";
  fs::create_directories(left + "0");
  std::ofstream(left + "0/1") << "rows";
  ASSERT_EQ(symlink((victim_ + "/thesis.txt").c_str(), (left + "0/2").c_str()), 0);
  ASSERT_TRUE(run_reports(7, 7)) << d_.log("error");
  EXPECT_FALSE(fs::exists(fs::symlink_status(own[0]))) << own[0];
  EXPECT_EQ(looks(planted), before);
  EXPECT_TRUE(d_.wait_for_log("message", "Temporary directory cleaning left alone 203 entries"))
      << d_.log("message");
}

}  // namespace
