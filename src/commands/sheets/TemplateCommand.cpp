// /getexcelfromtemplate: a copy of a template workbook under "Excel\", with
// a query's values written into the cells that the template's defined names
// point at.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "commands/sheets/SheetCommands.h"
#include "commands/sheets/TemplateFill.h"
#include "commands/support/CommandSupport.h"
#include "db/driver/DbValue.h"
#include "db/driver/Query.h"
#include "requests/Params.h"
#include "requests/SharedRandom.h"
#include "requests/StaticFiles.h"
#include "text/CodePage.h"
#include "text/Tools.h"
#include "text/ValueText.h"
#include "workbook/XlsResult.h"
#include "workbook/XlsWorkbook.h"
#include "workbook/XlsWriter.h"

namespace velmora {

namespace {

// Fixed XML answers for the refusals before the workbook is opened; later failures go through
// ErrorEnvelope instead.
constexpr std::string_view kInvalidName =
    "<return><status>400</status><error>Error - Invalid file name!</error></return>";
constexpr std::string_view kTemplateNotFound =
    "<return><status>400</status><error>Error - Template not found!</error></return>";
constexpr std::string_view kTargetNotCreated =
    "<return><status>400</status><error>Error - Target file not created!</error></return>";

// A relative host path whose levels ("\" separated) stay below where it
// starts: no leading separator, no drive, no ".." level, no NUL.
bool StaysInside(std::string_view path) {
  // A leading separator of either kind is refused, e.g. "\x" or "/x".
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) return false;
  // A colon or NUL anywhere refuses; the two-character view is needed because a plain literal
  // would end at its NUL and check only the colon.
  if (path.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  std::size_t start = 0;
  // Using <= also checks the level after the last separator, e.g. "a\.." splits into "a" and "..";
  // an empty path yields one empty level and passes.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    // Only a level that is exactly ".." refuses; "..." or "a.." pass.
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool IsRegularFile(const std::string& fs_path, struct stat* info = nullptr) {
  struct stat local {};
  // Binds to the caller's buffer when given, else to a local one, so one stat call serves both
  // uses.
  struct stat& st = info != nullptr ? *info : local;
  return ::stat(fs_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies `from` to a new file `to`; false (and nothing left at `to`) when
// either cannot be opened or a write fails.
bool CopyFileTo(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // O_EXCL makes the open fail if `to` exists, so an existing file is never overwritten and the
  // unlink below removes only a file this call created.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::vector<char> buffer(256 * 1024);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file and success; a negative result other than EINTR is a failure.
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    // write may take only part of the chunk, so this loops until all `got` bytes are out; a zero
    // return counts as failure so the loop cannot spin.
    for (ssize_t done = 0; done < got && ok;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0)
        ok = false;
      else
        done += put;
    }
    if (!ok) break;
  }
  ::close(in);
  // An error reported by close on the output also fails the copy.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

void GetExcelFromTemplateCommand(TSheetCommandContext& context) {
  TRequestContext& request = context.request;
  const std::string database = request.DecodeInput(request.Param("database"));
  request.DebugLog("Database: " + database);
  std::string folder = request.DecodeInput(request.Param("folder"));
  request.DebugLog("Folder: " + folder);
  const std::string sent_name = request.Param("filename");
  // An empty filename falls back to the session id, which is used undecoded.
  const std::string file_name =
      sent_name.empty() ? request.session_id : request.DecodeInput(sent_name);
  request.DebugLog("File name: " + file_name);
  const std::string template_name = request.DecodeInput(request.Param("templatefilename"));
  request.DebugLog("Template file name: " + template_name);
  const std::string fixed_fields = request.DecodeInput(request.Param("fixedfields"));
  request.DebugLog("Fixed fields: " + fixed_fields);
  // Separators are unified to "\" so the level split below needs to look for that one only.
  folder = ReplaceAll(folder, "/", "\\");

  // Every path stays inside its folder, and the template is none of the
  // server's own files; refused before anything is created or taken.
  const std::string template_path = HostPathToFileSystem(template_name);
  struct stat template_info {};
  // The stat result is kept so the template can be matched by device and inode against the
  // protected files, whatever path spelling reached it.
  const bool template_exists = IsRegularFile(template_path, &template_info);
  // A missing template skips the protected-file test; it is refused later, after the folders have
  // been created.
  if (!StaysInside(folder) || !IsSafeWorkbookName(file_name) || template_name.empty() ||
      !StaysInside(template_name) ||
      (template_exists && context.protected_files != nullptr &&
       context.protected_files->Contains(template_info.st_dev, template_info.st_ino))) {
    WriteLog("Error: Invalid file name!");
    request.Answer(kInvalidName);
    return;
  }

  // Levels are created from the top down, e.g. folder "r\q" creates the Excel folder, then its
  // "r", then "r\q".
  CreateFolder(kExcelFolder);
  if (!folder.empty()) {
    std::string level_path(kExcelFolder);
    std::size_t start = 0;
    while (start <= folder.size()) {
      std::size_t end = folder.find('\\', start);
      if (end == std::string::npos) end = folder.size();
      level_path.append("\\").append(folder, start, end - start);
      CreateFolder(level_path);
      start = end + 1;
    }
  }

  if (!template_exists) {
    WriteLog("Error: Template not found!");
    request.Answer(kTemplateNotFound);
    return;
  }

  // The copy, and later the filled workbook, are written under a short
  // temporary name in the target folder and renamed into place: a reader of
  // the target never sees a half-written file.
  const std::string target_folder = std::string(kExcelFolder) + "\\" + folder;
  const std::string target = target_folder + "\\" + file_name + ".xls";
  const std::string target_path = HostPathToFileSystem(target);
  // Each call draws a fresh random key, so the copy and the saved workbook get different temporary
  // names in the target folder.
  const auto temporary = [&] {
    return HostPathToFileSystem(target_folder + "\\~" + RandomKey(request.random, 8) + ".tmp");
  };
  const std::string copy_path = temporary();
  // The move runs only after a full copy; if it fails, the comma expression removes the copy and
  // yields false.
  const bool copied =
      CopyFileTo(template_path, copy_path) &&
      (XlsMoveIntoPlace(copy_path, target_path) || (::unlink(copy_path.c_str()), false));
  request.DebugLog("Target file: " + target);
  // The target is checked again after the move.
  if (!copied || !IsRegularFile(target_path)) {
    WriteLog("Error: Target file not found!");
    request.Answer(kTargetNotCreated);
    return;
  }

  TXLSWorkbook workbook;
  // The workbook API takes UTF-16 paths; a failure here leaves the unfilled copy at the target.
  const int opened = workbook.Open(Utf8ToUtf16(target_path));
  if (opened != kXlsOk) {
    const std::string message =
        "Cannot open " + target + " as a workbook: " + std::string(XlsResultMessage(opened));
    WriteLog("Error: " + message);
    request.Answer(ErrorEnvelope(message));
    return;
  }
  // Debug mode only: logs every sheet and defined name, both counted from 1.
  if (request.settings.debug) {
    IXLSWorkSheets* sheets = workbook.Worksheets();
    for (int i = 1; i <= sheets->Count(); ++i) {
      request.DebugLog("Worksheet " + std::to_string(i) + ": " +
                       Utf16ToHost(sheets->Item(i)->Name()));
    }
    std::shared_ptr<IXLSNames> names = workbook.Names();
    for (int i = 1; i <= names->Count(); ++i) {
      std::shared_ptr<IXLSName> name = names->Item(TXLSValue(static_cast<double>(i)));
      request.DebugLog("Reference " + std::to_string(i) + ": " + Utf16ToHost(name->Name()) + ": " +
                       Utf16ToHost(name->RefersTo()));
    }
  }

  // The body's sql takes precedence; the query string is read only when it is empty.
  std::string sql = request.BodyParam("sql");
  if (sql.empty()) sql = GetQueryParam(request.request.raw_params, "sql");
  sql = PrepareSqlParam(request.DecodeInput(sql));

  TDbQuery query;
  // The guard releases the pooled connection on every exit below, including the early return and
  // any exception.
  TConnectionGuard guard(context.pool, database, request.session_id, request.request_id);
  try {
    // A refused statement has already been answered here; an empty one throws and is answered by
    // the handler below.
    if (!PrepareStatement(request, guard, query, sql)) return;
    OpenWithRetry(query);
    // FillTemplate throws for a range row part or a cell beyond the sheet; the handler below
    // answers with that message.
    FillTemplate(query, workbook, fixed_fields);
    query.Close();
    WriteLog("Finished updating Excel template. Saving file...");

    // The filled workbook is saved in its opened format under a second temporary name, then moved
    // over the copy.
    const std::string save_path = temporary();
    const int saved = workbook.SaveAs(Utf8ToUtf16(save_path), workbook.FileFormat());
    // The message gives the save result when SaveAs failed, else strerror(errno) after the move.
    if (saved != kXlsOk || !XlsMoveIntoPlace(save_path, target_path)) {
      ::unlink(save_path.c_str());
      throw std::runtime_error(
          "Cannot save " + target + ": " +
          std::string(saved != kXlsOk ? XlsResultMessage(saved) : std::strerror(errno)));
    }
    workbook.Close();
    // The answer carries the host-style target path, XML-escaped, not the file-system path.
    request.Answer("<return><status>200</status><filepath>" + XmlEscape(target) +
                   "</filepath></return>");
  } catch (const std::exception& e) {
    // Every std::exception from preparing, opening, filling or saving ends here, logged and
    // answered with its text.
    WriteLog(e.what());
    request.Answer(ErrorEnvelope(e.what()));
  }
}

}  // namespace velmora
