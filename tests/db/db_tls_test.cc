// The database link over TCP to a private server that offers TLS: the
// session is encrypted without any setting, and an option file group
// ([kxreporter] or [client]) can require the server's certificate to be
// verified, as for every other client of the server.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime/db.h"
#include "tests/db/dbtest.h"
#include "tests/db/private_server.h"
#include "tests/fixtures/tmpdir.h"

namespace {

const char kUser[] = "kxtls";
const char kPassword[] = "kxtls-pw";

// A loopback TCP port that nothing listens on now.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool run(const std::string &cmd) { return system(("timeout 120 " + cmd).c_str()) == 0; }

// A certificate authority and a server certificate it signed (for
// localhost and 127.0.0.1), and a second authority that signed nothing.
bool make_certificates(const std::string &dir) {
  const std::string o = " >>" + dir + "/openssl.log 2>&1";
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kxtest-ca -keyout " + dir + "/ca.key -out " +
             dir + "/ca.pem" + o) &&
         run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kxtest-other-ca -keyout " + dir +
             "/other.key -out " + dir + "/other.pem" + o) &&
         run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + dir + "/server.key -out " + dir +
             "/server.csr" + o) &&
         run("openssl x509 -req -days 2 -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
             "/ca.key -CAcreateserial -extfile " + dir + "/ext.cnf -out " + dir + "/server.pem" + o);
}

// The server options that offer TLS with the certificates in dir.
std::vector<std::string> tls_options(const std::string &dir) {
  return {"--ssl-ca=" + dir + "/ca.pem", "--ssl-cert=" + dir + "/server.pem", "--ssl-key=" + dir + "/server.key"};
}

class DbTls : public ::testing::Test {
 protected:
  // One server for the suite. The client library reads MYSQL_TCP_PORT and
  // the option file folders (MYSQL_HOME) once, when it starts: both are set
  // before the layer starts it.
  static void SetUpTestSuite() {
    if (!kxtest::db_server_available()) return;
    const int port = free_port();
    options_dir_ = new TempDir("kxtlsopt");
    setenv("MYSQL_HOME", options_dir_->path().c_str(), 1);
    setenv("MYSQL_TCP_PORT", std::to_string(port).c_str(), 1);
    db_initialize();
    server_ = new kxtest::PrivateServer;
    ready_ = port != 0 && server_->installed() && make_certificates(server_->dir()) &&
             server_->start(tls_options(server_->dir()), port) &&
             server_->exec_as_owner(std::string("CREATE USER '") + kUser + "'@'%' IDENTIFIED BY '" + kPassword +
                                    "'; GRANT ALL PRIVILEGES ON *.* TO '" + kUser + "'@'%'");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete options_dir_;
    options_dir_ = nullptr;
  }
  void SetUp() override {
    KX_REQUIRE_DB();  // the same tools as the shared test server
    ASSERT_TRUE(ready_) << "the private TLS server did not start; see " << (server_ ? server_->dir() : "");
  }

  // Writes the option file the client library reads (MYSQL_HOME/my.cnf).
  static void options(const std::string &text) { std::ofstream(options_dir_->path() + "/my.cnf") << text; }

  // The session's Ssl_cipher status; "<none>" when it cannot be read.
  static std::string cipher(int h) {
    DB_RESULT *rs = db_execute(h, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    if (!rs) return "<none>";
    std::string c = rs->fields[1] ? rs->fields[1] : "";
    rs->close(rs);
    return c;
  }

  static int open() { return db_open("mysql", "127.0.0.1", kUser, kPassword); }

  static inline kxtest::PrivateServer *server_ = nullptr;
  static inline TempDir *options_dir_ = nullptr;
  static inline bool ready_ = false;
};

// Without any setting the session is encrypted when the server offers TLS,
// the workers' cloned connections too.
TEST_F(DbTls, TheSessionIsEncryptedWhenTheServerOffersTls) {
  options("");
  const int h = open();
  ASSERT_NE(h, 0);
  EXPECT_NE(cipher(h), "");
  EXPECT_NE(cipher(h), "<none>");
  const int clone = db_open_clone(h);
  ASSERT_NE(clone, 0);
  EXPECT_NE(cipher(clone), "");
  EXPECT_NE(cipher(clone), "<none>");
  db_close(clone);
  db_close(h);
}

// An option file group asks for the server's certificate to be verified:
// against the authority that signed it the session is made (encrypted),
// against another one the connect fails and the log says why. Cloned
// connections read the same options.
TEST_F(DbTls, AnOptionFileCanRequireAVerifiedCertificate) {
  const std::string ca = server_->dir() + "/ca.pem", other = server_->dir() + "/other.pem";
  struct Case {
    const char *group;
    std::string ca;
    bool connects;
  } cases[] = {
      {"kxreporter", ca, true},
      {"client", ca, true},
      {"kxreporter", other, false},
      {"client", other, false},
  };
  for (const Case &c : cases) {
    const std::string what = std::string("[") + c.group + "] ssl-ca=" + c.ca;
    options("[" + std::string(c.group) + "]\nssl-ca=" + c.ca + "\nssl-verify-server-cert=1\n");
    testing::internal::CaptureStderr();
    const int h = open();
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.connects) {
      ASSERT_NE(h, 0) << what << "\n" << log;
      EXPECT_NE(cipher(h), "") << what;
      const int clone = db_open_clone(h);
      EXPECT_NE(clone, 0) << what;
      if (clone) db_close(clone);
      db_close(h);
      continue;
    }
    EXPECT_EQ(h, 0) << what;
    if (h) db_close(h);
    EXPECT_NE(log.find("Could not connect to database.  (ip=127.0.0.1  user=kxtls  db name=mysql)\n"),
              std::string::npos)
        << what << "\n" << log;
    // The client's own words name the failed certificate check.
    EXPECT_NE(log.find("Database connection error: "), std::string::npos) << what << "\n" << log;
    EXPECT_NE(log.find("certificate"), std::string::npos) << what << "\n" << log;
  }
  // A clone of a session opened before the option file asked for another
  // authority reads the file anew, and fails the same way.
  options("");
  const int h = open();
  ASSERT_NE(h, 0);
  options("[kxreporter]\nssl-ca=" + other + "\nssl-verify-server-cert=1\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_open_clone(h), 0);
  testing::internal::GetCapturedStderr();
  db_close(h);
}

// A server that offers no TLS (the shared test server, through its socket)
// still gets a session, in clear; an option file that requires a verified
// certificate refuses it.
TEST_F(DbTls, AServerWithoutTlsIsRefusedOnlyWhenTheOptionsRequireTls) {
  const char *db = getenv("reportdb");
  const std::string user = kxtest::env_or("reportlogin", "root"), password = kxtest::env_or("reportpassword", "");
  ASSERT_NE(db, nullptr);
  options("");
  int h = db_open(db, "localhost", user.c_str(), password.c_str());
  EXPECT_NE(h, 0);
  if (h) db_close(h);
  options("[kxreporter]\nssl-ca=" + server_->dir() + "/ca.pem\nssl-verify-server-cert=1\n");
  testing::internal::CaptureStderr();
  h = db_open(db, "localhost", user.c_str(), password.c_str());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h, 0);
  if (h) db_close(h);
  EXPECT_NE(log.find("Database connection error: "), std::string::npos) << log;
}

}  // namespace
