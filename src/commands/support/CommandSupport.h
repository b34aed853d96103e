#pragma once
// What every command that runs SQL through the pool shares: a guard that
// releases its pooled connection on every path out of the command, and the
// statement filter. (The one retry of a failed open or execute is the
// database layer's OpenWithRetry / ExecWithRetry.)

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/Log.h"
#include "db/driver/Query.h"
#include "db/pool/ConnectionPool.h"
#include "requests/Dispatcher.h"
#include "text/TxSearch.h"

namespace velmora {

// Releases a pooled connection when it leaves scope, so that every path out
// of a command (answers, errors, refusals) gives the connection back. It
// releases only what its own Obtain returned: another request under the
// same keys (same session, same "id") keeps its connection whatever this
// one does.
class TConnectionGuard {
 public:
  // The three keys are copied; `pool` must outlive the guard.
  TConnectionGuard(TConnectionPool& pool, std::string database, std::string session_id,
                   std::string request_id)
      : pool_(pool),
        database_(std::move(database)),
        session_id_(std::move(session_id)),
        request_id_(std::move(request_id)) {}
  ~TConnectionGuard() {
    try {
      pool_.ReleaseConnection(ticket_, database_, session_id_);
    } catch (...) {
      // Closing never fails in the drivers; nothing may escape a destructor.
    }
  }
  TConnectionGuard(const TConnectionGuard&) = delete;
  TConnectionGuard& operator=(const TConnectionGuard&) = delete;

  // ObtainConnection under the guard's keys. Call at most once.
  TDbConnection* Obtain() {
    return pool_.ObtainConnection(database_, session_id_, request_id_, &ticket_);
  }

 private:
  TConnectionPool& pool_;
  const std::string database_;
  const std::string session_id_;
  const std::string request_id_;
  TPoolTicket ticket_;  // empty until Obtain returned a connection
};

// The statement filter: "drop " or "alter " anywhere, any letter case.
// `search` is the request's own engine.
inline bool IsRefusedStatement(txSearch& search, std::string_view statement) {
  for (std::string_view word : {std::string_view("drop "), std::string_view("alter ")}) {
    search.Prepare(word, /*case_insensitive=*/true);
    if (search.Locate(statement, 0) != std::string::npos) return true;
  }
  return false;
}

// What every statement command does inside its guard before it runs the
// statement: takes the guard's connection, refuses an empty statement
// (throws "Query must not be empty"), logs it in debug mode, sets it, and
// refuses what the statement filter refuses. A refusal is answered and
// logged here and returns false.
inline bool PrepareStatement(TRequestContext& request, TConnectionGuard& guard, TDbQuery& query,
                             const std::string& sql) {
  query.SetConnection(guard.Obtain());
  if (sql.empty()) throw std::runtime_error("Query must not be empty");
  request.DebugLog("Query: " + sql + request.SessionSuffix());
  query.SetSql("");
  query.SetSql(sql);
  if (IsRefusedStatement(request.search, sql)) {
    WriteLog("Error: Command is not permitted!");
    request.Answer(
        "<return><status>400</status><error>Error - Command is not permitted!</error></return>");
    return false;
  }
  return true;
}

}  // namespace velmora
