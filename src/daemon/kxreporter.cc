// kxreporter: the reporting daemon. Starts the runtime in order, publishes
// its SNMP objects, keeps the report store, and runs the main loop until
// SIGTERM or SIGINT.
#include <fcntl.h>
#include <libintl.h>
#include <linux/capability.h>
#include <locale.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>

#include "lib/base/kxfile.h"
#include "lib/base/kxlog.h"
#include "lib/base/kxpath.h"
#include "lib/base/kxraii.h"
#include "lib/base/kxrun.h"
#include "lib/runtime/kxlogfile.h"
#include "lib/runtime/kxsignal.h"
#include "lib/runtime/kxtime.h"
#include "src/daemon/housekeeping.h"
#include "src/daemon/mainloop.h"
#include "src/daemon/registry.h"
#include "src/report/lists/reportlists.h"
#include "src/report/run/pool.h"
#include "src/support/runtime.h"
#include "src/support/settings.h"

namespace {

const char kCopyright[] = "Copyright (c) Tallowmere. All rights reserved.";

// TZ at start (null when unset).
char *system_tz = nullptr;

// The pid file's path once written; removed again at the stop.
std::string pid_path;

// The signals the daemon handles (on its signal thread) or ignores. Blocked
// from the first line of main, so one that comes before the thread waits
// for it stays pending instead of ending the process by its default action.
const int kSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGUSR2};

// Set once start-up is done (just before the main loop). A stop waits for
// it: the runtime is torn down only after it has been built whole, never
// under a start-up step. A start-up that fails ends the process itself.
std::atomic<bool> started_up{false};

// How long a stop waits for the start-up. One held by the database (a
// locked table, a server that does not answer: its statements are tried
// again for ever) would otherwise hold the stop until the service manager
// kills the daemon (the unit's TimeoutStopSec is 30 seconds).
constexpr std::chrono::seconds kStartUpWait{20};

// Whether the start-up is done, waiting for it up to kStartUpWait.
bool start_up_done() {
  const auto until = std::chrono::steady_clock::now() + kStartUpWait;
  while (!started_up.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return started_up.load();
}

// The open-file limit asked for at start. A report of two or more levels
// keeps one table open per first-level row.
constexpr rlim_t kOpenFileLimit = 107400;
// Descriptors the table holds from the start: the tables of a few large
// reports at once (a first level opens one per group) without growing it.
constexpr int kDescriptorTable = 16384;

void usage(const char *program) {
  printf("Usage: %s [options]\n\tNormally this daemon program is run by kxreporterctl script\n\t-h      display "
         "usage\n\t-v      display version\n\n",
         program);
}

void print_version() { printf("%s\n%s\n", version, kCopyright); }

// SIGTERM and SIGINT. Runs on the signal thread (never inside a signal
// handler), so it may log, lock and free. Running report threads are not
// waited for: what they still hold (shared lists, their own connections)
// stays theirs, and the database layer and the logs stay safe to call.
void reporter_exit(int sig) {
  if (!start_up_done()) {
    // Nothing runs yet that the teardown stops (no report, pool or run's
    // temporary folder); a script is ended. The start-up step under way is
    // left as a kill leaves it. The pid file stays (the main thread may be
    // writing its path; its lock goes with the process).
    kxlog_send(KXLOG_MESSAGE, "The reporter is stopped during its start-up (%s signal)\n", strsignal(sig));
    kxlog_flush_all();
    kxrun_end_all();
    _exit(0);
  }
  kxlog_send(KXLOG_MESSAGE, "The reporter is stopped (%s signal)\n", strsignal(sig));
  // The report tables running on the pool end at their next row; one in a
  // long sort is not waited for.
  report_pool::stop_process(std::chrono::seconds(2));
  if (!pid_path.empty()) unlink(pid_path.c_str());
  kxrun_end_all();  // no script outlives the daemon
  report_definition_terminate();
  terminate_snmp_support();
  support_terminate();  // flushes and closes the logs last
  // After the database is closed: a run that trips over its removed files
  // can no longer record a failure, and its job is released at the next
  // start as the stop leaves it.
  report_stop_temp_files();
  fflush(stdout);
  _exit(0);
}

void reporter_signal(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
      reporter_exit(sig);
      break;
    case SIGUSR1:
      reload_lists.store(1);
      break;
    default:  // SIGHUP and SIGUSR2 are ignored
      break;
  }
}

// One daemon per install root. The install root itself and the pid file
// are each held under an exclusive flock for the life of the process (the
// descriptors are never closed; the kernel lets go at the exit, however it
// comes), so a pid file left by a daemon that died blocks nothing. The root
// is locked too because the pid file's folder may be missing or unwritable,
// which leaves the start-up going on without a pid file.
int root_lock_fd = -1;
int pid_lock_fd = -1;

enum class lock_result { taken, held, unavailable };

lock_result lock_fd(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lock_result::taken;
  return errno == EWOULDBLOCK ? lock_result::held : lock_result::unavailable;
}

lock_result lock_install_root() {
  int fd = open(kxpath_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lock_result::unavailable;
  lock_result r = lock_fd(fd);
  if (r == lock_result::taken) {
    root_lock_fd = fd;
  } else {
    close(fd);
  }
  return r;
}

// Opens the pid file without truncating it (a running daemon's number stays
// until the lock is ours) and locks it. A daemon that stopped between our
// open and our lock has removed the file it held: then the file now at the
// path is the one to lock.
lock_result lock_pid_file(const char *path) {
  for (int attempt = 0; attempt < 5; attempt++) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return lock_result::unavailable;
    lock_result r = lock_fd(fd);
    if (r != lock_result::taken) {
      close(fd);
      return r;
    }
    struct stat held, now;
    if (fstat(fd, &held) == 0 && stat(path, &now) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      pid_lock_fd = fd;
      return r;
    }
    close(fd);
  }
  return lock_result::unavailable;
}

// The pid text of the pid file (empty when it has none).
std::string pid_in(const char *path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return text;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) text += buf[i];
  return text;
}

// Writes the process id into the locked pid file, in decimal without a
// newline.
bool write_pid(int fd) {
  const std::string text = std::to_string(static_cast<int>(getpid()));
  return ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// Asks for the open-file limit, soft and hard. Where that is refused (a hard
// limit below it and no right to raise it), the soft limit is raised to the
// hard one, so that the reports get what the system allows rather than the
// inherited soft limit (often 1024). Returns the line to log then (empty when
// the limit was granted); the logs are not open yet.
std::string raise_open_file_limit() {
  rlimit want{kOpenFileLimit, kOpenFileLimit};
  if (setrlimit(RLIMIT_NOFILE, &want) == 0) return "";
  const std::string line =
      "The open-file limit of " + std::to_string(kOpenFileLimit) + " was refused (" + strerror(errno) + "); ";
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0) return line + "the limit in force is unknown\n";
  rlimit hard{now.rlim_max, now.rlim_max};
  if (now.rlim_cur == now.rlim_max || setrlimit(RLIMIT_NOFILE, &hard) == 0)
    return line + "the soft limit is now the hard limit, " + std::to_string(now.rlim_max) + "\n";
  return line + "the limit stays " + std::to_string(now.rlim_cur) + " (hard limit " + std::to_string(now.rlim_max) +
         ")\n";
}

// Gives up the right to bind ports below 1024 (which the service's unit
// grants for the SNMP agent's port, bound by now) in the calling thread, so
// in every thread started from it afterwards (the workers, the pool).
// Threads started before keep it; no script gets it in any case (kxrun
// empties the child's ambient and inheritable sets). Without libcap: the
// raw calls.
void drop_bind_capability() {
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_NET_BIND_SERVICE, 0, 0);
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (syscall(SYS_capget, &head, caps) != 0) return;
  const __u32 bit = 1u << CAP_NET_BIND_SERVICE;
  if (((caps[0].permitted | caps[0].inheritable) & bit) == 0) return;
  caps[0].effective &= ~bit;
  caps[0].permitted &= ~bit;
  caps[0].inheritable &= ~bit;
  if (syscall(SYS_capset, &head, caps) != 0)
    kxlog_send(KXLOG_ERROR, "Could not give up the capability to bind low ports: %s\n", strerror(errno));
}

// A failure once the services run: they are stopped before the exit.
int fail_started(const char *message) {
  if (message) kxlog_send(KXLOG_ERROR, "%s", message);
  terminate_snmp_support();
  support_terminate();
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything else: the handled signals wait for their thread, and
  // nothing the daemon makes (store folders and tables, temporary files,
  // logs, date caches) is writable by group or others, whatever umask it
  // was started with (a stricter one is kept).
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : kSignals) sigaddset(&handled, sig);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  // A parent that left SIGCHLD ignored would have the kernel reap the
  // scripts: their ends and exit statuses would be lost to kxrun.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);
  umask(umask(022) | 022);

  kxpath_init();
  const std::string open_file_limit = raise_open_file_limit();
  // Before any thread starts: a report's tables then never grow the table.
  file_reserve_descriptors(kDescriptorTable);

  if (kx_malloc_ptr<char> locale{kxpath_append("/locale/release")}) {
    setlocale(LC_ALL, "");
    bindtextdomain("Tallowmere", locale.get());
    textdomain("Tallowmere");
  }

  int opt;
  while ((opt = getopt(argc, argv, "?hv")) != -1) {
    switch (opt) {
      case 'v':
        print_version();
        return 0;
      default:  // -h and unknown options
        usage(argv[0]);
        print_version();
        return 0;
    }
  }

  // Signals are taken by a waiting thread; started before any other thread
  // so that every later thread has them blocked.
  if (kxsignal_start(kSignals, static_cast<int>(std::size(kSignals)), reporter_signal) != 0) {
    fprintf(stderr, "There was an error during initialization.\n");
    return 1;
  }

  // Before any script runs: what a script leaves running (a mailer that
  // delivers later) becomes the daemon's child, so that the stop can end it
  // by its pid.
  const bool adopting = kxrun_adopt_orphans();
  const int adopt_errno = errno;

  printf("Starting Reporter Version %s, %s\n", "6.3.3", kCopyright);
  fflush(stdout);

  if (!support_kxreporter_initialize(&settings)) {
    support_terminate();
    fprintf(stderr, "There was an error during initialization.\n");
    return 1;
  }
  init_snmp_support();
  drop_bind_capability();  // the SNMP agent has bound its port
  kxlog_send(KXLOG_MESSAGE, "Starting Report Generator\n");
  if (!open_file_limit.empty()) kxlog_send(KXLOG_MESSAGE, "%s", open_file_limit.c_str());
  if (!adopting)
    kxlog_send(KXLOG_ERROR, "Could not become the parent of what scripts leave running (%s): the stop does not "
                            "end it\n", strerror(adopt_errno));

  kx_malloc_ptr<char> pid_file{kxpath_append("/var/run/kxreporter.pid")};
  if (!pid_file) {
    fprintf(stderr, "Cannot allocate memory. (pidfile)\n");
    return fail_started(nullptr);
  }
  // Before anything of the queue or the store is touched: a second daemon
  // would release the first one's claimed jobs and clean its store under it.
  lock_result root = lock_install_root();
  lock_result pid = root == lock_result::held ? lock_result::held : lock_pid_file(pid_file.get());
  if (root == lock_result::held || pid == lock_result::held) {
    const std::string holder = pid_in(pid_file.get());
    const std::string line = std::string("Another kxreporter") + (holder.empty() ? "" : " (pid " + holder + ")") +
                             " is running on the install root '" + kxpath_path + "'; not starting\n";
    fputs(line.c_str(), stderr);
    return fail_started(line.c_str());
  }
  if (pid == lock_result::taken && write_pid(pid_lock_fd)) pid_path = pid_file.get();
  if (root != lock_result::taken && pid != lock_result::taken)
    kxlog_send(KXLOG_MESSAGE, "Neither the install root nor the pid file can be locked: a second daemon on this "
                              "install root would not be refused\n");

  srand(static_cast<unsigned>(time(nullptr)));
  if (const char *tz = getenv("TZ")) system_tz = strdup(tz);

  reporter_cleanup_report_tables();
  reporter_cleanup_continuous(support_db);
  reporter_load_settings();
  if (!settings.reports_directory || !*settings.reports_directory) {
    if (!pid_path.empty()) unlink(pid_path.c_str());
    return fail_started("Report directory not set (table settings)\n");
  }
  report_definition_initialize();
  report_clean_report_dir(support_db, settings.reports_directory);
  reporter_trim_reports(support_db, settings.reports_directory);

  started_up.store(true);
  started_up.notify_all();
  reporter_main_loop();
  return 0;
}
