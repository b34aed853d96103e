/*
 * Registers the five database commands with the dispatcher and removes ended login sessions for
 * the HTTP layer.
 */
#include "commands/query/DbCommands.h"

#include <utility>

namespace velmora {

void RegisterDbCommands(TDispatcher& dispatcher, TConnectionPool& pool, TSessionList& sessions) {
  // Turns a plain command function into a dispatcher handler that builds a fresh TDbCommandContext
  // for each request from the captured pool and session list references.
  const auto bind = [&pool, &sessions](void (*command)(TDbCommandContext&)) {
    return [&pool, &sessions, command](TRequestContext& request) {
      TDbCommandContext context{request, pool, sessions};
      command(context);
    };
  };
  dispatcher.Register("/login", TLoginCheck::kNone, bind(&LoginCommand));
  dispatcher.Register("/logout", TLoginCheck::kNone, bind(&LogoutCommand));
  dispatcher.Register("/getxml", TLoginCheck::kAuthorized, bind(&GetXmlCommand));
  dispatcher.Register("/execsql", TLoginCheck::kAuthorized, bind(&ExecSqlCommand));
  dispatcher.Register("/getuniquekey", TLoginCheck::kAuthorized, bind(&GetUniqueKeyCommand));
}

void EndLoginSession(TSessionList& sessions, std::string_view session_id) noexcept {
  try {
    sessions.Remove(session_id);
  } catch (...) {
    // A session end never fails the HTTP layer's cleaner.
  }
}

}  // namespace velmora
