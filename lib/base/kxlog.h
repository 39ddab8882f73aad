// The one call every module reports through, and its levels.
//
// Until a logging module publishes a sink (and in the viewer tools, which
// never do) a message goes to standard error as it is formatted, without a
// time stamp; debug messages are then dropped. The logging module of the
// runtime (lib/runtime/kxlogfile.h) publishes the sink that writes the four
// log files.
#pragma once

#include <cstdarg>
#include <cstddef>

#define KXLOG_MESSAGE 1
#define KXLOG_REMOTEADMIN 2
#define KXLOG_DEBUG 3
#define KXLOG_ERROR 4
#define KXLOG_WARNING 4
#define KXLOG_EMERG 4

// Set when standard error is not allowed; written under the publication
// lock (kxlog_publish_lock), kept for the life of the process.
extern int kxlog_silent_mode;

// printf-style; callers end their text with "\n" (nothing is added).
// Any level other than 1 to 4 is ignored. Safe from any thread, also while
// a sink is being replaced or withdrawn. The formatted text is made one
// line by kxlog_escape before the sink or standard error sees it (its
// printf format is then "%s"): what users wrote (report names, owners,
// paths, script answers) can never start a line of its own.
void kxlog_send(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void kxlog_send_va(int level, const char *format, va_list ap);

// The log line of a message of len bytes (NULs included). A line feed as the
// last byte stays as the line's end. Written visibly instead: every other
// control byte (0x00-0x1F and 0x7F) as \n, \r, \t or \xhh; every byte that
// is not part of well-formed UTF-8 as \xhh (a lone 0x9b is a terminal's
// CSI); and the UTF-8 bytes of the C1 controls U+0080-U+009F and of the line
// and paragraph separators U+2028 and U+2029 as \xhh each. Everything else,
// backslashes too, is kept, so messages without such bytes are unchanged.
// out must hold kxlog_escaped_max(len) + 1 bytes; it gets the line and a
// NUL. Returns the line's length.
size_t kxlog_escape(const char *text, size_t len, char *out);
constexpr size_t kxlog_escaped_max(size_t len) { return 4 * len; }

// A sink takes one message of a level 1-4. It returns 1 when the message was
// taken (written, or dropped by its log's own rule), 0 when it has no log for
// the level and -1 when the level's log exists but cannot be written; in the
// last two cases the no-log rules above apply (debug is dropped only when no
// log exists). The sink is given a copy of the arguments.
using kxlog_sink_fn = int (*)(int level, const char *format, va_list ap);

// The publication lock: kxlog_send holds it shared while it calls the sink;
// a module takes it exclusively (kxlog_publish_lock/unlock) to swap what its
// sink reads, so no sender still uses what it then destroys. Writers are
// preferred. A thread that holds it shared (a message logged from inside a
// sink) may take it shared again through kxlog_read_guard.
void kxlog_publish_lock();
void kxlog_publish_unlock();
// Installs (or, with null, withdraws) the sink; takes the lock itself.
void kxlog_set_sink(kxlog_sink_fn sink);

// Holds the publication lock shared for a scope, re-entrantly per thread.
class kxlog_read_guard {
 public:
  kxlog_read_guard();
  ~kxlog_read_guard();
  kxlog_read_guard(const kxlog_read_guard &) = delete;
  kxlog_read_guard &operator=(const kxlog_read_guard &) = delete;
};
