// Outside programs run with a time limit: their answer and how they ended,
// a bounded output, and scripts that hang or are cancelled ended with all
// they started.
#include "lib/base/kxrun.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/scripts.h"
#include "tests/fixtures/tmpdir.h"

namespace {

kxrun_result run_sh(const std::string &script, const kxrun_options &o = {600, 1 << 20, nullptr}) {
  const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
  return kxrun("/bin/sh", argv, o);
}

// The whole text of the file at path; empty when it is missing.
std::string text_of(const std::string &path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(KxRun, AnswerAndEnd) {
  struct Case {
    const char *script;
    kxrun_outcome outcome;
    int code;
    const char *output, *describe;
  } cases[] = {
      {"printf 'a\\nb\\n'", kxrun_outcome::exited, 0, "a\nb\n", "exit status 0"},
      {"printf 'x'; exit 3", kxrun_outcome::exited, 3, "x", "exit status 3"},
      {"echo part; kill -9 $$", kxrun_outcome::signalled, 9, "part\n", "signal 9"},
      // Standard input is empty, not the test's.
      {"cat; echo done", kxrun_outcome::exited, 0, "done\n", "exit status 0"},
  };
  for (const auto &c : cases) {
    kxrun_result r = run_sh(c.script);
    EXPECT_EQ(r.outcome, c.outcome) << c.script;
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_FALSE(r.output_cut) << c.script;
    EXPECT_EQ(kxrun_describe(r), c.describe) << c.script;
    EXPECT_EQ(r.ok(), c.outcome == kxrun_outcome::exited && c.code == 0);
  }
}

TEST(KxRun, AnArgumentIsNeverCommandText) {
  TempDir dir("kxrun");
  const std::string marker = dir.file("pwned");
  const std::string arg = "x; touch " + marker + " $(touch " + marker + ")";
  const char *argv[] = {"printf", "%s", arg.c_str(), nullptr};
  kxrun_result r = kxrun("/usr/bin/printf", argv, {600, 1 << 20, nullptr});
  EXPECT_TRUE(r.ok()) << kxrun_describe(r);
  EXPECT_EQ(r.output, arg);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(KxRun, AProgramThatCannotStartSaysWhy) {
  const char *argv[] = {"none", nullptr};
  kxrun_result r = kxrun("/nonexistent/script.php", argv, {600, 1 << 20, nullptr});
  EXPECT_EQ(r.outcome, kxrun_outcome::not_started);
  EXPECT_EQ(r.code, ENOENT);
  EXPECT_EQ(kxrun_describe(r), "not started: No such file or directory");
}

TEST(KxRun, OutputIsBoundedAndTheWriterNeverBlocks) {
  kxrun_result r = run_sh("head -c 1000000 /dev/zero", {600, 1000, nullptr});
  EXPECT_TRUE(r.ok()) << kxrun_describe(r);
  EXPECT_EQ(r.output, std::string(1000, '\0'));
  EXPECT_TRUE(r.output_cut);
}

// The tests of hanging scripts: wait for the script's pid file, then the
// group must be gone once kxrun has returned (no timing asserted).
class Hanging : public ::testing::Test {
 protected:
  std::string pid_file() const { return dir_.file("pid"); }
  std::string script() const { return kxtest::hanging_body(pid_file()); }
  void expect_group_gone() {
    const pid_t pgid = kxtest::pid_in(pid_file());
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(kxtest::group_ends(pgid));
  }
  TempDir dir_{"kxrun"};
};

TEST_F(Hanging, ItIsEndedAtTheLimitWithItsGroup) {
  // The caller's blocked signals are not the script's: it must still be
  // able to die of SIGTERM.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  kxrun_result r = run_sh(script(), {1, 1 << 20, nullptr});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.outcome, kxrun_outcome::timed_out);
  EXPECT_EQ(kxrun_describe(r), "no end within 1 seconds");
  expect_group_gone();
}

TEST_F(Hanging, ACancelEndsItWithItsGroup) {
  std::atomic<int> cancel{0};
  std::thread canceller([&] {
    // Once the script runs (bounded: the run's own limit ends it anyway).
    for (int i = 0; i < 6000 && kxtest::pid_in(pid_file()) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = 1;
  });
  kxrun_result r = run_sh(script(), {600, 1 << 20, &cancel});
  canceller.join();
  EXPECT_EQ(r.outcome, kxrun_outcome::cancelled);
  EXPECT_EQ(kxrun_describe(r), "cancelled");
  expect_group_gone();
}

// At its limit the program itself gets SIGTERM (and may act on it) before
// the SIGKILL that follows a second later, even when its caller blocks it.
// Perl, not a shell: a shell unblocks its signals itself.
TEST_F(Hanging, TheProgramSeesSigtermAtTheLimit) {
  const std::string seen = dir_.file("term");
  const char *code =
      "open(my $p, '>>', $ARGV[0]) or die; print $p \"$$\\n\"; close $p;"
      "$SIG{TERM} = sub { open(my $f, '>', $ARGV[1]) or die; print $f \"seen\\n\"; close $f; };"
      "sleep 1 while 1;";
  const std::string pids = pid_file();
  const char *argv[] = {"perl", "-e", code, pids.c_str(), seen.c_str(), nullptr};
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  kxrun_result r = kxrun("/usr/bin/perl", argv, {1, 1 << 20, nullptr});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.outcome, kxrun_outcome::timed_out);
  EXPECT_EQ(text_of(seen), "seen\n");
  expect_group_gone();
}

// A program starts with no signal blocked and none ignored, whatever its
// caller blocks or ignores (a daemon started under nohup ignores SIGHUP).
TEST(KxRunInherits, NoSignalBlockedOrIgnored) {
  for (int sig : {0, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1}) {
    struct sigaction ign {}, old_action {};
    ign.sa_handler = SIG_IGN;
    sigset_t set, old_mask;
    sigemptyset(&set);
    if (sig != 0) {
      sigaddset(&set, sig);
      sigaction(sig, &ign, &old_action);
    }
    pthread_sigmask(SIG_BLOCK, &set, &old_mask);
    // cat is the program itself (no shell between): its own status.
    const char *argv[] = {"cat", "/proc/self/status", nullptr};
    kxrun_result r = kxrun("/bin/cat", argv, {600, 1 << 20, nullptr});
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (sig != 0) sigaction(sig, &old_action, nullptr);
    EXPECT_TRUE(r.ok()) << sig << ": " << kxrun_describe(r);
    for (const char *line : {"SigBlk:\t0000000000000000\n", "SigIgn:\t0000000000000000\n"})
      EXPECT_NE(r.output.find(line), std::string::npos) << sig << " " << line << r.output;
  }
}

// In a child process: after kxrun_end_all nothing starts any more, and the
// tests after this one run scripts. The run it ended does not return: its
// caller must not go on as if the script had failed.
TEST_F(Hanging, EndAllEndsEveryRunningGroup) {
  EXPECT_EXIT(
      {
        std::atomic<bool> returned{false};
        std::thread([&] {
          run_sh(script(), {600, 1 << 20, nullptr});
          returned = true;
        }).detach();
        for (int i = 0; i < 6000 && kxtest::pid_in(pid_file()) == 0; i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kxrun_end_all();
        _exit(kxtest::group_ends(kxtest::pid_in(pid_file())) && !returned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  expect_group_gone();
}

// Every running child is one kxrun_end_all can find: with the table of
// running children full, a further run is refused, not started untracked.
TEST(KxRunTable, ARunBeyondTheTableIsNotStarted) {
  TempDir dir{"kxruntable"};
  const std::string started = dir.path() + "/started";
  const std::string script = "echo x >> '" + started + "'; exec sleep 600";
  std::atomic<int> cancel{0};
  constexpr int kTable = 256;
  std::vector<kxrun_result> results(kTable);
  std::vector<std::thread> runners;
  for (int i = 0; i < kTable; i++)
    runners.emplace_back([&, i] { results[i] = run_sh(script, {600, 1 << 20, &cancel}); });
  const auto lines = [&] {
    std::ifstream in(started);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  // Bounded: a run that never starts fails the count below.
  for (int i = 0; i < 12000 && lines() < kTable; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lines(), kTable);
  kxrun_result over = run_sh(": > '" + dir.path() + "/over'");
  cancel = 1;
  for (std::thread &t : runners) t.join();
  EXPECT_EQ(over.outcome, kxrun_outcome::not_started);
  EXPECT_EQ(over.code, EAGAIN);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/over"));
  for (const kxrun_result &r : results) EXPECT_EQ(r.outcome, kxrun_outcome::cancelled);
  // The table has room again.
  EXPECT_TRUE(run_sh("true").ok());
}

// A process on its way out starts no program after kxrun_end_all: one
// started then would outlive it, with no one left to end it. (In a child
// process: the end is for good.)
TEST(KxRunEndAll, NothingStartsAfterIt) {
  TempDir dir{"kxrunend"};
  const std::string marker = dir.path() + "/ran";
  EXPECT_EXIT(
      {
        kxrun_end_all();
        kxrun_result r = run_sh(": > '" + marker + "'");
        _exit(r.outcome == kxrun_outcome::not_started && r.code == ECANCELED ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A parent that set SIGCHLD to "ignore" has the kernel reap the children
// itself: the end of the script must still be seen when it comes (its
// status lost), not at the limit. (In a child process: the disposition is
// the process's.)
TEST(KxRunSigchld, AnIgnoredSigchldDoesNotHoldTheRun) {
  EXPECT_EXIT(
      {
        signal(SIGCHLD, SIG_IGN);
        kxrun_result r = run_sh("exit 0", {120, 1 << 20, nullptr});
        _exit(r.outcome == kxrun_outcome::lost && kxrun_describe(r) == "ended, its exit status unknown" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A program gets standard input, output and error and nothing else of its
// caller: not a descriptor opened without close-on-exec (a database
// client's socket), not a file.
TEST(KxRunInherits, NoDescriptorBeyondTheStandardThree) {
  const int file = open("/dev/null", O_RDONLY);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  // ls runs as the shell's child and lists the shell's descriptors.
  kxrun_result r = run_sh("ls /proc/$$/fd");
  close(file);
  close(sock);
  EXPECT_TRUE(r.ok()) << kxrun_describe(r);
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

// Whether pid names a live process whose command line starts with what
// (a zombie has an empty command line).
bool runs_as(pid_t pid, const std::string &what) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return cmd.rfind(what, 0) == 0;
}

// The children of this process, of every thread, zombies included.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  for (const auto &t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "children");
    for (long v = 0; f >> v;) out.push_back(static_cast<pid_t>(v));
  }
  return out;
}

// What a program left running, in its group or out of it (setsid), goes on
// after the program ended and the run returned; the process's stop ends it
// and reaps it. (In a child process: it adopts orphans and ends for good.)
TEST(KxRunBackground, WhatItLeftRunsOnUntilTheStop) {
  TempDir dir{"kxrunbg"};
  EXPECT_EXIT(
      {
        kxrun_adopt_orphans();
        std::vector<pid_t> left;
        for (const char *how : {"", "setsid "}) {
          const std::string pid_file = dir.file(std::string("pid") + how);
          kxrun_result r = run_sh(std::string(how) + "sleep 300 >/dev/null 2>&1 & echo $! > '" + pid_file + "'");
          if (!r.ok()) _exit(1);
          left.push_back(kxtest::pid_in(pid_file));
        }
        // The work goes on after the runs have returned (it may still be on
        // its way to the exec: bounded wait).
        for (pid_t p : left) {
          for (int wait = 0; wait < 1200 && p > 0 && !runs_as(p, "sleep"); wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (p <= 0 || !runs_as(p, "sleep")) _exit(2);
        }
        kxrun_end_all();
        // Ended and reaped: no process of that number, or another one.
        for (pid_t p : left)
          if (runs_as(p, "sleep") || std::filesystem::exists("/proc/" + std::to_string(p) + "/status")) _exit(3);
        _exit(own_children().empty() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A mail script whose mailer queues the mail, answers at once and delivers
// a second later from a child it left running (in its group, or out of it
// through setsid): every mail is delivered, every run's own status is its
// own, and the ended mailers do not stay as zombies past the next run.
// Forty runs side by side. (In a child process: it adopts orphans.)
TEST(KxRunBackground, AMailQueuedForLaterIsDelivered) {
  TempDir dir{"kxrunmail"};
  EXPECT_EXIT(
      {
        kxrun_adopt_orphans();
        constexpr int kRuns = 40;
        std::vector<kxrun_result> results(kRuns);
        std::vector<std::thread> runners;
        for (int i = 0; i < kRuns; i++)
          runners.emplace_back([&, i] {
            const std::string mail = dir.file("mail" + std::to_string(i));
            const std::string deliver = "sleep 1; echo delivered > '" + mail + "'";
            results[i] = run_sh(std::string(i % 2 ? "setsid sh -c \"" + deliver + "\"" : "(" + deliver + ")") +
                                " >/dev/null 2>&1 &\necho 'OK: queued'; exit 7");
          });
        for (std::thread &t : runners) t.join();
        for (const kxrun_result &r : results)
          if (r.outcome != kxrun_outcome::exited || r.code != 7 || r.output != "OK: queued\n") _exit(1);
        // Bounded, and generous: on time the last mail comes about a second
        // after the last run ended.
        int delivered = 0;
        for (int wait = 0; wait < 1200 && delivered < kRuns; wait++) {
          delivered = 0;
          for (int i = 0; i < kRuns; i++)
            delivered += text_of(dir.file("mail" + std::to_string(i))) == "delivered\n";
          if (delivered < kRuns) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (delivered != kRuns) _exit(2);
        // The mailers have ended; the next run reaps them.
        for (int wait = 0; wait < 1200 && !own_children().empty(); wait++) {
          if (!run_sh("true").ok()) _exit(3);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        _exit(own_children().empty() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// The variables of the environment a program gets: the install root and the
// product's own KX_ settings, the search path, the locale and the time zone;
// never the database's credentials nor anything else.
TEST(KxRunInherits, OnlyTheVariablesAScriptNeeds) {
  EXPECT_EXIT(
      {
        setenv("reportpassword", "secret", 1);
        setenv("reportlogin", "root", 1);
        setenv("reportip", "db.example", 1);
        setenv("reportdb", "reports", 1);
        setenv("OTHER_SETTING", "x", 1);
        setenv("LD_PRELOAD", "", 1);
        setenv("KX_PATH", "/opt/kx", 1);
        setenv("KX_EMAIL_ANSWER", "ok", 1);
        setenv("LANG", "de_DE.UTF-8", 1);
        setenv("LC_TIME", "C", 1);
        setenv("TZ", "Europe/Berlin", 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        kxrun_result r = run_sh("env");
        std::set<std::string> names;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find('=')));
        for (const char *n : {"reportpassword", "reportlogin", "reportip", "reportdb", "OTHER_SETTING", "LD_PRELOAD"})
          if (names.count(n)) _exit(1);
        for (const char *v : {"KX_PATH=/opt/kx\n", "KX_EMAIL_ANSWER=ok\n", "LANG=de_DE.UTF-8\n", "LC_TIME=C\n",
                              "TZ=Europe/Berlin\n", "PATH=/usr/bin:/bin\n"})
          if (r.output.find(v) == std::string::npos) _exit(2);
        _exit(r.ok() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Gives up root for a plain user that holds CAP_NET_BIND_SERVICE in its
// ambient set (as the service's unit grants the daemon), runs a program and
// checks that its capability sets, but the bounding one, are empty: 0 then.
int capabilities_child() {
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setresgid(65534, 65534, 65534) != 0 || setgroups(0, nullptr) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    return 10;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  const __u32 bind = 1u << CAP_NET_BIND_SERVICE;
  data[0].effective = data[0].permitted = data[0].inheritable = bind;
  if (syscall(SYS_capset, &head, data) != 0 ||
      prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0)
    return 11;
  kxrun_result r = run_sh("grep ^Cap /proc/$$/status");
  if (!r.ok()) return 12;
  for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    if (r.output.find(std::string(set) + ":\t0000000000000000\n") == std::string::npos) return 13;
  return 0;
}

// A caller with an ambient capability passes none of it to the program.
// (In a child process: it gives up root for good.)
TEST(KxRunInherits, NoCapabilityReachesTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a capability";
  EXPECT_EXIT(_exit(capabilities_child()), ::testing::ExitedWithCode(0), "");
}

TEST(KxRunLimit, TheEnvironmentSetsTheDefaultLimit) {
  struct Case {
    const char *value;
    int limit;
  } cases[] = {{"7", 7}, {"1", 1}, {"86400", 86400}, {"0", 60}, {"-3", 60}, {"86401", 60}, {"5s", 60}, {"", 60}};
  for (const auto &c : cases) {
    setenv("KX_SCRIPT_TIME_LIMIT", c.value, 1);
    EXPECT_EQ(kxrun_time_limit(), c.limit) << c.value;
  }
  unsetenv("KX_SCRIPT_TIME_LIMIT");
  EXPECT_EQ(kxrun_time_limit(), KXRUN_TIME_LIMIT);
}

}  // namespace
