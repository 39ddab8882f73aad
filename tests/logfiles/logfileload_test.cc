// The list of the request logs of a time window: order, totals, window
// edges, filters, and what is not a log.
#include "lib/logfiles/logfileload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/kxlog.h"
#include "tests/fixtures/message_capture.h"
#include "tests/fixtures/reqlog_writer.h"

namespace {

using reqlog::Format;

// Base time for every log here; entries() prints starts and ends as offsets from T, so a log
// written with seconds(T, 10) reads ":0:9:10".
constexpr time_t T = 1200000000;  // 2008-01-10, a time every format can hold
// The largest value a signed 32-bit integer holds, used as the upper edge of a window meant to
// take in every log.
constexpr time_t kForever = 2147483647;

// Record times from `from` in steps of `step`; for example seconds(T + 50, 8, 2) gives T+50, T+52,
// ... T+64, which is why that log's end reads 64.
std::vector<int64_t> seconds(time_t from, int n, int step = 1) {
  std::vector<int64_t> v;
  for (int i = 0; i < n; i++) v.push_back(from + i * step);
  return v;
}

// Entries of the list as "name:start:end:records", in list order.
std::vector<std::string> entries(const ReqLogFiles *list) {
  // Times are shown relative to T and the record count is the one kept for the window, so one
  // string covers name, bounds and records at once.
  std::vector<std::string> out;
  for (const ReqLogFile *f = list->head; f; f = f->next) {
    std::string name = f->filename;
    // Each listed name must begin with the "../logs/" folder prefix; substr(8) below drops exactly
    // those eight characters, so a name without it would be cut wrongly.
    EXPECT_EQ(name.rfind("../logs/", 0), 0u) << name;
    out.push_back(name.substr(8) + ":" + std::to_string(f->start - T) + ":" + std::to_string(f->end - T) + ":" +
                  std::to_string(f->records));
  }
  return out;
}

// The list links both ways and its totals are those of its entries.
void expect_consistent(const ReqLogFiles *list) {
  // Recomputes the list's totals from its entries and compares them with the totals the loader
  // stored.
  int count = 0;
  int64_t records = 0;
  off_t megs = 0;
  const ReqLogFile *prev = nullptr;
  // prev trails f by one step, so each entry's back link is checked against the entry actually
  // before it.
  for (const ReqLogFile *f = list->head; f; prev = f, f = f->next) {
    EXPECT_EQ(f->prev, prev);
    EXPECT_NE(f->reader, nullptr);
    // The stored size must match the file on disk at the time of the check.
    EXPECT_EQ(f->bytes, reqlog::filesize_of(f->filename));
    count++;
    records += f->records;
    // Each log's size is rounded down to whole MiB before summing, the rule
    // MegsSumsEachLogRoundedDown pins down.
    megs += f->bytes / 1048576;
  }
  EXPECT_EQ(list->count, count);
  EXPECT_EQ(list->records, records);
  EXPECT_EQ(list->megs, megs);
  // A freshly loaded list has its cursor on the head.
  EXPECT_EQ(list->current, list->head);
}

// Lets a List release its entries through logfileload_free when it goes out of scope, including
// when an ASSERT leaves a test early or a List is assigned a new list.
struct ListDeleter {
  void operator()(ReqLogFiles *l) const { logfileload_free(l); }
};
using List = std::unique_ptr<ReqLogFiles, ListDeleter>;

// Defaults match the common case in these tests: empty logs left out (zero = 0), every format, and
// no name filter; a null pointer is returned as an empty List, which ASSERT_TRUE catches.
List load(time_t from, time_t to, int zero = 0, int type = REQFILEUTILS_REQUEST_TYPE_ALL,
          ReqFileFilterFunc func = nullptr, void *filter = nullptr) {
  return List(logfileload_init(from, to, zero, type, func, filter));
}

// An empty log (with an empty index) whose bounds, its modification time,
// are t.
std::string write_empty(const std::string &dir, Format f, const std::string &tag, time_t t) {
  // The log and its index share one base name and differ only in extension.
  std::string base = dir + "/" + reqlog::prefix(f) + tag;
  std::string path = base + ".log";
  reqlog::write_file(path, "");
  reqlog::write_file(base + ".ndx", "");
  // Sets both access and modification time to t; with no records the loader takes this time as the
  // log's start and end.
  struct utimbuf times = {t, t};
  EXPECT_EQ(utime(path.c_str(), &times), 0);
  return path;
}

// Logs are written out of start order; the list must come back sorted by start: text at 0,
// extended at 50, standard at 100. Records sum to 10 + 8 + 5 = 23, and each file is far under 1
// MiB, so megs is 0.
TEST(LogFileLoad, ListsLogsOfAllFormatsByStartWithTotals) {
  reqlog::WorkDir wd;
  reqlog::write_times(wd.logs(), Format::SB, "b", seconds(T + 100, 5));
  reqlog::write_times(wd.logs(), Format::TXT, "t", seconds(T, 10));
  reqlog::write_times(wd.logs(), Format::EB, "e", seconds(T + 50, 8, 2));
  List list = load(0, kForever);
  ASSERT_TRUE(list);
  EXPECT_EQ(entries(list.get()),
            (std::vector<std::string>{"kxlogger_requests_txt_t.log:0:9:10", "kxlogger_requests_ext_e.log:50:64:8",
                                      "kxlogger_requests_bin_b.log:100:104:5"}));
  EXPECT_EQ(list->count, 3);
  EXPECT_EQ(list->records, 23);
  EXPECT_EQ(list->megs, 0);
  expect_consistent(list.get());
  // With the cursor still on the head, the last entry is the third one.
  EXPECT_EQ(logfileload_last(list.get()), list->head->next->next);
}

// The records column counts only records inside the window, while start and end stay the whole
// log's bounds. For T+5..T+25, log a holds T+5..T+9 (5 records) and log b holds T+20..T+25 (6
// records).
TEST(LogFileLoad, WindowEdgesAndRecordsWithin) {
  reqlog::WorkDir wd;
  reqlog::write_times(wd.logs(), Format::TXT, "a", seconds(T, 10));       // T .. T+9
  reqlog::write_times(wd.logs(), Format::SB, "b", seconds(T + 20, 10));   // T+20 .. T+29
  struct Case {
    time_t from, to;
    std::vector<std::string> want;
  } cases[] = {
      // Touching at one instant on either side counts.
      {T + 9, T + 20, {"kxlogger_requests_txt_a.log:0:9:1", "kxlogger_requests_bin_b.log:20:29:1"}},
      {T + 5, T + 25, {"kxlogger_requests_txt_a.log:0:9:5", "kxlogger_requests_bin_b.log:20:29:6"}},
      {T - 100, T, {"kxlogger_requests_txt_a.log:0:9:1"}},
      {T + 29, T + 100, {"kxlogger_requests_bin_b.log:20:29:1"}},
      // Between and beside the logs: an empty list, not a failure.
      {T + 10, T + 19, {}},
      {T - 100, T - 1, {}},
      {T + 30, T + 100, {}},
      {T + 7, T + 3, {}},  // inverted, within the first log
  };
  // An inverted window (T+7..T+3) yields an empty list even though both ends lie within the first
  // log.
  for (const Case &c : cases) {
    List list = load(c.from, c.to);
    ASSERT_TRUE(list);
    EXPECT_EQ(entries(list.get()), c.want) << "window " << c.from - T << ".." << c.to - T;
    expect_consistent(list.get());
    // An empty result is still a list, not null: its head and its last entry are null.
    EXPECT_EQ(list->head == nullptr, c.want.empty());
    EXPECT_EQ(logfileload_last(list.get()) == nullptr, c.want.empty());
  }
}

// Whichever of the two the directory yields first, the log holding data goes
// before the empty one of the same start.
TEST(LogFileLoad, SameStartPutsTheNonEmptyLogFirst) {
  // Both creation orders are tried so the result cannot rest on the order in which the directory
  // lists its files.
  for (bool empty_first : {true, false}) {
    reqlog::WorkDir wd;
    if (empty_first) write_empty(wd.logs(), Format::TXT, "z", T + 5);
    reqlog::write_times(wd.logs(), Format::SB, "n", seconds(T + 5, 3));
    if (!empty_first) write_empty(wd.logs(), Format::TXT, "z", T + 5);
    reqlog::write_times(wd.logs(), Format::EB, "early", seconds(T, 2));
    write_empty(wd.logs(), Format::SB, "late", T + 6);

    // With empty files included (zero = 1), z and late take their bounds from their modification
    // times, 5:5 and 6:6 with 0 records; n, holding data, goes before z although both start at 5.
    List list = load(0, kForever, 1);
    ASSERT_TRUE(list);
    EXPECT_EQ(entries(list.get()),
              (std::vector<std::string>{"kxlogger_requests_ext_early.log:0:1:2", "kxlogger_requests_bin_n.log:5:7:3",
                                        "kxlogger_requests_txt_z.log:5:5:0", "kxlogger_requests_bin_late.log:6:6:0"}));
    expect_consistent(list.get());

    // Without empty files only the two with data are listed.
    List data_only = load(0, kForever, 0);
    // With zero = 0 the two empty logs drop out and the order of the rest is unchanged.
    ASSERT_TRUE(data_only);
    EXPECT_EQ(entries(data_only.get()), (std::vector<std::string>{"kxlogger_requests_ext_early.log:0:1:2",
                                                                  "kxlogger_requests_bin_n.log:5:7:3"}));
  }
}

// Only regular files, or links to them, with a known log name and readable content are listed;
// everything else here is skipped without failing the load.
TEST(LogFileLoad, OnlyRegularFilesNamedLikeLogsCount) {
  reqlog::WorkDir wd;
  reqlog::write_times(wd.logs(), Format::SB, "real", seconds(T, 2));
  // Folders named like logs of each format, one holding a log of its own.
  for (const char *dir : {"kxlogger_requests_bin_dir.log", "kxlogger_requests_txt_dir.log",
                          "kxlogger_requests_ext_dir.log", "kxlogger_requestsdir.log"})
    ASSERT_EQ(mkdir((wd.logs() + "/" + dir).c_str(), 0755), 0);
  // This folder holds a log of its own, yet nothing inside it may be listed: folders are not
  // descended into.
  reqlog::write_times(wd.logs() + "/kxlogger_requests_bin_dir.log", Format::SB, "inner", seconds(T, 2));
  // A pipe named like a log: opening it would wait for a writer for ever.
  ASSERT_EQ(mkfifo((wd.logs() + "/kxlogger_requests_txt_pipe.log").c_str(), 0644), 0);
  // A copy of a log under another name, and a log of no known format.
  std::string bytes = reqlog::read_file(wd.logs() + "/kxlogger_requests_bin_real.log");
  // The ".log.old" copy carries valid content, so it is left out by its name alone; other_bin.log
  // is left out likewise, and the two-byte "short" log by its content.
  reqlog::write_file(wd.logs() + "/kxlogger_requests_bin_copy.log.old", bytes);
  reqlog::write_file(wd.logs() + "/other_bin.log", bytes);
  reqlog::write_file(wd.logs() + "/kxlogger_requests_bin_short.log", "ab");
  // A symbolic link to a log is followed; one to a folder is not a log.
  ASSERT_EQ(symlink("kxlogger_requests_bin_real.log", (wd.logs() + "/kxlogger_requests_bin_link.log").c_str()), 0);
  // A link that resolves to a folder is left out just like the folder itself.
  ASSERT_EQ(symlink("kxlogger_requests_txt_dir.log", (wd.logs() + "/kxlogger_requests_txt_dlink.log").c_str()), 0);

  // Including empty files must not let any of the rejected names in.
  for (int zero : {0, 1}) {
    List list = load(0, kForever, zero);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const ReqLogFile *f = list->head; f; f = f->next) names.push_back(f->filename);
    // The link and the real log share start T, so the names are sorted to check the set regardless
    // of their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"../logs/kxlogger_requests_bin_link.log",
                                               "../logs/kxlogger_requests_bin_real.log"}))
        << "empty files " << zero;
  }
}


// A log whose data was cut short while its index stayed whole (of each
// format), and one whose last index entries lead past its end, stay listed
// with the records that can be read, and the listing names each of them
// once in the message log; a whole log is not named.
TEST(LogFileLoad, CutLogsAreListedWithTheirReadableRecordsAndNamed) {
  // Every format gets a log cut inside its fifth record while its index still lists all ten.
  reqlog::WorkDir wd;
  for (Format f : {Format::SB, Format::EB, Format::TXT}) {
    // Record times T, T+10, ... T+90.
    reqlog::LogImage img = reqlog::image_with_times(f, seconds(T, 10, 10));  // T .. T+90
    std::string log = reqlog::write_log(wd.logs(), std::string(reqlog::prefix(f)) + "cut", img);
    // Three bytes into record 4 leaves records 0 to 3 whole, so the readable end becomes T+30 and
    // 4 records remain.
    reqlog::truncate_file(log, reqlog::record_offset(img, 4) + 3);  // records 0-3 whole, 4 cut
  }
  // write_times returns the log's path; its ".log" ending is swapped for ".ndx" to reach the
  // index.
  std::string ndx = reqlog::write_times(wd.logs(), Format::SB, "past", seconds(T + 5, 3));
  ndx.replace(ndx.size() - 4, 4, ".ndx");
  // One more index entry pointing far beyond the end of the log, so the index holds 4 entries and
  // only 3 can be read.
  reqlog::write_file(ndx, reqlog::read_file(ndx) + reqlog::le32(0x7FFFFFF0));
  reqlog::write_times(wd.logs(), Format::SB, "whole", seconds(T + 1, 2));

  MessageCapture messages;
  // Read after both listings below, so it holds what both of them wrote.
  const std::string &g_messages = MessageCapture::messages();
  // From T+10 the cut logs' readable times T+10, T+20 and T+30 fall inside (3 records each); past
  // (T+5..T+7) and whole (T+1..T+2) end before the window.
  List list = load(T + 10, kForever);
  ASSERT_TRUE(list);
  std::vector<std::string> got = entries(list.get());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"kxlogger_requests_bin_cut.log:0:30:3", "kxlogger_requests_ext_cut.log:0:30:3",
                                           "kxlogger_requests_txt_cut.log:0:30:3"}));
  // Assigning a new list frees the previous one through ListDeleter.
  list = load(0, kForever);
  ASSERT_TRUE(list);
  got = entries(list.get());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"kxlogger_requests_bin_cut.log:0:30:4", "kxlogger_requests_bin_past.log:5:7:3",
                                           "kxlogger_requests_bin_whole.log:1:2:2",
                                           "kxlogger_requests_ext_cut.log:0:30:4",
                                           "kxlogger_requests_txt_cut.log:0:30:4"}));
  expect_consistent(list.get());
  // Each listing that holds a damaged log names it once.
  struct Named {
    std::string text;
    int times;
  } named[] = {
      {"Request log ../logs/kxlogger_requests_bin_cut.log is damaged: 4 of its 10 indexed records can be read\n", 2},
      {"Request log ../logs/kxlogger_requests_ext_cut.log is damaged: 4 of its 10 indexed records can be read\n", 2},
      {"Request log ../logs/kxlogger_requests_txt_cut.log is damaged: 4 of its 10 indexed records can be read\n", 2},
      {"Request log ../logs/kxlogger_requests_bin_past.log is damaged: 3 of its 4 indexed records can be read\n", 1},
  };
  for (const Named &n : named) {
    int times = 0;
    // Counts the occurrences of the message, restarting the search one character after each match.
    for (size_t at = g_messages.find(n.text); at != std::string::npos; at = g_messages.find(n.text, at + 1)) times++;
    EXPECT_EQ(times, n.times) << n.text << g_messages;
  }
  // A log with nothing wrong must never show up in the messages.
  EXPECT_EQ(g_messages.find("whole"), std::string::npos) << g_messages;
}

// Name filter: returning nonzero keeps the log, zero drops it; here any name containing the mark
// string is dropped.
int reject_marked(const char *name, void *mark) {
  return std::string(name).find(static_cast<const char *>(mark)) == std::string::npos;
}

TEST(LogFileLoad, TypeAndNameFilters) {
  reqlog::WorkDir wd;
  // Start times are chosen so that sorting by start (e 0, t 1, b 2, skip 3) differs from the
  // creation order.
  reqlog::write_times(wd.logs(), Format::SB, "b", seconds(T + 2, 1));
  reqlog::write_times(wd.logs(), Format::TXT, "t", seconds(T + 1, 1));
  reqlog::write_times(wd.logs(), Format::EB, "e", seconds(T, 1));
  reqlog::write_times(wd.logs(), Format::EB, "skip", seconds(T + 3, 1));
  struct Case {
    int type;
    std::vector<std::string> want;
  } cases[] = {
      {REQFILEUTILS_REQUEST_TYPE_BINARY, {"kxlogger_requests_bin_b.log:2:2:1"}},
      {REQFILEUTILS_REQUEST_TYPE_TEXT, {"kxlogger_requests_txt_t.log:1:1:1"}},
      {REQFILEUTILS_REQUEST_TYPE_BINARY_EXT,
       {"kxlogger_requests_ext_e.log:0:0:1", "kxlogger_requests_ext_skip.log:3:3:1"}},
      {REQFILEUTILS_REQUEST_TYPE_ALL,
       {"kxlogger_requests_ext_e.log:0:0:1", "kxlogger_requests_txt_t.log:1:1:1", "kxlogger_requests_bin_b.log:2:2:1",
        "kxlogger_requests_ext_skip.log:3:3:1"}},
  };
  for (const Case &c : cases) {
    List list = load(0, kForever, 0, c.type);
    ASSERT_TRUE(list);
    EXPECT_EQ(entries(list.get()), c.want) << "type " << c.type;
  }
  char mark[] = "_skip";
  // The type choice and the name filter apply together: only the extended logs are considered, and
  // of them the one named with "_skip" is dropped.
  List filtered = load(0, kForever, 0, REQFILEUTILS_REQUEST_TYPE_BINARY_EXT, reject_marked, mark);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(entries(filtered.get()), (std::vector<std::string>{"kxlogger_requests_ext_e.log:0:0:1"}));
}

// A log without its index has unknown bounds (0): it is listed only by a
// window from 0, with no records counted.
TEST(LogFileLoad, LogWithoutIndex) {
  reqlog::WorkDir wd;
  // Written without an index, so the loader cannot learn this log's bounds or record count.
  reqlog::write_log(wd.logs(), "kxlogger_requests_bin_noindex", reqlog::sb_image(reqlog::sb_sample(4, T)),
                    reqlog::Rep::None, false);
  reqlog::write_times(wd.logs(), Format::TXT, "t", seconds(T, 3));
  List all = load(0, kForever);
  ASSERT_TRUE(all);
  // The indexless log is listed first since its start of 0 is lower than T.
  ASSERT_EQ(all->count, 2);
  EXPECT_STREQ(all->head->filename, "../logs/kxlogger_requests_bin_noindex.log");
  EXPECT_EQ(all->head->start, 0);
  EXPECT_EQ(all->head->end, 0);
  EXPECT_EQ(all->head->records, 0);
  // Its size is still measured although nothing in it is counted.
  EXPECT_GT(all->head->bytes, 0);
  // Only the text log's 3 records make up the total.
  EXPECT_EQ(all->records, 3);
  expect_consistent(all.get());

  // A window from 1 no longer touches bounds of 0, so only the text log remains.
  List later = load(1, kForever);
  ASSERT_TRUE(later);
  EXPECT_EQ(entries(later.get()), (std::vector<std::string>{"kxlogger_requests_txt_t.log:0:2:3"}));
}

TEST(LogFileLoad, MegsSumsEachLogRoundedDown) {
  reqlog::WorkDir wd;
  // Two standard logs of a little over 1.5 MiB each: 1 + 1, not 3.
  std::vector<reqlog::SbRecord> recs = reqlog::sb_sample(1500, static_cast<int32_t>(T));
  for (auto &r : recs) r.uri += std::string(1024, 'x');
  reqlog::LogImage img = reqlog::sb_image(recs);
  reqlog::write_log(wd.logs(), "kxlogger_requests_bin_big1", img);
  reqlog::write_log(wd.logs(), "kxlogger_requests_bin_big2", img);
  List list = load(0, kForever);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count, 2);
  EXPECT_GT(list->head->bytes, 1572864);
  EXPECT_LT(list->head->bytes, 2 * 1048576);
  // Each log rounds down to 1, so megs is 2; rounding the summed bytes would give 3.
  EXPECT_EQ(list->megs, 2);
  EXPECT_EQ(list->records, 3000);
}

TEST(LogFileLoad, LastFollowsTheCursorAndReadersCanBeTakenOver) {
  // A null list has no last entry, and freeing null does nothing.
  EXPECT_EQ(logfileload_last(nullptr), nullptr);
  logfileload_free(nullptr);

  reqlog::WorkDir wd;
  reqlog::write_times(wd.logs(), Format::SB, "1", seconds(T, 2));
  reqlog::write_times(wd.logs(), Format::TXT, "2", seconds(T + 10, 4));
  reqlog::write_times(wd.logs(), Format::EB, "3", seconds(T + 20, 6));
  ReqLogFiles *list = logfileload_init(0, kForever, 0, REQFILEUTILS_REQUEST_TYPE_ALL, nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  ReqLogFile *last = logfileload_last(list);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->filename, "../logs/kxlogger_requests_ext_3.log");
  // Moving the cursor forward leaves the last entry unchanged; with no cursor there is no last
  // entry.
  list->current = list->head->next;
  EXPECT_EQ(logfileload_last(list), last);
  list->current = nullptr;
  EXPECT_EQ(logfileload_last(list), nullptr);

  // The caller keeps the newest log's reader past the list.
  LogFileReaderPtr kept = last->reader;
  last->reader = nullptr;
  logfileload_free(list);
  off_t n = 0;
  EXPECT_EQ(kept->methods->GetRecordsNumber(kept, &n), 0);
  // The extended log was written with 6 records, T+20 .. T+25.
  EXPECT_EQ(n, 6);
  RecordPtr row = kept->methods->AllocateRecords(kept, 0);
  ASSERT_NE(row, nullptr);
  // Record number -1 reads the newest record, whose time is T+25.
  ASSERT_EQ(kept->methods->GetRecByNumber(kept, row, -1), 0);
  EXPECT_EQ(kept->methods->RecordTime(kept, row), T + 25);
  kept->methods->FreeRecords(kept, row);
  kept->methods->FreeReader(kept);
}

// A missing log folder is a failure (null), unlike a window that holds nothing, which gives an
// empty list.
TEST(LogFileLoad, NoLogDirectoryGivesNull) {
  reqlog::WorkDir wd;
  ASSERT_EQ(rmdir(wd.logs().c_str()), 0);
  EXPECT_EQ(logfileload_init(0, kForever, 1, REQFILEUTILS_REQUEST_TYPE_ALL, nullptr, nullptr), nullptr);
}

}  // namespace

namespace {

// lstat does not follow links, so a link counts as present even when it dangles, and checking it
// never touches its target.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string base_of(const std::string &dir, Format f, const std::string &tag) {
  return dir + "/" + reqlog::prefix(f) + tag;
}

// The empty log at T+500 holds no records and is not counted, so end stays at the last record,
// T+29, and size sums only the two logs with data.
TEST(LogFileLoad, FileStatsOverEveryNonEmptyLog) {
  reqlog::WorkDir wd;
  reqlog::write_times(wd.logs(), Format::TXT, "a", seconds(T, 10));
  reqlog::write_times(wd.logs(), Format::SB, "b", seconds(T + 20, 10));
  write_empty(wd.logs(), Format::TXT, "z", T + 500);
  time_t start = 0, end = 0;
  off_t size = 0;
  int64_t records = 0;
  ASSERT_EQ(logfileload_filestats(REQFILEUTILS_REQUEST_TYPE_ALL, &start, &end, &size, &records), 0);
  EXPECT_EQ(start, T);
  EXPECT_EQ(end, T + 29);  // the empty log is not loaded
  EXPECT_EQ(size, reqlog::filesize_of(base_of(wd.logs(), Format::TXT, "a") + ".log") +
                      reqlog::filesize_of(base_of(wd.logs(), Format::SB, "b") + ".log"));
  EXPECT_EQ(records, 20);
  // The size output may be null; with only standard logs counted, start and records come from log
  // b alone.
  ASSERT_EQ(logfileload_filestats(REQFILEUTILS_REQUEST_TYPE_BINARY, &start, &end, nullptr, &records), 0);
  EXPECT_EQ(start, T + 20);
  EXPECT_EQ(records, 10);
}

TEST(LogFileLoad, FileStatsWithoutFolderOrLogs) {
  reqlog::WorkDir wd;
  // Outputs are preset to 1 to show that an empty folder resets them to 0 and still succeeds.
  time_t start = 1, end = 1;
  int64_t records = 1;
  ASSERT_EQ(logfileload_filestats(REQFILEUTILS_REQUEST_TYPE_ALL, &start, &end, nullptr, &records), 0);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 0);
  EXPECT_EQ(records, 0);
  ASSERT_EQ(rmdir(wd.logs().c_str()), 0);
  // A missing folder makes the call fail with -1.
  EXPECT_EQ(logfileload_filestats(REQFILEUTILS_REQUEST_TYPE_ALL, &start, &end, nullptr, &records), -1);
}

TEST(LogFileLoad, RemoveMovesTheCursorAndKeepsTotals) {
  reqlog::WorkDir wd;
  reqlog::write_times(wd.logs(), Format::TXT, "a", seconds(T, 3));
  reqlog::write_times(wd.logs(), Format::SB, "b", seconds(T + 20, 4));
  reqlog::write_times(wd.logs(), Format::EB, "c", seconds(T + 40, 5));
  List list = load(0, kForever);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count, 3);
  ReqLogFile *first = list->head;
  ReqLogFile *second = first->next;
  // Removing the head moves both head and cursor to the next entry and clears its back link.
  ASSERT_EQ(logfileload_remove(list.get(), first), 0);
  EXPECT_EQ(list->head, second);
  EXPECT_EQ(list->current, second);
  EXPECT_EQ(second->prev, nullptr);
  EXPECT_EQ(list->count, 2);
  // The record total is left as loaded (3 + 4 + 5 = 12) although the count drops.
  EXPECT_EQ(list->records, 12);  // totals stay
  EXPECT_EQ(logfileload_remove_by_name(list.get(), "../logs/kxlogger_requests_ext_c.log"), 0);
  EXPECT_EQ(second->next, nullptr);
  EXPECT_EQ(list->count, 1);
  // A second removal of the same name finds nothing and fails.
  EXPECT_EQ(logfileload_remove_by_name(list.get(), "../logs/kxlogger_requests_ext_c.log"), -1);
  ReqLogFile stranger;
  // An entry not in the list, or a null list, is refused with -1.
  EXPECT_EQ(logfileload_remove(list.get(), &stranger), -1);
  EXPECT_EQ(logfileload_remove(nullptr, second), -1);
  EXPECT_EQ(entries(list.get()), (std::vector<std::string>{"kxlogger_requests_bin_b.log:20:23:4"}));
  // Nothing was deleted.
  EXPECT_TRUE(exists(base_of(wd.logs(), Format::TXT, "a") + ".log"));
}

TEST(LogFileLoad, UnlinkActsOnlyOnRegularFilesInsideTheFolder) {
  reqlog::WorkDir wd;
  const std::string a = base_of(wd.logs(), Format::TXT, "a");
  reqlog::write_times(wd.logs(), Format::TXT, "a", seconds(T, 3));
  reqlog::write_file(a + ".rep", std::string(12, '\0'));
  const std::string outside = wd.root() + "/precious.log";
  reqlog::write_file(outside, "keep me");
  ASSERT_EQ(mkdir((wd.logs() + "/sub").c_str(), 0755), 0);
  reqlog::write_file(wd.logs() + "/sub/x.log", "x");

  testing::internal::CaptureStderr();
  // Each path is refused: outside the folder, leaving it through "..", in a subfolder, not ending
  // in ".log", a bare ".log", the folder itself, and a name not starting with "../logs/".
  for (const char *bad : {"../precious.log", "../logs/../precious.log", "../logs/sub/x.log", "../logs/x.txt",
                          "../logs/.log", "../logs/", "logs/x.log"})
    EXPECT_EQ(logfileload_unlink_file(bad), -1) << bad;
  // Even a real log is refused when given by absolute path, as the name must start with
  // "../logs/".
  EXPECT_EQ(logfileload_unlink_file((wd.logs() + "/kxlogger_requests_txt_a.log").c_str()), -1);  // absolute
  EXPECT_EQ(logfileload_unlink_file("../logs/missing.log"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("logfileload: ../precious.log is not a log of ../logs/, not removed"), std::string::npos) << err;
  EXPECT_NE(err.find("logfileload: ../logs/missing.log does not exist"), std::string::npos) << err;
  EXPECT_TRUE(exists(outside));
  EXPECT_TRUE(exists(wd.logs() + "/sub/x.log"));
  EXPECT_TRUE(exists(a + ".log"));

  // A log and its companions.
  EXPECT_EQ(logfileload_unlink_file("../logs/kxlogger_requests_txt_a.log"), 0);
  for (const char *ext : {".log", ".ndx", ".rep"}) EXPECT_FALSE(exists(a + ext)) << ext;

  // Links are neither followed nor removed, and each is reported.
  ASSERT_EQ(symlink(outside.c_str(), (wd.logs() + "/link.log").c_str()), 0);
  testing::internal::CaptureStderr();
  // A link named like a log is refused and left in place, and its target is not touched.
  EXPECT_EQ(logfileload_unlink_file("../logs/link.log"), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("logfileload: ../logs/link.log is not a regular file, not removed"), std::string::npos) << err;
  EXPECT_TRUE(exists(wd.logs() + "/link.log"));
  EXPECT_EQ(reqlog::read_file(outside), "keep me");

  reqlog::write_file(wd.logs() + "/b.log", "b");
  ASSERT_EQ(symlink(outside.c_str(), (wd.logs() + "/b.ndx").c_str()), 0);
  testing::internal::CaptureStderr();
  // b.log itself goes, but its index is a link and is refused, so the call reports -1 while the
  // link and its target remain.
  EXPECT_EQ(logfileload_unlink_file("../logs/b.log"), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(exists(wd.logs() + "/b.log"));
  EXPECT_TRUE(exists(wd.logs() + "/b.ndx"));
  EXPECT_EQ(reqlog::read_file(outside), "keep me");
  EXPECT_EQ(logfileload_unlink(nullptr), -1);
}

TEST(LogFileLoad, CleanupAndRotateDeleteOldestFirst) {
  reqlog::WorkDir wd;
  // Times T and T+100 put this log's bounds around the window T+30..T+59 without a single record
  // inside it, so it is listed with 0 records.
  reqlog::write_times(wd.logs(), Format::TXT, "g", seconds(T, 2, 100));  // T and T+100: none in the window
  reqlog::write_times(wd.logs(), Format::SB, "x", seconds(T + 30, 10));
  reqlog::write_times(wd.logs(), Format::EB, "y", seconds(T + 40, 10));
  reqlog::write_times(wd.logs(), Format::TXT, "z", seconds(T + 50, 10));
  {
    List list = load(T + 30, T + 59);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count, 4);
    // Cleanup deletes the listed log with no records in the window, files and index both, and
    // drops it from the list.
    EXPECT_EQ(logfileload_cleanup(list.get()), 0);
    EXPECT_EQ(list->count, 3);
    EXPECT_FALSE(exists(base_of(wd.logs(), Format::TXT, "g") + ".log"));
    EXPECT_FALSE(exists(base_of(wd.logs(), Format::TXT, "g") + ".ndx"));
    // Keeping the 2 newest deletes the oldest remaining log, x.
    EXPECT_EQ(logfileload_rotate(list.get(), 2), 0);
    EXPECT_EQ(entries(list.get()), (std::vector<std::string>{"kxlogger_requests_ext_y.log:40:49:10",
                                                             "kxlogger_requests_txt_z.log:50:59:10"}));
    EXPECT_FALSE(exists(base_of(wd.logs(), Format::SB, "x") + ".log"));
    EXPECT_TRUE(exists(base_of(wd.logs(), Format::EB, "y") + ".log"));
    // A negative number to keep is refused.
    EXPECT_EQ(logfileload_rotate(list.get(), -1), -1);
  }
  // An entry whose files cannot all go stays listed; the rest still go.
  const std::string y = base_of(wd.logs(), Format::EB, "y");
  const std::string kept_index = wd.root() + "/y.ndx";
  // The index is moved outside the folder and replaced by a link to it, so this entry's files
  // cannot all be deleted.
  ASSERT_EQ(rename((y + ".ndx").c_str(), kept_index.c_str()), 0);
  ASSERT_EQ(symlink(kept_index.c_str(), (y + ".ndx").c_str()), 0);
  List list = load(0, kForever);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count, 2);
  testing::internal::CaptureStderr();
  // Keeping 0 tries every entry; y fails, so the call returns -1, y stays listed, z is still
  // deleted, and the moved index is untouched.
  EXPECT_EQ(logfileload_rotate(list.get(), 0), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is not a regular file"), std::string::npos) << err;
  EXPECT_EQ(list->count, 1);
  EXPECT_EQ(std::string(list->head->filename), "../logs/kxlogger_requests_ext_y.log");
  EXPECT_FALSE(exists(base_of(wd.logs(), Format::TXT, "z") + ".log"));
  EXPECT_TRUE(exists(kept_index));
}

}  // namespace
