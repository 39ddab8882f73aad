#include "lib/base/kxlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string escaped(const std::string &text) {
  std::vector<char> out(kxlog_escaped_max(text.size()) + 1);
  size_t n = kxlog_escape(text.data(), text.size(), out.data());
  EXPECT_EQ(out[n], '\0');
  return std::string(out.data(), n);
}

TEST(KxlogEscape, OneLineWithEveryControlWrittenVisibly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text\n", "plain text\n"},
      {"", ""},
      {"\n", "\n"},
      {"no end", "no end"},
      // Only the last line feed ends the line.
      {"a\nb\n", "a\\nb\n"},
      {"a\n\n", "a\\n\n"},
      {"name\nProcessed demand report 99 'Processed Ok'\n", "name\\nProcessed demand report 99 'Processed Ok'\n"},
      {"cr\r lf\r\n", "cr\\r lf\\r\n"},
      {"tab\tend", "tab\\tend"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1b[2J\x1f\x7f", "\\x01\\x1b[2J\\x1f\\x7f"},
      // Backslashes and the rest of ASCII stay.
      {"C:\\dir\\n ~", "C:\\dir\\n ~"},
      // Well-formed UTF-8 stays, but not the C1 controls or the separators.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\xa0\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xc2\xa0\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
      {"csi\xc2\x9b" "1m \xc2\x80", "csi\\xc2\\x9b1m \\xc2\\x80"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9\xe2\x80\xaa"},
      // Bytes outside well-formed UTF-8, each on its own.
      {"caf\xe9\n", "caf\\xe9\n"},
      {"\x9b\x80\xff\xfe", "\\x9b\\x80\\xff\\xfe"},
      {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},                 // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                   // surrogate
      {"\xf4\x90\x80\x80\xf5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},       // beyond U+10FFFF
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"cut \xe2\x82\n", "cut \\xe2\\x82\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
  // The bound holds for the worst byte.
  EXPECT_EQ(escaped(std::string(100, '\x01')).size(), kxlog_escaped_max(100));
}

// No sink is published in this test program, so every message follows the no-log
// rules: standard error as formatted, debug dropped, silent mode drops all.
std::string sent_to_stderr(int level, int silent) {
  int saved = kxlog_silent_mode;
  kxlog_silent_mode = silent;
  testing::internal::CaptureStderr();
  kxlog_send(level, "msg %d %s\n", 7, "x");
  std::string got = testing::internal::GetCapturedStderr();
  kxlog_silent_mode = saved;
  return got;
}

TEST(KxlogNoLog, Rules) {
  struct Case {
    int level, silent;
    const char *want;
  } cases[] = {
      {0, 0, ""},
      {5, 0, ""},
      {-1, 0, ""},
      {KXLOG_ERROR, 0, "msg 7 x\n"},  // exactly as formatted, no time stamp
      {KXLOG_MESSAGE, 0, "msg 7 x\n"},
      {KXLOG_REMOTEADMIN, 0, "msg 7 x\n"},
      {KXLOG_DEBUG, 0, ""},
      {KXLOG_ERROR, 1, ""},
      {KXLOG_MESSAGE, 1, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(sent_to_stderr(c.level, c.silent), c.want) << c.level << "/" << c.silent;
}

// A sink sees each message once; what it refuses follows the no-log rules
// (-1: its log cannot be written, so even debug reaches standard error).
int sink_answer = 1;
int sink_calls = 0;
std::string sink_text;
int test_sink(int, const char *format, va_list ap) {
  sink_calls++;
  char buf[256];
  vsnprintf(buf, sizeof buf, format, ap);
  sink_text = buf;
  return sink_answer;
}

TEST(KxlogSink, AnswersDecideStderr) {
  kxlog_set_sink(test_sink);
  struct Case {
    int answer, level;
    const char *want;
  } cases[] = {
      {1, KXLOG_ERROR, ""},
      {0, KXLOG_ERROR, "msg 7 x\n"},
      {0, KXLOG_DEBUG, ""},
      {-1, KXLOG_DEBUG, "msg 7 x\n"},
  };
  for (const auto &c : cases) {
    sink_answer = c.answer;
    sink_text.clear();
    sink_calls = 0;
    EXPECT_EQ(sent_to_stderr(c.level, 0), c.want) << c.answer << "/" << c.level;
    EXPECT_EQ(sink_calls, 1);
    EXPECT_EQ(sink_text, "msg 7 x\n");
  }
  kxlog_set_sink(nullptr);
}

// Both roads get the one line, long messages too.
TEST(KxlogSink, SinkAndStandardErrorGetTheEscapedLine) {
  kxlog_set_sink(test_sink);
  sink_answer = 1;
  kxlog_send(KXLOG_ERROR, "report '%s'\n", "a\nb\x1b");
  EXPECT_EQ(sink_text, "report 'a\\nb\\x1b'\n");
  kxlog_set_sink(nullptr);
  testing::internal::CaptureStderr();
  const std::string long_name(3000, '\r');
  kxlog_send(KXLOG_ERROR, "report '%s'\n", long_name.c_str());
  std::string want = "report '";
  for (int i = 0; i < 3000; i++) want += "\\r";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want + "'\n");
}

}  // namespace
