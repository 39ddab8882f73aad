// Runs an outside program (the web administration's scripts) with a time
// limit, so that no script can hold a report, a worker or the daemon's stop
// for ever.
//
// The program runs without a shell, from its path and argument vector, in a
// process group of its own, with standard input on /dev/null, its standard
// output read by the caller, standard error inherited and no other
// descriptor of the caller (whether or not it is close-on-exec), no signal
// blocked and every signal at its default action (the daemon's threads
// block the signals they wait for; a script must still die of SIGTERM), no
// capability in its ambient or inheritable set (so a caller that is not
// root passes none through the exec), and of the caller's environment only
// PATH (a plain one when the caller has none), HOME, LANG, LANGUAGE, LC_*,
// TZ and the product's own KX_* variables (the install root KX_PATH among
// them): never the database's credentials. When the program has not ended
// at the limit, or when the caller's cancel flag is set, its whole group
// gets SIGTERM, then SIGKILL after a second, and the program is reaped.
// When it ends on its own, what it left running (a mailer delivering a
// mail it queued) goes on: a process that calls kxrun_adopt_orphans
// becomes its parent, reaps it when it ends and ends it at kxrun_end_all.
// No signal goes to a group or pid that may by then be another process's:
// only to unreaped children of the process (the program's group while the
// program is not reaped, an orphan by its pid) and under the lock that
// every reaping here holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// The limit every script gets unless a caller says otherwise, in seconds.
#define KXRUN_TIME_LIMIT 60

// The limit in force: KXRUN_TIME_LIMIT, or the whole seconds (1 to 86400) of
// the environment variable KX_SCRIPT_TIME_LIMIT, a knob for the tests, read
// at each call (the daemon never changes its environment once it runs).
// Other values of the variable are ignored.
int kxrun_time_limit();

enum class kxrun_outcome {
  exited,       // ended on its own; code is its exit status
  signalled,    // killed by a signal it did not get from here; code is the signal
  timed_out,    // still running at the limit, now ended
  cancelled,    // ended because the cancel flag was set
  not_started,  // could not be started (pipe, fork, exec); code is the errno
  lost,         // ended, but reaped by the kernel (a parent left SIGCHLD
                // ignored): its status is unknown and its group is left alone
};

struct kxrun_result {
  kxrun_outcome outcome = kxrun_outcome::not_started;
  int code = 0;
  std::string output;       // standard output, its first max_output bytes
  bool output_cut = false;  // more was written (and read, and dropped)
  int limit = 0;            // the limit the run had, in seconds

  // Ended on its own with status 0.
  bool ok() const { return outcome == kxrun_outcome::exited && code == 0; }
};

struct kxrun_options {
  int limit_seconds = 0;                     // 0: kxrun_time_limit()
  size_t max_output = 1 << 20;               // bytes of standard output kept
  const std::atomic<int> *cancel = nullptr;  // polled at least every 100 ms; non-zero ends the run
};

// Runs path with argv (argv[0] first, null-terminated; path is not looked up
// in PATH) and blocks until it has ended and is reaped, at most about the
// limit plus one second, or a second and a tenth after cancel is set. Safe
// from any thread; the child is waited for by its pid only.
kxrun_result kxrun(const char *path, const char *const argv[], const kxrun_options &options = {});

// Makes the process the parent of whatever its programs leave running
// (PR_SET_CHILD_SUBREAPER): such orphans are reaped at each kxrun's start
// and end and ended by kxrun_end_all. From then on every child of the
// process that kxrun is not running counts as an orphan of a program: call
// it in a process that starts children only through kxrun (the daemon, at
// its start), never in one that waits for children of its own. False when
// the kernel refused (what programs leave running then goes to the
// system's reaper, and outlives the process).
bool kxrun_adopt_orphans();

// For a process on its way out (the daemon's stop), so that nothing a
// script started outlives it: sends SIGKILL to the group of every program
// kxrun is running now (the kxrun calls that wait on them, or on a program
// that ends from then on, never return: their callers would go on as if
// the program had failed), then, in a process that adopts orphans, SIGTERM
// to each
// orphan, SIGKILL to those left a second later, and reaps them, looking
// again for those that become orphans meanwhile, for about three seconds at
// most. From then on kxrun starts nothing (not_started, ECANCELED): a
// program started later would outlive the process with no one to end it.
// Safe from any thread, not from a signal handler.
void kxrun_end_all();

// How a run that is not ok() ended, for a log line: "exit status 3",
// "signal 9", "no end within 60 seconds", "cancelled", "ended, its exit
// status unknown", "not started: No such file or directory".
std::string kxrun_describe(const kxrun_result &r);
