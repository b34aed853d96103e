#pragma once
// Helpers of the database tests: SQLite files built through the SQLite C
// API, and the MariaDB server that scripts/mariadb.sh names in the
// environment (VELMORA_MYSQL_HOST, _PORT, _USER, _PASSWORD).

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/driver/Connection.h"
#include "db/driver/Query.h"

namespace velmora::testing {

// Creates the SQLite file `path` and runs `script` (UTF-8 SQL) on it.
inline void MakeSqliteFile(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + path);
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("script failed: " + message);
}

inline TDbConnectionSettings SqliteSettings(const std::string& path) {
  TDbConnectionSettings settings;
  settings.protocol = "sqlite-3";
  settings.database = path;
  return settings;
}

struct TMysqlServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;

  // "host:port", as a configuration names it.
  std::string Address() const { return host + ":" + port; }

  TDbConnectionSettings Settings(const std::string& database) const {
    TDbConnectionSettings settings;
    settings.protocol = "mysql-5";
    settings.host = Address();
    settings.database = database;
    settings.user = user;
    settings.password = password;
    return settings;
  }

  // nullopt when the environment names no server.
  static std::optional<TMysqlServer> FromEnvironment() {
    const char* host = std::getenv("VELMORA_MYSQL_HOST");
    if (host == nullptr || *host == '\0') return std::nullopt;
    auto get = [](const char* name, const char* fallback) {
      const char* value = std::getenv(name);
      return std::string(value ? value : fallback);
    };
    return TMysqlServer{host, get("VELMORA_MYSQL_PORT", "3306"), get("VELMORA_MYSQL_USER", ""),
                        get("VELMORA_MYSQL_PASSWORD", "")};
  }
};

// Runs one statement that returns no rows.
inline void Exec(TDbConnection& connection, const std::string& sql) {
  TDbQuery query(&connection);
  query.SetSql(sql);
  query.ExecSql();
}

// The text of the first column of the first row of `sql`.
inline std::string Scalar(TDbConnection& connection, const std::string& sql) {
  TDbQuery query(&connection);
  query.SetSql(sql);
  query.Open();
  return query.Eof() ? std::string("<no row>") : query.Field(0).AsText();
}

// A name no other test process running at the same time uses.
inline std::string UniqueName(const std::string& prefix) {
  return prefix + std::to_string(getpid());
}

}  // namespace velmora::testing
