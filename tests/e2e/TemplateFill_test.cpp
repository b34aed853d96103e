// /getexcelfromtemplate over the wire: a template made with the workbook
// model, filled by the server from SQLite rows, read back by xlrd; the
// reference rules, fixed and repeating columns, numeric columns, folders,
// and the refusals and error answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/GatewayServer.h"
#include "support/XlsInspect.h"
#include "text/CodePage.h"
#include "workbook/XlsFormula.h"
#include "workbook/XlsWorkbook.h"

namespace velmora::test {
namespace {

const std::string kInvalidName =
    "<return><status>400</status><error>Error - Invalid file name!</error></return>";
const std::string kTemplateNotFound =
    "<return><status>400</status><error>Error - Template not found!</error></return>";

// A template: sheets "Sheet1" and "Monthly Sales", and defined names on
// them as a spreadsheet program would write them.
void WriteTemplate(const fs::path& path) {
  TXLSWorkbook book;
  IXLSWorksheet* sheet1 = book.Worksheets()->Add();
  sheet1->SetName(u"Sheet1");
  IXLSWorksheet* monthly = book.Worksheets()->Add();
  monthly->SetName(u"Monthly Sales");
  sheet1->Cells()->Item(1, 1)->SetValue(TXLSValue(std::u16string(u"Report")));
  sheet1->Cells()->Item(9, 3)->SetValue(TXLSValue(std::u16string(u"below")));
  const std::vector<std::pair<std::u16string, std::u16string>> names = {
      {u"Customer", u"'Sheet1'!$B$2"},     {u"Amount", u"'Sheet1'!$C$5"},
      {u"TotalCost", u"'Sheet1'!$D$5"},    {u"Region", u"Sheet1!$E$5"},
      {u"Month", u"'Monthly Sales'!$D$3"}, {u"Span", u"'Sheet1'!$B$4:$C$8"},
      {u"customer_id", u"'Sheet1'!$G$2"},  {u"Id", u"'Sheet1'!$H$2"},
      {u"Price", u"'Sheet1'!$I$5"},        {u"Note", u"'Sheet1'!$J$5"},
  };
  for (const auto& [name, reference] : names) {
    TXLSCustomName* entry = book.CustomNames().Add(name);
    std::optional<TXLSFormula> formula = XlsCompileFormula(reference, book, true);
    ASSERT_TRUE(formula.has_value()) << Utf16ToHost(reference);
    entry->SetFormula(std::move(formula));
  }
  ASSERT_EQ(book.SaveAs(path.u16string(), kXlsFormatBiff8), 1);
}

// Cells as xlrd reads them: "Sheet!row,col" (0-based) -> "type|repr".
std::map<std::string, std::string> ReadCells(const fs::path& path,
                                             const std::vector<std::string>& places) {
  std::string where;
  for (const std::string& place : places) where += place + "\n";
  const inspect::TProcessResult run = inspect::RunPython(R"(
import sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
names = {0: "none", 1: "text", 2: "number", 3: "date", 4: "boolean", 5: "error", 6: "blank"}
for place in sys.argv[2].splitlines():
    sheet_name, cell = place.split("!")
    r, c = map(int, cell.split(","))
    sheet = book.sheet_by_name(sheet_name)
    if r >= sheet.nrows or c >= sheet.row_len(r) or sheet.cell_type(r, c) == 0:
        print(place + "=none")
    else:
        cell = sheet.cell(r, c)
        print("%s=%s|%r" % (place, names[cell.ctype], cell.value))
)",
                                                         {path.string(), where});
  std::map<std::string, std::string> cells;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) cells[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return cells;
}

std::string PathAnswer(const std::string& path) {
  std::string escaped;
  for (char c : path) escaped += c == '\\' ? std::string("&#92;") : std::string(1, c);
  return "<return><status>200</status><filepath>" + escaped + "</filepath></return>";
}

class TemplateFillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TGatewayOptions options;
    options.with_mysql = false;
    server_ = std::make_unique<TGatewayServer>("template", options);
    ASSERT_TRUE(server_->Started()) << server_->Process().Stderr();
    WriteTemplate(server_->Process().Dir() / "template.xls");
    ExecSqlite(server_->Process().Dir() / "shop.db",
               "CREATE TABLE tf (Customer TEXT, Amount TEXT, TotalCost REAL, Region TEXT, "
               "Month TEXT, Price TEXT, Note TEXT, Other TEXT);"
               "INSERT INTO tf VALUES ('Ann', '10', 1.5, 'North', 'Jan', 'n/a', NULL, 'x'),"
               "('Bob', '20', NULL, 'South', 'Feb', '7', 'late', 'y'),"
               "('Cid', '30', 3.25, 'West', 'Mar', NULL, 'ok', 'z')");
    ASSERT_TRUE(server_->Login("tf"));
  }

  THttpAnswer Fill(std::map<std::string, std::string> fields) {
    fields.emplace("session", "tf");
    fields.emplace("database", "shop");
    fields.emplace("templatefilename", "template.xls");
    std::vector<std::pair<std::string, std::string>> list(fields.begin(), fields.end());
    return server_->Post("/getexcelfromtemplate", list);
  }

  std::unique_ptr<TGatewayServer> server_;
};

TEST_F(TemplateFillTest, FillsNamedCellsDownwardsOrOnce) {
  const THttpAnswer answer = Fill({{"filename", "report"},
                                   {"fixedfields", "customer"},
                                   {"sql", "SELECT * FROM tf ORDER BY rowid"}});
  ASSERT_EQ(answer.body, PathAnswer("Excel\\\\report.xls"));  // empty folder: two backslashes
  const fs::path file = server_->Process().Dir() / "Excel" / "report.xls";
  ASSERT_TRUE(fs::is_regular_file(file));
  // Nothing but the report is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  const std::map<std::string, std::string> expected = {
      // Fixed: the last row's value, nothing below.
      {"Sheet1!1,1", "text|'Cid'"},
      {"Sheet1!2,1", "none"},
      // Amount is no numeric word: texts, C5 to C7.
      {"Sheet1!4,2", "text|'10'"},
      {"Sheet1!5,2", "text|'20'"},
      {"Sheet1!6,2", "text|'30'"},
      // TotalCost holds "cost": numbers, a NULL in a REAL column is 0.
      {"Sheet1!4,3", "number|1.5"},
      {"Sheet1!5,3", "number|0.0"},
      {"Sheet1!6,3", "number|3.25"},
      // A reference without apostrophes is read the same.
      {"Sheet1!4,4", "text|'North'"},
      {"Sheet1!6,4", "text|'West'"},
      // On the second sheet, named with a blank.
      {"Monthly Sales!2,3", "text|'Jan'"},
      {"Monthly Sales!4,3", "text|'Mar'"},
      // Price holds "price", but its column is TEXT: a number where the text
      // is one, the text otherwise, and a NULL leaves the cell blank.
      {"Sheet1!4,8", "text|'n/a'"},
      {"Sheet1!5,8", "number|7.0"},
      {"Sheet1!6,8", "none"},
      // A NULL in a column without a numeric word: blank.
      {"Sheet1!4,9", "none"},
      {"Sheet1!5,9", "text|'late'"},
      // The template's own cells stay; the column without a name writes nothing.
      {"Sheet1!0,0", "text|'Report'"},
      {"Sheet1!8,2", "text|'below'"},
      {"Sheet1!4,7", "none"},
  };
  std::vector<std::string> places;
  for (const auto& [place, value] : expected) places.push_back(place);
  const std::map<std::string, std::string> cells = ReadCells(file, places);
  for (const auto& [place, value] : expected) EXPECT_EQ(cells.at(place), value) << place;
  EXPECT_TRUE(server_->Process().WaitForOutput("Finished updating Excel template. Saving file..."));
}

TEST_F(TemplateFillTest, FixedFieldsMatchByContainment) {
  // "customer_id" contains customer, id and customer_id: all three fixed.
  const THttpAnswer answer = Fill(
      {{"filename", "ids"},
       {"folder", "a/b"},
       {"fixedfields", "Customer_ID"},
       {"sql", "SELECT Customer, rowid AS Id, rowid * 10 AS customer_id FROM tf ORDER BY rowid"}});
  ASSERT_EQ(answer.body, PathAnswer("Excel\\a\\b\\ids.xls"));
  const fs::path file = server_->Process().Dir() / "Excel" / "a" / "b" / "ids.xls";
  const std::map<std::string, std::string> cells =
      ReadCells(file, {"Sheet1!1,1", "Sheet1!1,6", "Sheet1!1,7", "Sheet1!2,7"});
  EXPECT_EQ(cells.at("Sheet1!1,1"), "text|'Cid'");
  EXPECT_EQ(cells.at("Sheet1!1,6"), "text|'30'");
  EXPECT_EQ(cells.at("Sheet1!1,7"), "text|'3'");
  EXPECT_EQ(cells.at("Sheet1!2,7"), "none");

  // "id" alone leaves customer_id repeating.
  const THttpAnswer repeating = Fill({{"filename", "ids2"},
                                      {"fixedfields", "id"},
                                      {"sql", "SELECT rowid * 10 AS customer_id FROM tf"}});
  const std::map<std::string, std::string> down =
      ReadCells(server_->Process().Dir() / "Excel" / "ids2.xls", {"Sheet1!1,6", "Sheet1!3,6"});
  EXPECT_EQ(down.at("Sheet1!1,6"), "text|'10'");
  EXPECT_EQ(down.at("Sheet1!3,6"), "text|'30'");
}

TEST_F(TemplateFillTest, ARangeNameThatMatchesAColumnFailsTheCommand) {
  const THttpAnswer unmatched = Fill({{"filename", "r1"}, {"sql", "SELECT Customer FROM tf"}});
  EXPECT_EQ(unmatched.body, PathAnswer("Excel\\\\r1.xls"));
  const THttpAnswer matched =
      Fill({{"filename", "r2"}, {"sql", "SELECT Customer AS Span FROM tf"}});
  EXPECT_EQ(matched.body,
            "<return><status>400</status><error>Error: &#39;4:$C$8&#39; is not a valid integer "
            "value</error></return>");
  // With no rows nothing is written, so nothing fails: the copy is saved.
  const THttpAnswer empty =
      Fill({{"filename", "r3"}, {"sql", "SELECT Customer AS Span FROM tf WHERE 0"}});
  EXPECT_EQ(empty.body, PathAnswer("Excel\\\\r3.xls"));
  const std::map<std::string, std::string> cells =
      ReadCells(server_->Process().Dir() / "Excel" / "r3.xls", {"Sheet1!0,0", "Sheet1!3,1"});
  EXPECT_EQ(cells.at("Sheet1!0,0"), "text|'Report'");
  EXPECT_EQ(cells.at("Sheet1!3,1"), "none");
}

TEST_F(TemplateFillTest, RefusesPathsOutOfTheirFoldersAndTheServersOwnFiles) {
  std::ofstream(server_->Process().Dir() / "notes.txt") << "not a workbook";
  struct TCase {
    std::map<std::string, std::string> fields;
    std::string answer;
  };
  const TCase cases[] = {
      {{{"folder", "../up"}}, kInvalidName},
      {{{"folder", "\\root"}}, kInvalidName},
      {{{"folder", "C:x"}}, kInvalidName},
      {{{"filename", "a/b"}}, kInvalidName},
      {{{"filename", ".."}}, kInvalidName},
      {{{"templatefilename", "../template.xls"}}, kInvalidName},
      {{{"templatefilename", "/etc/passwd"}}, kInvalidName},
      {{{"templatefilename", "webserver.ini"}}, kInvalidName},
      {{{"templatefilename", "shop.db"}}, kInvalidName},
      {{{"templatefilename", "missing.xls"}}, kTemplateNotFound},
  };
  // Lines reach the log after the answer: a request to an unknown path,
  // whose line follows every line before it, marks where the log is complete.
  int marks = 0;
  const auto obtained = [this, &marks] {
    const std::string mark = "/no-such-command-" + std::to_string(++marks);
    server_->Post(mark, {});
    EXPECT_TRUE(server_->Process().WaitForOutput("Command not found: " + mark));
    const std::string log = server_->Process().Stdout();
    std::size_t count = 0;
    for (std::size_t at = log.find("Obtained connection"); at != std::string::npos;
         at = log.find("Obtained connection", at + 1)) {
      ++count;
    }
    return count;
  };
  const std::size_t obtained_before = obtained();
  for (const TCase& c : cases) {
    std::map<std::string, std::string> fields = c.fields;
    fields.emplace("filename", "refused");
    fields.emplace("sql", "SELECT Customer FROM tf");
    EXPECT_EQ(Fill(fields).body, c.answer) << fields.begin()->second;
  }
  // None of them took a connection.
  EXPECT_EQ(obtained(), obtained_before);
  EXPECT_FALSE(fs::exists(server_->Process().Dir() / "Excel" / "refused.xls"));

  // A template that is no workbook is an error, not a success.
  const THttpAnswer text =
      Fill({{"filename", "text"}, {"templatefilename", "notes.txt"}, {"sql", "SELECT 1"}});
  EXPECT_EQ(text.body.rfind("<return><status>400</status><error>Error: Cannot open Excel", 0), 0u)
      << text.body;
}

}  // namespace
}  // namespace velmora::test
