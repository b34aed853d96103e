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

namespace velmora {

namespace {

constexpr std::string_view kInvalidName =
    "<return><status>400</status><error>Error - Invalid file name!</error></return>";
constexpr std::string_view kTemplateNotFound =
    "<return><status>400</status><error>Error - Template not found!</error></return>";
constexpr std::string_view kTargetNotCreated =
    "<return><status>400</status><error>Error - Target file not created!</error></return>";

// Words that make a column numeric when its lower-cased name contains one.
constexpr std::array<std::string_view, 8> kNumericWords = {"value",  "hits",   "quantity", "qty",
                                                           "rework", "charge", "cost",     "price"};

std::string LowerCaseText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(LowerCaseTable[static_cast<std::uint8_t>(c)]);
  return lower;
}

bool IsNumericColumn(std::string_view name) {
  const std::string lower = LowerCaseText(name);
  for (std::string_view word : kNumericWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A relative host path whose levels ("\" separated) stay below where it
// starts: no leading separator, no drive, no ".." level, no NUL.
bool StaysInside(std::string_view path) {
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) return false;
  if (path.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool IsRegularFile(const std::string& fs_path, struct stat* info = nullptr) {
  struct stat local {};
  struct stat& st = info != nullptr ? *info : local;
  return ::stat(fs_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies `from` to a new file `to`; false (and nothing left at `to`) when
// either cannot be opened or a write fails.
bool CopyFileTo(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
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
    if (got <= 0) {
      ok = got == 0;
      break;
    }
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
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// A defined name's target as this command reads its reference.
struct TNameTarget {
  IXLSWorksheet* sheet = nullptr;
  int column = 0;        // 1-based
  int row = 0;           // 1-based, when row_text is a decimal integer
  std::string row_text;  // the reference's row part
  bool row_is_number = false;
};

// The column names A..Z, AA..DZ, in that order.
const std::vector<std::string>& ColumnNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (char c = 'A'; c <= 'Z'; ++c) all.emplace_back(1, c);
    for (char first = 'A'; first <= 'D'; ++first) {
      for (char c = 'A'; c <= 'Z'; ++c) all.push_back(std::string{first, c});
    }
    return all;
  }();
  return names;
}

// Reads `refers_to` (host text, e.g. ='Sheet1'!$B$4) in `workbook`; false
// when the name has no usable cell (no marker, no such sheet, no column).
bool ReadReference(std::string_view refers_to, TXLSWorkbook& workbook, TNameTarget& target) {
  std::size_t marker = refers_to.find("!$");
  if (marker == std::string_view::npos) marker = refers_to.find(".$");
  if (marker == std::string_view::npos) return false;
  std::string sheet_name;
  for (char c : refers_to.substr(0, marker)) {
    if (c != '\'' && c != '=') sheet_name.push_back(c);
  }
  const std::u16string sheet_name16 = HostToUtf16(sheet_name);
  IXLSWorksheet* sheet = nullptr;
  IXLSWorkSheets* sheets = workbook.Worksheets();
  for (int i = 1; i <= sheets->Count() && sheet == nullptr; ++i) {
    if (sheets->Item(i)->Name() == sheet_name16) sheet = sheets->Item(i);
  }
  if (sheet == nullptr) return false;
  const std::string_view cell = refers_to.substr(marker + 2);
  const std::vector<std::string>& names = ColumnNames();
  int column = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (cell.substr(0, names[i].size()) == names[i]) column = static_cast<int>(i) + 1;
  }
  if (column == 0) return false;
  const std::size_t dollar = cell.find('$');
  target.sheet = sheet;
  target.column = column;
  target.row_text = std::string(dollar == std::string_view::npos ? cell : cell.substr(dollar + 1));
  const std::optional<std::int64_t> row = ParseInteger(target.row_text);
  target.row_is_number = row.has_value() && *row >= INT_MIN && *row <= INT_MAX;
  target.row = target.row_is_number ? static_cast<int>(*row) : 0;
  return true;
}

// A result column and the cells its values go to, in the workbook's order
// of names.
struct TColumnPlan {
  int field = 0;
  bool fixed = false;
  bool numeric = false;
  std::vector<TNameTarget> targets;
};

// Resolves every column's targets once: the names whose text equals the
// column's name (letter case ignored) and whose reference has a usable cell.
std::vector<TColumnPlan> PlanColumns(TDbQuery& query, TXLSWorkbook& workbook,
                                     std::string_view fixed_fields) {
  struct TReadName {
    std::string name;
    bool usable = false;
    TNameTarget target;
  };
  std::vector<TReadName> names;
  std::shared_ptr<IXLSNames> workbook_names = workbook.Names();
  const int count = workbook_names->Count();
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    std::shared_ptr<IXLSName> name = workbook_names->Item(TXLSValue(static_cast<double>(i)));
    TReadName read;
    read.name = Utf16ToHost(name->Name());
    read.usable = ReadReference(Utf16ToHost(name->RefersTo()), workbook, read.target);
    names.push_back(std::move(read));
  }
  const std::string fixed_lower = LowerCaseText(fixed_fields);
  std::vector<TColumnPlan> plans;
  for (int field = 0; field < query.FieldCount(); ++field) {
    const std::string& column = query.Field(field).Name();
    TColumnPlan plan;
    plan.field = field;
    plan.fixed = fixed_lower.find(LowerCaseText(column)) != std::string::npos;
    plan.numeric = IsNumericColumn(column);
    for (const TReadName& name : names) {
      if (name.usable && SameTextIgnoringCase(name.name, column))
        plan.targets.push_back(name.target);
    }
    if (!plan.targets.empty()) plans.push_back(std::move(plan));
  }
  return plans;
}

bool IsNumericType(TFieldType type) {
  return IsIntegerType(type) || type == TFieldType::kFloat || type == TFieldType::kDecimal;
}

// Writes the current row's values; `offset` is the row's place in the
// result (0 for the first).
void FillRow(TDbQuery& query, const std::vector<TColumnPlan>& plans, int offset) {
  for (const TColumnPlan& plan : plans) {
    const TDbField& field = query.Field(plan.field);
    TXLSValue value;
    bool have_number = false;
    if (plan.numeric) {
      if (field.IsNull()) {
        // A NULL in a numeric database column reads as 0; in any other
        // column it is not a number and is written as its (empty) text.
        if (IsNumericType(field.Type())) {
          value = TXLSValue(0.0);
          have_number = true;
        }
      } else if (std::optional<double> number = DbValueNumber(field.Value())) {
        value = TXLSValue(*number);
        have_number = true;
      }
    }
    if (!have_number) value = TXLSValue(HostToUtf16(field.AsText()));
    for (const TNameTarget& target : plan.targets) {
      if (!target.row_is_number) {
        throw std::runtime_error("'" + target.row_text + "' is not a valid integer value");
      }
      const int row = plan.fixed ? target.row : target.row + offset;
      target.sheet->Cells()->Item(row, target.column)->SetValue(value);
    }
  }
}

}  // namespace

void GetExcelFromTemplateCommand(TSheetCommandContext& context) {
  TRequestContext& request = context.request;
  const std::string database = request.DecodeInput(request.Param("database"));
  request.DebugLog("Database: " + database);
  std::string folder = request.DecodeInput(request.Param("folder"));
  request.DebugLog("Folder: " + folder);
  const std::string sent_name = request.Param("filename");
  const std::string file_name =
      sent_name.empty() ? request.session_id : request.DecodeInput(sent_name);
  request.DebugLog("File name: " + file_name);
  const std::string template_name = request.DecodeInput(request.Param("templatefilename"));
  request.DebugLog("Template file name: " + template_name);
  const std::string fixed_fields = request.DecodeInput(request.Param("fixedfields"));
  request.DebugLog("Fixed fields: " + fixed_fields);
  folder = ReplaceAll(folder, "/", "\\");

  // Every path stays inside its folder, and the template is none of the
  // server's own files; refused before anything is created or taken.
  const std::string template_path = HostPathToFileSystem(template_name);
  struct stat template_info {};
  const bool template_exists = IsRegularFile(template_path, &template_info);
  if (!StaysInside(folder) || !IsSafeWorkbookName(file_name) || template_name.empty() ||
      !StaysInside(template_name) ||
      (template_exists && context.protected_files != nullptr &&
       context.protected_files->Contains(template_info.st_dev, template_info.st_ino))) {
    WriteLog("Error: Invalid file name!");
    request.Answer(kInvalidName);
    return;
  }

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
  const auto temporary = [&] {
    return HostPathToFileSystem(target_folder + "\\~" + RandomKey(request.random, 8) + ".tmp");
  };
  const std::string copy_path = temporary();
  const bool copied = CopyFileTo(template_path, copy_path) &&
                      (::rename(copy_path.c_str(), target_path.c_str()) == 0 ||
                       (::unlink(copy_path.c_str()), false));
  request.DebugLog("Target file: " + target);
  if (!copied || !IsRegularFile(target_path)) {
    WriteLog("Error: Target file not found!");
    request.Answer(kTargetNotCreated);
    return;
  }

  TXLSWorkbook workbook;
  const int opened = workbook.Open(Utf8ToUtf16(target_path));
  if (opened != kXlsOk) {
    const std::string message =
        "Cannot open " + target + " as a workbook: " + std::string(XlsResultMessage(opened));
    WriteLog("Error: " + message);
    request.Answer(ErrorEnvelope(message));
    return;
  }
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

  std::string sql = request.BodyParam("sql");
  if (sql.empty()) sql = GetQueryParam(request.request.raw_params, "sql");
  sql = PrepareSqlParam(request.DecodeInput(sql));

  TDbQuery query;
  TConnectionGuard guard(context.pool, database, request.session_id, request.request_id);
  try {
    if (!PrepareStatement(request, guard, query, sql)) return;
    OpenWithRetry(query);
    const std::vector<TColumnPlan> plans = PlanColumns(query, workbook, fixed_fields);
    for (int offset = 0; !query.Eof(); ++offset) {
      FillRow(query, plans, offset);
      query.Next();
    }
    query.Close();
    WriteLog("Finished updating Excel template. Saving file...");

    const std::string save_path = temporary();
    const int saved = workbook.SaveAs(Utf8ToUtf16(save_path), workbook.FileFormat());
    if (saved != kXlsOk || ::rename(save_path.c_str(), target_path.c_str()) != 0) {
      ::unlink(save_path.c_str());
      throw std::runtime_error(
          "Cannot save " + target + ": " +
          std::string(saved != kXlsOk ? XlsResultMessage(saved) : std::strerror(errno)));
    }
    workbook.Close();
    request.Answer("<return><status>200</status><filepath>" + XmlEscape(target) +
                   "</filepath></return>");
  } catch (const std::exception& e) {
    WriteLog(e.what());
    request.Answer(ErrorEnvelope(e.what()));
  }
}

}  // namespace velmora
