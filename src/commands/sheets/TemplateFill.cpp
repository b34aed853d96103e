#include "commands/sheets/TemplateFill.h"

#include <array>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/driver/DbValue.h"
#include "text/CodePage.h"
#include "text/ValueText.h"

namespace velmora {

namespace {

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
void FillRow(TDbQuery& query, const std::vector<TColumnPlan>& plans, int offset,
             std::u16string* text) {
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
    // Text is converted from the field's own bytes into a buffer reused
    // for every value. One that the Value rules take as it is (not empty,
    // no leading "=" or apostrophe) is stored straight from the buffer.
    bool plain_text = false;
    if (!have_number) {
      const TDbValue& raw = field.Value();
      HostToUtf16(raw.type == TFieldType::kText ? std::string_view(raw.text)
                                                : std::string_view(field.AsText()),
                  text);
      plain_text = !text->empty() && (*text)[0] != u'=' && (*text)[0] != u'\'';
      if (!plain_text) value = TXLSValue(*text);
    }
    for (const TNameTarget& target : plan.targets) {
      if (!target.row_is_number) {
        throw std::runtime_error("'" + target.row_text + "' is not a valid integer value");
      }
      const long long row = plan.fixed ? target.row : static_cast<long long>(target.row) + offset;
      // The cell as Cells.Item(row, column) addresses it, assigned directly:
      // one value to one cell, with the same checks.
      if (row < 1 || row > kXlsMaxRows || target.column < 1 || target.column > kXlsMaxColumns) {
        throw TXLSException("Invalid row/column index");
      }
      IXLSWorksheet& sheet = *target.sheet;
      TXLSCellRef* cell = sheet.GetOrCreateCell(static_cast<int>(row) - 1, target.column - 1);
      if (plain_text) {
        sheet.SetCellText(cell, *text);
      } else {
        sheet.AssignCell(cell, value);
      }
    }
  }
}

}  // namespace

void FillTemplate(TDbQuery& query, TXLSWorkbook& workbook, std::string_view fixed_fields) {
  const std::vector<TColumnPlan> plans = PlanColumns(query, workbook, fixed_fields);
  std::u16string text;
  for (int offset = 0; !query.Eof(); ++offset) {
    FillRow(query, plans, offset, &text);
    workbook.CountChange();
    query.Next();
  }
}

}  // namespace velmora
