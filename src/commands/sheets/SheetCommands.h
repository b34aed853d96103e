#pragma once
// The workbook commands. /getexcel runs a query and leaves its rows as an
// .xls file under "Excel\<run folder>\" for download through the static
// file service; /importexcel reads an uploaded workbook back as rows. Each
// command is a function over one request's context; the pool belongs to the
// server object, which registers the commands with its dispatcher.
//
// Every command answers HTTP 200 with a body in the request's transport
// form. A command that obtained a connection releases it with the same
// three keys on every path. Files are written relative to the process's
// current folder (the server's working folder).

#include <string>
#include <string_view>

#include "db/pool/ConnectionPool.h"
#include "requests/Dispatcher.h"
#include "requests/StaticFiles.h"

namespace velmora {

// What a workbook command works on; all of it outlives the command.
struct TSheetCommandContext {
  TRequestContext& request;
  TConnectionPool& pool;
  // The server's own files, which no command reads as a workbook; nullptr
  // for none.
  const TProtectedFiles* protected_files = nullptr;
};

// /getexcel: "database", "filename" (else the session id), "sql". Answers
// "<return><status>200</status><filepath>Excel&#92;...&#92;name.xls</filepath></return>".
void GetExcelCommand(TSheetCommandContext& context);

// /getexcelfromtemplate: "database", "folder", "filename" (else the session
// id), "templatefilename", "fixedfields", "sql". Copies the template to
// "Excel\<folder>\<filename>.xls", writes the query's values into the cells
// that the workbook-level defined names matching the columns point at
// (fixed columns once, the others downwards, one row per result row), saves
// it and answers its path as /getexcel does.
void GetExcelFromTemplateCommand(TSheetCommandContext& context);

// /importexcel: the workbook in the multipart body's file part is stored as
// "Excel\Import\" + ImportFileName(session id, request id) and its first
// sheet answered as a ListData document (SheetImport.h), in the request's
// transport form. A body without a file part, a file that is no readable
// workbook or one without sheets throws (the dispatcher answers).
void ImportExcelCommand(TSheetCommandContext& context);

// The stored upload's file name for a session id and request id (host
// text): both joined by "_" with ".xls" appended, each byte other than
// letters, digits, "-", "_" and a "." that does not lead its part written
// as "%" and two hexadecimal digits: whatever the values hold, the name is
// one file inside its folder. Above 200 bytes the joined part is cut and a
// hash of both values appended.
std::string ImportFileName(std::string_view session_id, std::string_view request_id);

// Registers the workbook commands with their login checks. `pool` and
// `protected_files` must outlive `dispatcher`.
void RegisterSheetCommands(TDispatcher& dispatcher, TConnectionPool& pool,
                           const TProtectedFiles* protected_files = nullptr);

// Creates a folder (host text) unless it exists. Failures show later, when
// a file cannot be written there.
void CreateFolder(std::string_view host_path);

// Whether a workbook file name (host text, without ".xls") stays one file
// inside its folder: not empty, and free of "/", "\", "..", ":" and NUL.
bool IsSafeWorkbookName(std::string_view name);

// Base folder of the workbooks that commands write, and the length of the
// random run folder below it.
inline constexpr std::string_view kExcelFolder = "Excel";
inline constexpr int kRunFolderLength = 30;

}  // namespace velmora
