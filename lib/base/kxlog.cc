/*
 * Formats each message once, escapes it into a single line and hands it to the published sink,
 * falling back to standard error. A reader/writer lock, set up once on first use, guards the sink
 * pointer and the silent flag. Senders hold it shared through a per-thread re-entrant guard, while
 * a module takes it exclusively to swap what its sink reads. Messages under 512 bytes are
 * formatted and escaped on the stack; longer ones are formatted again into heap buffers.
 */
#include "lib/base/kxlog.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/base/kxraii.h"

int kxlog_silent_mode = 0;

namespace {

pthread_rwlock_t publication_lock;
pthread_once_t publication_once = PTHREAD_ONCE_INIT;
// Nesting depth of read guards in this thread: only the outermost guard takes and releases the
// lock, since a second shared lock taken while a writer waits would block on a writer-preferring
// lock.
thread_local int publication_depth = 0;
kxlog_sink_fn current_sink = nullptr;

void init_publication_lock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // A stream of senders must not hold off a module that swaps its logs.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&publication_lock, &attr);
  pthread_rwlockattr_destroy(&attr);
}

// Length of the well-formed UTF-8 sequence at p (n bytes there), with its
// code point in *cp; 0 when p starts none (stray continuation, overlong
// form, surrogate, beyond U+10FFFF, cut short).
size_t utf8_sequence(const unsigned char *p, size_t n, uint32_t *cp) {
  const unsigned char c = p[0];
  size_t len;
  uint32_t v;
  // For E0 the second byte must be A0-BF (no overlong forms), for ED 80-9F (no surrogates), for F0
  // 90-BF and for F4 80-8F (nothing past U+10FFFF); ED A0 80, which would be U+D800, fails because
  // A0 > 9F.
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    const unsigned char b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return len;
}

// Calls the sink with the ready line as the argument of "%s".
int call_sink(kxlog_sink_fn sink, int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int taken = sink(level, format, ap);
  va_end(ap);
  return taken;
}

// Room for the usual message and its line without allocating.
constexpr size_t kShortMessage = 512;

}  // namespace

size_t kxlog_escape(const char *text, size_t len, char *out) {
  static const char hex[] = "0123456789abcdef";
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  // A final line feed is held out of the body and appended after it, so it is the only real
  // newline the output can contain.
  const size_t body = len > 0 && p[len - 1] == '\n' ? len - 1 : len;
  size_t o = 0;
  // At most four output bytes per input byte, which is why kxlog_escaped_max is 4 * len.
  const auto put_hex = [&](unsigned char c) {
    out[o++] = '\\';
    out[o++] = 'x';
    out[o++] = hex[c >> 4];
    out[o++] = hex[c & 15];
  };
  for (size_t i = 0; i < body;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      out[o++] = static_cast<char>(c);
      i++;
    } else if (c < 0x80) {
      const char named = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 0;
      if (named) {
        out[o++] = '\\';
        out[o++] = named;
      } else {
        put_hex(c);
      }
      i++;
    } else {
      uint32_t cp = 0;
      const size_t n = utf8_sequence(p + i, body - i, &cp);
      if (n == 0) {
        put_hex(c);
        i++;
        continue;
      }
      // Well-formed sequences below U+00A0 can only be the C1 controls U+0080-U+009F, so C2 9B
      // (U+009B) is written as \xc2\x9b.
      const bool kept = cp > 0x9F && cp != 0x2028 && cp != 0x2029;
      for (size_t k = 0; k < n; k++) {
        if (kept)
          out[o++] = static_cast<char>(p[i + k]);
        else
          put_hex(p[i + k]);
      }
      i += n;
    }
  }
  if (body < len) out[o++] = '\n';
  out[o] = '\0';
  return o;
}

kxlog_read_guard::kxlog_read_guard() {
  if (publication_depth++ == 0) {
    pthread_once(&publication_once, init_publication_lock);
    pthread_rwlock_rdlock(&publication_lock);
  }
}

kxlog_read_guard::~kxlog_read_guard() {
  if (--publication_depth == 0) pthread_rwlock_unlock(&publication_lock);
}

void kxlog_publish_lock() {
  pthread_once(&publication_once, init_publication_lock);
  pthread_rwlock_wrlock(&publication_lock);
}

void kxlog_publish_unlock() { pthread_rwlock_unlock(&publication_lock); }

void kxlog_set_sink(kxlog_sink_fn sink) {
  kxlog_publish_lock();
  current_sink = sink;
  kxlog_publish_unlock();
}

void kxlog_send(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  kxlog_send_va(level, format, ap);
  va_end(ap);
}

void kxlog_send_va(int level, const char *format, va_list ap) {
  if (level < KXLOG_MESSAGE || level > KXLOG_ERROR || format == nullptr) return;
  // The message is formatted once, here, and made one line: neither a sink
  // nor standard error ever sees the caller's raw arguments.
  char raw_short[kShortMessage];
  va_list copy;
  // ap is used again for the long form, so this first pass works on a copy.
  va_copy(copy, ap);
  const int n = vsnprintf(raw_short, sizeof raw_short, format, copy);
  va_end(copy);
  if (n < 0) return;
  const size_t len = static_cast<size_t>(n);
  const char *raw = raw_short;
  kx_malloc_ptr<char> raw_long;
  // A 600-byte message gives n = 600, which does not fit the 512-byte buffer, so it is formatted
  // again into a 601-byte heap buffer.
  if (len >= sizeof raw_short) {
    raw_long.reset(static_cast<char *>(malloc(len + 1)));
    if (!raw_long) return;
    vsnprintf(raw_long.get(), len + 1, format, ap);
    raw = raw_long.get();
  }
  char line_short[kxlog_escaped_max(kShortMessage) + 1];
  char *line = line_short;
  kx_malloc_ptr<char> line_long;
  if (kxlog_escaped_max(len) + 1 > sizeof line_short) {
    line_long.reset(static_cast<char *>(malloc(kxlog_escaped_max(len) + 1)));
    if (!line_long) return;
    line = line_long.get();
  }
  kxlog_escape(raw, len, line);

  int taken = 0;
  int silent;
  {
    kxlog_read_guard guard;
    // Read under the lock because it is written under the publication lock.
    silent = kxlog_silent_mode;
    if (current_sink != nullptr) taken = call_sink(current_sink, level, "%s", line);
  }
  // -1 from the sink (log exists but cannot be written) still reaches standard error, even for
  // debug; 0 (no log) drops debug.
  if (taken == 1 || silent) return;
  if (taken == 0 && level == KXLOG_DEBUG) return;
  fputs(line, stderr);
}
