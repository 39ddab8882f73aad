// "cmake --install" of this build into a temporary prefix puts the three
// programs, their manual pages, the reporting schema, the documents and the
// systemd unit where a packager expects them (the GNU install folders, and
// lib/systemd/system), and the installed programs run. Each manual page
// names the options its program's usage text lists.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/db/dbtest.h"
#include "tests/fixtures/tmpdir.h"

namespace {

struct Output {
  int status = -1;
  std::string text;
};

Output run(const std::string &cmd) {
  Output o;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

bool executable(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

const char *const kPrograms[] = {"kxreporter", "reportpeek", "logpeek"};

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (run("command -v cmake").status != 0) return;
    prefix_ = new TempDir("kxinstall");
    const std::string build = std::filesystem::path(KX_BIN_DIR).parent_path().string();
    installed_ = run("cmake --install '" + build + "' --prefix '" + prefix_->path() + "'");
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override {
    if (!prefix_) GTEST_SKIP() << "cmake is not on the PATH";
    ASSERT_EQ(installed_.status, 0) << installed_.text;
  }
  static std::string at(const std::string &rel) { return prefix_->path() + "/" + rel; }

  static TempDir *prefix_;
  static Output installed_;
};
TempDir *Install::prefix_ = nullptr;
Output Install::installed_;

TEST_F(Install, ProgramsPagesSchemaAndDocuments) {
  for (const char *p : kPrograms) {
    EXPECT_TRUE(executable(at(std::string("bin/") + p))) << p << "\n" << installed_.text;
    EXPECT_TRUE(std::filesystem::is_regular_file(at(std::string("share/man/man1/") + p + ".1"))) << p;
  }
  EXPECT_EQ(kxtest::read_text_file(at("share/kxreporter/reporting.sql")),
            kxtest::read_text_file(std::string(KX_SOURCE_DIR) + "/sql/reporting.sql"));
  for (const char *d : {"README.md", "definitions.md", "operations.md"})
    EXPECT_TRUE(std::filesystem::is_regular_file(at(std::string("share/doc/kxreporter/") + d))) << d;
  // Nothing of the test suite goes with it, and no library: lib holds only
  // the unit.
  EXPECT_FALSE(std::filesystem::exists(at("bin/write_example_logs")));
  std::vector<std::string> in_lib;
  for (const auto &e : std::filesystem::recursive_directory_iterator(at("lib")))
    if (!e.is_directory()) in_lib.push_back(e.path().string().substr(prefix_->path().size() + 1));
  EXPECT_EQ(in_lib, std::vector<std::string>{"lib/systemd/system/kxreporter.service"});
}

// The unit runs the installed daemon as its own user, in the folder below
// the install root whose ../logs holds the request logs, with the database
// variables from a file; SIGTERM stops it, SIGUSR1 reloads its lists.
TEST_F(Install, SystemdUnit) {
  const std::string unit = kxtest::read_text_file(at("lib/systemd/system/kxreporter.service"));
  ASSERT_FALSE(unit.empty());
  auto value = [&](const std::string &key) {
    std::vector<std::string> values;
    for (size_t at = 0; (at = unit.find("\n" + key + "=", at)) != std::string::npos; at++) {
      size_t from = at + key.size() + 2;
      values.push_back(unit.substr(from, unit.find('\n', from) - from));
    }
    return values;
  };
  EXPECT_EQ(value("ExecStart"), std::vector<std::string>{at("bin/kxreporter")});
  ASSERT_EQ(value("User").size(), 1u);
  EXPECT_NE(value("User")[0], "root");
  std::string root;
  for (const std::string &e : value("Environment"))
    if (e.rfind("KX_PATH=", 0) == 0) root = e.substr(8);
  ASSERT_FALSE(root.empty()) << unit;
  EXPECT_EQ(value("WorkingDirectory"), std::vector<std::string>{root + "/bin"});  // ../logs is root/logs
  EXPECT_EQ(value("EnvironmentFile").size(), 1u);
  EXPECT_EQ(value("Restart"), std::vector<std::string>{"on-failure"});
  EXPECT_EQ(value("KillSignal"), std::vector<std::string>{"SIGTERM"});
  EXPECT_EQ(value("ExecReload"), std::vector<std::string>{"/bin/kill -USR1 $MAINPID"});
  EXPECT_EQ(value("LimitNOFILE"), std::vector<std::string>{"107400"});
}

// The unit's sandbox: the file system read-only but for the folders the
// daemon writes, no privilege but the SNMP port's, only the socket kinds it
// uses, files closed to others; systemd's own rating of the unit is "OK"
// (an exposure of 4.0 or less).
TEST_F(Install, SystemdUnitSandbox) {
  const std::string path = at("lib/systemd/system/kxreporter.service");
  const std::string unit = kxtest::read_text_file(path);
  ASSERT_FALSE(unit.empty());
  auto value = [&](const std::string &key) {
    std::string last;  // a later line overrides an earlier one
    for (size_t at = 0; (at = unit.find("\n" + key + "=", at)) != std::string::npos; at++) {
      size_t from = at + key.size() + 2;
      last = unit.substr(from, unit.find('\n', from) - from);
    }
    return last;
  };
  std::string root;
  for (size_t at = 0; (at = unit.find("\nEnvironment=KX_PATH=", at)) != std::string::npos; at++)
    root = unit.substr(at + 21, unit.find('\n', at + 21) - at - 21);
  ASSERT_FALSE(root.empty()) << unit;
  const struct {
    const char *key, *want;
  } cases[] = {
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      {"NoNewPrivileges", "yes"},
      {"CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"},
      {"AmbientCapabilities", "CAP_NET_BIND_SERVICE"},
      {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6"},
      {"SystemCallFilter", "@system-service"},
      {"UMask", "0027"},
      {"StateDirectoryMode", "0750"},
  };
  for (const auto &c : cases) EXPECT_EQ(value(c.key), c.want) << c.key;
  // The logs (with their date caches) and the pid file's folder, when they
  // exist; the store and temporary folders are the admin's drop-in.
  EXPECT_EQ(value("ReadWritePaths"), "-" + root + "/logs -" + root + "/var/run");

  if (run("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze is not on the PATH";
  if (run("systemd-analyze security --help").text.find("--offline") == std::string::npos)
    GTEST_SKIP() << "this systemd-analyze cannot rate a unit file offline";
  // The threshold counts tenths: 40 is an exposure of 4.0.
  Output rated = run("systemd-analyze security --offline=true --threshold=40 --no-pager '" + path + "'");
  EXPECT_EQ(rated.status, 0) << rated.text;
  EXPECT_NE(rated.text.find(" OK "), std::string::npos) << rated.text;
}

// Installs of one build side by side (as ctest -j runs this suite's tests)
// each end well and each unit names its own prefix: no install writes a
// file of the build that another install writes too.
TEST(InstallSideBySide, EachInstallEndsWellWithItsOwnUnit) {
  if (run("command -v cmake").status != 0) GTEST_SKIP() << "cmake is not on the PATH";
  TempDir dir("kxinstalls");
  const std::string build = std::filesystem::path(KX_BIN_DIR).parent_path().string();
  const int n = 8;
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    std::string cmd = "pids=''; ";
    for (int i = 0; i < n; i++) {
      const std::string p = dir.file("r" + std::to_string(round) + "p" + std::to_string(i));
      cmd += "cmake --install '" + build + "' --prefix '" + p + "' > '" + p + ".out' 2>&1 & pids=\"$pids $!\"; ";
    }
    cmd += "bad=0; for p in $pids; do wait $p || bad=1; done; exit $bad";
    const Output all = run(cmd);
    for (int i = 0; i < n; i++) {
      const std::string p = dir.file("r" + std::to_string(round) + "p" + std::to_string(i));
      const std::string unit = kxtest::read_text_file(p + "/lib/systemd/system/kxreporter.service");
      EXPECT_NE(unit.find("\nExecStart=" + p + "/bin/kxreporter\n"), std::string::npos)
          << i << ": " << kxtest::read_text_file(p + ".out");
    }
    EXPECT_EQ(all.status, 0) << all.text;
  }
}

TEST_F(Install, InstalledProgramsRunAndTheirPagesNameEveryOption) {
  for (const char *p : kPrograms) {
    Output usage = run("'" + at(std::string("bin/") + p) + "' -h");
    EXPECT_EQ(usage.status, 0) << p << "\n" << usage.text;
    const std::string page = kxtest::read_text_file(at(std::string("share/man/man1/") + p + ".1"));
    EXPECT_NE(page.find(std::string(".TH ") + (p[0] == 'k' ? "KXREPORTER" : p[0] == 'r' ? "REPORTPEEK" : "LOGPEEK")),
              std::string::npos)
        << p;
    // Every "-X" of the usage text is described as "\-X" in the page.
    std::set<std::string> options;
    const std::regex opt("(^|[\\t ])-([A-Za-z])\\b");
    for (auto it = std::sregex_iterator(usage.text.begin(), usage.text.end(), opt); it != std::sregex_iterator(); ++it)
      options.insert((*it)[2]);
    EXPECT_GE(options.size(), 2u) << p << "\n" << usage.text;
    for (const std::string &o : options)
      EXPECT_NE(page.find("\\-" + o), std::string::npos) << p << " page lacks -" << o;
  }
}

}  // namespace
