// Texts of the users in the daemon's log lines: a report name or owner that
// holds line feeds, carriage returns or terminal controls stays inside its
// one line of the message log, written visibly, so no one forges a line.
#include <signal.h>

#include <cctype>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/daemon/jobs_sandbox.h"

namespace {

// Whether line begins with the logs' time stamp "YYYY-MM-DD HH:MM:SS ".
bool stamped(const std::string &line) {
  static const char kForm[] = "dddd-dd-dd dd:dd:dd ";
  if (line.size() < sizeof kForm - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kForm; i++) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (kForm[i] == 'd' ? !isdigit(c) : c != static_cast<unsigned char>(kForm[i])) return false;
  }
  return true;
}

TEST(LogLines, ANameOrOwnerWithLineBreaksStaysInItsLine) {
  KX_REQUIRE_DB();
  kxtest::JobsSandbox s("loglines");
  ASSERT_TRUE(s.prepare());
  kxtest::DaemonSandbox &d = s.d();
  // SQL text, quotes doubled; the control bytes go into the literal as they
  // are, whatever the server's mode.
  ASSERT_TRUE(s.queue(1, "weekly\nProcessed demand report 99 ''Processed Ok''",
                      "admin\r\nThe reporter is stopped\x1a\x1b[2J"))
      << d.admin().error();
  ASSERT_TRUE(d.start());
  const std::string status = s.status_of(1, "Processed Ok");
  ASSERT_EQ(status.rfind("Processed Ok [", 0), 0u) << status << d.log("error");
  ASSERT_TRUE(d.wait_for_log("message", "Finish demand report 1\n"));
  d.stop(SIGTERM);

  const std::string log = d.log("message");
  std::istringstream lines(log);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); n++) {
    EXPECT_TRUE(stamped(line)) << "line " << n << ": " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_GT(n, 3u);
  // The report's own line, with every break written visibly (\x1a is ^Z).
  EXPECT_EQ(kxtest::count_of(log, "Processing demand report 1 'weekly\\nProcessed demand report 99 'Processed Ok'' "
                                  "(admin\\r\\nThe reporter is stopped\\x1a\\x1b[2J)\n"),
            1u)
      << log;
}

}  // namespace
