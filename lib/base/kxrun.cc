#include "lib/base/kxrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/kxraii.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPollMs = 100;           // the longest wait between looks at the cancel flag
constexpr int kTermGraceMs = 1000;     // from SIGTERM to SIGKILL
constexpr int kMaxLimit = 86400;
constexpr int kOrphanEndMs = 3000;     // the longest kxrun_end_all spends on orphans

// The children of kxrun not yet reaped, for kxrun_end_all. A child leaves
// the table when it is reaped, under running_lock: while it is in it, its
// pid is its group's id and no other process's. Every child of the
// process is reaped under running_lock, so a pid seen under it as an
// unreaped child names that child until the lock is let go.
pthread_mutex_t running_lock = PTHREAD_MUTEX_INITIALIZER;
pid_t running[256];
// Set by kxrun_end_all under running_lock: nothing starts from then on.
bool all_ended = false;
// Set by kxrun_adopt_orphans under running_lock: the process is the reaper
// of what its scripts leave running, and every child of it that is not in
// the table is such an orphan.
bool adopting = false;

// With running_lock held.
void leave_running_locked(pid_t pid) {
  for (pid_t &slot : running)
    if (slot == pid) slot = 0;
}

void leave_running(pid_t pid) {
  kx_mutex_guard g(&running_lock);
  leave_running_locked(pid);
}

bool in_running(pid_t pid) {
  for (pid_t slot : running)
    if (slot == pid) return true;
  return false;
}

// Whether the kernel reaps the children itself (SIGCHLD ignored): then a
// child's pid may name another process at any moment, and no orphan is
// signalled by it.
bool kernel_reaps() {
  struct sigaction sa {};
  return sigaction(SIGCHLD, nullptr, &sa) == 0 && (sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT) != 0);
}

void numbers_in(const char *path, std::vector<pid_t> &out) {
  FILE *f = fopen(path, "re");
  if (f == nullptr) return;
  for (int v = 0; fscanf(f, "%d", &v) == 1;) out.push_back(static_cast<pid_t>(v));
  fclose(f);
}

// The children of the process, of all its threads (the kernel's lists may
// miss one that comes or goes meanwhile: callers look again). Without the
// kernel's lists, every process whose parent this is.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  bool listed = true;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (const dirent *t = readdir(tasks)) {
      if (t->d_name[0] < '0' || t->d_name[0] > '9') continue;
      const std::string path = std::string("/proc/self/task/") + t->d_name + "/children";
      if (access(path.c_str(), R_OK) != 0) listed = false;
      numbers_in(path.c_str(), out);
    }
    closedir(tasks);
  }
  if (listed) return out;
  out.clear();
  const std::string self = std::to_string(getpid());
  if (DIR *procs = opendir("/proc")) {
    while (const dirent *p = readdir(procs)) {
      if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
      char stat[512];
      FILE *f = fopen((std::string("/proc/") + p->d_name + "/stat").c_str(), "re");
      if (f == nullptr) continue;
      const size_t n = fread(stat, 1, sizeof stat - 1, f);
      fclose(f);
      stat[n] = '\0';
      // pid (comm) state ppid ...; comm may hold blanks and parentheses.
      const char *close = strrchr(stat, ')');
      char state = 0;
      int ppid = 0;
      if (close != nullptr && sscanf(close + 1, " %c %d", &state, &ppid) == 2 && std::to_string(ppid) == self)
        out.push_back(static_cast<pid_t>(atoi(p->d_name)));
    }
    closedir(procs);
  }
  return out;
}

// With running_lock held: reaps the orphans that have ended and returns
// those that still run (none when the process does not adopt orphans).
// A running script's status is its kxrun call's: the table's pids are
// never waited for here, and nothing waits for "any child".
std::vector<pid_t> reap_orphans_locked() {
  std::vector<pid_t> alive;
  if (!adopting) return alive;
  std::vector<pid_t> kids = children();
  std::sort(kids.begin(), kids.end());
  kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
  for (pid_t pid : kids) {
    if (pid <= 0 || in_running(pid)) continue;
    siginfo_t info;
    info.si_pid = 0;
    // Fails (ECHILD) for a pid that is no child of ours (any more).
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0)
      alive.push_back(pid);
  }
  return alive;
}

int limit_from_environment() {
  const char *v = getenv("KX_SCRIPT_TIME_LIMIT");
  if (v == nullptr || *v == '\0') return KXRUN_TIME_LIMIT;
  char *end = nullptr;
  errno = 0;
  const long n = strtol(v, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1 || n > kMaxLimit) return KXRUN_TIME_LIMIT;
  return static_cast<int>(n);
}

// A descriptor that becomes readable when the child ends (Linux 5.3 on), or
// -1, when the child is then looked at every few milliseconds.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

int ms_until(clock_type::time_point t) {
  const auto left = std::chrono::duration_cast<milliseconds>(t - clock_type::now()).count();
  return left < 0 ? 0 : left > kPollMs ? kPollMs : static_cast<int>(left);
}

// Whether the variable name=value goes to a program: what the scripts need
// (the install root and the product's own KX_ settings, the search path,
// the home folder, the locale and the time zone), never the database's
// credentials nor what steers the loader.
bool passed_on(std::string_view var) {
  const std::string_view name = var.substr(0, var.find('='));
  if (name.size() == var.size()) return false;
  for (std::string_view kept : {"PATH", "HOME", "LANG", "LANGUAGE", "TZ"})
    if (name == kept) return true;
  return name.rfind("LC_", 0) == 0 || name.rfind("KX_", 0) == 0;
}

// The environment of a program, built from the daemon's (which it never
// changes once it runs), with a search path when the daemon has none.
struct environment {
  std::vector<std::string> vars;
  std::vector<char *> ptrs;
  environment() {
    bool path = false;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
      if (passed_on(*e)) {
        vars.emplace_back(*e);
        path = path || vars.back().rfind("PATH=", 0) == 0;
      }
    if (!path) vars.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    for (std::string &v : vars) ptrs.push_back(v.data());
    ptrs.push_back(nullptr);
  }
};

// fd itself when above the standard three, else a copy above them
// (close-on-exec) and fd closed; -1 on failure.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return copy;
}

// Closes every descriptor from first on (close_range, Linux 5.9 on, else
// one by one up to the open-file limit).
void close_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  rlimit lim{};
  const rlim_t top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (1u << 20) ? lim.rlim_cur : (1u << 20);
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; fd++) close(static_cast<int>(fd));
}

// The child between fork and exec: only calls safe after a fork in a
// process with threads. Never returns; an exec that fails writes its errno
// on report_fd.
[[noreturn]] void become(const char *path, const char *const argv[], char *const envp[], int in_fd, int out_fd,
                         int report_fd) {
  // Its own group, so that it and all it starts can be ended together.
  setpgid(0, 0);
  // Every signal at its default action (one the daemon's parent ignored
  // would stay ignored through the exec) and none blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard input empty, standard output to the caller, standard error
  // the daemon's, the exec's report on 3, and nothing else of the daemon:
  // no log, lock, database socket or request log reaches the program.
  if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0) _exit(127);
  if (report_fd != 3 && dup3(report_fd, 3, O_CLOEXEC) < 0) _exit(127);
  close_from(4);
  // No capability passes the exec: the ambient set (the unit grants the
  // daemon one to bind the SNMP port) and the inheritable set are emptied.
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (syscall(SYS_capget, &head, caps) == 0) {
    caps[0].inheritable = caps[1].inheritable = 0;
    syscall(SYS_capset, &head, caps);
  }
  execve(path, const_cast<char *const *>(argv), envp);
  const int err = errno;
  ssize_t n;
  do n = write(3, &err, sizeof err);
  while (n < 0 && errno == EINTR);
  _exit(127);
}

// Starts path in a group of its own with its standard output on out_fd.
// Returns 0 or an errno (also the exec's, after reaping the child).
int spawn(const char *path, const char *const argv[], char *const envp[], int out_fd, pid_t *pid) {
  kx_fd in(above_standard(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!in.valid()) return errno;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  kx_fd report_r(above_standard(report[0]));
  kx_fd report_w(above_standard(report[1]));
  if (!report_r.valid() || !report_w.valid()) return EMFILE;
  // No signal handler of the daemon runs in the child before its actions
  // are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = fork();
  if (child == 0) become(path, argv, envp, in.get(), out_fd, report_w.get());
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return fork_errno;
  report_w.reset();
  // The report pipe closes at the exec: then the child is in its group.
  int err = 0;
  ssize_t n;
  do n = read(report_r.get(), &err, sizeof err);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err != 0 ? err : ENOEXEC;
  }
  *pid = child;
  return 0;
}

// How the child is: running, ended (and not yet reaped: while it is not, its
// pid, and so its group's id, cannot be taken by another process), or lost
// (reaped by the kernel already: a parent left SIGCHLD ignored).
enum class child_state { running, ended, lost };

child_state look_at(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
    return info.si_pid == pid ? child_state::ended : child_state::running;
  return errno == ECHILD ? child_state::lost : child_state::running;
}

// Waits for the child to end and reaps it, and the orphans that have
// ended; false when its status is lost (see look_at). The wait is outside
// running_lock, the reaping under it.
bool reap(pid_t pid, int *status) {
  *status = 0;
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) {
      leave_running(pid);
      return false;
    }
  kx_mutex_guard g(&running_lock);
  leave_running_locked(pid);
  pid_t got;
  do got = waitpid(pid, status, 0);
  while (got < 0 && errno == EINTR);
  reap_orphans_locked();
  return got == pid;
}

// Ends the child's whole group: SIGTERM, up to a second for the child to
// go, then SIGKILL for whatever of the group is left, and the reaping.
void end_group(pid_t pid) {
  kill(-pid, SIGTERM);
  const auto until = clock_type::now() + milliseconds(kTermGraceMs);
  while (look_at(pid) == child_state::running && clock_type::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  kill(-pid, SIGKILL);
  int status;
  reap(pid, &status);
}

// A run that ends once the process is on its way out (kxrun_end_all)
// never returns: its caller would go on as if the program had failed and
// record an outcome that the stop did not give it.
void hold_if_ending() {
  bool ending;
  {
    kx_mutex_guard g(&running_lock);
    ending = all_ended;
  }
  while (ending) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Reads what is ready on fd into r; false at the end of the output (or on
// an error that ends it).
bool read_some(int fd, kxrun_result &r, size_t max_output) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = max_output - r.output.size();
      const size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
      r.output.append(buf, keep);
      if (keep < static_cast<size_t>(n)) r.output_cut = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

int kxrun_time_limit() { return limit_from_environment(); }

kxrun_result kxrun(const char *path, const char *const argv[], const kxrun_options &options) {
  kxrun_result r;
  r.limit = options.limit_seconds > 0 ? options.limit_seconds : kxrun_time_limit();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.code = errno;
    return r;
  }
  kx_fd out(fds[0]);
  kx_fd child_end(above_standard(fds[1]));
  if (!child_end.valid()) {
    r.code = EMFILE;
    return r;
  }
  const environment env;
  fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  pid_t pid = -1;
  int rc;
  {
    // Entered under the lock it was started under: kxrun_end_all never
    // misses a child that runs.
    // A child that kxrun_end_all could not find is never started: with
    // every slot taken the call fails (EAGAIN) as a failed spawn does.
    kx_mutex_guard g(&running_lock);
    reap_orphans_locked();
    pid_t *free_slot = nullptr;
    for (pid_t &slot : running)
      if (slot == 0) {
        free_slot = &slot;
        break;
      }
    rc = all_ended ? ECANCELED
         : free_slot == nullptr ? EAGAIN
                                : spawn(path, argv, env.ptrs.data(), child_end.get(), &pid);
    if (rc == 0) *free_slot = pid;
  }
  child_end.reset();
  if (rc != 0) {
    r.code = rc;
    return r;
  }
  kx_fd pidfd(open_pidfd(pid));
  const auto deadline = clock_type::now() + std::chrono::seconds(r.limit);
  bool open_output = true;
  for (;;) {
    const child_state state = look_at(pid);
    if (state != child_state::running) {
      // What it left running goes on (a mailer that delivers a mail it
      // queued): the stop of a process that adopts orphans ends it.
      int status = 0;
      const bool known = state == child_state::ended && reap(pid, &status);
      if (state == child_state::lost) leave_running(pid);
      hold_if_ending();
      // Its own writes are all in the pipe now; take them, but do not wait
      // for what it left running, which may hold the pipe open.
      if (open_output) read_some(out.get(), r, options.max_output);
      if (!known) {
        r.outcome = kxrun_outcome::lost;
      } else if (WIFEXITED(status)) {
        r.outcome = kxrun_outcome::exited;
        r.code = WEXITSTATUS(status);
      } else {
        r.outcome = kxrun_outcome::signalled;
        r.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      return r;
    }
    if (options.cancel != nullptr && options.cancel->load() != 0) {
      end_group(pid);
      hold_if_ending();
      r.outcome = kxrun_outcome::cancelled;
      return r;
    }
    if (clock_type::now() >= deadline) {
      end_group(pid);
      hold_if_ending();
      r.outcome = kxrun_outcome::timed_out;
      return r;
    }
    struct pollfd p[2];
    nfds_t n = 0;
    if (open_output) p[n++] = {out.get(), POLLIN, 0};
    if (pidfd.valid()) p[n++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd, the end of a child whose output is closed is seen by
    // looking often.
    const int wait_ms = open_output || pidfd.valid() ? ms_until(deadline) : std::min(ms_until(deadline), 10);
    if (poll(p, n, wait_ms) > 0 && open_output && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      open_output = read_some(out.get(), r, options.max_output);
  }
}

bool kxrun_adopt_orphans() {
  kx_mutex_guard g(&running_lock);
  adopting = adopting || prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  return adopting;
}

void kxrun_end_all() {
  {
    kx_mutex_guard g(&running_lock);
    all_ended = true;
    for (pid_t slot : running)
      if (slot > 0) kill(-slot, SIGKILL);
  }
  // The orphans: SIGTERM, up to a second to go, then SIGKILL. An orphan's
  // own children become ours when it ends, and a script killed above hands
  // over what left its group when it ends: look again until none is left
  // and no script of the table still runs, for a bounded time.
  const auto start = clock_type::now();
  const auto term_until = start + milliseconds(kTermGraceMs);
  const auto give_up = start + milliseconds(kOrphanEndMs);
  std::vector<pid_t> termed;
  int quiet = 0;
  for (;;) {
    bool busy = false;
    {
      kx_mutex_guard g(&running_lock);
      if (!adopting || kernel_reaps()) return;
      const std::vector<pid_t> alive = reap_orphans_locked();
      const bool grace = clock_type::now() < term_until;
      std::vector<pid_t> still_termed;
      for (pid_t pid : alive) {
        const bool had_term = std::find(termed.begin(), termed.end(), pid) != termed.end();
        if (!grace) {
          kill(pid, SIGKILL);
        } else if (!had_term) {
          kill(pid, SIGTERM);
        }
        if (grace) still_termed.push_back(pid);
      }
      termed.swap(still_termed);
      busy = !alive.empty();
      for (pid_t slot : running)
        if (slot > 0 && look_at(slot) == child_state::running) busy = true;
    }
    // Two looks in a row find nothing: the kernel's lists may miss a child
    // that changes under them.
    quiet = busy ? 0 : quiet + 1;
    if (quiet >= 2 || clock_type::now() >= give_up) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string kxrun_describe(const kxrun_result &r) {
  switch (r.outcome) {
    case kxrun_outcome::exited:
      return "exit status " + std::to_string(r.code);
    case kxrun_outcome::signalled:
      return "signal " + std::to_string(r.code);
    case kxrun_outcome::timed_out:
      return "no end within " + std::to_string(r.limit) + " seconds";
    case kxrun_outcome::cancelled:
      return "cancelled";
    case kxrun_outcome::lost:
      return "ended, its exit status unknown";
    case kxrun_outcome::not_started:
      break;
  }
  char buf[128];
  return std::string("not started: ") + strerror_r(r.code, buf, sizeof buf);
}
