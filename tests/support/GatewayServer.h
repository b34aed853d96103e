#pragma once
// A real webserver with the database gateway set up for end-to-end tests:
// a SQLite database "shop" with user tables and data, optionally the test
// MariaDB database, a known transport key, Debug on, and a small HTML folder.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/HttpClient.h"
#include "support/ServerProcess.h"

namespace velmora::test {

// The key of the test configuration, as text and as bytes.
inline constexpr const char* kTestKeyText = "0123456789abcdef0123456789ABCDEF01234567";

inline std::string TestKey() {
  std::string key;
  for (int i = 0; i < 40; i += 2) {
    key.push_back(static_cast<char>(std::stoi(std::string(kTestKeyText + i, 2), nullptr, 16)));
  }
  return key;
}

// The front end's side of the transport form, written independently of the
// server: zlib (level 9) then XOR with the key, as upper-case hex.
inline std::string FrontEndEncode(const std::string& text, bool compress, bool encrypt,
                                  const std::string& key = TestKey()) {
  if (text.empty()) return text;
  std::string bytes = text;
  if (compress) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), 9);
    out.resize(size);
    bytes = out;
  }
  if (encrypt) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % key.size()];
  }
  if (!compress && !encrypt) return bytes;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

inline std::string FrontEndDecode(const std::string& hex, bool compress, bool encrypt,
                                  const std::string& key = TestKey()) {
  if (hex.empty() || (!compress && !encrypt)) return hex;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  if (encrypt) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % key.size()];
  }
  if (compress) {
    std::string out(bytes.size() * 20 + 1024, '\0');
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                   reinterpret_cast<const Bytef*>(bytes.data()),
                   static_cast<uLong>(bytes.size())) != Z_OK) {
      return "<undecodable>";
    }
    out.resize(size);
    bytes = out;
  }
  return bytes;
}

inline void ExecSqlite(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_close(db);
}

// The tables every backend gets (SQLite and MySQL dialects both accept it).
inline const char* const kGatewayTables[] = {
    "CREATE TABLE gw_users (username VARCHAR(40), password VARCHAR(40))",
    "INSERT INTO gw_users VALUES ('alice', 'secret'), ('bob', 'pw')",
    "CREATE TABLE gw_users_show (username VARCHAR(40), password VARCHAR(40), "
    "us1_show_default VARCHAR(5))",
    "INSERT INTO gw_users_show VALUES ('shown', 'pw', 'x'), ('hidden', 'pw', '')",
    "CREATE TABLE gw_users_del (username VARCHAR(40), password VARCHAR(40), deleted INTEGER)",
    "INSERT INTO gw_users_del VALUES ('live', 'pw', 0), ('gone', 'pw', 1), ('nulldel', 'pw', NULL)",
    "CREATE TABLE gw_items (id INTEGER PRIMARY KEY, name VARCHAR(40), price DOUBLE, note TEXT)",
    "INSERT INTO gw_items VALUES (1, 'pen', 2.5, 'a<b & ''c'''), (2, 'caf\xC3\xA9', 10, NULL), "
    "(7, 'ink', 0.25, '')",
    "CREATE TABLE gw_empty (id INTEGER, name VARCHAR(40))",
    "CREATE TABLE gw_small (code SMALLINT)",
    "INSERT INTO gw_small VALUES (3)",
    "CREATE TABLE gw_codes (code VARCHAR(20))",
    "INSERT INTO gw_codes VALUES ('AAAAAAAAAA')",
};

inline const char* Env(const char* name) { return std::getenv(name); }
inline bool HaveMysql() { return Env("VELMORA_MYSQL_HOST") != nullptr; }

struct TGatewayOptions {
  bool with_mysql = true;  // when the environment names a MariaDB server
  bool with_key = true;    // TransportKey configured
  std::string extra_ini;   // appended to webserver.ini
  // HTMLDirectory; "./" serves the working folder, where the workbook
  // commands leave their files.
  std::string html_directory = "html";
};

class TGatewayServer {
 public:
  TGatewayServer(const std::string& name, TGatewayOptions options = {})
      : server_(name), port_(FreePort()) {
    for (const char* sql : kGatewayTables) {
      std::string statement = sql;
      ExecSqlite(server_.Dir() / "shop.db", statement);
    }
    mysql_ = options.with_mysql && HaveMysql();
    std::string ini = "Port=" + std::to_string(port_) +
                      "\nHTMLDirectory=" + options.html_directory +
                      "\nDebug=yes\n"
                      "UserDatabase=shop\nUserTable=gw_users\nUserNameField=username\n"
                      "UserPasswordField=password\n";
    if (options.with_key) ini += std::string("TransportKey=") + kTestKeyText + "\n";
    // "down" is a MySQL server that is not there: nothing listens on its port.
    int count = 3;
    ini +=
        "DatabaseType1=sqlite-3\nDatabaseName1=shop.db\n"
        "DatabaseType2=sqlite-3\nDatabaseName2=missing.db\n"
        "DatabaseType3=mysql-5\nDatabaseServerIP3=127.0.0.1:" +
        std::to_string(FreePort()) + "\nDatabaseName3=down\nDatabaseUser3=nobody\n";
    if (mysql_) {
      ++count;
      mysql_name_ = Env("VELMORA_MYSQL_DATABASE");
      ini += "DatabaseType4=mysql-5\nDatabaseServerIP4=" + std::string(Env("VELMORA_MYSQL_HOST")) +
             ":" + Env("VELMORA_MYSQL_PORT") + "\nDatabaseName4=" + mysql_name_ +
             "\nDatabaseUser4=" + Env("VELMORA_MYSQL_USER") +
             "\nDatabasePassword4=" + Env("VELMORA_MYSQL_PASSWORD") + "\n";
    }
    ini += "DatabaseCount=" + std::to_string(count) + "\n";
    // Applications: the other user tables, and broken settings.
    const std::vector<std::vector<std::string>> apps = {
        {"showapp", "shop", "gw_users_show"},
        {"delapp", "shop", "gw_users_del"},
        {"noneapp", "shop", "gw_no_such_table"},
        {"downapp", "missing", "gw_users"},
        {"twice", "shop", "gw_no_such_table"},
        {"twice", "shop", "gw_users_show"},
        {"mysqlapp", mysql_ ? mysql_name_ : "", "gw_users"},
        {"emptyapp", "", "gw_users"},
    };
    ini += "ApplicationCount=" + std::to_string(apps.size()) + "\n";
    for (std::size_t i = 0; i < apps.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      ini += "ApplicationName" + n + "=" + apps[i][0] + "\nUserDatabase" + n + "=" + apps[i][1] +
             "\nUserTable" + n + "=" + apps[i][2] + "\nUserNameField" + n +
             "=username\nUserPasswordField" + n + "=password\n";
    }
    ini += options.extra_ini;
    server_.WriteFile("webserver.ini", ini);
    server_.WriteFile("html/index.html", "<html>index</html>");
    server_.Start();
    started_ = server_.WaitForOutput("Web Server initialized.", 60);
  }

  TServerProcess& Process() { return server_; }
  int Port() const { return port_; }
  bool Started() const { return started_; }
  bool Mysql() const { return mysql_; }
  const std::string& MysqlName() const { return mysql_name_; }

  THttpAnswer Post(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
    return Request(port_, "POST", path, Form(fields));
  }
  THttpAnswer Get(const std::string& target) { return Request(port_, "GET", target); }

  // Logs `session` in as alice through the SQLite user table.
  bool Login(const std::string& session) {
    const THttpAnswer answer =
        Post("/login", {{"session", session}, {"user", "alice"}, {"password", "secret"}});
    return answer.body.find("<status>1</status>") != std::string::npos;
  }

  // Stops the server and returns its whole log.
  std::string StopAndLog() {
    server_.Stop();
    return server_.Log();
  }

 private:
  TServerProcess server_;
  int port_;
  bool mysql_ = false;
  std::string mysql_name_;
  bool started_ = false;
};

// Lines of `log` (stamps cut off), for checks in order.
inline std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    const std::size_t colon = line.find("M: ");  // "... 2:05:33 PM: message"
    lines.push_back(colon == std::string::npos ? line : line.substr(colon + 3));
    at = end + 1;
  }
  return lines;
}

// How many lines of `log` begin with `prefix`.
inline std::size_t CountLogLines(const std::string& log, const std::string& prefix) {
  std::size_t count = 0;
  for (const std::string& line : LogMessages(log)) count += line.rfind(prefix, 0) == 0;
  return count;
}

// True when `expected` lines occur in `log` in this order (others may lie
// between them).
inline ::testing::AssertionResult LogHasInOrder(const std::string& log,
                                                const std::vector<std::string>& expected) {
  const std::vector<std::string> lines = LogMessages(log);
  std::size_t at = 0;
  for (const std::string& line : expected) {
    while (at < lines.size() && lines[at] != line) ++at;
    if (at == lines.size())
      return ::testing::AssertionFailure() << "missing or out of order: " << line;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velmora::test
