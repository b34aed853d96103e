// /login and /logout.

#include <exception>
#include <string>

#include "base/Log.h"
#include "commands/query/DbCommands.h"
#include "commands/support/CommandSupport.h"
#include "db/driver/Query.h"
#include "text/Tools.h"

namespace velmora {

namespace {

// Where user names and passwords are kept: the database name, the table, and the two column names.
struct TUserTable {
  std::string database, table, name_field, password_field;
};

// The defaults, or the last application of that exact name; no match leaves
// all four empty.
TUserTable ChooseUserTable(const TRequestContext& request, const std::string& application) {
  const TServerSettings& settings = request.settings;
  TUserTable chosen;
  if (application.empty()) {
    chosen = {settings.user_database, settings.user_table, settings.user_name_field,
              settings.user_password_field};
    request.DebugLog("User Database: " + chosen.database);
    return chosen;
  }
  // Applications are numbered from 1 to application_count. The loop does not stop at a match, so
  // when two entries share a name the later one wins.
  for (int i = 1; i <= settings.application_count; ++i) {
    const TApplicationDescriptor& entry = settings.applications[i];
    if (entry.application_name != application) continue;
    chosen = {entry.user_database, entry.user_table, entry.user_name_field,
              entry.user_password_field};
    request.DebugLog("User Database: " + chosen.database);
  }
  return chosen;
}

// Runs the user query in its three forms, the user name bound; each form is
// opened at most twice. Throws the error of the last attempt.
void OpenUserQuery(TDbQuery& query, const TUserTable& table, const std::string& user,
                   const TRequestContext& request) {
  // The user name is bound as parameter 1; the table and column names come from the server
  // settings and are pasted in as they stand.
  const std::string base = "SELECT " + table.name_field + ", " + table.password_field + " FROM " +
                           table.table + " WHERE " + table.name_field + " = ?";
  const std::string forms[] = {base + " AND us1_show_default = 'x'", base + " AND deleted <> 1",
                               base};
  // Forms are tried in order: if the table has no us1_show_default column, the first form fails
  // twice and the deleted filter is tried next, then the bare query.
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    query.SetSql(forms[i]);
    // Parameters are cleared and bound again for each form because the SQL text has changed.
    query.ClearParams();
    query.BindText(1, user);
    request.DebugLog("Query: " + forms[i] + request.SessionSuffix());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        query.Open();
        return;
      } catch (const std::exception&) {
        // Failures are swallowed except on the second attempt at the last form, so the loop always
        // ends with an open query or an exception.
        if (attempt == 2 && i + 1 == std::size(forms)) throw;
      }
    }
  }
}

}  // namespace

void LoginCommand(TDbCommandContext& context) {
  TRequestContext& request = context.request;
  const std::string user = request.DecodeInput(request.Param("user"));
  const std::string password = request.DecodeInput(request.Param("password"));
  const std::string application = request.DecodeInput(request.Param("applicationname"));
  request.DebugLog("User: " + user);
  request.DebugLog("Application Name: " + application);
  const TUserTable table = ChooseUserTable(request, application);

  TDbQuery query;
  // The guard holds the database, session id and request id under which the connection is released
  // on every path.
  TConnectionGuard guard(context.pool, table.database, request.session_id, request.request_id);
  // An error while obtaining is not this command's to answer.
  query.SetConnection(guard.Obtain());
  const std::string escaped_user = XmlEscape(user);
  try {
    OpenUserQuery(query, table, user, request);
    // Only the first row is checked, and no row means the user is unknown.
    if (query.Eof()) {
      WriteLog("User " + user + " not found" + request.SessionSuffix());
      request.Answer("<return><status>0</status><error>User " + escaped_user +
                     " not found!</error></return>");
    } else if (query.Field(0).AsText() == user && query.Field(1).AsText() == password) {
      context.sessions.Add(request.session_id);
      WriteLog("User " + user + " logged in" + request.SessionSuffix());
      request.Answer("<return><status>1</status><user>" + escaped_user + "</user><session>" +
                     XmlEscape(request.session_id) + "</session></return>");
    } else {
      WriteLog("User " + user + " not logged in" + request.SessionSuffix());
      request.Answer("<return><status>0</status><error>Password incorrect for user " +
                     escaped_user + "!</error></return>");
    }
  } catch (const std::exception& e) {
    WriteLog(e.what());
    // Query errors, including the last form's failure, are answered with the error envelope
    // instead of being thrown.
    request.Answer(ErrorEnvelope(e.what()));
  }
}

void LogoutCommand(TDbCommandContext& context) {
  TRequestContext& request = context.request;
  // Remove reports whether the id was present, so a second logout gets the error answer.
  if (context.sessions.Remove(request.session_id)) {
    request.LogWithSession("User logged out");
    request.Answer("<return><status>Logged out</status><statusCode>0</statusCode></return>");
  } else {
    request.LogWithSession("User not logged in");
    request.Answer(ErrorEnvelope("User not logged in!"));
  }
}

}  // namespace velmora
