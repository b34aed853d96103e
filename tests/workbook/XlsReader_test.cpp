/*
 * Tests the BIFF reader, grouped by where the input comes from. Round trips write a workbook with
 * our own writer in BIFF8 and BIFF5 and read it back. Hand-made tests assemble records with TBody
 * and TStream, put one sheet's records after the globals with Workbook() and wrap the stream with
 * InContainer(). Refusal tests check result codes and the position in TXLSReadError, and interop
 * tests compare fixtures from other producers with xlrd's report, before and after an open and
 * save. The model's Item calls are 1-based, while CellHeap().Find and file records are 0-based.
 */
#include "workbook/XlsReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/XlsInspect.h"
#include "text/CodePage.h"
#include "workbook/Cfb.h"
#include "workbook/XlsDump.h"
#include "workbook/XlsWorkbook.h"
#include "workbook/XlsWriter.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- building BIFF streams by hand ----

class TBody {
 public:
  // Keeps only the low eight bits of v; every other writer goes through here, so wider values are
  // cut silently.
  TBody& U8(unsigned v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Low byte first, the little-endian order BIFF uses: 0x0809 becomes 09 then 08.
  TBody& U16(unsigned v) { return U8(v & 0xFF).U8(v >> 8); }
  TBody& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  // Copies the IEEE 754 bits and writes the low 32 bits first, the byte order of a BIFF double.
  TBody& F64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return U32(static_cast<std::uint32_t>(bits)).U32(static_cast<std::uint32_t>(bits >> 32));
  }
  // Writes raw UTF-16 code units with no length or option byte; callers write those first.
  TBody& Wide(std::u16string_view text) {
    for (char16_t c : text) U16(c);
    return *this;
  }
  // One byte per char with no length prefix, so callers must write the length and the 8-bit option
  // byte before it.
  TBody& Narrow(std::string_view text) {
    for (char c : text) U8(static_cast<std::uint8_t>(c));
    return *this;
  }
  Bytes bytes;
};

class TStream {
 public:
  TStream& Record(std::uint16_t id, const TBody& body = {}) { return Raw(id, body.bytes); }
  // The header holds the id and a 16-bit length, so a body must stay under 65536 bytes for its
  // length to be written correctly.
  TStream& Raw(std::uint16_t id, const Bytes& body) {
    TBody header;
    header.U16(id).U16(static_cast<unsigned>(body.size()));
    bytes.insert(bytes.end(), header.bytes.begin(), header.bytes.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
  // A BIFF8 BOF (version 0x0600) gets eight more zero bytes, making a 16-byte body; with the
  // 4-byte header the globals BOF takes 20 bytes, the offset used later for the first globals
  // record.
  TStream& Bof(unsigned type, unsigned version = 0x0600) {
    TBody body;
    body.U16(version).U16(type).U16(0).U16(0);
    if (version == 0x0600) body.U32(0).U32(0);
    return Record(0x0809, body);
  }
  TStream& Eof() { return Record(0x000A); }
  // BIFF8 BOUNDSHEET of a worksheet (the stream position is not used).
  TStream& Sheet(std::u16string_view name) {
    TBody body;
    // Two zero bytes follow the position, then the name length and option byte 1, so the name is
    // always written as 16-bit characters.
    body.U32(0).U8(0).U8(0).U8(static_cast<unsigned>(name.size())).U8(1).Wide(name);
    return Record(0x0085, body);
  }
  Bytes bytes;
};

// A BIFF8 workbook with one sheet "S" whose records are `cells`, after
// `globals` in the globals substream.
Bytes Workbook(const TStream& globals, const TStream& cells) {
  // Substream type 0x0005 opens the globals and 0x0010 opens the sheet; the caller's globals come
  // before the sheet's BOUNDSHEET.
  TStream s;
  s.Bof(0x0005);
  s.bytes.insert(s.bytes.end(), globals.bytes.begin(), globals.bytes.end());
  // Only one BOUNDSHEET is written, so the cells stream always belongs to the single sheet S.
  s.Sheet(u"S").Eof().Bof(0x0010);
  s.bytes.insert(s.bytes.end(), cells.bytes.begin(), cells.bytes.end());
  s.Eof();
  return s.bytes;
}

// The stream is the only child of a root storage; passing another name gives a container without a
// workbook stream.
Bytes InContainer(const Bytes& stream, std::u16string name = u"Workbook") {
  TCfbNode root;
  root.is_storage = true;
  TCfbNode node;
  node.name = std::move(name);
  node.data = stream;
  root.children.push_back(node);
  return CfbWrite(root);
}

// The 6-byte prefix shared by cell records: 0-based row, column and XF index; callers append the
// rest of the body.
TBody CellHeader(unsigned row, unsigned column, unsigned xf) {
  TBody body;
  body.U16(row).U16(column).U16(xf);
  return body;
}

// Sheet, row and column are 1-based here, so the file's row 0, column 0 is ValueAt(book, 1, 1, 1).
TXLSValue ValueAt(TXLSWorkbook& book, int sheet, int row, int column) {
  return book.Worksheets()->Item(sheet)->Cells()->Item(row, column)->Value();
}

std::u16string FormatAt(TXLSWorkbook& book, int sheet, int row, int column) {
  return book.Worksheets()->Item(sheet)->Cells()->Item(row, column)->NumberFormat();
}

// ---- round trips through our own writer ----

class XlsReaderRoundTrip : public ::testing::TestWithParam<int> {};

// Builds a workbook that touches each feature the reader restores, writes it in the given format
// and checks that reading gives back the sheets, values, formats, fonts, widths, rows, merges,
// formulas and names.
TEST_P(XlsReaderRoundTrip, GivesBackSheetsValuesFormatsWidthsAndNames) {
  const int format = GetParam();
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* data = book->Worksheets()->Add();
  data->SetName(u"Data");
  IXLSWorksheet* other = book->Worksheets()->Add();
  other->SetName(u"Other");
  // Visibility 1 must survive the round trip; it is checked on the sheet that was read.
  other->SetVisibility(1);
  auto cells = data->Cells();
  cells->Item(1, 1)->SetValue(u"ACME");
  cells->Item(1, 2)->SetValue(12.5);
  cells->Item(1, 3)->SetValue(-3);
  cells->Item(1, 4)->SetValue(0.1);
  cells->Item(1, 5)->SetValue(1e300);
  // The leading apostrophe stops the text from being taken as a formula; it reads back as text
  // without the apostrophe.
  cells->Item(2, 1)->SetValue(u"'=SUM(A1)");
  cells->Item(2, 2)->SetValue(u"line one\nline two");
  cells->Item(2, 3)->SetValue(true);
  // Stored without a date format, this value comes back as its day number, not as a date.
  cells->Item(2, 4)->SetValue(TXLSDate{XlsDateFromParts(2009, 9, 25, 14, 5, 33)});
  cells->Item(2, 5)->SetValue(u"caf\u00e9 \u20ac");
  // 44000 under D-MM-YY reads back as a TXLSDate, because the reader decides that a number is a
  // date from its number format.
  cells->Item(3, 1)->SetValue(44000);
  cells->Item(3, 1)->SetNumberFormat(u"D-MM-YY");
  cells->Item(3, 2)->SetValue(1234.5);
  cells->Item(3, 2)->SetNumberFormat(u"#,##0.000");
  cells->Item(3, 3)->SetValue(7);
  cells->Item(3, 3)->Font()->SetBold(true);
  cells->Item(3, 3)->Font()->SetSize(14);
  // A string starting with "=" becomes a formula, which later renders without the "=".
  cells->Item(4, 1)->SetValue(u"=SUM(A3:B3)*2");
  cells->Item(5, 1)->SetValue(u"=Other!A1&\"x\"");
  data->Range(u"A1", u"A1")->SetColumnWidth(15);
  data->Range(u"C1", u"D1")->SetColumnWidth(3.5);
  // The merge is 0-based, rows 6 to 7 and columns 0 to 2, and is matched by first_row and
  // last_column after reading.
  data->Merge({6, 0, 7, 2});
  TXLSRowInfo& tall = data->Rows().GetOrCreate(9);
  tall.height = 600;
  // Both flags must read back as set for this row, along with its height.
  tall.height_set = tall.set_by_caller = true;
  TXLSRowInfo& folded = data->Rows().GetOrCreate(10);
  folded.hidden = true;
  // A hidden row that has only an outline level keeps height_set false after the round trip.
  folded.outline_level = 2;
  other->Cells()->Item(1, 1)->SetValue(u"on other");
  TXLSCustomName* customer = book->CustomNames().Add(u"Customer");
  ASSERT_TRUE(book->SetNameRefersTo(customer, u"=Data!$B$2"));
  TXLSCustomName* area = book->CustomNames().Add(u"Block");
  ASSERT_TRUE(book->SetNameRefersTo(area, u"=Data!$A$1:$C$9"));
  // Scoped to the Other sheet, so the name is stored among the local names and is not counted by
  // Names().
  TXLSCustomName* local = book->CustomNames().Add(u"Local", other->Id());
  ASSERT_TRUE(book->SetNameRefersTo(local, u"=Other!$A$1"));

  Bytes file;
  // Write and read both return 1 on success; read_format reports the BIFF version the reader
  // found.
  ASSERT_EQ(XlsWriteBytes(*book, format, &file), 1);
  TXLSWorkbook read;
  int read_format = 0;
  ASSERT_EQ(XlsReadBytes(read, file, &read_format), 1);
  EXPECT_EQ(read_format, format);

  ASSERT_EQ(read.Worksheets()->Count(), 2);
  // The book being read starts with no sheets, so the file's first sheet is Item(1).
  IXLSWorksheet* data2 = read.Worksheets()->Item(1);
  EXPECT_EQ(data2->Name(), u"Data");
  EXPECT_EQ(read.Worksheets()->Item(2)->Name(), u"Other");
  EXPECT_EQ(read.Worksheets()->Item(2)->Visibility(), 1);

  // BIFF5 keeps 8-bit text: the euro sign survives through Windows-1252.
  struct {
    int row, column;
    TXLSValue value;
  } expected[] = {
      {1, 1, u"ACME"},
      {1, 2, 12.5},
      {1, 3, -3.0},
      {1, 4, 0.1},
      {1, 5, 1e300},
      {2, 1, u"=SUM(A1)"},
      {2, 2, u"line one\nline two"},
      {2, 3, true},
      // A date without a date format is a plain number in the file.
      {2, 4, XlsDateFromParts(2009, 9, 25, 14, 5, 33).days},
      {2, 5, u"caf\u00e9 \u20ac"},
      {3, 1, TXLSDate{44000}},
      {3, 2, 1234.5},
      {3, 3, 7.0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(testing::Message() << "row " << e.row << " column " << e.column);
    // The writer stores line feeds of BIFF5 labels as carriage returns.
    if (format == kXlsFormatBiff5 && e.row == 2 && e.column == 2) continue;
    EXPECT_EQ(ValueAt(read, 1, e.row, e.column), e.value);
  }
  EXPECT_EQ(FormatAt(read, 1, 3, 1), u"D-MM-YY");
  EXPECT_EQ(FormatAt(read, 1, 3, 2), u"#,##0.000");
  EXPECT_EQ(FormatAt(read, 1, 1, 2), u"General");
  EXPECT_TRUE(data2->Cells()->Item(3, 3)->Font()->Bold());
  EXPECT_FLOAT_EQ(data2->Cells()->Item(3, 3)->Font()->Size(), 14.0f);
  EXPECT_FALSE(data2->Cells()->Item(1, 2)->Font()->Bold());
  // The multi-line text keeps its wrap flag.
  const TXLSCellRef* wrapped = data2->CellHeap().Find(1, 1);
  ASSERT_NE(wrapped, nullptr);
  // The XF the reader gave that cell must have the wrap bit in its alignment.
  EXPECT_TRUE(read.Formats().ForCell(wrapped->format).alignment & kXlsWrapBit);

  EXPECT_DOUBLE_EQ(data2->Range(u"A1", u"A1")->ColumnWidth(), 15);
  EXPECT_DOUBLE_EQ(data2->Range(u"C1", u"C1")->ColumnWidth(), 3.5);
  EXPECT_DOUBLE_EQ(data2->Range(u"D1", u"D1")->ColumnWidth(), 3.5);
  // B1 was never given a width, so it must equal the default the source workbook reports.
  EXPECT_DOUBLE_EQ(data2->Range(u"B1", u"B1")->ColumnWidth(),
                   data->Range(u"B1", u"B1")->ColumnWidth());

  const TXLSRowInfo* tall2 = data2->Rows().Find(9);
  ASSERT_NE(tall2, nullptr);
  EXPECT_EQ(tall2->height, 600);
  EXPECT_TRUE(tall2->height_set);
  EXPECT_TRUE(tall2->set_by_caller);
  const TXLSRowInfo* folded2 = data2->Rows().Find(10);
  ASSERT_NE(folded2, nullptr);
  EXPECT_TRUE(folded2->hidden);
  EXPECT_EQ(folded2->outline_level, 2);
  EXPECT_FALSE(folded2->height_set);

  ASSERT_EQ(data2->Merges().size(), 1u);
  EXPECT_EQ(data2->Merges()[0].first_row, 6);
  EXPECT_EQ(data2->Merges()[0].last_column, 2);

  // Find(3, 0) is model cell Item(4, 1), the =SUM(A3:B3)*2 formula.
  const TXLSCellRef* formula = data2->CellHeap().Find(3, 0);
  ASSERT_NE(formula, nullptr);
  ASSERT_NE(data2->Formula(*formula), nullptr);
  EXPECT_EQ(XlsRenderFormula(*data2->Formula(*formula), read), u"SUM(A3:B3)*2");
  const TXLSCellRef* cross = data2->CellHeap().Find(4, 0);
  ASSERT_NE(cross, nullptr);
  ASSERT_NE(data2->Formula(*cross), nullptr);
  // The cross-sheet reference renders with the sheet name in quotes.
  EXPECT_EQ(XlsRenderFormula(*data2->Formula(*cross), read), u"'Other'!A1&\"x\"");

  auto names = read.Names();
  ASSERT_EQ(names->Count(), 2);  // the sheet-level name is not among them
  // A numeric index picks workbook names in file order, starting at 1.
  EXPECT_EQ(names->Item(1.0)->Name(), u"Customer");
  EXPECT_EQ(names->Item(1.0)->RefersTo(), u"='Data'!$B$2");
  EXPECT_EQ(names->Item(u"Block")->RefersTo(), u"='Data'!$A$1:$C$9");
  const auto& local_names = read.CustomNames().LocalNames();
  auto found = local_names.find(read.Worksheets()->Item(2)->Id());
  ASSERT_NE(found, local_names.end());
  ASSERT_EQ(found->second.size(), 1u);
  EXPECT_EQ(found->second[0]->Name(), u"Local");
}

// Each case name ends in Biff8 or Biff5, after its format.
INSTANTIATE_TEST_SUITE_P(Formats, XlsReaderRoundTrip,
                         ::testing::Values(kXlsFormatBiff8, kXlsFormatBiff5), [](const auto& info) {
                           return std::string(info.param == kXlsFormatBiff8 ? "Biff8" : "Biff5");
                         });

// Saves in BIFF5 and opens the file, then Save() must write back to the same name in the same
// format.
TEST(XlsReader, OpenAndSaveKeepTheFormatAndTheFileName) {
  inspect::TTempDir dir;
  auto book = TXLSWorkbook::Create();
  book->Worksheets()->Add()->Cells()->Item(1, 1)->SetValue(u"kept");
  std::u16string path = Utf8ToUtf16(dir.File("book5.xls"));
  ASSERT_EQ(book->SaveAs(path, kXlsFormatBiff5), 1);

  auto opened = TXLSWorkbook::Create();
  ASSERT_EQ(opened->Open(path), 1);
  EXPECT_EQ(opened->FileName(), path);
  EXPECT_EQ(opened->FileFormat(), kXlsFormatBiff5);
  opened->Worksheets()->Item(1)->Cells()->Item(2, 1)->SetValue(u"added");
  ASSERT_EQ(opened->Save(), 1);

  // xlrd must see a BIFF5 file (version 50) with a Book stream and the added text at its 0-based
  // row 1.
  inspect::TXlsInspection seen = inspect::RunXlsInspect(dir.File("book5.xls"));
  ASSERT_TRUE(seen.ok) << seen.error;
  EXPECT_EQ(seen.biff_version, 50);
  ASSERT_NE(seen.Stream("Book"), nullptr);
  ASSERT_EQ(seen.sheets.size(), 1u);
  ASSERT_NE(seen.sheets[0].Cell(1, 0), nullptr);
  EXPECT_EQ(seen.sheets[0].Cell(1, 0)->value.text, "added");
}

// ---- records made by hand ----

TEST(XlsReader, LabelSstTextStaysTextAndEmptyStringIsNotBlank) {
  // A LABELSST whose text starts with "=" stays text, and an empty string is a text cell rather
  // than a blank.
  TStream globals;
  TBody sst;
  // The SST counts two strings in total and two unique: "=SUM(A1)" of length 8, then one of length
  // 0, each length followed by option byte 0.
  sst.U32(2).U32(2).U16(8).U8(0).Narrow("=SUM(A1)").U16(0).U8(0);
  globals.Record(0x00FC, sst);
  TStream cells;
  // Each LABELSST body ends with the 32-bit SST index, 0 and 1 here.
  cells.Record(0x00FD, CellHeader(0, 0, 15).U32(0));
  cells.Record(0x00FD, CellHeader(1, 0, 15).U32(1));
  TXLSWorkbook book;
  ASSERT_EQ(XlsReadBytes(book, InContainer(Workbook(globals, cells)), nullptr), 1);
  EXPECT_EQ(ValueAt(book, 1, 1, 1), TXLSValue(u"=SUM(A1)"));
  // Row 1, column 0 holds the empty string and must be in the heap as a kText cell.
  const TXLSCellRef* empty = book.Worksheets()->Item(1)->CellHeap().Find(1, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->kind, TXLSCellKind::kText);
  EXPECT_EQ(ValueAt(book, 1, 2, 1), TXLSValue(u""));
}

// A string of 8-bit and 16-bit pieces split over CONTINUE records at every
// position, with formatting runs and a phonetic block to skip.
TEST(XlsReader, SharedStringsAcrossContinueAtEverySplit) {
  // Seven characters: a, b, c, d and e fit in 8 bits, while U+0100 and U+20AC need 16 bits.
  const std::u16string text = u"ab\u0100cd\u20ACe";  // pieces switch width
  // Split points 1 to 6 cover every place the cut can fall. At 2 the SST part "ab" is 8-bit and
  // the CONTINUE part is 16-bit; at 6 the 8-bit tail "e" follows a 16-bit head.
  for (std::size_t split = 1; split < text.size(); ++split) {
    SCOPED_TRACE(split);
    // A piece is written 16-bit only when one of its characters is above 0xFF.
    auto wide = [](std::u16string_view piece) {
      for (char16_t c : piece) {
        if (c > 0xFF) return true;
      }
      return false;
    };
    std::u16string first = text.substr(0, split), rest = text.substr(split);
    TBody head;
    head.U32(2).U32(2);
    // Flags 0x08 and 0x04 announce the run count and phonetic size written next; bit 0 sets the
    // width of the first piece only.
    head.U16(static_cast<unsigned>(text.size())).U8((wide(first) ? 1 : 0) | 0x08 | 0x04);
    head.U16(1).U32(3);  // one run, a phonetic block of three bytes
    for (char16_t c : first) wide(first) ? head.U16(c) : head.U8(c);
    TBody cont;
    // The CONTINUE part starts with its own option byte, which here only sets the width of the
    // remaining characters.
    cont.U8(wide(rest) ? 1 : 0);
    for (char16_t c : rest) wide(rest) ? cont.U16(c) : cont.U8(c);
    // The 4-byte run and the three phonetic bytes come after all characters, so the reader must
    // skip them in this record before it reads "end".
    cont.U32(0).U8(1).U8(2).U8(3);    // the run, the phonetic block
    cont.U16(3).U8(0).Narrow("end");  // the next string
    TStream globals;
    globals.Record(0x00FC, head).Record(0x003C, cont);
    TStream cells;
    cells.Record(0x00FD, CellHeader(0, 0, 15).U32(0));
    cells.Record(0x00FD, CellHeader(0, 1, 15).U32(1));
    TXLSWorkbook book;
    ASSERT_EQ(XlsReadBytes(book, InContainer(Workbook(globals, cells)), nullptr), 1);
    EXPECT_EQ(ValueAt(book, 1, 1, 1), TXLSValue(text));
    EXPECT_EQ(ValueAt(book, 1, 1, 2), TXLSValue(u"end"));
  }
}

// 10000 copies of U+0416 at two bytes each are split over three records: 4000 in the SST, 4000 in
// the first CONTINUE and 2000 in the second.
TEST(XlsReader, LongSharedStringOverThreeRecords) {
  std::u16string text(10000, u'\u0416');
  TBody head;
  // All characters are the same, so the first slice of the text serves for every part.
  head.U32(1).U32(1).U16(10000).U8(1).Wide(std::u16string_view(text).substr(0, 4000));
  TBody second, third;
  // Each CONTINUE repeats option byte 1 for 16-bit characters.
  second.U8(1).Wide(std::u16string_view(text).substr(0, 4000));
  third.U8(1).Wide(std::u16string_view(text).substr(0, 2000));
  TStream globals;
  globals.Record(0x00FC, head).Record(0x003C, second).Record(0x003C, third);
  TStream cells;
  cells.Record(0x00FD, CellHeader(0, 0, 15).U32(0));
  TXLSWorkbook book;
  ASSERT_EQ(XlsReadBytes(book, InContainer(Workbook(globals, cells)), nullptr), 1);
  EXPECT_EQ(ValueAt(book, 1, 1, 1), TXLSValue(text));
}

// With the 1904 flag set, the reader moves day numbers to the 1900 system by adding 1462.
TEST(XlsReader, DatesOfThe1904SystemMoveToThe1900System) {
  TStream cells;
  cells.Record(0x0203, CellHeader(0, 0, 15).F64(0));  // XF 15 is D-MM-YY here
  TBody mulrk = CellHeader(1, 0, 15);
  mulrk.bytes.resize(4);  // row and first column only
  // MULRK body: row 1, first column 0, then XF and RK pairs, then the last column. The RK 2 | (10
  // << 2) is the integer 10: bit 1 marks an integer and the value sits above the two flag bits.
  // The pairs use XF 15 and XF 1, and the last column is 1.
  mulrk.U16(15).U32(2 | (10 << 2)).U16(1).U32(2 | (10 << 2)).U16(1);
  cells.Raw(0x00BD, mulrk.bytes);
  // XF 15 must carry a date format: an XF table of 16 records, the last D-MM-YY.
  TStream xfs;
  for (int i = 0; i < 16; ++i) {
    TBody xf;
    // XFs 0 to 14 are style XFs with number format 0; XF 15 is a cell XF with number format 15.
    xf.U16(0).U16(i == 15 ? 15 : 0).U16(i == 15 ? 0 : 0xFFF5).U8(0x20).U8(0).U8(0).U8(0);
    xf.U32(0).U32(0).U16(0x20C0);
    xfs.Record(0x00E0, xf);
  }
  TStream all_globals;
  // Record 0x0022 with body 1 switches the workbook to 1904 dates, which DateSystem() reports as
  // 1.
  all_globals.Record(0x0022, TBody().U16(1));
  all_globals.bytes.insert(all_globals.bytes.end(), xfs.bytes.begin(), xfs.bytes.end());
  TXLSWorkbook book;
  ASSERT_EQ(XlsReadBytes(book, InContainer(Workbook(all_globals, cells)), nullptr), 1);
  EXPECT_EQ(book.DateSystem(), 1);
  const TXLSCellRef* cell = book.Worksheets()->Item(1)->CellHeap().Find(0, 0);
  ASSERT_NE(cell, nullptr);
  // The stored serial 0 is held in the heap as 0 + 1462.
  EXPECT_EQ(cell->value, 1462);
  EXPECT_EQ(ValueAt(book, 1, 1, 1), TXLSValue(TXLSDate{1462}));
  // Each MULRK value is tested with its own XF: the second one is General.
  EXPECT_EQ(ValueAt(book, 1, 2, 1), TXLSValue(TXLSDate{1472}));
  // The second RK holds the same 10, but XF 1 has no date format, so it stays 10 with no shift,
  // while the first became 10 + 1462 = 1472.
  EXPECT_EQ(ValueAt(book, 1, 2, 2), TXLSValue(10.0));
}

// Written by our own writer, the same number reads back as a date only in the cell that has a date
// format.
TEST(XlsReader, NumberUnderADateFormatReadsAsDate) {
  auto book = TXLSWorkbook::Create();
  auto cells = book->Worksheets()->Add()->Cells();
  cells->Item(1, 1)->SetValue(40000.25);
  cells->Item(1, 1)->SetNumberFormat(u"YYYY-MM-DD hh:mm");
  cells->Item(1, 2)->SetValue(40000.25);
  Bytes file;
  ASSERT_EQ(XlsWriteBytes(*book, kXlsFormatBiff8, &file), 1);
  TXLSWorkbook read;
  ASSERT_EQ(XlsReadBytes(read, file, nullptr), 1);
  EXPECT_EQ(ValueAt(read, 1, 1, 1), TXLSValue(TXLSDate{40000.25}));
  EXPECT_EQ(ValueAt(read, 1, 1, 2), TXLSValue(40000.25));
}

// Covers a shared formula expanded for two cells, a formula replaced by its result, and a text
// result taken from a STRING record.
TEST(XlsReader, SharedFormulaResolvedPerCellAndResultsKept) {
  TStream cells;
  auto formula = [](unsigned row, unsigned column, double result, const Bytes& tokens) {
    TBody body = CellHeader(row, column, 15);
    // After the header the FORMULA body holds the cached result as a double, option flags 0x0008,
    // four zero bytes, then the token length and the tokens.
    body.F64(result).U16(0x0008).U32(0).U16(static_cast<unsigned>(tokens.size()));
    body.bytes.insert(body.bytes.end(), tokens.begin(), tokens.end());
    return body;
  };
  const Bytes exp = {0x01, 0x00, 0x00, 0x01, 0x00};  // ptgExp B1
  // ptgRefN row-relative 0, column-relative -1, then ptgInt 2, ptgMul.
  const Bytes relative = {0x2C, 0x00, 0x00, 0xFF, 0xC0, 0x1E, 0x02, 0x00, 0x05};
  // A1 and A2 hold 3 and 4, the inputs of the shared formula.
  cells.Record(0x0203, CellHeader(0, 0, 15).F64(3));
  cells.Record(0x0203, CellHeader(1, 0, 15).F64(4));
  // The shared tokens refer one column to the left, so in B1 they read A1*2 = 6 and in B2 they
  // read A2*2 = 8, the cached results given here.
  cells.Record(0x0006, formula(0, 1, 6, exp));
  TBody shrfmla;
  // The SHRFMLA range is rows 0 to 1 of column 1, then a zero byte, a use count of 2 and the token
  // length; it follows the first FORMULA that points to it with ptgExp.
  shrfmla.U16(0).U16(1).U8(1).U8(1).U8(0).U8(2).U16(static_cast<unsigned>(relative.size()));
  shrfmla.bytes.insert(shrfmla.bytes.end(), relative.begin(), relative.end());
  cells.Record(0x04BC, shrfmla);
  cells.Record(0x0006, formula(1, 1, 8, exp));
  // A formula whose tokens cannot be kept (ptgName) becomes its result.
  cells.Record(0x0006, formula(2, 1, 42, {0x23, 0x01, 0x00, 0x00, 0x00}));
  // A text result arrives in the STRING record after the FORMULA.
  TBody text_formula = CellHeader(3, 1, 15);
  // A result whose first byte is 0 and last two bytes are 0xFFFF is not a number, so the value
  // must come from the STRING record that follows.
  text_formula.U8(0).U8(0).U8(0).U8(0).U8(0).U8(0).U16(0xFFFF).U16(0).U32(0).U16(4);
  // Four token bytes: ptgStr, length 1, option byte 0, then z.
  text_formula.U8(0x17).U8(1).U8(0).U8('z');  // ="z"
  cells.Record(0x0006, text_formula);
  // The STRING body is length 1, option byte 0, then the text.
  cells.Record(0x0207, TBody().U16(1).U8(0).Narrow("z"));

  TXLSWorkbook book;
  ASSERT_EQ(XlsReadBytes(book, InContainer(Workbook(TStream(), cells)), nullptr), 1);
  IXLSWorksheet* sheet = book.Worksheets()->Item(1);
  struct {
    int row, column;
    const char16_t* text;
    TXLSValue value;
  } expected[] = {
      {0, 1, u"A1*2", 6.0},
      {1, 1, u"A2*2", 8.0},
      {2, 1, nullptr, 42.0},
      {3, 1, u"\"z\"", u"z"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.row);
    const TXLSCellRef* cell = sheet->CellHeap().Find(e.row, e.column);
    ASSERT_NE(cell, nullptr);
    // A null text marks the cell whose tokens were dropped; that cell must hold a plain number.
    if (e.text) {
      ASSERT_NE(sheet->Formula(*cell), nullptr);
      EXPECT_EQ(XlsRenderFormula(*sheet->Formula(*cell), book), e.text);
    } else {
      EXPECT_EQ(cell->kind, TXLSCellKind::kNumber);
    }
    EXPECT_EQ(sheet->CellValue(e.row, e.column), e.value);
  }
}

// ---- refusals ----

TEST(XlsReader, ResultCodesForBrokenFiles) {
  // Each damaged input must give a fixed result code and error position; code -3 must also leave
  // the book's sheets as they were.
  TStream plain_cells;
  plain_cells.Record(0x0203, CellHeader(0, 0, 15).F64(1));
  // good is a bare BIFF stream with no container, and the first case shows the reader accepts it
  // as is.
  const Bytes good = Workbook(TStream(), plain_cells);

  Bytes truncated = good;
  // The stream ends with an 18-byte NUMBER record and the 4-byte EOF; cutting 6 bytes removes the
  // EOF and the last 2 bytes of the number, so the cut record starts at good.size() - 4 - 18.
  truncated.resize(good.size() - 6);  // inside the last cell record's body... then EOF
  Bytes no_final_eof = good;
  // Removing only the 4 EOF bytes leaves whole records, reported as code 100 at the stream's end
  // with no record id.
  no_final_eof.resize(good.size() - 4);
  TStream filepass;
  filepass.Record(0x002F, TBody().U16(0));
  TStream bad_version;
  // A BOF with version 0x0400 is refused at the first record, offset 0.
  bad_version.Bof(0x0005, 0x0400).Eof();
  TStream sheet_first;
  sheet_first.Bof(0x0010).Eof();
  TStream short_font;
  // A FONT body of only 4 bytes, refused at offset 20 like the FILEPASS case.
  short_font.Record(0x0031, TBody().U16(200).U16(0));
  // The stream's bytes do not matter here; only the container byte at 0x30 is changed, and the
  // error reports that file offset.
  Bytes damaged = InContainer(Bytes(5000, 1));
  damaged[0x30] = 0x7F;  // first directory sector far outside the file

  // Where the open stops: the stream, the offset of the record (or of the
  // damage) in it, and the record's id.
  const std::size_t globals_record = 20;  // after the BIFF8 globals BOF
  const std::size_t last_cell = good.size() - 4 - 18;
  struct {
    const char* what;
    Bytes file;
    int result;
    std::string stream;
    std::uint64_t offset;
    int record;
  } cases[] = {
      {"bare stream", good, 1, "", 0, -1},
      {"empty file", {}, -3, "file", 0, -1},
      {"text file", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o'}, -3, "file", 0, -1},
      {"no workbook stream", InContainer(good, u"Other"), -3, "file", 0, -1},
      {"damaged container", damaged, -3, "file", 0x30, -1},
      {"record cut short", InContainer(truncated), -1, "Workbook", last_cell, 0x0203},
      {"no final EOF", InContainer(no_final_eof), 100, "Workbook", no_final_eof.size(), -1},
      {"encrypted", InContainer(Workbook(filepass, TStream())), -1, "Workbook", globals_record,
       0x002F},
      {"BIFF4 globals", InContainer(bad_version.bytes), -1, "Workbook", 0, 0x0809},
      {"sheet before globals", InContainer(sheet_first.bytes), -1, "Workbook", 0, 0x0809},
      {"short FONT", InContainer(Workbook(short_font, TStream())), -1, "Workbook", globals_record,
       0x0031},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TXLSWorkbook book;
    // The sheet added before reading shows whether a refused file leaves the book unchanged.
    book.Worksheets()->Add()->SetName(u"Before");
    TXLSReadError error;
    EXPECT_EQ(XlsReadBytes(book, c.file, nullptr, &error), c.result);
    // Error details are checked only for failures; the bare-stream case reports none.
    if (c.result != 1) {
      EXPECT_EQ(error.stream, c.stream);
      EXPECT_EQ(error.offset, c.offset);
      EXPECT_EQ(error.record_id, c.record);
      EXPECT_FALSE(error.message.empty());
    }
    if (c.result == -3) {
      // The workbook keeps its previous content.
      ASSERT_EQ(book.Worksheets()->Count(), 1);
      EXPECT_EQ(book.Worksheets()->Item(1)->Name(), u"Before");
    }
  }
}

// Counts, indices and sizes far larger than their bodies hold must be clipped or ignored, and the
// read must still return 1.
TEST(XlsReader, HostileCountsAndIndicesAreBounded) {
  TStream globals;
  TBody sst;
  // The SST claims 0xFFFFFFFF strings and a first string of 65535 characters, but holds a single
  // 16-bit x.
  sst.U32(0xFFFFFFFF).U32(0xFFFFFFFF).U16(0xFFFF).U8(1).U16('x');  // claims far more
  globals.Record(0x00FC, sst);
  TBody name;  // a NAME whose token count runs past the body
  // A token length of 0xFFFF with no tokens after the name N; the name is dropped, so Names()
  // counts 0.
  name.U16(0).U8(0).U8(1).U16(0xFFFF).U16(0).U16(0).U32(0).U8(0).Narrow("N");
  globals.Record(0x0018, name);
  TStream cells;
  // Both the XF and the SST index are out of range, yet the cell still reads as an empty string.
  cells.Record(0x00FD, CellHeader(0, 0, 0xFFFF).U32(0x7FFFFFFF));  // unknown string and XF
  cells.Record(0x00FD, CellHeader(0, 1, 15).U32(0xFFFFFFFF));      // found by fuzzing
  // Column 300 lies past the last column, 255, so this NUMBER is dropped and is not among the 9
  // cells counted.
  cells.Record(0x0203, CellHeader(0, 300, 15).F64(1));             // column outside the sheet
  TBody mulrk;
  mulrk.U16(1).U16(250);
  // Twenty RK values of 1 starting at column 250 would reach column 269; only columns 250 to 255
  // are kept, six cells, the last one checked at (1, 255).
  for (int i = 0; i < 20; ++i) mulrk.U16(15).U32(2 | (1 << 2));
  mulrk.U16(0xFFFF);
  cells.Record(0x00BD, mulrk);
  TBody merges;
  // A count of 65535 is followed by a single rectangle, rows 1 to 5 and columns 1 to 5; only that
  // one is kept, and its top-left cell B2 counts as a cell.
  merges.U16(0xFFFF).U16(1).U16(5).U16(1).U16(5);  // claims 65535 rectangles
  cells.Record(0x00E5, merges);
  TBody colinfo;
  // Columns 250 to 0xFFFF with width 1000: the range is cut at 255, whose width is checked.
  colinfo.U16(250).U16(0xFFFF).U16(1000).U16(0xFFFF).U16(0).U16(0);
  cells.Record(0x007D, colinfo);
  TXLSWorkbook book;
  ASSERT_EQ(XlsReadBytes(book, InContainer(Workbook(globals, cells)), nullptr), 1);
  IXLSWorksheet* sheet = book.Worksheets()->Item(1);
  EXPECT_EQ(ValueAt(book, 1, 1, 1), TXLSValue(u""));
  EXPECT_EQ(sheet->CellHeap().Find(1, 255)->value, 1);
  EXPECT_EQ(sheet->CellHeap().Count(), 9u);  // A1, B1, IQ2:IV2 and the merge's B2
  EXPECT_EQ(ValueAt(book, 1, 1, 2), TXLSValue(u""));
  EXPECT_EQ(sheet->Merges().size(), 1u);
  EXPECT_EQ(sheet->Column(255).width, 1000);
  EXPECT_EQ(book.Names()->Count(), 0);
}

// A shared formula lets a record of a few bytes stand for a long formula:
// decoding stops at a budget near the stream's size, and the cells beyond
// it keep their results.
TEST(XlsReader, SharedFormulaExpansionIsBounded) {
  // The token list is 1 followed by 2000 pairs of ptgInt 1 and ptgAdd: 8003 bytes that evaluate to
  // 2001, the cached result of every cell.
  Bytes long_tokens;
  long_tokens.insert(long_tokens.end(), {0x1E, 0x01, 0x00});  // 1
  for (int i = 0; i < 2000; ++i) long_tokens.insert(long_tokens.end(), {0x1E, 0x01, 0x00, 0x03});
  TStream cells;
  const int kCells = 2000;
  for (int i = 0; i < kCells; ++i) {
    TBody formula = CellHeader(i, 0, 15);
    // Each FORMULA holds only five token bytes, a ptgExp pointing at A1, so the 2000 cells share
    // one 8003-byte formula, about 16 MB if every cell were expanded.
    formula.F64(2001).U16(0x0008).U32(0).U16(5).U8(0x01).U16(0).U16(0);  // ptgExp A1
    cells.Record(0x0006, formula);
    if (i == 0) {
      TBody shrfmla;
      // The range is rows 0 to 1999 of column 0; the use-count byte is 2000 & 0xFF, which is 208.
      shrfmla.U16(0).U16(kCells - 1).U8(0).U8(0).U8(0).U8(kCells & 0xFF);
      shrfmla.U16(static_cast<unsigned>(long_tokens.size()));
      shrfmla.bytes.insert(shrfmla.bytes.end(), long_tokens.begin(), long_tokens.end());
      cells.Record(0x04BC, shrfmla);
    }
  }
  TXLSWorkbook book;
  ASSERT_EQ(XlsReadBytes(book, InContainer(Workbook(TStream(), cells)), nullptr), 1);
  IXLSWorksheet* sheet = book.Worksheets()->Item(1);
  int formulas = 0;
  for (int i = 0; i < kCells; ++i) {
    const TXLSCellRef* cell = sheet->CellHeap().Find(i, 0);
    ASSERT_NE(cell, nullptr);
    if (cell->kind == TXLSCellKind::kFormula) ++formulas;
    // Every cell, expanded or not, keeps the cached 2001.
    EXPECT_EQ(sheet->CellValue(i, 0), TXLSValue(2001.0));
  }
  EXPECT_GT(formulas, 0);
  // Fewer than half the cells became formulas, so the budget stopped the decoding well before the
  // last cell.
  EXPECT_LT(formulas, kCells / 2);
}

// ---- carried-over parts ----

TEST(XlsReader, MacroStorageAndControlsSurviveOpenAndSave) {
  // Streams the model does not interpret, here a macro storage and a Ctls stream, must come back
  // byte for byte after a BIFF8 open and save, and are dropped by a BIFF5 save.
  auto source = TXLSWorkbook::Create();
  source->Worksheets()->Add()->Cells()->Item(1, 1)->SetValue(u"macro book");
  Bytes stream;
  ASSERT_EQ(XlsBuildStream(*source, kXlsFormatBiff8, &stream), 1);
  TCfbNode root;
  root.is_storage = true;
  // Each TCfbNode here is built from a name, a storage flag, data and children.
  root.children.push_back({u"Workbook", false, stream, {}});
  TCfbNode vba{u"_VBA_PROJECT_CUR", true, {}, {}};
  TCfbNode inner{u"VBA", true, {}, {}};
  inner.children.push_back({u"dir", false, Bytes(700, 7), {}});
  inner.children.push_back({u"Module1", false, Bytes(5000, 9), {}});
  vba.children.push_back(inner);
  vba.children.push_back({u"PROJECT", false, Bytes{'I', 'D', '='}, {}});
  root.children.push_back(vba);
  root.children.push_back({u"Ctls", false, Bytes(40, 3), {}});

  inspect::TTempDir dir;
  inspect::WriteWholeFile(dir.File("macro.xls"), CfbWrite(root));
  // true asks only for the container, so the carried streams can be listed without xlrd.
  inspect::TXlsInspection before = inspect::RunXlsInspect(dir.File("macro.xls"), true);
  ASSERT_TRUE(before.ok) << before.error;

  auto book = TXLSWorkbook::Create();
  ASSERT_EQ(book->Open(Utf8ToUtf16(dir.File("macro.xls"))), 1);
  ASSERT_EQ(book->Save(), 1);
  inspect::TXlsInspection after = inspect::RunXlsInspect(dir.File("macro.xls"), true);
  ASSERT_TRUE(after.ok) << after.error;
  for (const char* path : {"_VBA_PROJECT_CUR/VBA/dir", "_VBA_PROJECT_CUR/VBA/Module1",
                           "_VBA_PROJECT_CUR/PROJECT", "Ctls"}) {
    SCOPED_TRACE(path);
    const inspect::TInspectStream* was = before.Stream(path);
    const inspect::TInspectStream* now = after.Stream(path);
    ASSERT_NE(was, nullptr);
    ASSERT_NE(now, nullptr);
    // The size and CRC-32 of each carried stream must match before and after the save.
    EXPECT_EQ(now->size, was->size);
    EXPECT_EQ(now->crc32, was->crc32);
  }
  // Saved in the other format, they are left out.
  ASSERT_EQ(book->SaveAs(Utf8ToUtf16(dir.File("macro5.xls")), kXlsFormatBiff5), 1);
  inspect::TXlsInspection other = inspect::RunXlsInspect(dir.File("macro5.xls"), true);
  ASSERT_TRUE(other.ok) << other.error;
  EXPECT_EQ(other.Stream("Ctls"), nullptr);
  // The BIFF5 file holds no storages at all, so the whole macro storage is gone.
  EXPECT_TRUE(other.storages.empty());
}

// ---- files of independent producers, compared with xlrd ----

std::string FixturePath(std::string_view name) {
  // Fixtures live under the source tree named by VELMORA_SOURCE_DIR.
  return std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/workbook/" + std::string(name);
}

// A cell address as xlsdump writes it.
std::string CellName(int row, int column) { return Utf16ToUtf8(XlsCellName(row, column)); }

// "='Sheet 1'!$A$1" and "'Sheet 1'!$A$1" / "Sheet1!$A$1" alike.
std::string WithoutQuotes(std::string text) {
  // Removes every apostrophe, including any inside a sheet name, then one leading "=".
  std::erase(text, '\'');
  if (!text.empty() && text[0] == '=') text.erase(0, 1);
  return text;
}

// The calendar date xlrd's serial stands for, as xlsdump writes dates.
std::string DateOfSerial(double serial, int datemode) {
  // For datemode 1 the serial is moved 1462 days onto the 1900 count the model uses.
  double days = serial + (datemode ? 1462 : 0);
  if (days < 61) days += 1;  // serials before March 1900 count the missing 29 February
  // Rounding to whole seconds keeps a value a fraction of a second off from printing a different
  // time.
  TXLSDateParts p = XlsDateToParts(TXLSDate{std::round(days * 86400) / 86400});
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return text;
}

// Our model (through xlsdump's JSON) against xlrd for one file.
void ExpectSameAsXlrd(const std::string& path, const char* format) {
  // Opens the file with our reader, dumps the model as JSON and compares that with xlrd's report
  // of the same file.
  auto book = TXLSWorkbook::Create();
  ASSERT_EQ(book->Open(Utf8ToUtf16(path)), 1);
  inspect::TJsonValue ours;
  std::string error;
  ASSERT_TRUE(inspect::ParseJson(XlsDumpJson(*book, 1), &ours, &error)) << error;
  EXPECT_EQ(ours["format"].text, format);
  inspect::TXlsInspection xlrd = inspect::RunXlsInspect(path);
  ASSERT_TRUE(xlrd.ok) << xlrd.error;

  ASSERT_EQ(ours["sheets"].size(), xlrd.sheets.size());
  for (std::size_t s = 0; s < xlrd.sheets.size(); ++s) {
    const inspect::TInspectSheet& theirs = xlrd.sheets[s];
    const inspect::TJsonValue& sheet = ours["sheets"][s];
    EXPECT_EQ(sheet["name"].text, theirs.name);
    std::map<std::string, const inspect::TJsonValue*> cells;
    // Our cells are keyed by their A1-style name, the form xlsdump writes.
    for (const inspect::TJsonValue& cell : sheet["cells"].items) cells[cell["cell"].text] = &cell;
    std::size_t compared = 0;
    for (const inspect::TInspectCell& cell : theirs.cells) {
      // xlrd's blank and empty cells are skipped, and the count check below requires our dump to
      // list neither.
      if (cell.type == "blank" || cell.type == "empty") continue;
      std::string name = CellName(cell.row, cell.col);
      SCOPED_TRACE(theirs.name + "!" + name);
      auto found = cells.find(name);
      ASSERT_NE(found, cells.end());
      const inspect::TJsonValue& mine = *found->second;
      ++compared;
      EXPECT_EQ(mine["numberFormat"].text, cell.format);
      const inspect::TJsonValue& value = mine["value"];
      if (cell.type == "text") {
        EXPECT_EQ(value.text, cell.value.text);
      } else if (cell.type == "number") {
        EXPECT_EQ(value.number, cell.value.number);
      } else if (cell.type == "date") {
        // Dates are compared as the calendar text the dump writes, rebuilt from xlrd's serial.
        EXPECT_EQ(value.text, DateOfSerial(cell.value.number, xlrd.datemode));
      } else if (cell.type == "boolean") {
        EXPECT_EQ(value.boolean, cell.value.boolean);
      } else {
        EXPECT_EQ(value.text, cell.value.text);  // errors by their text
      }
    }
    // Every cell in our dump must have been matched, so ours holds no cell that xlrd lacks.
    EXPECT_EQ(compared, cells.size());
  }

  std::vector<const inspect::TInspectName*> workbook_names;
  for (const inspect::TInspectName& name : xlrd.names) {
    // Only user-defined names with workbook scope are compared, in xlrd's order.
    if (!name.builtin && name.scope == -1) workbook_names.push_back(&name);
  }
  ASSERT_EQ(ours["names"].size(), workbook_names.size());
  for (std::size_t i = 0; i < workbook_names.size(); ++i) {
    EXPECT_EQ(ours["names"][i]["name"].text, workbook_names[i]->name);
    EXPECT_EQ(WithoutQuotes(ours["names"][i]["refersTo"].text),
              WithoutQuotes(workbook_names[i]->formula));
  }
}

TEST(XlsReaderInterop, FilesOfOtherProducersGiveWhatXlrdSees) {
  struct {
    const char* file;
    const char* format;
  } files[] = {
      {"xlwt_values.xls", "BIFF8"},    {"xlwt_1904.xls", "BIFF8"}, {"gnumeric_biff8.xls", "BIFF8"},
      {"gnumeric_biff5.xls", "BIFF5"}, {"poi_biff8.xls", "BIFF8"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    // Each fixture must also be reported with the BIFF version given for it.
    ExpectSameAsXlrd(FixturePath(f.file), f.format);
  }
}

TEST(XlsReaderInterop, FixtureDetailsXlrdDoesNotShow) {
  auto book = TXLSWorkbook::Create();
  ASSERT_EQ(book->Open(Utf8ToUtf16(FixturePath("xlwt_values.xls"))), 1);
  // Cell (5, 1) holds 5000 x followed by 5000 U+0416, a string too long for one BIFF8 record body.
  std::u16string long_text = std::u16string(5000, u'x') + std::u16string(5000, u'\u0416');
  EXPECT_EQ(ValueAt(*book, 1, 5, 1), TXLSValue(long_text));
  IXLSWorksheet* sheet = book->Worksheets()->Item(1);
  const TXLSCellRef* formula = sheet->CellHeap().Find(3, 1);
  ASSERT_NE(formula, nullptr);
  ASSERT_NE(sheet->Formula(*formula), nullptr);
  EXPECT_EQ(XlsRenderFormula(*sheet->Formula(*formula), *book), u"CONCATENATE(A1,\"-\",\"x\")");
  ASSERT_EQ(sheet->Merges().size(), 1u);
  EXPECT_DOUBLE_EQ(sheet->Range(u"A1", u"A1")->ColumnWidth(), 15);

  auto poi = TXLSWorkbook::Create();
  ASSERT_EQ(poi->Open(Utf8ToUtf16(FixturePath("poi_biff8.xls"))), 1);
  IXLSWorksheet* poi_data = poi->Worksheets()->Item(1);
  const TXLSCellRef* and_cell = poi_data->CellHeap().Find(3, 3);
  ASSERT_NE(and_cell, nullptr);
  ASSERT_NE(poi_data->Formula(*and_cell), nullptr);
  EXPECT_EQ(XlsRenderFormula(*poi_data->Formula(*and_cell), *poi), u"AND(D1,D3)");
  EXPECT_EQ(poi_data->CellValue(3, 3), TXLSValue(true));
  EXPECT_EQ(poi_data->CellValue(4, 2), TXLSValue(TXLSErrorValue{7}));

  auto old_dates = TXLSWorkbook::Create();
  ASSERT_EQ(old_dates->Open(Utf8ToUtf16(FixturePath("xlwt_1904.xls"))), 1);
  const TXLSCellRef* first = old_dates->Worksheets()->Item(1)->CellHeap().Find(0, 0);
  ASSERT_NE(first, nullptr);
  // The 1904 fixture's first cell is held as 1462, after the shift.
  EXPECT_EQ(first->value, 1462);
}

// Template filling opens a file, changes values and saves it again: what
// the template had must still be there for xlrd.
class XlsReaderTemplate : public ::testing::TestWithParam<const char*> {};

// Copies a fixture, opens and saves the copy, checks that xlrd sees the same sheets, cells, fonts
// and names, then reopens both files and compares their formulas.
TEST_P(XlsReaderTemplate, OpenAndSaveKeepValuesFormulasMergesAndNames) {
  inspect::TTempDir dir;
  std::string copy = dir.File("template.xls");
  inspect::WriteWholeFile(copy, inspect::ReadWholeFile(FixturePath(GetParam())));
  inspect::TXlsInspection before = inspect::RunXlsInspect(copy);
  ASSERT_TRUE(before.ok) << before.error;

  auto book = TXLSWorkbook::Create();
  ASSERT_EQ(book->Open(Utf8ToUtf16(copy)), 1);
  ASSERT_EQ(book->Save(), 1);
  inspect::TXlsInspection after = inspect::RunXlsInspect(copy);
  ASSERT_TRUE(after.ok) << after.error;

  ASSERT_EQ(after.sheets.size(), before.sheets.size());
  for (std::size_t s = 0; s < before.sheets.size(); ++s) {
    SCOPED_TRACE(before.sheets[s].name);
    EXPECT_EQ(after.sheets[s].name, before.sheets[s].name);
    EXPECT_EQ(after.sheets[s].merged.size(), before.sheets[s].merged.size());
    for (const inspect::TInspectCell& cell : before.sheets[s].cells) {
      SCOPED_TRACE(CellName(cell.row, cell.col));
      const inspect::TInspectCell* now = after.sheets[s].Cell(cell.row, cell.col);
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(now->type, cell.type);
      EXPECT_EQ(now->value.kind, cell.value.kind);
      EXPECT_EQ(now->value.number, cell.value.number);
      EXPECT_EQ(now->value.text, cell.value.text);
      EXPECT_EQ(now->format, cell.format);
      EXPECT_EQ(now->font.name, cell.font.name);
      EXPECT_EQ(now->font.height, cell.font.height);
      EXPECT_EQ(now->font.bold, cell.font.bold);
      EXPECT_EQ(now->font.italic, cell.font.italic);
    }
  }
  std::map<std::string, std::string> names_before, names_after;
  for (const auto& n : before.names) {
    // Built-in names are left out; the others are compared by name, with their formulas stripped
    // of quotes.
    if (!n.builtin) names_before[n.name] = WithoutQuotes(n.formula);
  }
  for (const auto& n : after.names) {
    if (!n.builtin) names_after[n.name] = WithoutQuotes(n.formula);
  }
  EXPECT_EQ(names_after, names_before);

  // The formulas themselves came through, not only their results.
  auto original = TXLSWorkbook::Create();
  ASSERT_EQ(original->Open(Utf8ToUtf16(FixturePath(GetParam()))), 1);
  auto again = TXLSWorkbook::Create();
  ASSERT_EQ(again->Open(Utf8ToUtf16(copy)), 1);
  inspect::TJsonValue was, now;
  std::string error;
  ASSERT_TRUE(inspect::ParseJson(XlsDumpJson(*original, 1), &was, &error)) << error;
  ASSERT_TRUE(inspect::ParseJson(XlsDumpJson(*again, 1), &now, &error)) << error;
  std::size_t formulas = 0;
  for (std::size_t s = 0; s < was["sheets"].size(); ++s) {
    const inspect::TJsonValue& cells = was["sheets"][s]["cells"];
    // Cells are compared by position, so the saved file must keep each sheet's number and order of
    // cells.
    ASSERT_EQ(now["sheets"][s]["cells"].size(), cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      SCOPED_TRACE(cells[i]["cell"].text);
      EXPECT_EQ(now["sheets"][s]["cells"][i]["formula"].text, cells[i]["formula"].text);
      if (!cells[i]["formula"].text.empty()) ++formulas;
    }
  }
  // At least five formulas must have been compared across the sheets, so the formula check really
  // ran.
  EXPECT_GE(formulas, 5u);
}

INSTANTIATE_TEST_SUITE_P(Producers, XlsReaderTemplate,
                         ::testing::Values("gnumeric_biff8.xls", "gnumeric_biff5.xls",
                                           "poi_biff8.xls", "xlwt_values.xls"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

// Runs the xlsdump program: a workbook gives exit 0 and JSON with result 1, and a file that is not
// a workbook gives a nonzero exit, -3 on stderr, and still JSON with result -3 on stdout.
TEST(XlsReaderInterop, XlsdumpPrintsTheModelOrTheResultCode) {
  inspect::TProcessResult good =
      inspect::RunProcess({VELMORA_XLSDUMP, FixturePath("gnumeric_biff8.xls")});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  inspect::TJsonValue json;
  std::string error;
  ASSERT_TRUE(inspect::ParseJson(good.out, &json, &error)) << error;
  EXPECT_EQ(json["result"].number, 1);
  EXPECT_EQ(json["sheets"][0]["cells"][0]["cell"].text, "A1");
  EXPECT_EQ(json["sheets"][0]["cells"][0]["value"].text, "Name");
  EXPECT_EQ(json["names"][1]["refersTo"].text, "='Sheet1'!$B$2");

  inspect::TProcessResult bad = inspect::RunProcess({VELMORA_XLSDUMP, FixturePath("MANIFEST")});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.err.find("-3"), std::string::npos) << bad.err;
  ASSERT_TRUE(inspect::ParseJson(bad.out, &json, &error)) << error;
  EXPECT_EQ(json["result"].number, -3);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The records of a saved file's workbook stream, in order, CONTINUE
// records included.
std::vector<std::pair<std::uint16_t, Bytes>> SavedRecords(const std::string& path) {
  // Reads the container, then walks the Workbook or Book stream one record at a time.
  Bytes file = inspect::ReadWholeFile(path);
  TCfbNode root;
  TCfbError error;
  EXPECT_TRUE(CfbRead(file, &root, &error));
  std::vector<std::pair<std::uint16_t, Bytes>> records;
  for (const TCfbNode& child : root.children) {
    if (child.name != u"Workbook" && child.name != u"Book") continue;
    const Bytes& s = child.data;
    for (std::size_t at = 0; at + 4 <= s.size();) {
      std::uint16_t id = s[at] | (s[at + 1] << 8);
      std::size_t size = s[at + 2] | (s[at + 3] << 8);
      // A record with id 0 and size 0 is taken as padding and ends the walk.
      if (id == 0 && size == 0) break;  // padding
      records.emplace_back(id, Bytes(s.begin() + at + 4, s.begin() + at + 4 + size));
      at += 4 + size;
    }
  }
  return records;
}

// A sheet's window, panes, selections and protection, and the records the
// model does not interpret (drawings, comments, hyperlinks, conditional
// formats, validations), come back from a BIFF8 save as the file had them;
// conditional formats whose formulas name a defined name are dropped whole.
// A BIFF5 save keeps the window and the protection only.
TEST(XlsReader, WindowProtectionAndKeptRecordsSurviveASave) {
  TStream globals;
  // This globals record must come back unchanged, before the sheet's BOF, in a BIFF8 save.
  const Bytes group = {0x0F, 0x00, 0x00, 0xF0, 0x08, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  globals.Raw(0x00EB, group);
  TStream cells;
  cells.Record(0x0012, TBody().U16(1));       // PROTECT
  // The hash is read as a 16-bit value and must be written back as the bytes EB CB.
  cells.Record(0x0013, TBody().U16(0xCBEB));  // PASSWORD
  cells.Record(0x0063, TBody().U16(1));       // OBJPROTECT, no SCENPROTECT
  cells.Record(0x0203, CellHeader(0, 0, 15).F64(0));
  const Bytes drawing = {0x0F, 0x00, 0x02, 0xF0, 0, 0, 0, 0};
  const Bytes obj = {0x15, 0x00, 0x12, 0x00, 0x19, 0x00, 0x01, 0x00, 0x11, 0x60, 0, 0, 0, 0, 0,
                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0};
  const Bytes txo = {0x12, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 16, 0, 0, 0, 0, 0};
  const Bytes txo_text = {0x00, 'h', 'e', 'l', 'l', 'o'};
  const Bytes note =
      TBody().U16(0).U16(0).U16(0).U16(1).U16(2).U8(0).U8(0).Narrow("me").U8(0).bytes;
  cells.Raw(0x00EC, drawing).Raw(0x005D, obj).Raw(0x01B6, txo).Raw(0x003C, txo_text);
  cells.Raw(0x001C, note);
  TBody window;
  // Options 0x0600 | 0x00A0 | 0x0008 | 0x0004 = 0x06AC, the word the save must write back; next
  // come the first visible row, 4, and column, 1.
  window.U16(0x0600 | 0x00A0 | 0x0008 | 0x0004).U16(4).U16(1).U16(10).U16(0).U16(0).U16(0).U32(0);
  cells.Record(0x023E, window);  // no gridlines, no zeros, frozen
  const Bytes pane = TBody().U16(0).U16(4).U16(4).U16(0).U8(2).U8(0).bytes;
  cells.Raw(0x0041, pane);
  const Bytes selection = TBody().U8(2).U16(5).U16(0).U16(0).U16(1).U16(5).U16(5).U8(0).U8(0).bytes;
  cells.Raw(0x001D, selection);
  // CONDFMT over A1 with one CF "cell value > 10"; then one whose formula
  // is a defined name (ptgName), which a save would renumber.
  const Bytes condfmt =
      TBody().U16(1).U16(0).U16(0).U16(0).U16(0).U16(0).U16(1).U16(0).U16(0).U16(0).U16(0).bytes;
  const Bytes cf = TBody().U8(1).U8(5).U16(3).U16(0).U32(0).U16(0).U8(0x1E).U16(10).bytes;
  // This CF's formula is ptgName 0x23 with name index 1.
  const Bytes cf_name = TBody().U8(2).U8(0).U16(5).U16(0).U32(0).U16(0).U8(0x23).U32(1).bytes;
  const Bytes hlink = {0xD0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11, 1, 2, 3, 4};
  const Bytes dval = TBody().U16(0).U32(0).U32(0).U32(0xFFFFFFFF).U32(1).bytes;
  const Bytes dv = TBody()
                       .U32(0x0103)
                       .U16(1)
                       .U8(0)
                       .Narrow("t")
                       .U16(1)
                       .U8(0)
                       .Narrow("e")
                       .U16(1)
                       .U8(0)
                       .Narrow("p")
                       .U16(1)
                       .U8(0)
                       .Narrow("x")
                       .U16(3)
                       .U16(0)
                       .U8(0x1E)
                       .U16(1)
                       .U16(0)
                       .U16(0)
                       .U16(1)
                       .U16(0)
                       .U16(0)
                       .U16(0)
                       .U16(0)
                       .bytes;
  cells.Raw(0x01B0, condfmt).Raw(0x01B1, cf);
  cells.Raw(0x01B0, condfmt).Raw(0x01B1, cf_name);
  // HLINK, DVAL and DV follow the conditional formats and must follow them in the saved file as
  // well.
  cells.Raw(0x01B8, hlink).Raw(0x01B2, dval).Raw(0x01BE, dv);

  inspect::TTempDir dir;
  std::string source = dir.File("source.xls");
  inspect::WriteWholeFile(source, InContainer(Workbook(globals, cells)));
  auto book = TXLSWorkbook::Create();
  ASSERT_EQ(book->Open(Utf8ToUtf16(source)), 1);
  IXLSWorksheet& sheet = *book->Worksheets()->Item(1);
  EXPECT_TRUE(sheet.Protected());
  EXPECT_EQ(sheet.Protection().password_hash, 0xCBEB);
  EXPECT_EQ(sheet.View().options & TXLSSheetView::kShowGridlines, 0);
  EXPECT_EQ(sheet.View().options & TXLSSheetView::kShowZeros, 0);

  for (int format : {kXlsFormatBiff8, kXlsFormatBiff5}) {
    SCOPED_TRACE(format);
    std::string saved = dir.File("saved" + std::to_string(format) + ".xls");
    ASSERT_EQ(book->SaveAs(Utf8ToUtf16(saved), format), 1);
    auto records = SavedRecords(saved);
    auto find = [&](std::uint16_t id, std::size_t from = 0) {
      for (std::size_t i = from; i < records.size(); ++i) {
        if (records[i].first == id) return i;
      }
      return records.size();
    };
    // Searching from index 1 skips the globals BOF at index 0, so this finds the sheet's BOF.
    std::size_t sheet_bof = find(0x0809, 1);
    ASSERT_LT(sheet_bof, records.size());
    std::size_t w = find(0x023E, sheet_bof);
    ASSERT_LT(w, records.size());
    EXPECT_EQ(records[w].second[0] | (records[w].second[1] << 8), 0x06AC);
    EXPECT_EQ(records[w].second[2], 4);  // first visible row
    // PANE and SELECTION must come right after WINDOW2, byte for byte.
    EXPECT_EQ(records[w + 1], std::make_pair(std::uint16_t{0x0041}, pane));
    EXPECT_EQ(records[w + 2], std::make_pair(std::uint16_t{0x001D}, selection));
    std::size_t password = find(0x0013, sheet_bof);
    ASSERT_LT(password, records.size());
    EXPECT_EQ(records[password].second, (Bytes{0xEB, 0xCB}));
    // The file had no 0x00DD record, so the save must not add one.
    EXPECT_EQ(find(0x00DD, sheet_bof), records.size());  // no SCENPROTECT, as read
    EXPECT_LT(find(0x0063, sheet_bof), records.size());

    std::size_t d = find(0x00EC, sheet_bof);
    std::size_t c = find(0x01B0, sheet_bof);
    // A BIFF5 save drops the drawings and conditional formats; the window and protection checks
    // above apply to both formats.
    if (format == kXlsFormatBiff5) {
      EXPECT_EQ(d, records.size());
      EXPECT_EQ(c, records.size());
      continue;
    }
    // Requiring d + 4 to be in range keeps the five-record comparison inside records.
    ASSERT_LT(d + 4, records.size());
    EXPECT_LT(d, w);
    const std::vector<std::pair<std::uint16_t, Bytes>> kept_drawing = {
        {0x00EC, drawing}, {0x005D, obj}, {0x01B6, txo}, {0x003C, txo_text}, {0x001C, note}};
    // The drawing, the object, the text object with its CONTINUE and the note come back in their
    // original order, before WINDOW2.
    EXPECT_TRUE(std::equal(kept_drawing.begin(), kept_drawing.end(), records.begin() + d));
    std::size_t g = find(0x00EB);
    ASSERT_LT(g, sheet_bof);
    EXPECT_EQ(records[g].second, group);
    ASSERT_LT(c + 4, records.size());
    EXPECT_GT(c, w);
    const std::vector<std::pair<std::uint16_t, Bytes>> kept_after = {
        {0x01B0, condfmt}, {0x01B1, cf}, {0x01B8, hlink}, {0x01B2, dval}, {0x01BE, dv}};
    // The list holds one CONDFMT and CF pair: the CONDFMT whose CF names a defined name is dropped
    // together with that CF.
    EXPECT_TRUE(std::equal(kept_after.begin(), kept_after.end(), records.begin() + c));
  }
}

}  // namespace
}  // namespace velmora
