/*
 * Tests the BIFF writer by building workbook streams or saving files, then checking the bytes. A
 * local record walker cuts a stream into records, and small helpers pick out one sheet's records
 * or one record id. The stream tests compare record order, exact bodies, RK and run encoding, the
 * row-block index, and SST continuation against fixed values. The file tests save real files, read
 * them back through an outside inspector and an Open call, and check error codes and leftover
 * files when a save fails.
 */
#include "workbook/XlsWriter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/Hex.h"
#include "support/XlsInspect.h"
#include "text/CodePage.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

// ---- a small record walker, independent of the writer ----

struct TRecord {
  // Record id as read from the first two little-endian header bytes.
  std::uint16_t id = 0;
  std::size_t offset = 0;  // of the record header in the stream
  // Record body without the 4-byte header, so the U16, U32 and F64 offsets below are body offsets.
  std::vector<std::uint8_t> body;
  // Reads a little-endian 16-bit value at body offset `at`; it has no bounds check, so the caller
  // must know the body is long enough.
  unsigned U16(std::size_t at) const { return body[at] | (body[at + 1] << 8); }
  // Two U16 reads joined low word first: bytes 01 00 02 00 give 0x00020001.
  std::uint32_t U32(std::size_t at) const { return U16(at) | (U16(at + 2) << 16); }
  // Copies 8 body bytes straight into a double, so the result matches the stream only when the
  // host stores doubles little-endian.
  double F64(std::size_t at) const {
    double v;
    std::memcpy(&v, &body[at], 8);
    return v;
  }
};

// Splits a stream into records by reading each 4-byte header (id, size) and jumping over the body;
// any trailing bytes shorter than a header are ignored.
std::vector<TRecord> Walk(const std::vector<std::uint8_t>& stream) {
  std::vector<TRecord> records;
  std::size_t pos = 0;
  while (pos + 4 <= stream.size()) {
    TRecord r;
    r.id = stream[pos] | (stream[pos + 1] << 8);
    std::size_t size = stream[pos + 2] | (stream[pos + 3] << 8);
    // A header of all zeros is taken as the padding that fills the stream up to a 512-byte
    // multiple, so walking stops there.
    if (r.id == 0 && size == 0) break;  // padding
    r.offset = pos;
    // Flags a record whose stated size runs past the end of the stream.
    EXPECT_LE(pos + 4 + size, stream.size());
    r.body.assign(stream.begin() + pos + 4, stream.begin() + pos + 4 + size);
    records.push_back(std::move(r));
    pos += 4 + size;
  }
  return records;
}

// Records of sheet `index` (0-based): from its BOF to its EOF.
std::vector<TRecord> SheetRecords(const std::vector<TRecord>& all, int index) {
  // Records of the globals and every sheet lie one after another, each opened by its own BOF.
  std::vector<TRecord> sheet;
  // Starts at -1 so the globals BOF counts as 0; sheet `index` is therefore the BOF with count
  // index + 1, e.g. sheet 0 is the second BOF.
  int bofs = -1;
  bool inside = false;
  for (const TRecord& r : all) {
    // Each BOF turns collecting on or off, so the records of earlier sheets are skipped.
    if (r.id == 0x0809) inside = ++bofs == index + 1;
    if (inside) sheet.push_back(r);
    // Stops at the first EOF inside the wanted sheet; nothing after it is returned.
    if (inside && r.id == 0x000A) break;
  }
  return sheet;
}

// Keeps stream order, so found[0] is the first record with that id.
std::vector<TRecord> Only(const std::vector<TRecord>& records, std::uint16_t id) {
  std::vector<TRecord> found;
  for (const TRecord& r : records) {
    if (r.id == id) found.push_back(r);
  }
  return found;
}

using test::Hex;

// Builds the stream in memory with no file and checks that the writer reports 1 and pads to whole
// 512-byte sectors.
std::vector<std::uint8_t> Stream(TXLSWorkbook& book, int format = kXlsFormatBiff8) {
  std::vector<std::uint8_t> stream;
  EXPECT_EQ(XlsBuildStream(book, format, &stream), 1);
  EXPECT_EQ(stream.size() % 512, 0u);
  return stream;
}

// Encodes each UTF-16 unit on its own as UTF-8 of up to three bytes, which gives the inspector's
// text form for the strings used here; é (U+00E9) becomes C3 A9 and € (U+20AC) becomes E2 82 AC.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Widens each byte to one char16_t; only correct for ASCII input such as test paths and digits.
std::u16string U16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// ---- stream structure ----

TEST(XlsWriterStream, WorkbookWithoutSheetsGetsOneEmptySheet) {
  // No sheet is added, so the writer has to create the one sheet that is checked for below.
  auto book = TXLSWorkbook::Create();
  std::vector<TRecord> all = Walk(Stream(*book));
  // Building the stream adds the sheet to the workbook itself, not only to the bytes.
  EXPECT_EQ(book->Worksheets()->Count(), 1);
  // BOUNDSHEET records, one per sheet.
  std::vector<TRecord> bound = Only(all, 0x0085);
  ASSERT_EQ(bound.size(), 1u);
  std::vector<TRecord> sheet = SheetRecords(all, 0);
  ASSERT_FALSE(sheet.empty());
  // The first four BOUNDSHEET bytes are the absolute stream offset of the sheet's BOF header.
  EXPECT_EQ(sheet[0].offset, bound[0].U32(0));  // BOUNDSHEET points at the sheet's BOF
  // Second BOF field is the substream type; this value marks a worksheet.
  EXPECT_EQ(sheet[0].U16(2), 0x0010u);
  EXPECT_EQ(Hex(std::vector<std::uint8_t>(bound[0].body.begin() + 4, bound[0].body.end())),
            "00 00 06 01 53 00 68 00 65 00 65 00 74 00 31 00");  // "Sheet1"
  std::vector<TRecord> dims = Only(sheet, 0x0200);
  ASSERT_EQ(dims.size(), 1u);
  // An empty sheet still gets a DIMENSIONS record with fixed content.
  EXPECT_EQ(Hex(dims[0].body), "00 00 00 00 00 00 00 00 00 00 00 01 00 00");
  // An empty sheet has no INDEX, ROW or DBCELL records.
  for (std::uint16_t id : {0x020B, 0x0208, 0x00D7}) EXPECT_TRUE(Only(sheet, id).empty()) << id;
}

TEST(XlsWriterStream, GlobalsOfADefaultWorkbook) {
  auto book = TXLSWorkbook::Create();
  book->Worksheets()->Add();
  std::vector<TRecord> all = Walk(Stream(*book));
  // Collects record ids of the globals only, up to and including their EOF.
  std::vector<std::uint16_t> ids;
  for (const TRecord& r : all) {
    ids.push_back(r.id);
    if (r.id == 0x000A) break;
  }
  std::vector<std::uint16_t> expected = {0x0809, 0x0042, 0x0161, 0x003D, 0x0040,
                                         0x0022, 0x000E, 0x000F, 0x009C, 0x00DA};
  // The expected globals are fixed counts of repeated records: fonts, formats, 21 XF records and 6
  // styles.
  expected.insert(expected.end(), 4, 0x0031);
  expected.insert(expected.end(), 4, 0x041E);
  expected.insert(expected.end(), 21, 0x00E0);
  expected.insert(expected.end(), 6, 0x0293);
  for (std::uint16_t id : {0x0092, 0x008C, 0x01C1, 0x0085, 0x01AE, 0x0017, 0x00EB, 0x000A}) {
    expected.push_back(id);
  }
  EXPECT_EQ(ids, expected);

  // XF records in file order, so xfs[i] is XF number i, the index cells refer to.
  std::vector<TRecord> xfs = Only(all, 0x00E0);
  const char* style = "00 00 00 00 F5 FF 20 00 00 00 00 00 00 00 00 00 00 00 C0 20";
  EXPECT_EQ(Hex(xfs[0].body), style);
  // XF 1 to 14 share one body, which differs from XF 0 in one byte.
  for (int i = 1; i <= 14; ++i) {
    EXPECT_EQ(Hex(xfs[i].body), "00 00 00 00 F5 FF 20 00 00 D0 00 00 00 00 00 00 00 00 C0 20");
  }
  EXPECT_EQ(Hex(xfs[15].body), "00 00 00 00 01 00 20 00 00 00 00 00 00 00 00 00 00 00 C0 20");
  const char* formats[] = {"2C", "2A", "09", "2B", "29"};
  // XF 16 to 20 differ only in their third byte, taken in turn from `formats`.
  for (int i = 16; i <= 20; ++i) {
    EXPECT_EQ(Hex(xfs[i].body), std::string("01 00 ") + formats[i - 16] +
                                    " 00 F5 FF 20 00 00 F8 00 00 00 00 00 00 00 00 C0 20");
  }
  // The first FONT record; the font name in its tail is read back as Arial by the file test.
  EXPECT_EQ(Hex(Only(all, 0x0031)[0].body),
            "C8 00 00 00 FF 7F 90 01 00 00 00 00 00 00 05 01 41 00 72 00 69 00 61 00 6C 00");
  EXPECT_EQ(Hex(Only(all, 0x00EB)[0].body),
            "0F 00 00 F0 20 00 00 00 03 00 0B F0 00 00 00 00 40 00 1E F1 10 00 00 00 "
            "0D 00 00 08 0C 00 00 08 17 00 00 08 F7 00 00 10");
  EXPECT_EQ(Hex(Only(all, 0x01C1)[0].body), "C1 01 00 00 FF FF FF 00");
  EXPECT_EQ(Hex(Only(all, 0x01AE)[0].body), "01 00 01 04");
  EXPECT_EQ(Hex(Only(all, 0x0017)[0].body), "00 00");
  std::vector<TRecord> styles = Only(all, 0x0293);
  EXPECT_EQ(Hex(styles[0].body), "13 80 03 FF");
  EXPECT_EQ(Hex(styles[5].body), "00 80 00 FF");
  // With no text cells the writer leaves out the SST and EXTSST pair entirely.
  EXPECT_TRUE(Only(all, 0x00FC).empty());  // no strings, no SST
  EXPECT_TRUE(Only(all, 0x00FF).empty());

  std::vector<TRecord> sheet = SheetRecords(all, 0);
  // The sheet's window settings record, compared whole.
  EXPECT_EQ(Hex(Only(sheet, 0x023E)[0].body),
            "B6 06 00 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(XlsWriterStream, RkEncoding) {
  // Each case builds a workbook with the value in A1 and checks whether it comes out as RK or
  // NUMBER.
  struct TCase {
    double value;
    // Expected 32-bit RK value, compared as unsigned; -1 means the value cannot be written exactly
    // as RK. As the 1904 test confirms, whole numbers are value*4+2, so 1 gives 6; 0.5 gives
    // 50*4+3 = 0xCB and 1.23 gives 123*4+3 = 0x1EF, the low bit marking a value kept times 100.
    std::int64_t rk;  // -1: written as NUMBER
  } cases[] = {
      {1, 0x00000006},
      {-1, 0xFFFFFFFE},
      {0.5, 0x000000CB},
      {1.23, 0x000001EF},
      {536870912.0, 0x41C00000},
      {1.0 / 32768, 0x3F000000},
      {0, 0x00000002},
      {-536870912.0, 0x80000002},
      {123456789.123, -1},
      {0.001, -1},
      {1e10, -1},
      {2147483648.0, -1},
  };
  for (const TCase& c : cases) {
    auto book = TXLSWorkbook::Create();
    book->Worksheets()->Add()->Cells()->Item(1, 1)->SetValue(c.value);
    std::vector<TRecord> sheet = SheetRecords(Walk(Stream(*book)), 0);
    std::vector<TRecord> rks = Only(sheet, 0x027E);
    std::vector<TRecord> numbers = Only(sheet, 0x0203);
    // NUMBER cases must produce no RK at all, and the double after the 6-byte row/column/XF prefix
    // must equal the input.
    if (c.rk < 0) {
      ASSERT_EQ(numbers.size(), 1u) << c.value;
      EXPECT_TRUE(rks.empty());
      EXPECT_EQ(numbers[0].F64(6), c.value);
    } else {
      ASSERT_EQ(rks.size(), 1u) << c.value;
      // RK value follows the 6-byte row, column and XF prefix.
      EXPECT_EQ(rks[0].U32(6), static_cast<std::uint32_t>(c.rk)) << c.value;
    }
  }
}

TEST(XlsWriterStream, NumberAndBlankRuns) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  auto cells = sheet->Cells();
  // A1 and C1 are not adjacent, so each stays a single RK record.
  cells->Item(1, 1)->SetValue(1);  // A1, C1: two RK, no MULRK
  cells->Item(1, 3)->SetValue(2);
  cells->Item(2, 1)->SetValue(1);  // A2:C2: one MULRK
  cells->Item(2, 2)->SetValue(2.5);
  cells->Item(2, 3)->SetValue(3);
  // An empty string with no format is treated as no cell at all.
  cells->Item(3, 1)->SetValue(u"");  // lone unformatted blank: nothing
  cells->Item(4, 1)->SetValue(u"");  // A4:B4: MULBLANK with XF 0
  cells->Item(4, 2)->SetValue(u"");
  cells->Item(5, 2)->SetNumberFormat(u"0.0");  // lone formatted blank: BLANK
  std::vector<TRecord> records = SheetRecords(Walk(Stream(*book)), 0);

  std::vector<TRecord> rks = Only(records, 0x027E);
  ASSERT_EQ(rks.size(), 2u);
  // The two single RK records are for columns 0 (A1) and 2 (C1).
  EXPECT_EQ(rks[0].U16(2), 0u);
  EXPECT_EQ(rks[1].U16(2), 2u);
  std::vector<TRecord> mulrk = Only(records, 0x00BD);
  ASSERT_EQ(mulrk.size(), 1u);
  // One MULRK covers all of row 2 (row index 1), columns 0 to 2, with one XF and RK pair per cell.
  EXPECT_EQ(Hex(mulrk[0].body),
            "01 00 00 00 00 00 06 00 00 00 00 00 EB 03 00 00 00 00 0E 00 00 00 02 00");
  std::vector<TRecord> mulblank = Only(records, 0x00BE);
  ASSERT_EQ(mulblank.size(), 1u);
  // A MULBLANK for A4:B4: row 3, first column 0, two XF 0 entries, last column 1.
  EXPECT_EQ(Hex(mulblank[0].body), "03 00 00 00 00 00 00 00 01 00");
  std::vector<TRecord> blank = Only(records, 0x0201);
  ASSERT_EQ(blank.size(), 1u);
  // BLANK at row index 4, column index 1, i.e. B5, the cell given a number format.
  EXPECT_EQ(blank[0].U16(0), 4u);
  EXPECT_EQ(blank[0].U16(2), 1u);
  EXPECT_EQ(blank[0].U16(4), 21u);  // the first record past the built-in ones
  // The lone blank at A3 is not written, so it does not widen the rectangle:
  // rows 0..4, columns 0..2.
  EXPECT_EQ(Hex(Only(records, 0x0200)[0].body), "00 00 00 00 05 00 00 00 00 00 03 00 00 00");
  // Its row still has a ROW record.
  EXPECT_EQ(Only(records, 0x0208).size(), 5u);
}

TEST(XlsWriterStream, FormattedRectangleRowBlocksAndIndex) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  sheet->Range(u"A1", u"AZ5000")->SetNumberFormat(u"@");
  std::vector<std::uint8_t> stream = Stream(*book);
  std::vector<TRecord> records = SheetRecords(Walk(stream), 0);

  // A1:AZ5000 is 5000 rows by 52 columns, every cell formatted but empty.
  std::vector<TRecord> rows = Only(records, 0x0208);
  std::vector<TRecord> dbcells = Only(records, 0x00D7);
  std::vector<TRecord> mulblanks = Only(records, 0x00BE);
  ASSERT_EQ(rows.size(), 5000u);
  // Rows go in blocks of 32, each closed by a DBCELL: 5000 / 32 is 156 full blocks plus one of 8
  // rows, 157 in all.
  ASSERT_EQ(dbcells.size(), 157u);
  ASSERT_EQ(mulblanks.size(), 5000u);
  // Row, first column, 52 two-byte XF indexes and last column: 2 + 2 + 104 + 2 = 110 body bytes.
  EXPECT_EQ(mulblanks[0].body.size(), 110u);  // 114-byte record with its header
  EXPECT_EQ(Hex(rows[0].body), "00 00 00 00 34 00 FF 80 00 00 00 00 00 01 0F 00");
  // DBCELL body is a 4-byte back offset plus one 2-byte cell offset per row in the block: 32 rows
  // in full blocks, 8 in the last.
  EXPECT_EQ(dbcells[0].body.size(), 4u + 2 * 32);
  EXPECT_EQ(dbcells[156].body.size(), 4u + 2 * 8);

  // INDEX holds the first and end row (here 0 and 5000), then one absolute DBCELL offset per
  // block.
  std::vector<TRecord> index = Only(records, 0x020B);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].U32(4), 0u);
  EXPECT_EQ(index[0].U32(8), 5000u);
  ASSERT_EQ(index[0].body.size(), 16u + 4 * 157);
  for (std::size_t i = 0; i < 157; ++i) {
    EXPECT_EQ(index[0].U32(16 + 4 * i), dbcells[i].offset) << i;
  }
  // DBCELL: back to the block's first ROW, then where each row's cells start.
  for (std::size_t block = 0; block < 157; ++block) {
    const TRecord& dbcell = dbcells[block];
    const TRecord& first_row = rows[block * 32];
    // The DBCELL back offset is measured from the DBCELL header back to the header of the block's
    // first ROW.
    EXPECT_EQ(dbcell.offset - dbcell.U32(0), first_row.offset);
    // 20 is the first ROW record's 4-byte header plus 16-byte body, so counting starts at the end
    // of that record.
    std::size_t cell_position = first_row.offset + 20;
    for (std::size_t i = 0; 4 + 2 * i < dbcell.body.size(); ++i) {
      // Each entry is the distance from the previous point to this row's first cell; the first is
      // counted from the end of the first ROW record and the rest from the previous row's first
      // cell.
      cell_position += dbcell.U16(4 + 2 * i);
      EXPECT_EQ(cell_position, mulblanks[block * 32 + i].offset) << block << " " << i;
    }
  }
  // DIMENSIONS: rows 0 up to 5000 and columns 0 up to 52, each end being one past the last used
  // index.
  EXPECT_EQ(Hex(Only(records, 0x0200)[0].body), "00 00 00 00 88 13 00 00 00 00 34 00 00 00");
}

// Decodes the SST (with its CONTINUE records) the way a reader must.
std::vector<std::u16string> ReadSst(const std::vector<TRecord>& all, std::size_t* sst_index) {
  std::vector<std::u16string> strings;
  std::size_t i = 0;
  while (all[i].id != 0x00FC) ++i;
  *sst_index = i;
  // SST body begins with the total number of uses at 0 and the count of unique strings at 4;
  // strings start at byte 8.
  std::uint32_t count = all[i].U32(4);
  std::size_t pos = 8;
  const TRecord* record = &all[i];
  // Moves to the next record, which must be a CONTINUE, and reads from its first byte.
  auto next = [&]() {
    record = &all[++i];
    EXPECT_EQ(record->id, 0x003C);
    pos = 0;
  };
  for (std::uint32_t s = 0; s < count; ++s) {
    // A string header never starts in the last bytes of a record; when the record is used up, the
    // next string begins in a CONTINUE.
    if (pos >= record->body.size()) next();
    std::size_t length = record->U16(pos);
    // Option byte 1 marks 16-bit characters; the writer is expected to use this form for every
    // string.
    EXPECT_EQ(record->body[pos + 2], 1);
    pos += 3;
    std::u16string text;
    while (text.size() < length) {
      // When the characters of a string run past a record, the remaining ones are read from the
      // next CONTINUE after its repeated option byte.
      if (pos >= record->body.size()) {
        next();
        EXPECT_EQ(record->body[0], 1) << "a continued string starts with its option byte";
        pos = 1;
      }
      text += static_cast<char16_t>(record->U16(pos));
      pos += 2;
    }
    strings.push_back(std::move(text));
  }
  return strings;
}

TEST(XlsWriterStream, LongStringContinuesWithItsOptionByte) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  std::vector<std::u16string> texts;
  // 8 + 1360 * (3 + 6) = 12248 bytes: the SST record is full after 912
  // strings, 16 bytes short; then come a 5000-character string and more.
  for (int i = 0; i < 911; ++i)
    texts.push_back(XlsJoin({u"s", U16(std::to_string(100000 + i)).substr(1)}));
  std::u16string long_text;
  for (int i = 0; i < 5000; ++i) long_text += static_cast<char16_t>(u'a' + i % 26);
  texts.push_back(long_text);
  for (int i = 0; i < 20; ++i) texts.push_back(XlsJoin({u"t", U16(std::to_string(i))}));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sheet->Cells()
        ->Item(static_cast<int>(i / 10 + 1), static_cast<int>(i % 10 + 1))
        ->SetValue(texts[i]);
  }
  // The same text again adds a use but not a new unique string, so uses exceed unique strings by
  // one.
  sheet->Cells()->Item(200, 1)->SetValue(texts[0]);  // a second use of one string
  std::vector<TRecord> all = Walk(Stream(*book));
  std::size_t sst_index = 0;
  std::vector<std::u16string> strings = ReadSst(all, &sst_index);
  EXPECT_EQ(strings, texts);
  EXPECT_EQ(all[sst_index].U32(0), texts.size() + 1);  // uses
  // The SST record carries a full body of 8224 bytes before the first CONTINUE.
  EXPECT_EQ(all[sst_index].body.size(), 8224u);
  // The long string starts 16 bytes before the end and goes on in two
  // CONTINUE records, each beginning with the option byte.
  EXPECT_EQ(all[sst_index + 1].id, 0x003C);
  EXPECT_EQ(all[sst_index + 1].body[0], 1);
  EXPECT_EQ(all[sst_index + 2].id, 0x003C);
  EXPECT_EQ(all[sst_index + 2].body[0], 1);

  // EXTSST: one entry per 8 strings with the absolute position of the string
  // and its offset inside the record that holds it.
  std::vector<TRecord> extssts = Only(all, 0x00FF);
  ASSERT_EQ(extssts.size(), 1u);
  const TRecord& extsst = extssts[0];
  // First field is the number of strings per bucket.
  EXPECT_EQ(extsst.U16(0), 8u);
  // Buckets round up: 932 strings give (932 + 7) / 8 = 117 entries.
  std::size_t buckets = (texts.size() + 7) / 8;
  ASSERT_EQ(extsst.body.size(), 2 + 8 * buckets);
  // Building the stream a second time relies on the writer giving the same bytes, which the test
  // further down checks.
  std::vector<std::uint8_t> stream = Stream(*book);
  for (std::size_t b = 0; b < buckets; ++b) {
    // Absolute stream position where the bucket's first string begins.
    std::size_t position = extsst.U32(2 + 8 * b);
    std::size_t in_record = extsst.U16(6 + 8 * b);
    const std::u16string& text = texts[b * 8];
    // The string begins with its length; the low byte of its first character sits after the 2-byte
    // length and the option byte.
    EXPECT_EQ(stream[position] | (stream[position + 1] << 8), text.size() & 0xFFFF) << b;
    EXPECT_EQ(stream[position + 3], text[0]) << b;
    // Steps forward through the CONTINUE records until the next one starts past `position`, giving
    // the record that holds the string.
    std::size_t holder = sst_index;
    while (all[holder + 1].id == 0x003C && all[holder + 1].offset < position) ++holder;
    // The stored offset is counted from that record's header, not from its body.
    EXPECT_EQ(position - all[holder].offset, in_record) << b;
  }
}

TEST(XlsWriterStream, TextIsCutTo32767Characters) {
  auto book = TXLSWorkbook::Create();
  // 40000 characters are given; the writer keeps only the first 32767.
  book->Worksheets()->Add()->Cells()->Item(1, 1)->SetValue(std::u16string(40000, u'x'));
  std::vector<TRecord> all = Walk(Stream(*book));
  std::size_t sst_index = 0;
  std::vector<std::u16string> strings = ReadSst(all, &sst_index);
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_EQ(strings[0].size(), 32767u);
}

TEST(XlsWriterStream, BoldHeaderIsFileFontFive) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  // A1:C3 gets size 10 and A1:C1 also bold, so the bold header needs a font record of its own.
  sheet->Range(u"A1", u"C3")->Font()->SetSize(10);
  sheet->Range(u"A1", u"C1")->Font()->SetBold(true);
  sheet->Cells()->Item(1, 1)->SetValue(u"Header");
  std::vector<TRecord> all = Walk(Stream(*book));
  std::vector<TRecord> fonts = Only(all, 0x0031);
  // The bold font is the fifth FONT record, index 4; the 200 checked next is 10 points in
  // twentieths, the 700 the bold weight.
  ASSERT_EQ(fonts.size(), 5u);
  EXPECT_EQ(fonts[4].U16(0), 200u);
  EXPECT_EQ(fonts[4].U16(6), 700u);
  std::vector<TRecord> sheet_records = SheetRecords(all, 0);
  // The text cell record's XF index is at body offset 4.
  unsigned xf = Only(sheet_records, 0x00FD)[0].U16(4);
  // The XF's font field holds 5 while the record is fifth in the list, so the numbering skips 4.
  EXPECT_EQ(Only(all, 0x00E0)[xf].U16(0), 5u);
}

TEST(XlsWriterStream, DatesUnder1904AndFormulas) {
  auto book = TXLSWorkbook::Create();
  // Date system 1 selects 1904, which moves serials back by 1462 days.
  book->SetDateSystem(1);
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  auto cells = sheet->Cells();
  cells->Item(1, 1)->SetValue(TXLSDate{40000.5});
  // A plain number with a date format is shifted like a date value.
  cells->Item(1, 2)->SetValue(40000);
  cells->Item(1, 2)->SetNumberFormat(u"yyyy-mm-dd");
  // 100 falls before the 1904 start, so it is written as 0.
  cells->Item(1, 3)->SetValue(TXLSDate{100});  // before 1904: 0
  cells->Item(1, 4)->SetValue(u"=SUM(A1:C1)*2");
  cells->Item(1, 5)->SetValue(false);
  std::vector<TRecord> all = Walk(Stream(*book));
  EXPECT_EQ(Only(all, 0x0022)[0].U16(0), 1u);
  std::vector<TRecord> records = SheetRecords(all, 0);
  std::vector<TRecord> numbers = Only(records, 0x0203);
  ASSERT_EQ(numbers.size(), 2u);
  // 40000.5 - 1462 = 38538.5, written as NUMBER.
  EXPECT_EQ(numbers[0].F64(6), 40000.5 - 1462);
  EXPECT_EQ(numbers[1].F64(6), 0.0);
  // The formatted 40000 becomes 38538 and is written as a whole-number RK: 38538 * 4 + 2.
  EXPECT_EQ(Only(records, 0x027E)[0].U32(6), static_cast<std::uint32_t>((40000 - 1462) * 4 + 2));
  std::vector<TRecord> formula = Only(records, 0x0006);
  ASSERT_EQ(formula.size(), 1u);
  // Formulas carry a cached result of 0; the value is worked out when the file is read.
  EXPECT_EQ(formula[0].F64(6), 0.0);
  EXPECT_EQ(formula[0].U16(14), 3u);  // always calculate, calculate on load
  // Tokens of =SUM(A1:C1)*2 that follow the result, flags and 4 further bytes; compared as fixed
  // bytes.
  EXPECT_EQ(Hex(std::vector<std::uint8_t>(formula[0].body.begin() + 20, formula[0].body.end())),
            "11 00 25 00 00 00 00 00 C0 02 C0 42 01 04 00 1E 02 00 05");
  // A cell with false gets its own record, row 0, column 4.
  EXPECT_EQ(Hex(Only(records, 0x0205)[0].body), "00 00 04 00 00 00 00 00");
}

TEST(XlsWriterStream, WritingTwiceGivesTheSameStream) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  sheet->Range(u"A1", u"D4")->SetNumberFormat(u"0.00");
  sheet->Cells()->Item(2, 2)->SetValue(u"x");
  // Two builds of the same workbook must be byte-equal, so building must not change anything it
  // later writes.
  EXPECT_EQ(Stream(*book), Stream(*book));
}

// ---- files and independent readers ----

TEST(XlsWriterFile, ReadersSeeWhatWasWritten) {
  inspect::TTempDir dir;
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* data = book->Worksheets()->Add();
  data->SetName(u"Data");
  // Laid out the way the export command lays out its sheet.
  auto all = data->Range(u"A1", u"AZ20");
  // Formats are set on the whole area first; the narrower C column and row 1 settings after it
  // override parts of it.
  all->Font()->SetSize(10);
  all->Font()->SetBold(false);
  all->SetNumberFormat(u"@");
  all->SetColumnWidth(15);
  data->Range(u"C1", u"C20")->SetNumberFormat(u"General");
  data->Range(u"A1", u"AZ1")->Font()->SetBold(true);
  auto cells = data->Cells();
  cells->Item(1, 1)->SetValue(u"Name");
  cells->Item(1, 2)->SetValue(u"Caf\u00e9 \u20ac");
  cells->Item(1, 3)->SetValue(u"Unit Price");
  cells->Item(2, 1)->SetValue(u"two\nlines");
  cells->Item(2, 3)->SetValue(12.5);
  cells->Item(3, 3)->SetValue(-0.001);
  // A leading quote makes the rest text, so the inspector sees the text without the quote and no
  // formula.
  cells->Item(3, 1)->SetValue(u"'=not a formula");
  cells->Item(4, 1)->SetValue(TXLSDate{40081.5});
  cells->Item(4, 2)->SetNumberFormat(u"0.000");
  cells->Item(4, 2)->SetValue(3.14159);
  cells->Item(5, 1)->SetValue(true);
  cells->Item(5, 2)->SetValue(u"=C2*2");
  IXLSWorksheet* second = book->Worksheets()->Add();
  second->Cells()->Item(1, 1)->SetValue(7);
  // Defined names must point at cells; a true result means the reference was accepted.
  ASSERT_TRUE(book->SetNameRefersTo(book->CustomNames().Add(u"Price"), u"=Data!$C$2"));
  ASSERT_TRUE(book->SetNameRefersTo(book->CustomNames().Add(u"Block"), u"=Data!$A$1:$C$9"));

  std::string path = dir.File("out.xls");
  ASSERT_EQ(book->SaveAs(U16(path)), 1);
  // A successful SaveAs remembers the path, which Save uses later.
  EXPECT_EQ(book->FileName(), U16(path));
  inspect::TXlsInspection seen = inspect::RunXlsInspect(path);
  ASSERT_TRUE(seen.ok) << seen.error;
  // The inspector reports 80 for BIFF8 and 50 for BIFF5, and BIFF8 is kept in a stream named
  // Workbook.
  EXPECT_EQ(seen.biff_version, 80);
  ASSERT_EQ(seen.streams.size(), 1u);
  EXPECT_EQ(seen.streams[0].path, "Workbook");
  ASSERT_EQ(seen.sheets.size(), 2u);
  const inspect::TInspectSheet& s = seen.sheets[0];
  EXPECT_EQ(s.name, "Data");
  // The second sheet had no name set, so it gets a default name from its position.
  EXPECT_EQ(seen.sheets[1].name, "Sheet2");

  struct TExpect {
    int row, col;
    const char* type;
    // Compared only for text cells.
    std::string text;  // for text cells
    // Compared only for number and boolean cells; a boolean true is 1 here.
    double number;     // for number, date and boolean cells
    const char* format;
    bool bold;
  } expect[] = {
      {0, 0, "text", "Name", 0, "@", true},
      {0, 1, "text", Utf8(u"Caf\u00e9 \u20ac"), 0, "@", true},
      {0, 2, "text", "Unit Price", 0, "General", true},
      {1, 0, "text", "two\nlines", 0, "@", false},
      {1, 2, "number", "", 12.5, "General", false},
      {2, 2, "number", "", -0.001, "General", false},
      {2, 0, "text", "=not a formula", 0, "@", false},
      {3, 0, "number", "", 40081.5, "@", false},
      {3, 1, "number", "", 3.14159, "0.000", false},
      {4, 0, "boolean", "", 1, "@", false},
      {4, 1, "number", "", 0.0, "@", false},  // a formula: cached 0, recalculated on load
      {19, 51, "blank", "", 0, "@", false},
  };
  for (const TExpect& e : expect) {
    const inspect::TInspectCell* cell = s.Cell(e.row, e.col);
    ASSERT_NE(cell, nullptr) << e.row << "," << e.col;
    EXPECT_EQ(cell->type, e.type) << e.row << "," << e.col;
    if (cell->type == "text") {
      EXPECT_EQ(cell->value.text, e.text);
    } else if (cell->type == "number") {
      EXPECT_DOUBLE_EQ(cell->value.number, e.number);
    } else if (cell->type == "boolean") {
      EXPECT_EQ(cell->value.boolean, e.number != 0);
    }
    EXPECT_EQ(cell->format, e.format) << e.row << "," << e.col;
    EXPECT_EQ(cell->font.bold, e.bold) << e.row << "," << e.col;
    EXPECT_EQ(cell->font.name, "Arial");
    // Every cell reads back as 10-point Arial, height 200 in twentieths of a point.
    EXPECT_EQ(cell->font.height, 200);
  }
  EXPECT_EQ(s.nrows, 20);
  EXPECT_EQ(s.ncols, 52);
  ASSERT_EQ(s.colwidths.size(), 52u);
  // SetColumnWidth(15) comes out as this width on all 52 columns.
  for (const auto& column : s.colwidths) EXPECT_EQ(column.width, 4022);
  ASSERT_EQ(seen.names.size(), 2u);
  EXPECT_EQ(seen.names[0].name, "Price");
  EXPECT_EQ(seen.names[0].formula, "Data!$C$2");
  EXPECT_EQ(seen.names[1].name, "Block");
  EXPECT_EQ(seen.names[1].formula, "Data!$A$1:$C$9");
  // Written in reference class, so that readers resolve them to cells
  // (xlrd gives the cell rectangles; for a value-class token, nothing).
  EXPECT_EQ(seen.names[0].result.kind, inspect::TJsonValue::TKind::kArray);
  EXPECT_EQ(seen.names[1].result.kind, inspect::TJsonValue::TKind::kArray);
  EXPECT_EQ(seen.sheets[1].Cell(0, 0)->value.number, 7);
}

TEST(XlsWriterFile, Biff5IsReadable) {
  inspect::TTempDir dir;
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  sheet->SetName(u"Alt");
  book->Worksheets()->Add();
  auto cells = sheet->Cells();
  cells->Item(1, 1)->SetValue(u"Caf\u00e9\r\nnext\nlast");
  cells->Item(1, 2)->SetValue(2.5);
  cells->Item(1, 3)->SetValue(1e10);
  // 300 characters, longer than a BIFF5 text cell can take.
  cells->Item(2, 1)->SetValue(std::u16string(300, u'y'));
  cells->Item(2, 2)->SetValue(u"=A2&\"!\"");
  sheet->Range(u"A1", u"B1")->Font()->SetBold(true);
  cells->Item(3, 1)->SetNumberFormat(u"0.0000");
  cells->Item(3, 1)->SetValue(1.5);
  ASSERT_TRUE(book->SetNameRefersTo(book->CustomNames().Add(u"Here"), u"=Alt!$A$1"));

  std::vector<std::uint8_t> stream;
  ASSERT_EQ(XlsBuildStream(*book, kXlsFormatBiff5, &stream), 1);
  // Record walking works for BIFF5 too, since only the 4-byte header layout is used.
  std::vector<TRecord> all = Walk(stream);
  // The BIFF5 BOF carries version 0x0500 and an 8-byte body.
  EXPECT_EQ(all[0].U16(0), 0x0500u);
  EXPECT_EQ(all[0].body.size(), 8u);
  // BIFF5 keeps text in the cells, so no SST is written.
  EXPECT_TRUE(Only(all, 0x00FC).empty());
  std::vector<TRecord> labels = Only(SheetRecords(all, 0), 0x0204);
  ASSERT_EQ(labels.size(), 2u);
  // BIFF5 text is stored as code-page bytes after an 8-byte prefix; both CRLF and LF become a lone
  // CR.
  EXPECT_EQ(std::string(labels[0].body.begin() + 8, labels[0].body.end()), "Caf\xE9\rnext\rlast");
  // Length at offset 6 shows the 300 characters cut to 255.
  EXPECT_EQ(labels[1].U16(6), 255u);

  std::string path = dir.File("old.xls");
  ASSERT_EQ(book->SaveAs(U16(path), kXlsFormatBiff5), 1);
  inspect::TXlsInspection seen = inspect::RunXlsInspect(path);
  ASSERT_TRUE(seen.ok) << seen.error;
  EXPECT_EQ(seen.biff_version, 50);
  ASSERT_EQ(seen.streams.size(), 1u);
  // BIFF5 is kept in a stream named Book, not Workbook.
  EXPECT_EQ(seen.streams[0].path, "Book");
  ASSERT_EQ(seen.sheets.size(), 2u);
  const inspect::TInspectSheet& s = seen.sheets[0];
  EXPECT_EQ(s.name, "Alt");
  EXPECT_EQ(s.Cell(0, 0)->value.text, Utf8(u"Caf\u00e9\rnext\rlast"));
  EXPECT_TRUE(s.Cell(0, 0)->font.bold);
  EXPECT_EQ(s.Cell(0, 1)->value.number, 2.5);
  EXPECT_EQ(s.Cell(0, 2)->value.number, 1e10);
  EXPECT_EQ(s.Cell(1, 0)->value.text, std::string(255, 'y'));
  EXPECT_EQ(s.Cell(2, 0)->format, "0.0000");
  ASSERT_EQ(seen.names.size(), 1u);
  EXPECT_EQ(seen.names[0].formula, "Alt!$A$1");
  // Save keeps the remembered format.
  ASSERT_EQ(book->Save(), 1);
  EXPECT_EQ(inspect::RunXlsInspect(path).biff_version, 50);
}

TEST(XlsWriterFile, FailuresAreReportedAndLeaveNoFile) {
  inspect::TTempDir dir;
  auto book = TXLSWorkbook::Create();
  book->Worksheets()->Add()->Cells()->Item(1, 1)->SetValue(u"x");
  // A missing parent folder gives -2.
  EXPECT_EQ(book->SaveAs(U16(dir.File("missing/out.xls"))), -2);
  EXPECT_EQ(book->SaveAs(U16(dir.Path().string())), -2);  // a folder is in the way
  // Neither failed SaveAs remembered a path, so Save has nothing to write to and gives -4.
  EXPECT_EQ(book->Save(), -4);                            // nothing was remembered

  // A write that fails half-way (the file size limit stands in for a full
  // disk) reports -1 and leaves neither the file nor a temporary one.
  std::string path = dir.File("big.xls");
  // The size limit is set in a child process so that it applies only to that save and not to the
  // test runner.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignoring SIGXFSZ turns writes past the limit into write errors instead of killing the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    // A 1024-byte limit stops the write part way, since streams are built in 512-byte sectors and
    // a workbook with a sheet takes more than two.
    rlimit limit{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit avoids running the child's copy of the test framework's exit handlers; status 0 means
    // SaveAs reported -1.
    _exit(book->SaveAs(U16(path)) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // After the failed write the folder has to be empty: no final file and no temporary one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

  // Backslashes are folder separators; an existing file is replaced.
  inspect::WriteWholeFile(path, std::vector<std::uint8_t>(10, 0xAB));
  // The path ends in a backslash separator, which must resolve to the same file as `path`.
  std::u16string windows_path = U16(dir.Path().string()) + u"\\big.xls";
  ASSERT_EQ(book->SaveAs(windows_path), 1);
  EXPECT_TRUE(inspect::RunXlsInspect(path).ok);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    ++files;
  // Only the saved file remains, so no temporary file was left behind.
  EXPECT_EQ(files, 1);
  // The successful SaveAs remembered the path, so Save now succeeds.
  EXPECT_EQ(book->Save(), 1);
}

// The temporary file is named short whatever the final name's length: names
// of 255 bytes (the most a folder entry holds) save, one of 256 bytes cannot
// be created, and a save stopped by a folder in the way leaves no temporary
// file either.
TEST(XlsWriterFile, LongNamesSaveAndNoTemporaryFileStays) {
  std::string two_byte;
  // 125 two-byte characters make 250 bytes; with "x.xls" the name is 255 bytes.
  for (int i = 0; i < 125; ++i) two_byte += "\xC3\xA9";  // U+00E9
  struct TCase {
    std::string name;
    int result;
  } cases[] = {
      {std::string(251, 'n') + ".xls", 1},
      {two_byte + "x.xls", 1},
      {std::string(252, 'n') + ".xls", -2},
      {"taken", -2},    // a folder of that name is there
      {"existing", 1},  // a file of that name is replaced
  };
  inspect::TTempDir dir;
  auto book = TXLSWorkbook::Create();
  book->Worksheets()->Add()->Cells()->Item(1, 1)->SetValue(u"long");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.name.size());
    // Each case gets its own folder so leftover files are counted per case.
    std::filesystem::path folder = dir.Path() / std::to_string(i);
    std::filesystem::create_directory(folder);
    std::set<std::string> expected;
    if (c.name == "taken") {
      std::filesystem::create_directory(folder / c.name);
      expected.insert(c.name);
    }
    std::string path = (folder / c.name).string();
    // A reader of the file being replaced goes on reading the old file.
    std::ifstream reader;
    if (c.name == "existing") {
      inspect::WriteWholeFile(path, std::vector<std::uint8_t>{'o', 'l', 'd'});
      reader.open(path, std::ios::binary);
    }
    EXPECT_EQ(book->SaveAs(Utf8ToUtf16(path)), c.result);
    if (reader.is_open()) {
      std::string old_bytes((std::istreambuf_iterator<char>(reader)), {});
      EXPECT_EQ(old_bytes, "old");
    }
    if (c.result == 1) {
      expected.insert(c.name);
      auto read = TXLSWorkbook::Create();
      // The saved file must open again through the workbook's own reader.
      EXPECT_EQ(read->Open(Utf8ToUtf16(path)), 1);
    }
    std::set<std::string> present;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      present.insert(entry.path().filename().string());
    // Only the expected name may be in the folder: the saved file, or the folder that was in the
    // way, and no temporary file.
    EXPECT_EQ(present, expected);
  }
}

}  // namespace
}  // namespace velmora
