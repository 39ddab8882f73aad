// A relay between a client (the daemon) and the test server's Unix socket,
// so that a test can break one session on the client's side only, as a
// broken network does: the server thread of that session goes on running
// its statement, while the client sees its session lost and makes a new one
// (through the relay too).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/held_statement.h"
#include "tests/fixtures/tmpdir.h"

namespace kxtest {

class SessionProxy {
 public:
  // Relays to the server socket at upstream; the client connects to path().
  explicit SessionProxy(const std::string &upstream) : upstream_(upstream) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path());
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 64) != 0)
      return;
    ok_ = true;
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~SessionProxy() {
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto &p : pairs_) cut_pair(*p);
    }
    for (auto &p : pairs_) {
      if (p->relay.joinable()) p->relay.join();
      close(p->client);
      close(p->server);
    }
    if (listen_ >= 0) close(listen_);
  }
  SessionProxy(const SessionProxy &) = delete;
  SessionProxy &operator=(const SessionProxy &) = delete;

  bool ok() const { return ok_; }

  // Sessions made from now on go to the server socket at upstream (as a
  // fail-over moves an address to another server).
  void set_upstream(const std::string &upstream) {
    std::lock_guard<std::mutex> g(m_);
    upstream_ = upstream;
  }
  std::string path() const { return dir_.file("relay.sock"); }

  // Breaks the relayed session whose server thread is id (both of the
  // relay's sockets shut: the client reads the end at once, the server only
  // when its thread next reads). False when no session has that id.
  bool cut(const std::string &id) {
    std::lock_guard<std::mutex> g(m_);
    bool found = false;
    for (auto &p : pairs_) {
      if (p->thread_id != id) continue;
      cut_pair(*p);
      found = true;
    }
    return found;
  }

 private:
  struct pair {
    int client = -1, server = -1;
    std::string thread_id;  // from the server's greeting
    std::thread relay;
  };

  static sockaddr_un address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  static void cut_pair(pair &p) {
    shutdown(p.client, SHUT_RDWR);
    shutdown(p.server, SHUT_RDWR);
  }

  std::string upstream() {
    std::lock_guard<std::mutex> g(m_);
    return upstream_;
  }

  void accept_loop() {
    for (;;) {
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a = address(upstream());
      if (server < 0 || connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      auto p = std::make_unique<pair>();
      p->client = client;
      p->server = server;
      pair *raw = p.get();
      std::lock_guard<std::mutex> g(m_);
      pairs_.push_back(std::move(p));
      raw->relay = std::thread([this, raw] { relay(raw); });
    }
  }

  // Copies bytes both ways until either side ends; reads the server
  // thread's id from the greeting (after the 4-byte packet header, the
  // protocol version byte and the NUL-ended server version).
  void relay(pair *p) {
    std::string greeting;
    bool named = false;
    char buf[16384];
    pollfd fds[2] = {{p->client, POLLIN, 0}, {p->server, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) break;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ended = true;
          break;
        }
        if (i == 1 && !named) {
          greeting.append(buf, static_cast<size_t>(n));
          const size_t nul = greeting.size() > 5 ? greeting.find('\0', 5) : std::string::npos;
          if (nul != std::string::npos && greeting.size() >= nul + 5) {
            const auto *b = reinterpret_cast<const unsigned char *>(greeting.data()) + nul + 1;
            const unsigned long id = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned long>(b[3]) << 24);
            std::lock_guard<std::mutex> g(m_);
            p->thread_id = std::to_string(id);
            named = true;
          }
        }
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = write(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            ended = true;
            break;
          }
          off += w;
        }
      }
      if (ended) break;
    }
    std::lock_guard<std::mutex> g(m_);
    cut_pair(*p);
  }

  std::string upstream_;
  TempDir dir_{"kxrelay"};
  int listen_ = -1;
  bool ok_ = false;
  std::mutex m_;  // guards pairs_ and each pair's thread_id
  std::vector<std::unique_ptr<pair>> pairs_;
  std::thread accepter_;
};

// Cuts, on the client's side of relay, the session of database db held in
// the trigger, and waits until the client has gone on (wait_client_went_on,
// table as there): empty when done, else what went wrong. *id is the held
// server thread (empty when none came).
inline std::string cut_held(SessionProxy &relay, const std::string &db, const std::string &table, std::string *id) {
  AdminConnection watch;
  *id = held_thread(watch, db);
  if (id->empty()) return "the statement never reached the trigger";
  if (!relay.cut(*id)) return "the held session " + *id + " does not go through the relay";
  return wait_client_went_on(*id, table);
}

}  // namespace kxtest
