// Feeds arbitrary messages to the log line escaping: the line stays within
// its bound, holds no control byte but its own final line feed, and is its
// own escaping (every byte it kept is printable ASCII or well-formed UTF-8
// that is no control).
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/base/kxlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  std::vector<char> line(kxlog_escaped_max(size) + 1);
  const size_t n = kxlog_escape(text, size, line.data());
  if (n > kxlog_escaped_max(size) || line[n] != '\0') __builtin_trap();
  const bool ends = size > 0 && text[size - 1] == '\n';
  if (ends != (n > 0 && line[n - 1] == '\n')) __builtin_trap();
  const size_t body = ends ? n - 1 : n;
  for (size_t i = 0; i < body; i++) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  std::vector<char> again(kxlog_escaped_max(n) + 1);
  if (kxlog_escape(line.data(), n, again.data()) != n || memcmp(again.data(), line.data(), n) != 0) __builtin_trap();
  return 0;
}
