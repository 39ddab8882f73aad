#include "src/daemon/mail.h"

#include <libintl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/kxlog.h"
#include "lib/base/kxpath.h"
#include "lib/base/kxraii.h"
#include "lib/base/kxrun.h"
#include "lib/base/kxstring.h"
#include "lib/runtime/db.h"
#include "lib/runtime/kxtime.h"
#include "src/daemon/registry.h"
#include "src/report/model/report.h"
#include "src/report/lists/reportlists.h"
#include "src/support/runtime.h"
#include "src/support/settings.h"

namespace {

// What is kept of the script's output, and of its first line.
constexpr size_t kAnswerBound = 65536;
constexpr size_t kAnswerLine = 1022;

const char *kind_word(const REPORT *rep) { return rep->report_type == 1 ? "demand" : "scheduled"; }

// A copy of the results' texts: the statements that follow run on the same
// connection.
std::vector<std::string> column_values(DB_RESULT *rs) {
  std::vector<std::string> out;
  if (!rs) return out;
  for (int more = rs->eof; more == 0; more = rs->movenext(rs))
    out.emplace_back(rs->fields[0] ? rs->fields[0] : "");
  rs->close(rs);
  return out;
}

}  // namespace

bool send_email(const char *command, const char *id, const char *lang, REPORT *rep) {
  // The language reaches the script only as it reaches the category script,
  // by the same check (the warning's third argument is its key). A refused
  // one is not logged (it may hold anything); the mail goes in the default.
  if (command && strcmp(command, EMAIL_CMD_WARNING) != 0 && !report_language_is_safe(lang)) {
    if (rep)
      kxlog_send(KXLOG_ERROR, "Refused the language of %s report %d '%s' for its mail; mailed in %s\n",
                 kind_word(rep), rep->report_id, rep->name ? rep->name : "", REPORT_DEFAULT_LANGUAGE);
    else
      kxlog_send(KXLOG_ERROR, "Refused the language of a mail; mailed in %s\n", REPORT_DEFAULT_LANGUAGE);
    lang = REPORT_DEFAULT_LANGUAGE;
  }
  kx_malloc_ptr<char> quoted_lang(string_escapeshellarg(lang ? lang : ""));
  // The install root is one word of the command whatever its name holds
  // (blanks, ";", "$", quotes).
  kx_malloc_ptr<char> quoted_root(string_escapeshellarg(kxpath_path ? kxpath_path : ""));
  char *cmd = nullptr;
  if (!quoted_lang || !quoted_root || !command ||
      asprintf(&cmd, command, quoted_root.get(), id ? id : "", quoted_lang.get(), email_url ? email_url : "''") < 0) {
    kxlog_send(KXLOG_ERROR, "Can not allocate email command string\n");
    return false;
  }
  kx_malloc_ptr<char> command_text(cmd);
  const char *argv[] = {"sh", "-c", command_text.get(), nullptr};
  kxrun_options options;
  options.max_output = kAnswerBound;
  // A cancel of the report frees its worker from a slow script too.
  options.cancel = rep ? &rep->cancel : nullptr;
  const kxrun_result run = kxrun("/bin/sh", argv, options);
  const char *kind = rep ? kind_word(rep) : nullptr;
  const int rid = rep ? rep->report_id : 0;
  const char *name = rep && rep->name ? rep->name : "";
  // The shell says 126 or 127 when the script is not there or not executable.
  if (run.outcome == kxrun_outcome::not_started ||
      (run.outcome == kxrun_outcome::exited && (run.code == 126 || run.code == 127))) {
    if (rep)
      kxlog_send(KXLOG_ERROR, "Could not run email sending script for %s report %d '%s'\n", kind, rid, name);
    else
      kxlog_send(KXLOG_ERROR, "Could not run email sending script\n");
    return false;
  }
  // The answer is the first line, at most 1022 bytes of it.
  const size_t end = run.output.find('\n');
  std::string line = run.output.substr(0, std::min(end, kAnswerLine));
  bool refused = false;
  if (line.compare(0, 3, "OK:") == 0) {
    stats_count(&stats_num_mail_sent);
  } else if (line.compare(0, 4, "ERR:") == 0) {
    refused = true;
    for (char &c : line)
      if (c == '\r') c = ' ';
    if (end < kAnswerLine) line += ' ';  // the line feed read with it
    if (rep)
      kxlog_send(KXLOG_ERROR, "Email sending error for %s report %d '%s': %s\n", kind, rid, name, line.c_str() + 4);
    else
      kxlog_send(KXLOG_ERROR, "Email sending error: %s\n", line.c_str() + 4);
  }
  // A refusal said why already; any other failure is said here.
  if (run.ok() || refused) return !refused;
  const std::string why = kxrun_describe(run);
  if (rep)
    kxlog_send(KXLOG_ERROR, "Email sending script failed for %s report %d '%s': %s\n", kind, rid, name, why.c_str());
  else
    kxlog_send(KXLOG_ERROR, "Email sending script failed: %s\n", why.c_str());
  return true;
}

void process_email_test(int id, int type, int db, const char *lang) {
  const char *table = type == 1 ? "demand_reports" : type == 2 ? "scheduled_reports" : nullptr;
  if (!table) return;
  std::vector<std::string> emails = column_values(db_execute2(db, "select email from %s where report_id=%d", table, id));
  if (!emails.empty() && !emails[0].empty()) {
    kx_malloc_ptr<char> address(string_escapeshellarg(emails[0].c_str()));
    if (address) send_email(EMAIL_CMD_TEST, address.get(), lang, nullptr);
  }
  db_query(db, "delete from %s where report_id=%d", table, id);
}

void reporter_process_unused_reports(int db, reporter_settings *s, time_t now) {
  if (!s) return;
  // A delay that reaches back before the epoch finds nothing that old (and
  // its cut-off must not wrap round to a time after every report's use).
  const auto cutoff = [now](int days) { return now - static_cast<time_t>(days) * 86400; };
  if (s->unused_warning_time > 0 && cutoff(s->unused_warning_time) > 0) {
    unsigned long t = static_cast<unsigned long>(cutoff(s->unused_warning_time));
    std::vector<std::string> owners = column_values(db_execute2(
        db,
        "SELECT times.login  FROM     (SELECT login, max(UNIX_TIMESTAMP(edited)) as edited, "
        "max(UNIX_TIMESTAMP(seen)) as seen, max(email != '') as has_email      FROM scheduled_reports WHERE "
        "error_flag = 0 OR error_flag = 1 GROUP by login) times  LEFT JOIN unused_warnings USING (login)  WHERE "
        "seen < %lu AND edited < %lu AND has_email IS TRUE AND `date` IS NULL",
        t, t));
    for (const std::string &login : owners) {
      const std::string login_sql = db_escaped(db, login.c_str());
      std::vector<std::string> emails = column_values(
          db_execute2(db, "SELECT DISTINCT email FROM scheduled_reports WHERE login = '%s'", login_sql.c_str()));
      for (const std::string &email : emails) {
        if (email.empty()) continue;
        kx_malloc_ptr<char> key(string_security_key());
        kx_malloc_ptr<char> address(string_escapeshellarg(email.c_str()));
        if (!key || !address) break;
        // Stored before it is mailed: a warning whose row the store refused
        // is mailed at a later pass, once, and the key the mail carries is
        // on record when its reader follows it.  Stored once: the
        // warning's fresh key finds a row whose answer was lost with its
        // session.
        const std::string key_sql = db_escaped(db, key.get());
        if (!db_store_once(db,
                           "INSERT INTO unused_warnings (`login`, `email`, `key`) VALUES ('" + login_sql + "', '" +
                               db_escaped(db, email.c_str()) + "', '" + key_sql + "')",
                           "SELECT count(*) FROM unused_warnings WHERE `key` = '" + key_sql + "' AND login = '" +
                               login_sql + "'")) {
          kxlog_send(KXLOG_ERROR, "Unused reports Warning for account %s not recorded: not sent\n", login.c_str());
          continue;
        }
        if (!send_email(EMAIL_CMD_WARNING, address.get(), key.get(), nullptr)) {
          // Surely not mailed: the row goes, so a later pass mails it.
          if (!db_query(db, "DELETE FROM unused_warnings WHERE `key` = '%s' AND login = '%s'", key_sql.c_str(),
                        login_sql.c_str()))
            kxlog_send(KXLOG_ERROR, "Unused reports Warning for account %s not sent and still recorded\n",
                       login.c_str());
          continue;
        }
        kxlog_send(KXLOG_MESSAGE, "Unused reports Warning for account: %s sent to %s\n", login.c_str(), email.c_str());
      }
    }
  }
  if (s->unused_disable_time >= 1 && cutoff(s->unused_disable_time) > 0) {
    unsigned long t = static_cast<unsigned long>(cutoff(s->unused_disable_time));
    std::vector<std::string> owners = column_values(db_execute2(
        db,
        "SELECT * FROM (SELECT login, max(UNIX_TIMESTAMP(edited)) as edited, max(UNIX_TIMESTAMP(seen)) as seen    "
        "FROM scheduled_reports WHERE error_flag = 0 OR error_flag = 1 GROUP by login) times WHERE seen < %lu AND "
        "edited < %lu",
        t, t));
    const std::string status = db_escaped(db, dgettext("Tallowmere", "Stopped temporarily"));
    for (const std::string &login : owners) {
      const std::string login_sql = db_escaped(db, login.c_str());
      db_query(db, "UPDATE scheduled_reports SET error_flag = 3, status ='%s' WHERE login = '%s'", status.c_str(),
               login_sql.c_str());
      db_query(db, "DELETE FROM unused_warnings WHERE login = '%s'", login_sql.c_str());
      kxlog_send(KXLOG_MESSAGE, "Temporary disable Unused reports for account: %s\n", login.c_str());
    }
  }
}

void reporter_process_unused_reports(int db, reporter_settings *s) {
  time_t now = current_time.load();
  reporter_process_unused_reports(db, s, now ? now : time(nullptr));
}
