#pragma once
// A database connection of our own thin database layer. The driver is chosen
// by the protocol name: one containing "sqlite" opens a SQLite file, one
// containing "mysql" (any letter case) a MySQL/MariaDB server over TCP.
//
// Host text everywhere: settings, SQL, parameters, values, column names and
// error messages are Windows-1252 bytes; the drivers convert to and from
// UTF-8 at the library boundary.
//
// Threads: a connection and the queries attached to it are used by one
// thread at a time. Only the name registry (SetName, destructor) is shared
// between threads, under its own lock.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class IDriverConnection;

// What a connection tells the queries attached to it (TDbQuery is one).
class IDbConnectionUser {
 public:
  // The connection closes: results end, the query stays attached.
  virtual void ConnectionClosing() = 0;
  // The connection goes away: the query is detached.
  virtual void ConnectionGone() = 0;

 protected:
  ~IDbConnectionUser() = default;
};

// Every failure of the database layer. what() is host text.
class TDbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDbConnectionSettings {
  std::string protocol;  // "sqlite-3", "mysql-5", ...
  // MySQL: "host", "host:port" or "[v6addr]:port"; no port means 3306.
  std::string host;
  // MySQL: database name (may be empty). SQLite: path of an existing file;
  // each '\' is taken as '/'.
  std::string database;
  std::string user;
  std::string password;  // never logged
  bool auto_commit = true;
  int read_timeout_seconds = 300;  // MySQL read and write time-out
};

// Letters (ASCII and the letters of Windows-1252 above 127), digits and '_',
// not starting with a digit, not empty.
bool IsValidIdent(std::string_view host_text);

class TDbConnection {
 public:
  TDbConnection();
  // Closes the connection, detaches its queries and frees its name.
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  // Names the connection. The name must be a valid identifier and no other
  // live connection in the process may bear it (compared without regard to
  // letter case); otherwise TDbError and the old name stays. "" unnames.
  void SetName(std::string name);
  const std::string& Name() const { return name_; }

  // Read by Open(); changes take effect at the next Open().
  TDbConnectionSettings& Settings() { return settings_; }
  const TDbConnectionSettings& Settings() const { return settings_; }

  // Connects (does nothing when open). Throws TDbError: "Unsupported database
  // protocol: " + protocol, or the driver's message.
  void Open();
  // Closes the open results of the attached queries, then the connection.
  void Close();
  bool IsOpen() const { return driver_ != nullptr; }

  // For TDbQuery: the open driver connection, or nullptr.
  IDriverConnection* Driver() const { return driver_.get(); }

  // For the connection pool, which keeps physical connections open across
  // the TDbConnection objects it hands out. TakeDriver closes the results
  // of the attached queries and takes the open driver connection out (this
  // connection is then closed); AdoptDriver makes an open driver connection
  // this connection's own, as Open() would (does nothing when open).
  std::unique_ptr<IDriverConnection> TakeDriver();
  void AdoptDriver(std::unique_ptr<IDriverConnection> driver);

 private:
  friend class TDbQuery;
  void Attach(IDbConnectionUser* query);
  void Detach(IDbConnectionUser* query);

  std::string name_;
  TDbConnectionSettings settings_;
  std::unique_ptr<IDriverConnection> driver_;
  std::vector<IDbConnectionUser*> queries_;  // attached queries, not owned
};

}  // namespace velmora
