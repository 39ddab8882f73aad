#include "lib/base/kxrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/base/kxraii.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPollMs = 100;           // the longest wait between looks at the cancel flag
constexpr int kTermGraceMs = 1000;     // from SIGTERM to SIGKILL
constexpr int kMaxLimit = 86400;

// The children of kxrun not yet reaped, for kxrun_end_all. A child leaves
// the table before it is reaped: while it is in it, its pid is its group's
// id and no other process's.
pthread_mutex_t running_lock = PTHREAD_MUTEX_INITIALIZER;
pid_t running[256];
// Set by kxrun_end_all under running_lock: nothing starts from then on.
bool all_ended = false;


void leave_running(pid_t pid) {
  kx_mutex_guard g(&running_lock);
  for (pid_t &slot : running)
    if (slot == pid) slot = 0;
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

// Starts path in a group of its own with its standard output on out_fd.
// Returns 0 or an errno.
int spawn(const char *path, const char *const argv[], int out_fd, pid_t *pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&fa);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if ((rc = posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) == 0 &&
      (rc = posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO)) == 0 &&
      (rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF)) == 0 &&
      (rc = posix_spawnattr_setpgroup(&attr, 0)) == 0 && (rc = posix_spawnattr_setsigmask(&attr, &none)) == 0 &&
      (rc = posix_spawnattr_setsigdefault(&attr, &all)) == 0)
    rc = posix_spawn(pid, path, &fa, &attr, const_cast<char *const *>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// Whether the child has ended, without reaping it: while it is not reaped
// its pid, and so its group's id, cannot be taken by another process.
bool has_ended(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int reap(pid_t pid) {
  leave_running(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Ends the child's whole group: SIGTERM, up to a second for the child to
// go, then SIGKILL for whatever of the group is left, and the reaping.
void end_group(pid_t pid) {
  kill(-pid, SIGTERM);
  const auto until = clock_type::now() + milliseconds(kTermGraceMs);
  while (!has_ended(pid) && clock_type::now() < until) std::this_thread::sleep_for(milliseconds(10));
  kill(-pid, SIGKILL);
  reap(pid);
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
  kx_fd child_end(fds[1]);
  fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  pid_t pid = -1;
  int rc;
  {
    // Entered under the lock it was started under: kxrun_end_all never
    // misses a child that runs.
    // A child that kxrun_end_all could not find is never started: with
    // every slot taken the call fails (EAGAIN) as a failed spawn does.
    kx_mutex_guard g(&running_lock);
    pid_t *free_slot = nullptr;
    for (pid_t &slot : running)
      if (slot == 0) {
        free_slot = &slot;
        break;
      }
    rc = all_ended ? ECANCELED : free_slot == nullptr ? EAGAIN : spawn(path, argv, child_end.get(), &pid);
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
    if (has_ended(pid)) {
      const int status = reap(pid);
      // Its own writes are all in the pipe now; take them, but do not wait
      // for what it left running.
      if (open_output) read_some(out.get(), r, options.max_output);
      if (WIFEXITED(status)) {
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
      r.outcome = kxrun_outcome::cancelled;
      return r;
    }
    if (clock_type::now() >= deadline) {
      end_group(pid);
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

void kxrun_end_all() {
  kx_mutex_guard g(&running_lock);
  all_ended = true;
  for (pid_t slot : running)
    if (slot > 0) kill(-slot, SIGKILL);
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
    case kxrun_outcome::not_started:
      break;
  }
  char buf[128];
  return std::string("not started: ") + strerror_r(r.code, buf, sizeof buf);
}
