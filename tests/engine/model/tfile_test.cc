// Report store paths and numbered files.
#include "src/report/model/tfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/derive_fixture.h"
#include "tests/fixtures/report_table_writer.h"
#include "tests/fixtures/tmpdir.h"

namespace {

namespace fs = std::filesystem;
using enginetest::read_file;
using enginetest::write_file;

std::string take(char *p) {
  std::string s = p ? p : "<null>";
  free(p);
  return s;
}

bool is_dir(const std::string &p) { return fs::is_directory(p); }

// What a run writes into its temporary folder, as the sort and the group
// levels do: a table of user names at the run's next temporary file. False
// when the run gets no file or the write fails.
bool write_user_table(REPORT *rep) {
  char *p = tfile_next_temp_file(rep);
  if (!p) return false;
  return fixtures::write_table(take(p), {{3, 0x16}, {9, 0x04}}, {{fixtures::tv_text("alice"), fixtures::tv_num(1)}});
}

// Every entry below dir, relative and sorted; links are not entered.
std::vector<std::string> entries_below(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path().string().substr(dir.size() + 1));
  std::sort(out.begin(), out.end());
  return out;
}

class TfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    reports_ = tmp_.path() + "/r/";
    fs::create_directories(reports_);
    set_dirs(reports_, reports_);
  }
  void TearDown() override {
    free_report(rep_);
    reporter_settings_reset(&s_);
  }
  void set_dirs(const std::string &reports, const std::string &temp) {
    free(s_.reports_directory);
    free(s_.temp_directory);
    s_.reports_directory = strdup(reports.c_str());
    s_.temp_directory = strdup(temp.c_str());
    free_report(rep_);
    rep_ = new_report_initialize(REPORT_DEMAND, 1, "n", "o", 0, 0, 0, &s_);
    ASSERT_NE(rep_, nullptr);
  }

  TempDir tmp_{"kxtfile"};
  std::string reports_;
  reporter_settings s_;
  REPORT *rep_ = nullptr;
};

TEST_F(TfileTest, LayoutOfTheReportStore) {
  struct Case {
    int id;
    const char *root;
  } cases[] = {{123456, "123/123456/"}, {7, "0/7/"}, {999, "0/999/"}, {1000, "1/1000/"}, {0, "0/0/"}};
  for (const Case &c : cases) {
    std::string root = take(tfile_create_root_path(rep_, c.id));
    EXPECT_EQ(root, reports_ + c.root) << c.id;
    EXPECT_TRUE(is_dir(root)) << root;
  }
}

TEST_F(TfileTest, NumberedReportFilesShareSubdirectoriesByThousands) {
  rep_->root_path = tfile_create_root_path(rep_, 123456);
  std::string first = take(tfile_next_rep_file(rep_));
  EXPECT_EQ(first, reports_ + "123/123456/0/1");
  EXPECT_TRUE(is_dir(reports_ + "123/123456/0"));
  rep_->cur_rep_count = 1499;
  EXPECT_EQ(take(tfile_next_rep_file(rep_)), reports_ + "123/123456/1/1500");
  EXPECT_TRUE(is_dir(reports_ + "123/123456/1"));
  EXPECT_EQ(take(tfile_root_file(rep_)), reports_ + "123/123456/root");
  EXPECT_EQ(take(tfile_process_file(rep_)), reports_ + "123/123456/process");
}

TEST_F(TfileTest, NumbersEndAtTheLastOne) {
  rep_->root_path = tfile_create_root_path(rep_, 5);
  rep_->temp_path = tfile_create_temp_path(rep_, 5);
  rep_->cur_rep_count = TFILE_MAX_NUMBER - 1;
  EXPECT_EQ(take(tfile_next_rep_file(rep_)), reports_ + "0/5/1999/1999999");
  EXPECT_EQ(tfile_next_rep_file(rep_), nullptr);
  EXPECT_EQ(rep_->cur_rep_count, 2000000u);
  rep_->cur_temp_count = TFILE_MAX_NUMBER;
  EXPECT_EQ(tfile_next_temp_file(rep_), nullptr);
  EXPECT_EQ(rep_->cur_temp_count, 2000000u);
}

TEST_F(TfileTest, SharedTemporaryDirectoryLiesInTheRoot) {
  // The run has no root yet: asking for the temporary path makes it.
  std::string temp = take(tfile_create_temp_path(rep_, 7));
  EXPECT_EQ(temp, reports_ + "0/7/temp/");
  ASSERT_NE(rep_->root_path, nullptr);
  EXPECT_EQ(std::string(rep_->root_path), reports_ + "0/7/");
  EXPECT_TRUE(is_dir(reports_ + "0/7/"));
  EXPECT_FALSE(is_dir(temp));  // made with the first temporary file
  rep_->temp_path = strdup(temp.c_str());
  EXPECT_EQ(take(tfile_next_temp_file(rep_)), temp + "0/1");
  EXPECT_TRUE(is_dir(temp + "0"));
}

// A separate temporary directory: the run's folder lies in a folder of the
// process's own there, named by mkdtemp and closed to others.
TEST_F(TfileTest, SeparateTemporaryDirectory) {
  std::string t = tmp_.path() + "/t/";
  set_dirs(reports_, t);
  std::string temp = take(tfile_create_temp_path(rep_, 7));
  const std::string parent = tfile_run_parent(t);
  ASSERT_EQ(parent.rfind(t, 0), 0u) << parent;
  EXPECT_TRUE(tfile_run_parent_name(parent.substr(t.size(), parent.size() - t.size() - 1))) << parent;
  EXPECT_EQ(temp, parent + "7/");
  EXPECT_TRUE(is_dir(temp));
  EXPECT_EQ(rep_->root_path, nullptr);
  struct stat st;
  ASSERT_EQ(lstat(parent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The next run of the process uses the same folder.
  EXPECT_EQ(take(tfile_create_temp_path(rep_, 8)), parent + "8/");
}

TEST(TfileNames, FoldersOfRunsAreNamedAsMkdtempNamesThem) {
  for (const char *name : {"kxreporter-abcXYZ", "kxreporter-012345"}) EXPECT_TRUE(tfile_run_parent_name(name)) << name;
  for (const char *name : {"kxreporter-abcXY", "kxreporter-abcXYZ0", "kxreporter-abc.YZ", "kxreporter-abc/YZ",
                           "kxreporter_abcXYZ", "7", ""})
    EXPECT_FALSE(tfile_run_parent_name(name)) << name;
}

// Where runs keep their temporary folders: in temp_dir only where
// such a folder can be neither a numbered folder of the store nor the store
// itself (report_dir named by a number inside temp_dir once made run 12's
// temporary folder the whole store).
TEST_F(TfileTest, RunsHaveTemporaryFoldersOfTheirOwnOnlyApartFromTheStore) {
  const std::string x = tmp_.path() + "/x/";
  struct Case {
    std::string reports, temp;
    bool own;
  } cases[] = {
      {reports_, reports_, false},
      {reports_, tmp_.path() + "/r//", false},  // the same, spelled otherwise
      {reports_, reports_ + "tmp/", true},
      {reports_, reports_ + "3/", false},       // a first-level folder of the store
      {reports_, tmp_.path() + "/t/", true},
      {x + "12/", x, false},                    // run 12's folder would be the store
      {x + "12/store/", x, false},              // or hold it
      {x + "store/", x, true},
  };
  for (const Case &c : cases) {
    fs::create_directories(c.reports);
    set_dirs(c.reports, c.temp);
    EXPECT_EQ(tfile_own_temp_dir(&s_), c.own ? c.temp : "") << c.reports << " " << c.temp;
    const std::string temp = take(tfile_create_temp_path(rep_, 12));
    EXPECT_EQ(!tfile_run_parent(c.temp).empty() && temp == tfile_run_parent(c.temp) + "12/", c.own)
        << c.reports << " " << c.temp << " " << temp;
  }
}

// Another user who may write to temp_dir (a sticky /tmp) plants folders
// and links, each with a link to a file of the victim's, at the names a
// run's folder could be given: the run still gets a folder of its own and
// writes there, and nothing planted is touched or used.
TEST_F(TfileTest, PlantedFoldersNeitherStopNorServeARun) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
  const std::string t = tmp_.path() + "/t/";
  const std::string victim = tmp_.path() + "/victim";
  const std::string theirs = tmp_.path() + "/theirs";
  fs::create_directories(t);
  ASSERT_EQ(chmod(t.c_str(), 01777), 0);
  write_file(victim, "thesis");
  fs::create_directories(theirs + "/0");
  ASSERT_EQ(symlink(victim.c_str(), (theirs + "/0/1").c_str()), 0);
  std::vector<std::string> planted;
  for (const char *name : {"7", "kxreporter-000000", "kxreporter-XXXXXX"}) {
    fs::create_directories(t + name + "/0");
    ASSERT_EQ(symlink(victim.c_str(), (t + name + "/0/1").c_str()), 0);
    planted.push_back(t + name);
  }
  ASSERT_EQ(symlink(theirs.c_str(), (t + "8").c_str()), 0);
  for (const std::string &p : std::vector<std::string>{t + "7", t + "7/0", t + "7/0/1", t + "8", theirs, theirs + "/0"})
    ASSERT_EQ(lchown(p.c_str(), 4242, 4242), 0);
  for (int id : {7, 8}) {
    set_dirs(reports_, t);
    char *temp = tfile_create_temp_path(rep_, id);
    ASSERT_NE(temp, nullptr) << id << " " << (rep_->error ? rep_->error : "");
    rep_->temp_path = temp;
    EXPECT_EQ(std::string(temp).rfind(tfile_run_parent(t), 0), 0u) << temp;
    EXPECT_TRUE(write_user_table(rep_)) << id;
    EXPECT_EQ(tfile_clear_temp(rep_), -1);
    EXPECT_TRUE(write_user_table(rep_)) << id;
  }
  EXPECT_EQ(read_file(victim), "thesis");
  for (const std::string &p : planted) EXPECT_EQ(entries_below(p), (std::vector<std::string>{"0", "0/1"})) << p;
  EXPECT_EQ(entries_below(theirs), (std::vector<std::string>{"0", "0/1"}));
  EXPECT_TRUE(fs::is_symlink(t + "8"));
}

// The run's folder, or the folder that holds it, opened to others after it
// was made (by mode, or through a folder of another user or a link in its
// place): no name is made in it any more, and the refusal is logged.
TEST_F(TfileTest, ARunFolderOpenedToOthersIsNoLongerUsed) {
  const std::string t = tmp_.path() + "/t/";
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char *what;
    bool parent;  // else the run's own folder
    mode_t mode;  // 0: a link to a folder elsewhere in its place
  } cases[] = {
      {"run folder 0777", false, 0777},  {"run folder 0770", false, 0770}, {"run folder 0702", false, 0702},
      {"run folder a link", false, 0},   {"parent 0777", true, 0777},      {"parent 0720", true, 0720},
  };
  int id = 20;
  for (const Case &c : cases) {
    set_dirs(reports_, t);
    char *temp = tfile_create_temp_path(rep_, ++id);
    ASSERT_NE(temp, nullptr) << c.what;
    rep_->temp_path = temp;
    ASSERT_TRUE(write_user_table(rep_)) << c.what;
    std::string folder = c.parent ? tfile_run_parent(t) : std::string(temp);
    folder.pop_back();
    if (c.mode) {
      ASSERT_EQ(chmod(folder.c_str(), c.mode), 0) << c.what;
    } else {
      fs::remove_all(folder);
      ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0) << c.what;
    }
    testing::internal::CaptureStderr();
    const bool written = write_user_table(rep_);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(written) << c.what;
    EXPECT_NE(log.find("Temporary folder " + folder + "/ is not the daemon's own folder: refused"), std::string::npos)
        << c.what << ": " << log;
    EXPECT_TRUE(entries_below(elsewhere).empty()) << c.what;
    if (c.mode) {
      ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(unlink(folder.c_str()), 0);
    }
  }
}

// A run's folder in temp_dir is made new for the run, open to the daemon's
// user only; a folder of the daemon's own left there by an earlier run of
// the number goes first.
TEST_F(TfileTest, TheRunsTemporaryFolderIsMadeNewAndPrivate) {
  const std::string t = tmp_.path() + "/t/";
  set_dirs(reports_, t);
  free(tfile_create_temp_path(rep_, 6));
  const std::string parent = tfile_run_parent(t);
  write_file(parent + "7/0/1", "left over");
  EXPECT_EQ(take(tfile_create_temp_path(rep_, 7)), parent + "7/");
  struct stat st;
  ASSERT_EQ(lstat((parent + "7").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(entries_below(parent + "7").empty());
}

TEST_F(TfileTest, ClearingTheTemporaryDirectoryRestartsItsNumbers) {
  rep_->root_path = tfile_create_root_path(rep_, 9);
  rep_->temp_path = tfile_create_temp_path(rep_, 9);
  std::string a = take(tfile_next_temp_file(rep_));
  std::string b = take(tfile_next_temp_file(rep_));
  write_file(a, "x");
  write_file(b, "y");
  write_file(reports_ + "0/9/root", "keep");
  EXPECT_EQ(tfile_clear_temp(rep_), -1);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(reports_ + "0/9/root"));
  EXPECT_EQ(take(tfile_next_temp_file(rep_)), std::string(rep_->temp_path) + "0/1");
}

// A thread that keeps a run's temporary folders clears them of their files
// only, and not at all when no number was handed out since the last
// clearing; the scope's end removes the directory as a clearing outside it
// does. Both places of the temporary directory.
TEST_F(TfileTest, KeptTemporaryFoldersLoseTheirFilesOnly) {
  const std::string separate = tmp_.path() + "/t/";
  const std::string outside = tmp_.path() + "/outside";
  write_file(outside, "p");
  for (const std::string &temp_dir : {reports_, separate}) {
    set_dirs(reports_, temp_dir);
    rep_->root_path = tfile_create_root_path(rep_, 9);
    rep_->temp_path = tfile_create_temp_path(rep_, 9);
    const std::string temp = rep_->temp_path;
    {
      tfile_temp_folders_kept kept(rep_);
      std::string a = take(tfile_next_temp_file(rep_));
      std::string b = take(tfile_next_temp_file(rep_));
      write_file(a, "x");
      write_file(b, "y");
      ASSERT_EQ(symlink(outside.c_str(), (temp + "0/link").c_str()), 0);
      EXPECT_EQ(tfile_clear_temp(rep_), -1) << temp_dir;
      EXPECT_FALSE(fs::exists(a)) << temp_dir;
      EXPECT_FALSE(fs::exists(b)) << temp_dir;
      EXPECT_FALSE(fs::is_symlink(temp + "0/link")) << temp_dir;
      EXPECT_TRUE(fs::exists(outside)) << temp_dir;
      EXPECT_TRUE(is_dir(temp + "0")) << temp_dir;
      EXPECT_EQ(take(tfile_next_temp_file(rep_)), temp + "0/1") << temp_dir;
      EXPECT_EQ(tfile_clear_temp(rep_), -1) << temp_dir;
      // Nothing handed out since: a file put there by hand stays until the
      // scope ends.
      write_file(temp + "0/by-hand", "z");
      EXPECT_EQ(tfile_clear_temp(rep_), -1) << temp_dir;
      EXPECT_TRUE(fs::exists(temp + "0/by-hand")) << temp_dir;
    }
    EXPECT_FALSE(fs::exists(temp)) << temp_dir;
    EXPECT_TRUE(fs::exists(outside)) << temp_dir;
    // Outside the scope a clearing removes the folders again.
    write_file(take(tfile_next_temp_file(rep_)), "w");
    EXPECT_EQ(tfile_clear_temp(rep_), -1) << temp_dir;
    EXPECT_FALSE(fs::exists(temp)) << temp_dir;
  }
}

TEST_F(TfileTest, ClearingTheReportRemovesItsDirectory) {
  rep_->root_path = tfile_create_root_path(rep_, 11);
  write_file(reports_ + "0/11/root", "r");
  write_file(reports_ + "0/12/root", "other report");
  EXPECT_EQ(tfile_clear_report(rep_), -1);
  EXPECT_FALSE(fs::exists(reports_ + "0/11"));
  EXPECT_TRUE(fs::exists(reports_ + "0/12/root"));
}

TEST_F(TfileTest, ClearingRefusesPathsOutsideTheStore) {
  std::string outside = tmp_.path() + "/outside/";
  write_file(outside + "precious", "p");
  struct Case {
    const char *what;
    std::string path;
    bool null_path;
  } cases[] = {
      {"no path", "", true},
      {"empty path", "", false},
      {"outside the store", outside, false},
      {"the store itself", reports_, false},
      {"back out of the store", reports_ + "../outside/", false},
      {"a dot component", reports_ + "./", false},
      {"no final slash", reports_ + "0/11", false},
  };
  for (const Case &c : cases) {
    free(rep_->root_path);
    free(rep_->temp_path);
    rep_->root_path = c.null_path ? nullptr : strdup(c.path.c_str());
    rep_->temp_path = c.null_path ? nullptr : strdup(c.path.c_str());
    EXPECT_EQ(tfile_clear_report(rep_), 0) << c.what;
    EXPECT_EQ(tfile_clear_temp(rep_), 0) << c.what;
    EXPECT_TRUE(fs::exists(outside + "precious")) << c.what;
    EXPECT_TRUE(is_dir(reports_)) << c.what;
  }
  // A run without settings refuses too.
  rep_->settings = nullptr;
  free(rep_->root_path);
  rep_->root_path = strdup((reports_ + "0/1/").c_str());
  EXPECT_EQ(tfile_clear_report(rep_), 0);
}

TEST_F(TfileTest, MakePathValidMakesEveryDirectoryOnTheWay) {
  std::string base = tmp_.path() + "/a/b/";
  EXPECT_EQ(take(tfile_make_path_valid(base.c_str(), "c/d/", "f")), base + "c/d/f");
  EXPECT_TRUE(is_dir(base + "c/d"));
  EXPECT_FALSE(fs::exists(base + "c/d/f"));
  // Folders that exist already are kept; a folder removed below one that
  // exists is made again.
  fs::remove(base + "c/d");
  EXPECT_EQ(take(tfile_make_path_valid(base.c_str(), "c/d/", "g")), base + "c/d/g");
  EXPECT_EQ(take(tfile_make_path_valid(base.c_str(), "c/d/", "g")), base + "c/d/g");
  EXPECT_TRUE(is_dir(base + "c/d"));
  // Null parts count as empty texts.
  EXPECT_EQ(take(tfile_make_path_valid(nullptr, nullptr, nullptr)), "");
  EXPECT_EQ(take(tfile_make_path_valid("rel", nullptr, "x")), "relx");
}

TEST_F(TfileTest, NoDirectorySettingNoPath) {
  reporter_settings none;
  rep_->settings = &none;
  EXPECT_EQ(tfile_create_root_path(rep_, 1), nullptr);
  EXPECT_EQ(tfile_create_temp_path(rep_, 1), nullptr);
  EXPECT_EQ(tfile_root_file(rep_), nullptr);
  EXPECT_EQ(tfile_next_rep_file(rep_), nullptr);
  rep_->settings = &s_;
}

}  // namespace
