/*
 * Tests the inspection helpers the reader tests depend on: a JSON parser and a run that reports
 * what olefile and xlrd see in a file. The parser test feeds one valid text covering every value
 * kind and escape, then a list of malformed inputs. The workbook test has xlwt write a file
 * through a Python script and checks that our container reader extracts the same stream the helper
 * reports, then checks each reported cell, column, merge and name. The last test checks that
 * unreadable inputs return an error naming the library that refused them.
 */
#include "support/XlsInspect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workbook/Cfb.h"

namespace velmora {
namespace {

using inspect::TJsonValue;

TEST(JsonTest, ParsesWhatPythonWrites) {
  TJsonValue v;
  std::string error;
  ASSERT_TRUE(inspect::ParseJson(
      R"( {"a": [1, -2.5e3, true, false, null], "s": "q\"\\\/\n\u00c4\u20ac\ud83d\ude00", "o": {}, "e": []} )",
      &v, &error))
      << error;
  EXPECT_EQ(v["a"].size(), 5u);
  EXPECT_EQ(v["a"][0].AsInt(), 1);
  // -2.5e3 parses to -2500, so the fraction and the exponent are both applied.
  EXPECT_EQ(v["a"][1].number, -2500);
  EXPECT_TRUE(v["a"][2].boolean);
  EXPECT_EQ(v["a"][3].kind, TJsonValue::TKind::kBool);
  EXPECT_FALSE(v["a"][3].boolean);
  EXPECT_TRUE(v["a"][4].IsNull());
  EXPECT_EQ(v["s"].text, "q\"\\/\n\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(v["o"].kind, TJsonValue::TKind::kObject);
  EXPECT_EQ(v["e"].kind, TJsonValue::TKind::kArray);
  // An absent key, or an index past the end of an array, yields a null value instead of failing.
  EXPECT_TRUE(v["missing"].IsNull());
  EXPECT_TRUE(v["a"][9].IsNull());

  // Each input must be refused: empty text, an unclosed object or string, trailing commas, a
  // missing colon, a bad literal, two values in a row and an unknown escape.
  for (const char* bad :
       {"", "{", "[1,]", "{\"a\" 1}", "\"abc", "tru", "1 2", "{\"a\":1,}", "\"\\x\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(inspect::ParseJson(bad, &v, &error));
  }
}

// Writes, with xlwt, a workbook whose every reported property is known, and
// adds two NAME records (xlwt writes none) to the globals before the SST,
// moving the sheets' stream positions in BOUNDSHEET accordingly.
constexpr const char* kXlwtScript = R"PY(
import datetime, struct, sys
import xlwt
from xlwt.CompoundDoc import XlsDoc

wb = xlwt.Workbook()
wb.dates_1904 = True
data = wb.add_sheet("Data")
bold = xlwt.easyxf("font: bold on, name Arial, height 240")
italic = xlwt.easyxf("font: italic on, name Times New Roman")
dated = xlwt.easyxf(num_format_str="M/D/YYYY")
data.write(0, 0, "Name", bold)
data.write(0, 1, 12.5, xlwt.easyxf(num_format_str="0.00"))
data.write(1, 0, datetime.date(2009, 9, 25), dated)
data.row(1).set_cell_boolean(1, True)
data.row(2).set_cell_error(0, "#DIV/0!")
data.write(2, 1, "\u00c4rger \u20ac", italic)
data.write_merge(3, 3, 0, 2, "merged")
data.col(0).width = 5000
data.col(2).hidden = True
other = wb.add_sheet("Z\u00e4hlung")
other.write(0, 0, 7)

stream = bytearray(wb.get_biff_data())

def name_record(name, options, sheet, rgce):
    body = struct.pack("<HBBHHHBBBB", options, 0, len(name), len(rgce), 0, sheet, 0, 0, 0, 0)
    body += b"\x00" + name.encode("latin-1") + rgce
    return struct.pack("<HH", 0x0018, len(body)) + body

names = (name_record("Answer", 0, 0, b"\x1e" + struct.pack("<H", 42))
         + name_record("Local", 1, 1, b"\x17\x02\x00hi"))
pos, insert_at, boundsheets = 0, None, []
while True:
    rid, length = struct.unpack_from("<HH", stream, pos)
    if rid == 0x0085:
        boundsheets.append(pos)
    if insert_at is None and rid in (0x00FC, 0x000A):
        insert_at = pos
    pos += 4 + length
    if rid == 0x000A:
        break
for at in boundsheets:
    (offset,) = struct.unpack_from("<I", stream, at + 4)
    struct.pack_into("<I", stream, at + 4, offset + len(names))
stream[insert_at:insert_at] = names
XlsDoc().save(sys.argv[1], bytes(stream))
)PY";

TEST(XlsInspectTest, ReportsWhatXlrdSeesInAnXlwtWorkbook) {
  inspect::TTempDir dir;
  std::string path = dir.File("xlwt.xls");
  // The script takes the output path as its only argument; a nonzero exit fails the test and
  // prints the script's error output.
  inspect::TProcessResult made = inspect::RunPython(kXlwtScript, {path});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  inspect::TXlsInspection seen = inspect::RunXlsInspect(path);
  ASSERT_TRUE(seen.ok) << seen.error;
  EXPECT_EQ(seen.major_version, 3);
  ASSERT_EQ(seen.streams.size(), 1u);
  EXPECT_EQ(seen.streams[0].path, "Workbook");
  EXPECT_EQ(seen.biff_version, 80);
  // Datemode 1 follows from the script setting dates_1904.
  EXPECT_EQ(seen.datemode, 1);

  // The container as our own reader sees it: the same stream, byte for byte.
  std::vector<std::uint8_t> file = inspect::ReadWholeFile(path);
  TCfbNode root;
  TCfbError error;
  ASSERT_TRUE(CfbRead(file, &root, &error)) << error.message;
  // The stream is named "Workbook" but is looked up as "workbook", so the assertion holds only if
  // the lookup ignores case.
  const TCfbNode* workbook = CfbFindChild(root, u"workbook");
  ASSERT_NE(workbook, nullptr);
  // The size and CRC-32 of the stream our reader extracted must equal the helper's, so both saw
  // the same bytes.
  EXPECT_EQ(workbook->data.size(), seen.streams[0].size);
  EXPECT_EQ(inspect::Crc32(workbook->data), seen.streams[0].crc32);

  ASSERT_EQ(seen.sheets.size(), 2u);
  const inspect::TInspectSheet& data = seen.sheets[0];
  EXPECT_EQ(data.name, "Data");
  EXPECT_EQ(seen.sheets[1].name, "Z\xC3\xA4hlung");
  // Rows and columns are 0-based, as xlrd reports them; the height is 240 for the bold style the
  // script sets and 200 for cells on the default font.
  struct {
    int row, col;
    const char* type;
    const char* format;
    const char* font;
    bool bold;
    int height;
  } cells[] = {
      {0, 0, "text", "General", "Arial", true, 240},
      {0, 1, "number", "0.00", "Arial", false, 200},
      {1, 0, "date", "M/D/YYYY", "Arial", false, 200},
      {1, 1, "boolean", "General", "Arial", false, 200},
      {2, 0, "error", "General", "Arial", false, 200},
      {2, 1, "text", "General", "Times New Roman", false, 200},
      {3, 0, "text", "General", "Arial", false, 200},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.col));
    const inspect::TInspectCell* cell = data.Cell(c.row, c.col);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->type, c.type);
    EXPECT_EQ(cell->format, c.format);
    EXPECT_EQ(cell->font.name, c.font);
    EXPECT_EQ(cell->font.bold, c.bold);
    EXPECT_EQ(cell->font.height, c.height);
  }
  EXPECT_EQ(data.Cell(0, 0)->value.text, "Name");
  EXPECT_EQ(data.Cell(0, 1)->value.number, 12.5);
  EXPECT_EQ(data.Cell(1, 0)->value.number, 38619);  // 2009-09-25 in the 1904 system
  EXPECT_TRUE(data.Cell(1, 1)->value.boolean);
  EXPECT_EQ(data.Cell(2, 0)->value.text, "#DIV/0!");
  EXPECT_EQ(data.Cell(2, 1)->value.text, "\xC3\x84rger \xE2\x82\xAC");
  EXPECT_TRUE(data.Cell(2, 1)->font.italic);
  // A cell that was never written is reported as absent, not as an empty cell.
  EXPECT_EQ(data.Cell(5, 5), nullptr);

  // Only columns 0 and 2 carry column info: the script gave one a width and hid the other.
  ASSERT_EQ(data.colwidths.size(), 2u);
  EXPECT_EQ(data.colwidths[0].col, 0);
  EXPECT_EQ(data.colwidths[0].width, 5000);
  EXPECT_EQ(data.colwidths[1].col, 2);
  EXPECT_TRUE(data.colwidths[1].hidden);
  ASSERT_EQ(data.merged.size(), 1u);
  // xlrd reports a merge as first row, row after the last, first column, column after the last, so
  // write_merge(3, 3, 0, 2) gives 3 at index 0 and 3 at index 3.
  EXPECT_EQ(data.merged[0][0].AsInt(), 3);
  EXPECT_EQ(data.merged[0][3].AsInt(), 3);

  ASSERT_EQ(seen.names.size(), 2u);
  EXPECT_EQ(seen.names[0].name, "Answer");
  // Scope -1 is a workbook-level name, which is what sheet field 0 in the script's NAME record
  // gives.
  EXPECT_EQ(seen.names[0].scope, -1);
  EXPECT_EQ(seen.names[0].formula, "42.0");  // xlrd turns every number into a float
  EXPECT_EQ(seen.names[0].result.number, 42);
  EXPECT_EQ(seen.names[1].name, "Local");
  // Sheet field 1 and option 1 in the script's record come back as scope 0 and hidden; the formula
  // is a string token, so the result is "hi".
  EXPECT_EQ(seen.names[1].scope, 0);
  EXPECT_TRUE(seen.names[1].hidden);
  EXPECT_EQ(seen.names[1].result.text, "hi");
}

// Each input the helper cannot read must give ok false and an error text that names the library
// that refused it.
TEST(XlsInspectTest, RefusalsAreReportedNotCrashed) {
  inspect::TTempDir dir;
  std::string text = dir.File("text.xls");
  std::string no_workbook = dir.File("no-workbook.xls");
  std::string missing = dir.File("missing.xls");
  std::string letters = "just some text, not a workbook\n";
  inspect::WriteWholeFile(text, std::vector<std::uint8_t>(letters.begin(), letters.end()));
  // A container whose only stream is named Data: olefile opens it, but xlrd finds no workbook
  // stream in it.
  TCfbNode root;
  root.is_storage = true;
  TCfbNode stream;
  stream.name = u"Data";
  stream.data = {1, 2, 3};
  root.children.push_back(stream);
  inspect::WriteWholeFile(no_workbook, CfbWrite(root));

  struct {
    std::string path;
    bool cfb_only;
    bool ok;
    const char* complaint;
  } rows[] = {
      {text, false, false, "olefile"},
      {missing, true, false, "olefile"},
      {no_workbook, false, false, "xlrd"},
      {no_workbook, true, true, ""},
  };
  // With cfb_only set, only the container is read, so the file without a workbook stream passes;
  // its empty complaint always matches, since find of an empty string returns 0.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    inspect::TXlsInspection seen = inspect::RunXlsInspect(row.path, row.cfb_only);
    EXPECT_EQ(seen.ok, row.ok) << seen.error;
    EXPECT_NE(seen.error.find(row.complaint), std::string::npos) << seen.error;
  }
}

}  // namespace
}  // namespace velmora
