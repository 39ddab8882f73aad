// A statement held on the server in a trigger that waits for a user lock
// the test owns, so the test can kill the statement's session at that
// point and then let the trigger go.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/db/dbtest.h"

namespace kxtest {

// The trigger "hold", when ("before" or "after") event ("insert",
// "update") on table, that waits for lock; with only_marked, only in a
// session that set @kxhold = 1, so a new session goes through.
inline std::string hold_trigger(const std::string &when, const std::string &event, const std::string &table,
                                const std::string &lock, bool only_marked) {
  const std::string wait = "set @kxheld = get_lock('" + lock + "', 3600); set @kxheld = release_lock('" + lock + "'); ";
  return "create trigger hold " + when + " " + event + " on " + table + " for each row begin " +
         (only_marked ? "if @kxhold = 1 then " + wait + "end if; " : wait) + "end";
}

// The server thread of the session of database db that waits in the
// trigger for the user lock, once it waits there; empty when it never
// comes (two minutes).
inline std::string held_thread(AdminConnection &watch, const std::string &db) {
  for (int i = 0; i < 6000 && watch.ok(); ++i) {
    const std::string id = watch.scalar("select min(id) from information_schema.processlist where db='" + db +
                                        "' and state='User lock'");
    if (!id.empty() && id != "NULL") return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Kills the session of database db held in the trigger: empty when done,
// else what went wrong (what names the held statement).
inline std::string kill_held(const std::string &db, const std::string &what) {
  AdminConnection watch;
  const std::string id = held_thread(watch, db);
  if (id.empty()) return what + " never reached the trigger";
  if (!watch.exec("kill connection " + id)) return "kill: " + watch.error();
  return "";
}

// Whether the server thread id is still in the process list.
inline bool thread_alive(AdminConnection &watch, const std::string &id) {
  return watch.scalar("select count(*) from information_schema.processlist where id=" + id) != "0";
}

// Waits until the client whose statement is held by thread id (cut off on
// the client's side) has gone on: done() tells it has finished, the held
// thread has left (the client ended it), or another session waits behind
// the held one on a lock for a statement naming table (it cannot finish
// while the hold lasts). Then the caller lets the held statement go.
// done() must not wait for the server: the held session, or the client's
// next one held in turn, may lock any table. Empty when one came, else
// what went wrong (two minutes).
inline std::string wait_client_went_on(const std::string &id, const std::string &table,
                                       const std::function<bool()> &done = [] { return false; }) {
  AdminConnection watch;
  for (int i = 0; i < 6000 && watch.ok(); ++i) {
    if (done() || !thread_alive(watch, id)) return "";
    const std::string behind =
        watch.scalar("select count(*) from information_schema.processlist where id<>" + id + " and id<>connection_id() and info like '%" +
                     table + "%' and state like '%lock%'");
    if (behind != "0") return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "the client never went on after its session was cut";
}

// Waits until thread id has left the process list (its statement is
// complete): empty, else what went wrong (two minutes).
inline std::string wait_thread_gone(const std::string &id) {
  AdminConnection watch;
  for (int i = 0; i < 6000 && watch.ok(); ++i) {
    if (!thread_alive(watch, id)) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "the held thread " + id + " never ended";
}

}  // namespace kxtest
