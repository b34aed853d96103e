// Start-up and stop of the real server: configuration, log files, the
// database check at start-up, the listening port.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <cstdlib>

#include "support/ServerProcess.h"

namespace velmora::test {
namespace {

// ASSERT_* in a void helper only returns from the helper on failure, so the calling test goes on.
// sqlite3_open creates the file, and the table makes it a database the server can open and check.
void CreateSqliteDatabase(const fs::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Builds the numbered ini keys for MySQL entry i: for i=4 they are DatabaseType4,
// DatabaseServerIP4 and so on. An unset VELMORA_MYSQL_USER or a null database becomes an empty
// value rather than a null dereference.
std::string MysqlEntry(int i, const std::string& server, const std::string& password,
                       const char* database) {
  const char* user = std::getenv("VELMORA_MYSQL_USER");
  const std::string n = std::to_string(i);
  return "DatabaseType" + n + "=mysql-5\nDatabaseServerIP" + n + "=" + server + "\nDatabaseName" +
         n + "=" + (database ? database : "") + "\nDatabaseUser" + n + "=" + (user ? user : "") +
         "\nDatabasePassword" + n + "=" + password + "\n";
}

TEST(StartupTest, HealthyStartListensAndLogsEachDatabase) {
  TServerProcess server("healthy");
  CreateSqliteDatabase(server.Dir() / "Shop.db");
  const int port = FreePort();
  server.WriteFile("webserver.ini", "Port=" + std::to_string(port) +
                                        "\nDatabaseCount=2\nDatabaseType1=sqlite-3\n"
                                        "DatabaseName1=./Shop.db\nDatabaseType2=sqlite-3\n");
  // A log left by an earlier run. The check after the stop expects it still at the start of the
  // log, so the server appends instead of truncating.
  std::ofstream(server.Dir() / "webserver.log") << "line of an earlier run\n";
  server.Start();
  ASSERT_TRUE(server.WaitForOutput("Web Server initialized."))
      << server.Stdout() << server.Stderr();
  // The port accepts connections while the server runs; after the stop, the last check expects it
  // closed again.
  EXPECT_TRUE(CanConnect(port));
  EXPECT_EQ(server.Stop(), 0);

  const std::string out = server.Stdout();
  EXPECT_EQ(out.rfind("Velmora Web Server ", 0), 0u) << "the caption comes first";
  const std::string log = server.Log();
  EXPECT_EQ(log.rfind("line of an earlier run\n", 0), 0u);
  const char* expected_in_order[] = {
      "Obtained connection to Shop (SessionID: init1)",
      "Released connection from Shop (SessionID: init1)",
      "Database connection to Shop initialized",
      "Web Server initialized.",
  };
  // Each search starts where the previous line began, so the lines must appear in this order; a
  // line that is found only before its predecessor fails the assertion.
  std::size_t at = 0;
  for (const char* line : expected_in_order) {
    std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // Entry 2 has a type but no DatabaseName2, so no start-up check with session id init2 runs.
  EXPECT_EQ(log.find("init2"), std::string::npos) << "entry 2 has no name and is skipped";
  EXPECT_TRUE(fs::exists(server.Dir() / "IP.log"));
  EXPECT_FALSE(CanConnect(port));
}

TEST(StartupTest, PortProblemsAreReportedAndStartUpGoesOn) {
  // A port that is taken, one that is not a number, and none at all.
  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  // A zeroed address means port 0 on the IPv6 wildcard, so bind takes a free port from the kernel,
  // and getsockname reads which one. The listening socket keeps that port taken until the close at
  // the end.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  ::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(blocker, 1);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string taken = std::to_string(ntohs(address.sin6_port));

  // All three cases expect the same message. A non-numeric port and an absent one are also
  // reported as in use; the empty value leaves two spaces. Start-up still reaches its final line
  // and exits with 0.
  const struct {
    std::string ini;
    std::string message;
  } cases[] = {
      {"Port=" + taken + "\nDatabaseCount=0\n", "Port " + taken + " is already in use!"},
      {"Port=80x\nDatabaseCount=0\n", "Port 80x is already in use!"},
      {"DatabaseCount=0\n", "Port  is already in use!"},
  };
  for (const auto& c : cases) {
    TServerProcess server("port");
    server.WriteFile("webserver.ini", c.ini);
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("Web Server initialized.")) << c.ini;
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Stderr().find(c.message), std::string::npos) << server.Stderr();
    EXPECT_NE(server.Log().find(c.message), std::string::npos);
  }
  ::close(blocker);
}

TEST(StartupTest, WithoutConfigurationItRunsQuietlyAndDoesNotListen) {
  TServerProcess server("noini");
  server.Start();
  ASSERT_TRUE(server.WaitForOutput("Web Server initialized."));
  // The empty backup time cannot be converted; the timer reports it once.
  ASSERT_TRUE(server.WaitForOutput("'''' is not a valid time"));
  EXPECT_EQ(server.Stop(), 0);
  // Stderr holds exactly that one line, and with no entries no database connection is obtained.
  EXPECT_EQ(server.Stderr(), "'''' is not a valid time\n");
  EXPECT_EQ(server.Log().find("Obtained"), std::string::npos);
}

TEST(StartupTest, GarbageConfigurationIsSurvived) {
  TServerProcess server("garbage");
  std::string garbage;
  // 131 is odd, so each run of 256 values of i yields every byte value once: the file holds NUL,
  // '=' and line breaks. A negative DatabaseCount follows on a line of its own.
  for (int i = 0; i < 65536; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
  server.WriteFile("webserver.ini", garbage + "\nDatabaseCount=-3\n");
  server.Start();
  ASSERT_TRUE(server.WaitForOutput("Web Server initialized."));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(StartupTest, DatabasesThatFailAreReportedAndTheOthersStillTried) {
  TServerProcess server("faults");
  CreateSqliteDatabase(server.Dir() / "good.db");
  std::string ini =
      "DatabaseCount=3\n"
      "DatabaseType1=sqlite-3\nDatabaseName1=missing.db\n"
      "DatabaseType2=oracle\nDatabaseName2=orders\n"
      "DatabaseType3=sqlite-3\nDatabaseName3=good.db\n";
  // MySQL entries are added only when the host is set in the environment; without them the test
  // covers the SQLite and unsupported entries.
  const bool mysql = std::getenv("VELMORA_MYSQL_HOST") != nullptr;
  if (mysql) {
    const std::string host =
        std::string(std::getenv("VELMORA_MYSQL_HOST")) + ":" + std::getenv("VELMORA_MYSQL_PORT");
    // Drops the first line, DatabaseCount=3, and puts a count of 5 in front. Entry 4 reaches the
    // real server with a wrong password. Entry 5 points at a port FreePort found free, where
    // nothing listens.
    ini = "DatabaseCount=5\n" + ini.substr(ini.find('\n') + 1) +
          MysqlEntry(4, host, "wrong-password", std::getenv("VELMORA_MYSQL_DATABASE")) +
          MysqlEntry(5, "127.0.0.1:" + std::to_string(FreePort()), "x", "server_down");
  }
  server.WriteFile("webserver.ini", ini);
  server.Start();
  // 60 s leaves room for the failing connection attempts before start-up ends.
  ASSERT_TRUE(server.WaitForOutput("Web Server initialized.", 60)) << server.Stderr();
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  EXPECT_NE(log.find("Unsupported database protocol: oracle"), std::string::npos) << log;
  EXPECT_NE(log.find("Database connection to good initialized"), std::string::npos) << log;
  EXPECT_EQ(log.find("Database connection to missing initialized"), std::string::npos);
  EXPECT_NE(server.Stderr().find("Error: Database connection to missing failed: "),
            std::string::npos)
      << server.Stderr();
  if (mysql) {
    EXPECT_NE(log.find("Access denied"), std::string::npos) << log;
    EXPECT_NE(log.find("Can't connect"), std::string::npos) << log;
    // The password given in entry 4 must appear nowhere in the log, not even inside the
    // access-denied error.
    EXPECT_EQ(log.find("wrong-password"), std::string::npos) << "passwords are never logged";
  }
}

}  // namespace
}  // namespace velmora::test
