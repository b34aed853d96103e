// /getexcel over the wire: the workbook on disk as independent readers see
// it, its download through the static file service, the file-name checks
// and the error answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/ExportInspect.h"
#include "support/GatewayServer.h"

namespace velmora::test {
namespace {

// Checks /getexcel end to end: a logged-in session posts a query, and the answer names a workbook
// under Excel, a run folder and the file name with .xls. The test opens that file with
// inspect::ViewExport and compares its shape and chosen cells. AnsweredPath turns a success body
// into the relative path, OnDisk maps it into the server's directory, and Replaced converts
// between the escaped name in the answer and the bytes on disk. Other tests cover file names that
// are refused, the error envelopes, and a large result whose columns are cut to fifty-two.
const std::string kInvalidName =
    "<return><status>400</status><error>Error - Invalid file name!</error></return>";
const std::string kNotCreated =
    "<return><status>400</status><error>Error - Target file not created!</error></return>";

// The relative path of a success answer ("Excel\RUN\name.xls"), "" when the
// answer is not one.
std::string AnsweredPath(const std::string& body, const std::string& file_name) {
  // The run folder is 30 upper-case letters or digits, and the separators arrive as &#92;.
  static const std::regex answer(
      "<return><status>200</status><filepath>Excel&#92;([A-Z0-9]{30})&#92;(.*)</filepath></"
      "return>");
  std::smatch match;
  // match[2] must equal file_name plus .xls exactly, so a wrong name gives "" just as a body that
  // does not match does.
  if (!std::regex_match(body, match, answer) || match[2] != file_name + ".xls") return "";
  // Rebuilds the path with real backslashes, for example Excel\RUN\report.xls.
  return "Excel\\" + match[1].str() + "\\" + match[2].str();
}

// Replaces every occurrence, resuming the search after the inserted text, so a replacement that
// contains from is not replaced again; Replaced("aXb", "X", "YY") gives "aYYb".
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Turns each backslash of the answered path into / and places the result under the server's
// directory.
fs::path OnDisk(TGatewayServer& server, const std::string& relative) {
  std::string path = relative;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return server.Process().Dir() / path;
}

TEST(GetExcelTest, ExportsAQueryAndServesTheWorkbook) {
  // Set so the workbook can be downloaded below through the static file service.
  TGatewayOptions options;
  options.html_directory = "./";
  TGatewayServer server("getexcel", options);
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  // The table includes a column name starting with a space, a REAL with a NULL, a number held as
  // text, a backslash and non-ASCII text, each of which the cell checks below look at.
  ExecSqlite(server.Process().Dir() / "shop.db",
             "CREATE TABLE gx_orders (Name TEXT, \"Unit Price\" REAL, Qty INTEGER, "
             "\" Qty\" TEXT, Note TEXT);"
             "INSERT INTO gx_orders VALUES ('pen', 12.5, 3, '4', 'C:\\temp'),"
             "('ink', NULL, 1, 'n/a', '\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9')");
  ASSERT_TRUE(server.Login("gx1"));
  const THttpAnswer answer =
      server.Post("/getexcel", {{"session", "gx1"},
                                {"database", "shop"},
                                {"filename", "report"},
                                {"sql", "SELECT * FROM gx_orders ORDER BY rowid"}});
  ASSERT_EQ(answer.status, 200);
  // An empty result means the body was not a success answer for report.
  const std::string relative = AnsweredPath(answer.body, "report");
  ASSERT_FALSE(relative.empty()) << answer.body;
  const fs::path file = OnDisk(server, relative);
  ASSERT_TRUE(fs::is_regular_file(file));
  // Only the workbook is left in its run folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // Each expectation is the text ViewExport gives for the cell at that row and column, and row 0
  // holds the column names. Name and Qty come out as text while the text column " Qty" holding 4
  // comes out as a number.
  const std::vector<std::pair<std::pair<int, int>, std::string>> cells = {
      {{0, 0}, "text|'Name'|@|1|200"},
      {{0, 1}, "text|'Unit Price'|General|1|200"},
      {{0, 3}, "text|' Qty'|General|1|200"},
      {{1, 0}, "text|'pen'|@|0|200"},
      {{1, 1}, "number|12.5|General|0|200"},
      {{1, 2}, "text|'3'|@|0|200"},
      {{1, 3}, "number|4.0|General|0|200"},
      {{1, 4}, "text|'C:\\\\\\\\temp'|@|0|200"},  // the backslash doubled
      {{2, 1}, "blank|''|General|0|200"},         // NULL
      {{2, 3}, "text|'n/a'|General|0|200"},
      {{2, 4}, "text|'?? \xC3\xA9'|@|0|200"},  // outside the code page: "?"
  };
  // The positions keep the order of cells, so view.cells[i] lines up with cells[i].
  std::vector<std::pair<int, int>> positions;
  for (const auto& cell : cells) positions.push_back(cell.first);
  const inspect::TExportView view = inspect::ViewExport(file.string(), positions);
  ASSERT_TRUE(view.ok) << view.error;
  EXPECT_EQ(view.shape, "1 Data 5000 52");
  for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(view.cells[i], cells[i].second);

  // The answered path, with "/" for "\", downloads the same bytes.
  std::string url = "/" + relative;
  // With / in place of each backslash, the relative path works as a URL.
  for (char& c : url) {
    if (c == '\\') c = '/';
  }
  const THttpAnswer download = server.Get(url);
  EXPECT_EQ(download.status, 200);
  // The download must equal the file read straight from disk.
  EXPECT_EQ(download.body, ReadWholeFile(file));

  const std::string log = server.StopAndLog();
  EXPECT_TRUE(
      LogHasInOrder(log, {"Database: shop", "File name: report",
                          "Query: SELECT * FROM gx_orders ORDER BY rowid (SessionID: gx1)"}));
}

TEST(GetExcelTest, NamesTheFileAfterTheSessionAndHonoursTheTransportForm) {
  TGatewayServer server("getexcel_names");
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  ASSERT_TRUE(server.Login("gx2"));
  // An empty file_name sends no filename field, and the workbook then takes the session's name,
  // gx2.
  const struct {
    std::string file_name;  // "" sends none
    bool compress, encrypt;
    std::string expected_name;
  } cases[] = {
      {"", false, false, "gx2"},
      {"", true, true, "gx2"},
      {"Umsatz M\xE4rz", true, false, "Umsatz M\xE4rz"},
      {"plain", false, true, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_name + std::to_string(c.compress) + std::to_string(c.encrypt));
    std::vector<std::pair<std::string, std::string>> fields = {
        {"session", "gx2"},
        {"database", FrontEndEncode("shop", c.compress, c.encrypt)},
        {"sql", FrontEndEncode("SELECT id, name FROM gw_empty", c.compress, c.encrypt)}};
    if (!c.file_name.empty()) {
      fields.push_back({"filename", FrontEndEncode(c.file_name, c.compress, c.encrypt)});
    }
    if (c.compress) fields.push_back({"compress", "yes"});
    if (c.encrypt) fields.push_back({"encrypt", "yes"});
    const THttpAnswer answer = server.Post("/getexcel", fields);
    // The success body is decoded with the same switches that were used to send it before the path
    // is parsed.
    const std::string body = FrontEndDecode(answer.body, c.compress, c.encrypt);
    // XmlEscape writes the file name's byte above 127 as a reference.
    const std::string escaped = Replaced(c.expected_name, "\xE4", "&#228;");
    const std::string relative = AnsweredPath(body, escaped);
    ASSERT_FALSE(relative.empty()) << body;
    // On disk the name holds a two-byte sequence for that character, so the reference in the
    // answered path is swapped for those bytes.
    const fs::path file = OnDisk(server, Replaced(relative, "&#228;", "\xC3\xA4"));
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    // An empty result gives the header row only.
    const inspect::TExportView view = inspect::ViewExport(file.string(), {{0, 1}, {1, 0}});
    ASSERT_TRUE(view.ok) << view.error;
    EXPECT_EQ(view.cells, (std::vector<std::string>{"text|'name'|@|1|200", "blank|''|@|0|200"}));
  }
}

TEST(GetExcelTest, RefusesFileNamesThatLeaveTheRunFolder) {
  TGatewayServer server("getexcel_refused");
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  // These names contain .., path separators, a drive prefix, an embedded NUL and an absolute path.
  // The three-argument string constructor keeps the NUL byte inside its name.
  const std::string names[] = {
      "../evil", "a/b", "a\\b", "C:evil", "..", "x..y", std::string("a\0b", 3), "/etc/evil"};
  ASSERT_TRUE(server.Login("gx3"));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const THttpAnswer answer = server.Post(
        "/getexcel",
        {{"session", "gx3"}, {"database", "shop"}, {"filename", name}, {"sql", "SELECT 1"}});
    EXPECT_EQ(answer.body, kInvalidName);
  }
  // Refused names leave no Excel folder at all and no file outside it.
  EXPECT_FALSE(fs::exists(server.Process().Dir() / "Excel"));
  EXPECT_FALSE(fs::exists(server.Process().Dir() / "evil.xls"));
  const std::string log = server.StopAndLog();
  // Exactly one error line is logged for each refused name.
  EXPECT_EQ(CountLogLines(log, "Error: Invalid file name!"), std::size(names));
}

TEST(GetExcelTest, AnswersErrorsWithTheirEnvelopes) {
  TGatewayServer server("getexcel_errors");
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  ASSERT_TRUE(server.Login("gx4"));
  // run keeps the database and the file name fixed, so only the session and the query vary.
  const auto run = [&server](const std::string& session, const std::string& sql) {
    return server
        .Post("/getexcel",
              {{"session", session}, {"database", "shop"}, {"filename", "f"}, {"sql", sql}})
        .body;
  };
  EXPECT_EQ(run("stranger", "SELECT 1"),
            "<return><status>401</status><error>User not authorized</error></return>");
  EXPECT_EQ(run("gx4", ""),
            "<return><status>400</status><error>Error: Query must not be empty</error></return>");
  EXPECT_EQ(
      run("gx4", "SELECT 1 AS backdrop FROM gw_items"),
      "<return><status>400</status><error>Error - Command is not permitted!</error></return>");
  // The database's message follows the envelope prefix and is not fixed.
  EXPECT_EQ(run("gx4", "SELECT nothing FROM gw_no_such_table")
                .rfind("<return><status>400</status><error>Error: ", 0),
            0u);
  // A run folder that cannot be created: "Excel" is a file.
  server.Process().WriteFile("Excel", "not a folder");
  // With a plain file named Excel in the way, the run folder cannot be made and the not-created
  // envelope comes back.
  EXPECT_EQ(run("gx4", "SELECT 1"), kNotCreated);
  // Every path gave its connection back: the session still gets one.
  EXPECT_EQ(
      server.Post("/getxml", {{"session", "gx4"}, {"database", "shop"}, {"sql", "SELECT 1 AS one"}})
          .body,
      "<ListData>\r\n<Record>\r\n<one>1</one>\r\n</Record>\r\n</ListData>\r\n");
  const std::string log = server.StopAndLog();
  EXPECT_TRUE(
      LogHasInOrder(log, {"Error: User not authorized!", "Query must not be empty",
                          "Error: Command is not permitted!", "Error: Target file not found!"}));
}

TEST(GetExcelTest, KeepsFiftyTwoColumnsOfALargeResult) {
  TGatewayServer server("getexcel_large");
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  ASSERT_TRUE(server.Login("gx5"));
  std::string columns;
  // Builds 60 columns of the form i * 100 + c. Column 2 is named Unit Cost and the others are
  // named cN, so row i = 1, column 2 holds 102.
  for (int c = 1; c <= 60; ++c) {
    columns += (c > 1 ? ", " : "") + std::string("i * 100 + ") + std::to_string(c) +
               (c == 2 ? " AS \"Unit Cost\"" : " AS c" + std::to_string(c));
  }
  // The recursive count gives 6000 data rows below the header row.
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) SELECT " +
      columns + " FROM n";
  const THttpAnswer answer = server.Post(
      "/getexcel", {{"session", "gx5"}, {"database", "shop"}, {"filename", "big"}, {"sql", sql}});
  const std::string relative = AnsweredPath(answer.body, "big");
  ASSERT_FALSE(relative.empty()) << answer.body;
  const inspect::TExportView view = inspect::ViewExport(OnDisk(server, relative).string(),
                                                        {{0, 51}, {1, 1}, {5000, 1}, {6000, 51}});
  ASSERT_TRUE(view.ok) << view.error;
  EXPECT_EQ(view.shape, "1 Data 6001 52");
  EXPECT_EQ(view.cells, (std::vector<std::string>{
                            "text|'c52'|@|1|200", "number|102.0|General|0|200",
                            "number|500002.0|General|0|200", "text|'600052'|General|0|200"}));
}

}  // namespace
}  // namespace velmora::test
