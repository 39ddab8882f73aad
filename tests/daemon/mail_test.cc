// Mails through the stand-in e-mail script (scripts/standins), and the
// hourly unused-report warnings and stopping against the private MariaDB.
#include "src/daemon/mail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/kxpath.h"
#include "lib/base/kxstring.h"
#include "lib/runtime/db.h"
#include "src/daemon/registry.h"
#include "src/report/model/report.h"
#include "src/report/lists/reportlists.h"
#include "src/support/runtime.h"
#include "src/support/settings.h"
#include "tests/db/dbtest.h"
#include "tests/fixtures/scripts.h"
#include "tests/fixtures/tmpdir.h"

namespace {

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// An install root whose bin/ holds the stand-in script, and the record of
// its calls: one argument a line, "--" after each call.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    std::string bin = root_.file("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string target = std::string(KX_SOURCE_DIR) + "/scripts/standins/kxreporter_email.php";
    ASSERT_EQ(symlink(target.c_str(), (bin + "/kxreporter_email.php").c_str()), 0);
    free(kxpath_path);
    kxpath_path = strdup(root_.path().c_str());
    record_ = root_.file("calls.txt");
    setenv("KX_EMAIL_RECORD", record_.c_str(), 1);
    setenv("KX_EMAIL_ANSWER", "ok", 1);
    email_url = strdup("'http://admin.example'");
  }
  void TearDown() override {
    free(email_url);
    email_url = nullptr;
    unsetenv("KX_EMAIL_RECORD");
    unsetenv("KX_SCRIPT_TIME_LIMIT");
  }
  // Makes root (a folder below the test's) the install root, its bin/
  // holding the stand-in script.
  void install_root(const std::string &root) {
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_symlink(std::string(KX_SOURCE_DIR) + "/scripts/standins/kxreporter_email.php",
                                    root + "/bin/kxreporter_email.php");
    free(kxpath_path);
    kxpath_path = strdup(root.c_str());
  }
  std::string script() const { return std::string(kxpath_path) + "/bin/kxreporter_email.php"; }
  // The calls made, each as its argument list.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    std::string text = kxtest::read_text_file(record_);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      if (line == "--")
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
  TempDir root_{"kxmailtest"};
  std::string record_;
};

TEST_F(MailTest, CommandFormsAndAnswers) {
  int before = stats_num_mail_sent;
  send_email(EMAIL_CMD_DEMAND, "12", "de_DE", nullptr);
  EXPECT_EQ(stats_num_mail_sent, before + 1);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"-i", "d12", "-lang", "de_DE", "-webserver", "http://admin.example"}));

  // An address with a quote and ";" arrives as one argument and runs nothing;
  // so does a warning's key (the language is checked, below).
  char *quoted = string_escapeshellarg("o'neil@x.example; touch pwned");
  send_email(EMAIL_CMD_WARNING, quoted, "k; touch pwned2", nullptr);
  free(quoted);
  c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], (std::vector<std::string>{"-warning", "-mailto", "o'neil@x.example; touch pwned", "-key",
                                            "k; touch pwned2", "-webserver", "http://admin.example"}));
  EXPECT_NE(access("pwned", F_OK), 0);
  EXPECT_NE(access("pwned2", F_OK), 0);
}

TEST_F(MailTest, ErrorAnswerIsLoggedWithBlanksAndNotCounted) {
  setenv("KX_EMAIL_ANSWER", "err", 1);
  REPORT rep;
  rep.report_type = 1;
  rep.report_id = 12;
  rep.name = strdup("Top users");
  int before = stats_num_mail_sent;
  testing::internal::CaptureStderr();
  send_email(EMAIL_CMD_DEMAND, "4", "en_US", &rep);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stats_num_mail_sent, before);
  EXPECT_EQ(err, "Email sending error for demand report 12 'Top users':  mail server refused  \n");
  free(rep.name);
  rep.name = nullptr;

  // No answer at all: neither counted nor logged.
  setenv("KX_EMAIL_ANSWER", "none", 1);
  testing::internal::CaptureStderr();
  send_email(EMAIL_CMD_DEMAND, "4", "en_US", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stats_num_mail_sent, before);
}

// The language reaches the mail script only as the category script gets
// it, by the same check: one that could be a path or an option is refused
// (logged, without the text) and the mail goes in the default language.
TEST_F(MailTest, ALanguageIsCheckedAsForTheCategoryScript) {
  struct Case {
    const char *lang;
    bool kept;
  } cases[] = {
      {"de_DE", true},
      {"sr_RS@latin", true},
      {"en_US.UTF-8", true},
      {"../../../../etc/passwd", false},
      {"..", false},
      {"-x --help", false},
      {"-x", false},
      {".hidden", false},
      {"en_US; touch pwned", false},
      {"", false},
  };
  REPORT rep;
  rep.report_type = 2;
  rep.report_id = 7;
  rep.name = strdup("Weekly");
  size_t n = 0;
  for (const Case &c : cases) {
    EXPECT_EQ(report_language_is_safe(c.lang), c.kept) << c.lang;
    testing::internal::CaptureStderr();
    send_email(EMAIL_CMD_SCHEDULED, "5", c.lang, &rep);
    const std::string err = testing::internal::GetCapturedStderr();
    auto got = calls();
    ASSERT_EQ(got.size(), ++n) << c.lang;
    EXPECT_EQ(got.back(), (std::vector<std::string>{"-i", "s5", "-lang", c.kept ? c.lang : "en_US", "-webserver",
                                                    "http://admin.example"}))
        << c.lang;
    EXPECT_EQ(err, c.kept ? "" : "Refused the language of scheduled report 7 'Weekly' for its mail; mailed in en_US\n")
        << c.lang;
  }
  free(rep.name);
  rep.name = nullptr;
  // A test mail has no report to name.
  testing::internal::CaptureStderr();
  send_email(EMAIL_CMD_TEST, "'a@x.example'", "-x", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Refused the language of a mail; mailed in en_US\n");
  EXPECT_EQ(calls().back()[4], "en_US");
}

// Whatever the install root's name holds, the script runs with its
// arguments and nothing else runs.
TEST_F(MailTest, AnInstallRootIsOneWordOfTheCommand) {
  const char *roots[] = {"with blank", "semi;touch pwned;x", "dollar$HOME$(touch pwned)`touch pwned`", "quote'd \"q\"",
                         "star *", "new\nline"};
  const std::string marker = root_.file("pwned");
  int n = 0;
  for (const char *name : roots) {
    install_root(root_.file(name));
    CurrentDir here(root_.path());
    int before = stats_num_mail_sent;
    testing::internal::CaptureStderr();
    send_email(EMAIL_CMD_DEMAND, "12", "de_DE", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    EXPECT_EQ(stats_num_mail_sent, before + 1) << name;
    auto c = calls();
    ASSERT_EQ(c.size(), static_cast<size_t>(++n)) << name;
    EXPECT_EQ(c.back(), (std::vector<std::string>{"-i", "d12", "-lang", "de_DE", "-webserver", "http://admin.example"}));
    EXPECT_FALSE(std::filesystem::exists(marker)) << name;
  }
}

// A script that cannot run, fails or hangs costs its mail only, and says so
// in the error log.
TEST_F(MailTest, AScriptThatCannotRunFailsOrHangsIsLogged) {
  setenv("KX_SCRIPT_TIME_LIMIT", "1", 1);
  const std::string pid_file = root_.file("pid");
  struct Case {
    std::string body;  // empty: no script
    std::string logged;
  } cases[] = {
      {"", "Could not run email sending script for demand report 12 'Top users'\n"},
      {"#", "Could not run email sending script for demand report 12 'Top users'\n"},  // not executable
      {"exit 3\n", "Email sending script failed for demand report 12 'Top users': exit status 3\n"},
      {"echo 'OK: sent'; exit 2\n", "Email sending script failed for demand report 12 'Top users': exit status 2\n"},
      // Its own refusal is logged once, whatever its status.
      {"echo 'ERR: no server'; exit 1\n", "Email sending error for demand report 12 'Top users':  no server \n"},
      {kxtest::hanging_body(pid_file),
       "Email sending script failed for demand report 12 'Top users': no end within 1 seconds\n"},
  };
  REPORT rep;
  rep.report_type = 1;
  rep.report_id = 12;
  rep.name = strdup("Top users");
  for (const auto &c : cases) {
    std::filesystem::remove(script());
    if (c.body == "#") {
      kxtest::write_script(script(), "echo 'OK: sent'\n");
      std::filesystem::permissions(script(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } else if (!c.body.empty()) {
      kxtest::write_script(script(), c.body);
    }
    testing::internal::CaptureStderr();
    send_email(EMAIL_CMD_DEMAND, "4", "en_US", &rep);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.logged), std::string::npos) << c.body << "\n" << err;
    EXPECT_EQ(occurrences(err, "12 'Top users'"), 1u) << c.body << "\n" << err;
  }
  const pid_t pgid = kxtest::pid_in(pid_file);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(kxtest::group_ends(pgid));
  free(rep.name);
  rep.name = nullptr;
}

class MailDbTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    KX_REQUIRE_DB();
    ASSERT_TRUE(tdb_.ok()) << tdb_.error();
    db_ = tdb_.open_handle();
    ASSERT_NE(db_, 0);
    admin_ = std::make_unique<kxtest::AdminConnection>(tdb_.name());
  }
  void TearDown() override {
    if (db_) db_close(db_);
    MailTest::TearDown();
  }
  kxtest::TestDatabase tdb_{"mail"};
  int db_ = 0;
  std::unique_ptr<kxtest::AdminConnection> admin_;
};

TEST_F(MailDbTest, TestJobMailsAndIsDeletedEvenWithoutAddress) {
  ASSERT_TRUE(admin_->exec("INSERT INTO demand_reports (report_id, login, email) VALUES (3, 'a', 'a@x.example'),"
                           " (4, 'b', '')"));
  process_email_test(3, 1, db_, "en_US");
  process_email_test(4, 1, db_, "en_US");
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM demand_reports"), "0");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0][2], "a@x.example");
  // Other kinds do nothing.
  ASSERT_TRUE(admin_->exec("INSERT INTO demand_reports (report_id, login) VALUES (5, 'c')"));
  process_email_test(5, 3, db_, "en_US");
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM demand_reports"), "1");
}

TEST_F(MailDbTest, UnusedWarningsOncePerAddressThenStopping) {
  const time_t now = time(nullptr);
  // Owner o'x (a quote in the login) has two addresses, idle 31 days.
  ASSERT_TRUE(admin_->exec(
      "INSERT INTO scheduled_reports (login, email, edited, seen, error_flag) VALUES "
      "('o''x', 'one@x.example', now() - interval 31 day, now() - interval 31 day, 0),"
      "('o''x', 'two@x.example', now() - interval 31 day, now() - interval 31 day, 1),"
      "('busy', 'b@x.example', now(), now(), 0)"));
  reporter_settings s;
  s.unused_warning_time = 20;
  s.unused_disable_time = 0;
  testing::internal::CaptureStderr();
  reporter_process_unused_reports(db_, &s, now);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM unused_warnings WHERE login='o''x'"), "2");
  EXPECT_EQ(admin_->scalar("SELECT count(DISTINCT `key`) FROM unused_warnings"), "2");
  EXPECT_NE(log.find("Unused reports Warning for account: o'x sent to one@x.example\n"), std::string::npos) << log;
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0][0], "-warning");
  EXPECT_NE(c[0][4], c[1][4]);  // two keys

  // The next hour: no repeat.
  testing::internal::CaptureStderr();
  reporter_process_unused_reports(db_, &s, now + 3600);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls().size(), 2u);

  // Warnings off, stopping after 30 days.
  s.unused_warning_time = 0;
  s.unused_disable_time = 30;
  testing::internal::CaptureStderr();
  reporter_process_unused_reports(db_, &s, now);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Temporary disable Unused reports for account: o'x\n"), std::string::npos) << log;
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM scheduled_reports WHERE error_flag=3 AND status='Stopped "
                           "temporarily'"),
            "2");
  EXPECT_EQ(admin_->scalar("SELECT error_flag FROM scheduled_reports WHERE login='busy'"), "0");
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM unused_warnings"), "0");
  EXPECT_EQ(calls().size(), 2u);
}

// A warning is mailed only once its row is stored: a store that fails
// sends nothing (the next pass mails it, once); a mail the script does not
// take leaves no row, so the next pass mails it again.
TEST_F(MailDbTest, AnUnusedWarningIsMailedOnceItsRowIsStored) {
  const time_t now = time(nullptr);
  ASSERT_TRUE(admin_->exec(
      "INSERT INTO scheduled_reports (login, email, edited, seen, error_flag) VALUES "
      "('idle', 'i@x.example', now() - interval 31 day, now() - interval 31 day, 0)"));
  reporter_settings s;
  s.unused_warning_time = 20;
  s.unused_disable_time = 0;
  struct Pass {
    const char *what;
    const char *setup;   // run before the pass
    const char *answer;  // the script's answer
    size_t calls;        // calls made so far
    const char *rows;    // rows of unused_warnings after it
  } passes[] = {
      {"the store refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON unused_warnings FOR EACH ROW "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused by the test'",
       "ok", 0, "0"},
      {"the mail refused", "DROP TRIGGER refuse", "err", 1, "0"},
      {"both taken", "DO 0", "ok", 2, "1"},
      {"the next hour", "DO 0", "ok", 2, "1"},
  };
  for (const Pass &p : passes) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(admin_->exec(p.setup)) << admin_->error();
    setenv("KX_EMAIL_ANSWER", p.answer, 1);
    testing::internal::CaptureStderr();
    reporter_process_unused_reports(db_, &s, now);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls().size(), p.calls) << log;
    EXPECT_EQ(admin_->scalar("SELECT count(*) FROM unused_warnings"), p.rows) << log;
  }
  // The stored key is the one mailed.
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(admin_->scalar("SELECT `key` FROM unused_warnings"), c[1][4]);
}

}  // namespace
