// /getxml, /execsql and /getuniquekey.

#include <exception>
#include <stdexcept>
#include <string>

#include "base/Log.h"
#include "commands/query/DbCommands.h"
#include "commands/support/CommandSupport.h"
#include "db/driver/Query.h"
#include "requests/Params.h"
#include "text/Tools.h"

namespace velmora {

namespace {

// Every element and record line of a ListData document ends with CR LF.
constexpr std::string_view kRecordEnd = "\r\n";
// Length of each random key tried on a key column that is not an integer.
constexpr int kCandidateKeyLength = 10;

struct TStatement {
  std::string database;
  std::string sql;  // prepared: one statement
};

// The database and the statement of /getxml and /execsql, out of their
// transport form, the SQL cut to one statement. Transport errors escape.
TStatement ReadStatement(TRequestContext& request, bool database_from_params) {
  TStatement statement;
  // /getxml takes the database from the request's parameters and /execsql from the body. The SQL
  // comes from the body, or from the raw query string when the body has none, and is decoded
  // before being cut to one statement.
  statement.database = request.DecodeInput(database_from_params ? request.Param("database")
                                                                : request.BodyParam("database"));
  request.DebugLog("Database: " + statement.database);
  std::string sql = request.BodyParam("sql");
  if (sql.empty()) sql = GetQueryParam(request.request.raw_params, "sql");
  statement.sql = PrepareSqlParam(request.DecodeInput(sql));
  return statement;
}

void AppendElement(std::string& document, const std::string& escaped_name,
                   std::string_view escaped_value) {
  // The caller must already have escaped both the name and the value.
  document.append("<").append(escaped_name).append(">").append(escaped_value);
  document.append("</").append(escaped_name).append(">").append(kRecordEnd);
}

// The ListData document of an open query, from its current row to the end.
// A result without rows gives one record of empty elements.
std::string ListDataDocument(TDbQuery& query) {
  std::vector<std::string> names;
  // Column names are escaped once and reused for every row.
  for (int i = 0; i < query.FieldCount(); ++i) names.push_back(XmlEscape(query.Field(i).Name()));
  std::string document = "<ListData>\r\n";
  // For columns id and name with no rows, the document holds one Record containing <id></id> and
  // <name></name>.
  if (query.Eof()) {
    document.append("<Record>\r\n");
    for (const std::string& name : names) AppendElement(document, name, "");
    document.append("</Record>\r\n");
  }
  while (!query.Eof()) {
    document.append("<Record>\r\n");
    for (int i = 0; i < query.FieldCount(); ++i) {
      AppendElement(document, names[std::size_t(i)], XmlEscape(query.Field(i).AsText()));
    }
    document.append("</Record>\r\n");
    // The loop stops at Eof, so the query is left at its end.
    query.Next();
  }
  document.append("</ListData>\r\n");
  return document;
}

// Runs the statement of /getxml or /execsql on a pooled connection: refuses
// a filtered statement, otherwise hands the query holding it to `run` (the
// command's own work); errors are answered with the 400 envelope. The
// connection is released on every path.
template <class TRun>
void RunStatement(TDbCommandContext& context, const TStatement& statement, TRun run) {
  TRequestContext& request = context.request;
  TDbQuery query;
  // The guard is declared before the try, so the connection is still held while the catch answers
  // and is released afterwards.
  TConnectionGuard guard(context.pool, statement.database, request.session_id, request.request_id);
  try {
    // A false result ends the command here without calling run.
    if (!PrepareStatement(request, guard, query, statement.sql)) return;
    run(query);
  } catch (const std::exception& e) {
    WriteLog(e.what());
    request.Answer(ErrorEnvelope(e.what()));
  }
}

// A plain identifier, optionally qualified once: [A-Za-z_][A-Za-z0-9_]*
// ("." and another such part).
bool IsPlainIdentifier(std::string_view text) {
  const auto part_ok = [](std::string_view part) {
    if (part.empty()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      const bool digit = c >= '0' && c <= '9';
      // Digits are allowed only after the first character, so "1abc" fails and "a1" passes.
      if (!letter && !(digit && i > 0)) return false;
    }
    return true;
  };
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return part_ok(text);
  // Only the first dot splits the text, so "a.b.c" fails on its second part and "a." fails on an
  // empty part.
  return part_ok(text.substr(0, dot)) && part_ok(text.substr(dot + 1));
}

// `schema`.`name` from a checked identifier; backquotes are understood by
// both SQLite and MySQL and keep reserved words usable as names.
std::string QuoteIdentifier(std::string_view identifier) {
  // IsPlainIdentifier has already kept backquotes out, so "dbo.Orders" becomes `dbo`.`Orders` with
  // nothing to escape.
  return "`" + ReplaceAll(identifier, ".", "`.`") + "`";
}

std::string LastPart(const std::string& identifier) {
  const std::size_t dot = identifier.find('.');
  // The result column carries the unqualified name, so dbo.Id is looked up as Id.
  return dot == std::string::npos ? identifier : identifier.substr(dot + 1);
}

void RunLogged(TDbQuery& query, const TRequestContext& request, const std::string& sql) {
  query.SetSql(sql);
  request.DebugLog("Query: " + sql + request.SessionSuffix());
  OpenWithRetry(query);
}

std::string ProposeKey(TDbQuery& query, const TRequestContext& request, const std::string& table,
                       const std::string& key_field) {
  const std::string quoted_table = QuoteIdentifier(table);
  const std::string quoted_key = QuoteIdentifier(key_field);
  // This first query only serves to learn the key column's type, which the result carries even
  // when the table is empty.
  RunLogged(query, request, "SELECT " + quoted_key + " FROM " + quoted_table + " LIMIT 1");
  const TFieldType type = query.FieldByName(LastPart(key_field)).Type();
  if (type == TFieldType::kInt32 || type == TFieldType::kUInt16 || type == TFieldType::kInt64) {
    query.Close();
    // An integer column takes the largest key plus one; for example, keys 3 and 7 give 8.
    RunLogged(query, request, "SELECT MAX(" + quoted_key + ") + 1 AS NewKey FROM " + quoted_table);
    std::string key = query.Eof() ? std::string() : query.FieldByName("NewKey").AsText();
    // No row, or an empty text, gives the first key "1".
    return key.empty() ? "1" : key;
  }
  for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
    query.Close();
    // Random candidates are tried one at a time, and a candidate is returned only when no row
    // holds it.
    const std::string candidate = RandomKey(request.random, kCandidateKeyLength);
    query.ClearParams();
    query.BindText(1, candidate);
    RunLogged(query, request,
              "SELECT " + quoted_key + " FROM " + quoted_table + " WHERE " + quoted_key + " = ?");
    // Eof and Bof both set means the result has no rows at all.
    if (query.Eof() && query.Bof()) return candidate;
  }
  throw std::runtime_error("No free key found after " + std::to_string(kMaxKeyAttempts) +
                           " attempts");
}

}  // namespace

void GetXmlCommand(TDbCommandContext& context) {
  const TStatement statement = ReadStatement(context.request, /*database_from_params=*/true);
  RunStatement(context, statement, [&context](TDbQuery& query) {
    OpenWithRetry(query);
    context.request.Answer(ListDataDocument(query));
  });
}

void ExecSqlCommand(TDbCommandContext& context) {
  const TStatement statement = ReadStatement(context.request, /*database_from_params=*/false);
  RunStatement(context, statement, [&context](TDbQuery& query) {
    ExecWithRetry(query);
    context.request.Answer(
        "<return><status>200</status><message>Command successfully executed</message></return>");
  });
}

void GetUniqueKeyCommand(TDbCommandContext& context) {
  TRequestContext& request = context.request;
  const std::string database = request.DecodeInput(request.BodyParam("database"));
  const std::string table = request.DecodeInput(request.Param("table"));
  // The key field is looked for under keyfield, then key, first in the query string and then in
  // the body, and it is decoded only once a value is found.
  std::string key_field = request.request.params.Value("keyfield");
  if (key_field.empty()) key_field = request.request.params.Value("key");
  if (key_field.empty()) key_field = request.BodyParam("keyfield");
  if (key_field.empty()) key_field = request.BodyParam("key");
  key_field = request.DecodeInput(key_field);
  request.DebugLog("Database: " + database);
  request.DebugLog("Table: " + table);
  request.DebugLog("Key field: " + key_field);

  TDbQuery query;
  TConnectionGuard guard(context.pool, database, request.session_id, request.request_id);
  try {
    // The cast gives both pointers the same type for the initializer list. The names are checked
    // before a connection is obtained, and a bad name is answered with the error envelope.
    for (const std::string* identifier : {&table, static_cast<const std::string*>(&key_field)}) {
      if (!IsPlainIdentifier(*identifier)) {
        throw std::runtime_error("Invalid identifier: " + *identifier);
      }
    }
    // Unlike /login, an error while obtaining the connection lands in the catch below and is
    // answered here.
    query.SetConnection(guard.Obtain());
    const std::string key = ProposeKey(query, request, table, key_field);
    request.Answer("<key>" + XmlEscape(key) + "</key>");
  } catch (const std::exception& e) {
    WriteLog(e.what());
    request.Answer(ErrorEnvelope(e.what()));
  }
}

}  // namespace velmora
