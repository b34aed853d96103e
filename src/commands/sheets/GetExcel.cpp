// /getexcel: a query's rows as a workbook under "Excel\<run folder>\".

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Log.h"
#include "commands/sheets/CsvToWorkbook.h"
#include "commands/sheets/SheetCommands.h"
#include "commands/support/CommandSupport.h"
#include "db/driver/Query.h"
#include "requests/Params.h"
#include "requests/SharedRandom.h"
#include "requests/StaticFiles.h"
#include "text/Tools.h"

namespace velmora {

namespace {

// The header line and one line per row, from the query's current row on.
std::vector<std::string> ExportLines(TDbQuery& query) {
  std::vector<std::string> lines;
  // One buffer sized to the column count is reused for the header names and then for each row's
  // texts, so every line has the same number of fields.
  std::vector<std::string> fields(static_cast<std::size_t>(query.FieldCount()));
  for (int i = 0; i < query.FieldCount(); ++i) fields[std::size_t(i)] = query.Field(i).Name();
  lines.push_back(ExportLine(fields));
  // Rows are read from wherever the cursor stands. After the loop the query is at its end, and the
  // caller closes it.
  while (!query.Eof()) {
    for (int i = 0; i < query.FieldCount(); ++i) fields[std::size_t(i)] = query.Field(i).AsText();
    lines.push_back(ExportLine(fields));
    query.Next();
  }
  return lines;
}

}  // namespace

void GetExcelCommand(TSheetCommandContext& context) {
  TRequestContext& request = context.request;
  const std::string database = request.DecodeInput(request.Param("database"));
  request.DebugLog("Database: " + database);
  const std::string sent_name = request.Param("filename");
  const std::string file_name =
      sent_name.empty() ? request.session_id : request.DecodeInput(sent_name);
  request.DebugLog("File name: " + file_name);
  std::string sql = request.BodyParam("sql");
  // The SQL comes from the body first and falls back to the raw query-string parameter. In both
  // cases it is decoded and prepared.
  if (sql.empty()) sql = GetQueryParam(request.request.raw_params, "sql");
  sql = PrepareSqlParam(request.DecodeInput(sql));

  // The name is one file inside the run folder; anything that could lead
  // elsewhere is refused before a connection is taken.
  if (!IsSafeWorkbookName(file_name)) {
    WriteLog("Error: Invalid file name!");
    request.Answer(
        "<return><status>400</status><error>Error - Invalid file name!</error></return>");
    return;
  }

  TDbQuery query;
  // The guard is a local, so it is destroyed on every exit: the early return, the normal end and
  // the catch path.
  TConnectionGuard guard(context.pool, database, request.session_id, request.request_id);
  try {
    // A false result ends the command without an answer being written here.
    if (!PrepareStatement(request, guard, query, sql)) return;
    OpenWithRetry(query);
    const std::vector<std::string> lines = ExportLines(query);
    // All rows are already in memory, so the query is closed before any folder or file is touched.
    query.Close();

    // A random run folder for each call keeps two requests with the same file name apart.
    const std::string run_folder = RandomKey(request.random, kRunFolderLength);
    const std::string folder = std::string(kExcelFolder) + "\\" + run_folder;
    // The base folder must exist before the run folder below it. A folder that could not be made
    // shows only when the workbook cannot be written.
    CreateFolder(kExcelFolder);
    CreateFolder(folder);
    const std::string path = folder + "\\" + file_name + ".xls";
    if (CsvToWorkbook(lines, path)) {
      request.Answer("<return><status>200</status><filepath>" + XmlEscape(path) +
                     "</filepath></return>");
    } else {
      WriteLog("Error: Target file not found!");
      request.Answer(
          "<return><status>400</status><error>Error - Target file not created!</error></return>");
    }
  } catch (const std::exception& e) {
    // Any standard exception from preparing, opening, exporting or writing is logged and answered
    // as an error envelope; none of them propagates further.
    WriteLog(e.what());
    request.Answer(ErrorEnvelope(e.what()));
  }
}

}  // namespace velmora
