// A mail script whose mailer queues the mail and delivers it from a child
// it leaves running, through the real daemon: the mail counted as sent is
// delivered, whether the mailer stays in the script's process group or
// leaves it (setsid).
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/daemon/daemon_fixture.h"
#include "tests/fixtures/scripts.h"

namespace {

constexpr char kTestMail[] = "[general]\nversion=1\nemailtest=1\nlanguage=en_US\n[group]\n";

TEST(BackgroundMail, AMailQueuedForLaterIsDelivered) {
  KX_REQUIRE_DB();
  kxtest::DaemonSandbox d("bgmail");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.admin().exec("insert into settings (name, value) values ('report_dir', '" + d.store() +
                             "'), ('concurrent_demand_reports', '8')"));
  const std::string mails = d.root() + "/mails";
  std::filesystem::create_directories(mails);
  // The mailer writes the mail a second after the script has answered;
  // addresses that start with "setsid" have it leave the script's group.
  kxtest::write_script(d.root() + "/bin/kxreporter_email.php",
                       "to=$3\n"
                       "deliver=\"sleep 1; echo delivered > '" + mails + "/$to'\"\n"
                       "case $to in\n"
                       "  setsid*) setsid sh -c \"$deliver\" >/dev/null 2>&1 & ;;\n"
                       "  *) sh -c \"$deliver\" >/dev/null 2>&1 & ;;\n"
                       "esac\n"
                       "printf 'OK: queued\\n'\n");
  constexpr int kRuns = 20;
  std::string rows;
  for (int i = 0; i < 2 * kRuns; i++)
    rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(i + 1) + ", 'test', 'admin', '" +
            (i % 2 ? "setsid" : "plain") + std::to_string(i) + "@x.example', now() - interval 2 second, '" +
            kTestMail + "')";
  ASSERT_TRUE(d.admin().exec("insert into demand_reports (report_id, name, login, email, next_run_time, definition) "
                             "values " + rows))
      << d.admin().error();
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.wait_for_sql("select count(*) from demand_reports", [](const std::string &v) { return v == "0"; }),
            "0")
      << d.log("error");
  // Every job is done (its mail counted as sent): each mail comes about a
  // second later; the bound is generous.
  int delivered = 0;
  for (int wait = 0; wait < 600 * kxtest::wait_scale() && delivered < 2 * kRuns; wait++) {
    delivered = 0;
    for (int i = 0; i < 2 * kRuns; i++)
      delivered += kxtest::read_text_file(mails + "/" + (i % 2 ? "setsid" : "plain") + std::to_string(i) +
                                          "@x.example") == "delivered\n";
    if (delivered < 2 * kRuns) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(delivered, 2 * kRuns);
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.stop(SIGTERM), 0);
  EXPECT_EQ(d.log("error").find("Email sending"), std::string::npos) << d.log("error");
}

}  // namespace
