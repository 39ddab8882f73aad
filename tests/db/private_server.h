// A MariaDB server of one test's own, in a temporary folder, for what must
// not happen to the shared test server under the other tests (a stop, a
// global setting): installed on construction, started and stopped by the
// test, removed with its folder at the end.
#pragma once

#include <fcntl.h>
#include <mysql.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/dbtest.h"
#include "tests/fixtures/tmpdir.h"

namespace kxtest {

// The account that installed a data folder reaches its server through the
// socket without a password.
inline std::string os_user() {
  passwd *pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

class PrivateServer {
 public:
  PrivateServer() {
    std::string user = getuid() == 0 ? " --user=root" : "";
    // A temporary folder of its own: servers installed side by side never meet in /tmp.
    std::filesystem::create_directories(dir_ + "/tmp");
    std::string cmd = "mariadb-install-db --no-defaults --datadir=" + dir_ + "/data --tmpdir=" + dir_ + "/tmp" + user +
                      " --auth-root-authentication-method=socket --skip-test-db >" + dir_ +
                      "/install.log 2>&1";
    installed_ = system(cmd.c_str()) == 0;
  }
  ~PrivateServer() { stop(); }
  PrivateServer(const PrivateServer &) = delete;
  PrivateServer &operator=(const PrivateServer &) = delete;

  bool installed() const { return installed_; }
  const std::string &dir() const { return dir_; }
  std::string socket() const { return dir_ + "/mysqld.sock"; }

  // Starts the server, with the server options extra added, and waits
  // until it answers (30 s at most). Without tcp_port it listens on its
  // socket only; with one, on that loopback port too.
  bool start(const std::vector<std::string> &extra = {}, int tcp_port = 0) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The server speaks to its own log, not to the test's output.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<std::string> args = {"mariadbd",
                                       "--no-defaults",
                                       "--datadir=" + dir_ + "/data",
                                       "--socket=" + socket(),
                                       "--pid-file=" + dir_ + "/mysqld.pid",
                                       "--log-error=" + dir_ + "/error.log",
                                       "--tmpdir=" + dir_ + "/tmp",
                                       "--innodb-buffer-pool-size=16M"};
      if (tcp_port == 0) {
        args.push_back("--skip-networking");
      } else {
        args.insert(args.end(),
                    {"--bind-address=127.0.0.1", "--port=" + std::to_string(tcp_port), "--skip-name-resolve"});
      }
      if (getuid() == 0) args.push_back("--user=root");
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("mariadbd", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 300; i++) {
      MYSQL *m = mysql_init(nullptr);
      bool up = mysql_real_connect(m, "localhost", os_user().c_str(), "", nullptr, 0, socket().c_str(), 0);
      mysql_close(m);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Runs sql as the installing account; false when it fails.
  bool exec_as_owner(const std::string &sql) {
    MYSQL *m = mysql_init(nullptr);
    bool ok = mysql_real_connect(m, "localhost", os_user().c_str(), "", nullptr, 0, socket().c_str(),
                                 CLIENT_MULTI_STATEMENTS) &&
              mysql_query(m, sql.c_str()) == 0;
    while (ok && mysql_next_result(m) == 0) {
    }
    mysql_close(m);
    return ok;
  }

  // The account of the report* variables, with every right, as the shared
  // test server has it: the tests' own databases are made through it.
  bool add_test_account() {
    const std::string who = std::string("'") + env_or("reportlogin", "root") + "'@'localhost'";
    return exec_as_owner("CREATE USER IF NOT EXISTS " + who + " IDENTIFIED BY '" + env_or("reportpassword", "") +
                         "'; GRANT ALL PRIVILEGES ON *.* TO " + who);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  TempDir tmp_{"kxprivdb"};
  std::string dir_ = tmp_.path();
  pid_t pid_ = -1;
  bool installed_ = false;
};

}  // namespace kxtest
