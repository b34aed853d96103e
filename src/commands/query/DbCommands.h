#pragma once
// The database commands: /login and /logout against the session list, and
// /getxml, /execsql and /getuniquekey on pooled connections. Each is a
// function over one request's context; the pool and the session list belong
// to the server object, which registers the commands with its dispatcher.
//
// Every command answers HTTP 200 with a body in the request's transport
// form. Texts from the request or the database that go into an answer are
// XML-escaped. A command that obtained a connection releases it with the
// same three keys on every path.

#include <string_view>

#include "commands/support/SessionList.h"
#include "db/pool/ConnectionPool.h"
#include "requests/Dispatcher.h"

namespace velmora {

// What a database command works on; all of it outlives the command.
struct TDbCommandContext {
  TRequestContext& request;
  TConnectionPool& pool;
  TSessionList& sessions;
};

// /login: "user", "password", "applicationname".
void LoginCommand(TDbCommandContext& context);
// /logout: the session id only.
void LogoutCommand(TDbCommandContext& context);
// /getxml: "database", "sql"; answers the ListData document.
void GetXmlCommand(TDbCommandContext& context);
// /execsql: "database", "sql".
void ExecSqlCommand(TDbCommandContext& context);
// /getuniquekey: "database", "table", "keyfield" (or "key").
void GetUniqueKeyCommand(TDbCommandContext& context);

// Registers the five commands with their login checks. `pool` and
// `sessions` must outlive `dispatcher`.
void RegisterDbCommands(TDispatcher& dispatcher, TConnectionPool& pool, TSessionList& sessions);

// The HTTP session end event: the session's id leaves the session list.
// Never throws.
void EndLoginSession(TSessionList& sessions, std::string_view session_id) noexcept;

// How many candidate keys /getuniquekey tries on a text key column before it
// gives up (a column whose comparison matches every candidate would
// otherwise keep the request forever).
inline constexpr int kMaxKeyAttempts = 1000;

}  // namespace velmora
