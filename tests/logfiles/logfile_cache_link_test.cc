// The logs folder is shared with the request logger's account: the date
// cache (NAME.rep) this system writes there is never reached through a
// link, nor read or written when it is not a regular file. Such a cache is
// refused with a message, and the log is still listed and read without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/logfiles/logfileload.h"
#include "tests/fixtures/message_capture.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reqlog::Format;

constexpr int64_t T = 1700000000;

// Lists the logs of every time and expects the one log of format f with
// its bounds and its three records.
void expect_listed(Format f) {
  ReqLogFiles *list = logfileload_init(0, T + 100, 0, REQFILEUTILS_REQUEST_TYPE_ALL, nullptr, nullptr);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count, 1);
  EXPECT_EQ(list->head->filename, std::string("../logs/") + reqlog::prefix(f) + "l.log");
  EXPECT_EQ(list->head->start, T);
  EXPECT_EQ(list->head->end, T + 2);
  EXPECT_EQ(list->records, 3);
  logfileload_free(list);
}

class CacheLink : public ::testing::TestWithParam<Format> {};

// NAME.rep planted as a link to another file of the folder's writers (a
// file the daemon may write), and as a link to a path that does not exist:
// neither the other file nor the missing one is written, and each listing
// names the refused cache.
TEST_P(CacheLink, ALinkedCacheIsRefusedAndTheLogStillRead) {
  const Format f = GetParam();
  reqlog::WorkDir wd;
  const std::string base = wd.logs() + "/" + reqlog::prefix(f) + "l";
  reqlog::write_times(wd.logs(), f, "l", {T, T + 1, T + 2});
  const std::string victim = wd.root() + "/victim", missing = wd.root() + "/missing";
  const std::string held(64, 'v');
  reqlog::write_file(victim, held);
  const std::string message = std::string("Request log ../logs/") + reqlog::prefix(f) +
                              "l.log: its date cache ../logs/" + reqlog::prefix(f) +
                              "l.rep is not a regular file (a link is not followed), the log is read without it\n";
  for (const std::string &target : {victim, missing}) {
    SCOPED_TRACE(target);
    unlink((base + ".rep").c_str());
    ASSERT_EQ(symlink(target.c_str(), (base + ".rep").c_str()), 0);
    for (int i = 0; i < 2; ++i) {
      MessageCapture capture;
      expect_listed(f);
      EXPECT_EQ(MessageCapture::messages(), message);
    }
    EXPECT_EQ(reqlog::read_file(victim), held);
    EXPECT_EQ(reqlog::filesize_of(missing), -1);
    struct stat st;
    ASSERT_EQ(lstat((base + ".rep").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// A cache that is a pipe or a folder is neither waited on nor written.
TEST_P(CacheLink, ACacheThatIsNoRegularFileIsRefused) {
  const Format f = GetParam();
  reqlog::WorkDir wd;
  const std::string base = wd.logs() + "/" + reqlog::prefix(f) + "l";
  reqlog::write_times(wd.logs(), f, "l", {T, T + 1, T + 2});
  ASSERT_EQ(mkfifo((base + ".rep").c_str(), 0644), 0);
  {
    MessageCapture capture;
    expect_listed(f);
    EXPECT_NE(MessageCapture::messages().find("l.rep is not a regular file"), std::string::npos);
  }
  ASSERT_EQ(unlink((base + ".rep").c_str()), 0);
  ASSERT_EQ(mkdir((base + ".rep").c_str(), 0755), 0);
  {
    MessageCapture capture;
    expect_listed(f);
    EXPECT_NE(MessageCapture::messages().find("l.rep is not a regular file"), std::string::npos);
  }
  // A regular cache is written and read back without a word.
  ASSERT_EQ(rmdir((base + ".rep").c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    MessageCapture capture;
    expect_listed(f);
    EXPECT_EQ(MessageCapture::messages(), "");
  }
  EXPECT_EQ(reqlog::filesize_of(base + ".rep"), 48);
}

INSTANTIATE_TEST_SUITE_P(Formats, CacheLink, ::testing::Values(Format::SB, Format::EB, Format::TXT),
                         [](const ::testing::TestParamInfo<Format> &i) {
                           return std::string(i.param == Format::SB ? "SB" : i.param == Format::EB ? "EB" : "TXT");
                         });

}  // namespace
