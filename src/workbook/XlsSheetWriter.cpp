/*
 * Builds one worksheet substream as five record lists, which the caller writes in order: BOF plus
 * INDEX, the settings before the cell table, the cell table, kept drawing bytes, and the page,
 * view and protection records after it. Write fills the cell table first, because the INDEX needs
 * the DBCELL offsets the table reports and the size of everything placed ahead of the table.
 * BeforeCells and AfterCells read only the sheet and the shared write state. Kept raw records are
 * copied in only when the write state carries them.
 */
#include "workbook/XlsSheetWriter.h"

#include <algorithm>
#include <utility>

#include "workbook/XlsCellTable.h"
#include "workbook/XlsRecordIds.h"

namespace velmora {
namespace {

using namespace xls_record;

// Joins the parts of a header or footer as &L..&C..&R.., leaving out empty ones.
std::u16string HeaderText(const std::u16string (&parts)[3]) {
  // Indexed by part position, so parts[0] gets &L, parts[1] &C and parts[2] &R; parts {"", "Page",
  // "X"} give &CPage&RX, and three empty parts give an empty string.
  static const char16_t* const kCodes[] = {u"&L", u"&C", u"&R"};
  std::u16string text;
  for (int i = 0; i < 3; ++i) {
    if (parts[i].empty()) continue;
    text += kCodes[i];
    text += parts[i];
  }
  return text;
}

}  // namespace

TXlsSheetLists TXlsSheetWriter::Write(IXLSWorksheet& sheet, std::size_t sheet_position) {
  TXlsSheetLists lists(state_.max_body);
  TXLSRecordList& table = lists.table;
  std::vector<std::size_t> dbcells;  // offsets inside the cell table
  TXlsCellTableWriter cells(state_);
  // The cell table must come first: its DBCELL offsets, counted from the table's start, fill the
  // INDEX record that precedes it in the stream.
  cells.Write(sheet, &table, &dbcells);

  TXLSRecordList& before = lists.before;
  // cells.Range() is known only after cells.Write, and BeforeCells uses it for DIMENSIONS.
  BeforeCells(sheet, cells.Range(), &before);
  if (state_.CarriesKeptRecords()) lists.drawings.Raw(sheet.KeptDrawings().Bytes());
  AfterCells(sheet, &lists.after);

  TXLSRecordList& begin = lists.begin;
  // Only BOF is in begin when its size is read below, so begin.Size() covers that record alone.
  state_.Bof(begin, kBofWorksheet);
  const TXLSRowInfoList& rows = sheet.Rows();
  // A sheet with no DBCELL offsets gets no INDEX record.
  if (!dbcells.empty()) {
    // 4 bytes beyond the body, a fixed body of 16 bytes in BIFF8 (32-bit row bounds) or 12
    // otherwise, and 4 per DBCELL; BIFF8 with three offsets gives 4 + 16 + 12 = 32.
    std::size_t index_size = 4 + (state_.biff8 ? 16 : 12) + 4 * dbcells.size();
    // The table follows BOF, INDEX and the before list, so base plus a table-relative offset is
    // the DBCELL's stream position; before must be complete by now.
    std::size_t base = sheet_position + begin.Size() + index_size + before.Size();
    TXLSRecordBody body;
    body.U32(0);
    if (state_.biff8) {
      // The second bound is one past the last row: rows 0 through 9 give 0 and 10.
      body.U32(rows.FirstRow()).U32(rows.LastRow() + 1);
    } else {
      body.U16(rows.FirstRow()).U16(rows.LastRow() + 1);
    }
    body.U32(0);
    for (std::size_t offset : dbcells) body.U32(static_cast<std::uint32_t>(base + offset));
    begin.Add(kIndex, body);
  }
  return lists;
}

void TXlsSheetWriter::BeforeCells(IXLSWorksheet& sheet, const TXlsCellRange& cells,
                                  TXLSRecordList* list) {
  list->AddSmall(kCalcMode, {1});
  list->AddSmall(kCalcCount, {100});
  list->AddSmall(kRefMode, {1});
  list->AddSmall(kIteration, {0});
  TXLSRecordBody delta;
  delta.F64(0.001);
  list->Add(kDelta, delta);
  list->AddSmall(kSaveRecalc, {1});
  // Kept bytes go between SAVERECALC and DEFCOLWIDTH.
  if (state_.CarriesKeptRecords()) list->Raw(sheet.KeptBeforeColumns().Bytes());
  list->AddSmall(kDefColWidth, {sheet.DefaultColumnCharacters()});
  ColumnInfos(sheet, list);
  list->AddSmall(kDefaultRowHeight, {0, sheet.Rows().Default().height});
  // Only non-BIFF8 sheets get EXTERNCOUNT and a one-entry EXTERNSHEET of their own.
  if (!state_.biff8) {
    list->AddSmall(kExternCount, {1});
    TXLSRecordBody self;
    self.U8(1).U8(0x02);
    list->Add(kExternSheet, self);
  }
  const TXLSPageSetup& page = sheet.PageSetup();
  list->AddSmall(kPrintHeaders, {static_cast<std::uint16_t>(page.print_headers ? 1 : 0)});
  list->AddSmall(kPrintGridlines, {static_cast<std::uint16_t>(page.print_gridlines ? 1 : 0)});
  // GRIDSET holds the inverse of the PRINTGRIDLINES flag.
  list->AddSmall(kGridSet, {static_cast<std::uint16_t>(page.print_gridlines ? 0 : 1)});
  int row_levels = 0, column_levels = 0;
  const TXLSRowInfoList& rows = sheet.Rows();
  // A negative FirstRow ends the loop at once; rows with no entry are skipped.
  for (int r = rows.FirstRow(); r >= 0 && r <= rows.LastRow(); ++r) {
    if (const TXLSRowInfo* info = rows.Find(r)) {
      row_levels = std::max<int>(row_levels, info->outline_level);
    }
  }
  for (int c = 0; c < kXlsMaxColumns; ++c) {
    column_levels = std::max<int>(column_levels, sheet.Column(c).outline_level);
  }
  // Each outline level adds 29 to the width fields, and the count fields hold levels plus one, or
  // zero without outlining: two row levels give 58 and 3.
  list->AddSmall(kGuts, {static_cast<std::uint16_t>(row_levels * 29),
                         static_cast<std::uint16_t>(column_levels * 29),
                         static_cast<std::uint16_t>(row_levels ? row_levels + 1 : 0),
                         static_cast<std::uint16_t>(column_levels ? column_levels + 1 : 0)});
  list->AddSmall(kWsBool, {static_cast<std::uint16_t>(0x04C1 | (page.fit_to_pages ? 0x0100 : 0))});
  // Row breaks end at column 255 and column breaks at row 0xFFFF; PageBreaks writes that end only
  // in BIFF8.
  PageBreaks(page.row_breaks, kHorizontalPageBreaks, 255, list);
  PageBreaks(page.column_breaks, kVerticalPageBreaks, 0xFFFF, list);
  TXLSRecordBody setup;
  setup.U16(page.paper_size).U16(page.scale).U16(1).U16(0).U16(0).U16(2).U16(600).U16(600);
  setup.F64(page.header_margin).F64(page.footer_margin).U16(1);
  list->Add(kSetup, setup);
  if (sheet.Protected()) {
    const TXLSSheetProtection& protection = sheet.Protection();
    list->AddSmall(kProtect, {1});
    // A negative scenarios or objects value leaves its record out, while PROTECT and PASSWORD are
    // written for every protected sheet.
    if (protection.scenarios >= 0) {
      list->AddSmall(kScenProtect, {static_cast<std::uint16_t>(protection.scenarios)});
    }
    if (protection.objects >= 0) {
      list->AddSmall(kObjProtect, {static_cast<std::uint16_t>(protection.objects)});
    }
    list->AddSmall(kPassword, {protection.password_hash});
  }
  TXLSRecordBody dimensions;
  // With no cells (first_row negative) DIMENSIONS spans rows 0 to 0 and columns 0 to 256;
  // otherwise the end values are one past the last, so rows 2 to 5 and columns 1 to 3 give 2, 6,
  // 1, 4.
  int r1 = 0, r2 = 0, c1 = 0, c2 = 256;
  if (cells.first_row >= 0) {
    r1 = cells.first_row, r2 = cells.last_row + 1, c1 = cells.first_column,
    c2 = cells.last_column + 1;
  }
  if (state_.biff8) {
    dimensions.U32(r1).U32(r2);
  } else {
    dimensions.U16(r1).U16(r2);
  }
  dimensions.U16(c1).U16(c2).U16(0);
  list->Add(kDimensions, dimensions);
}

// An empty list writes no record. In BIFF8 each break is written as its index, 0 and `end`, so row
// breaks {10, 20} give 2, 10, 0, 255, 20, 0, 255; otherwise only the count and the indexes are
// written.
void TXlsSheetWriter::PageBreaks(const std::vector<int>& breaks, std::uint16_t id, unsigned end,
                                 TXLSRecordList* list) {
  if (breaks.empty()) return;
  TXLSRecordBody body;
  body.U16(static_cast<unsigned>(breaks.size()));
  for (int b : breaks) {
    body.U16(b);
    if (state_.biff8) body.U16(0).U16(end);
  }
  list->Add(id, body);
}

// Runs of consecutive existing columns with equal settings share one COLINFO: columns 3 to 5 alike
// and column 6 different give a record for 3 to 5 and another one starting at 6. Absent columns
// get no record.
void TXlsSheetWriter::ColumnInfos(IXLSWorksheet& sheet, TXLSRecordList* list) {
  int c = 0;
  while (c < kXlsMaxColumns) {
    const TXLSColumnInfo& info = sheet.Column(c);
    if (!info.exists) {
      ++c;
      continue;
    }
    int last = c;
    while (last + 1 < kXlsMaxColumns && sheet.Column(last + 1).exists &&
           sheet.Column(last + 1).SameSettings(info)) {
      ++last;
    }
    // A run longer than one column that reaches the last column is written as ending at 256.
    int written_last = (last == kXlsMaxColumns - 1 && last > c) ? 256 : last;
    // Hidden sets bit 0, 0x0002 is always set, and the outline level starts at bit 8, so a hidden
    // column at level 2 gives 0x0203.
    unsigned options = (info.hidden ? 1 : 0) | 0x0002 | (info.outline_level << 8);
    list->AddSmall(kColInfo,
                   {static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(written_last),
                    info.width, static_cast<std::uint16_t>(state_.numbers.FileXf(info.format)),
                    static_cast<std::uint16_t>(options), 2});
    c = last + 1;
  }
}

void TXlsSheetWriter::AfterCells(IXLSWorksheet& sheet, TXLSRecordList* list) {
  const TXLSPageSetup& page = sheet.PageSetup();
  // Margins are written in the order bottom, top, right, left.
  for (auto [id, value] :
       {std::pair{kBottomMargin, page.bottom_margin}, std::pair{kTopMargin, page.top_margin},
        std::pair{kRightMargin, page.right_margin}, std::pair{kLeftMargin, page.left_margin}}) {
    TXLSRecordBody body;
    body.F64(value);
    list->Add(id, body);
  }
  list->AddSmall(kVCenter, {static_cast<std::uint16_t>(page.center_vertically ? 1 : 0)});
  list->AddSmall(kHCenter, {static_cast<std::uint16_t>(page.center_horizontally ? 1 : 0)});
  // FOOTER comes before HEADER, and each holds the joined &L/&C/&R text.
  for (auto [id, parts] : {std::pair{kFooter, &page.footer}, std::pair{kHeader, &page.header}}) {
    TXLSRecordBody body;
    state_.LongString(body, HeaderText(*parts));
    list->Add(id, body);
  }
  const TXLSSheetView& view = sheet.View();
  // The view's state bits are cleared and rebuilt from the sheet: 0x0200 when it is selected,
  // 0x0400 when its visibility is 0.
  unsigned options = (view.options & ~TXLSSheetView::kStateBits) | (sheet.Selected() ? 0x0200 : 0) |
                     (sheet.Visibility() == 0 ? 0x0400 : 0);
  TXLSRecordBody window2;
  window2.U16(options).U16(view.top_row).U16(view.left_column);
  if (state_.biff8) {
    window2.U16(view.gridline_color).U16(0).U16(0).U16(0).U32(0);
  } else {
    window2.U32(0);
  }
  list->Add(kWindow2, window2);
  // SCL is written only for a zoom other than 100, as that zoom over 100.
  if (sheet.Zoom() != 100) list->AddSmall(kScl, {static_cast<std::uint16_t>(sheet.Zoom()), 100});
  if (!view.pane.empty()) list->Add(kPane, view.pane.data(), view.pane.size());
  // With no stored selections one fixed SELECTION is written; stored ones are copied byte for
  // byte.
  if (view.selections.empty()) {
    TXLSRecordBody selection;
    selection.U8(3).U16(0).U16(0).U16(0).U16(1).U16(0).U16(0).U8(0).U8(0);
    list->Add(kSelection, selection);
  }
  for (const std::vector<std::uint8_t>& selection : view.selections) {
    list->Add(kSelection, selection.data(), selection.size());
  }
  // STANDARDWIDTH when the file had one, or when the width differs from
  // what DEFCOLWIDTH gives.
  std::uint16_t characters = sheet.DefaultColumnCharacters();
  // A default of 8 characters implies kXlsDefaultColumnWidth, and any other count implies 296 per
  // character, so 10 characters imply 2960.
  std::uint16_t implied = characters == 8 ? kXlsDefaultColumnWidth : characters * 296;
  if (sheet.StandardWidthRead() || sheet.DefaultColumnWidth() != implied) {
    list->AddSmall(kStandardWidth, {sheet.DefaultColumnWidth()});
  }
  if (state_.CarriesKeptRecords()) list->Raw(sheet.KeptAfterWindow().Bytes());
  // CODENAME needs carried macro storage, a non-empty code name, and a file format of 2 for BIFF8
  // or 1 otherwise.
  if (state_.workbook.CarriedOver().macro_storage && !sheet.CodeName().empty() &&
      state_.workbook.FileFormat() == (state_.biff8 ? 2 : 1)) {
    TXLSRecordBody body;
    state_.LongString(body, sheet.CodeName());
    list->Add(kCodeName, body);
  }
  // A protected BIFF8 sheet gets FEATHEADR: the kept body as read when there is one, else a built
  // one.
  if (sheet.Protected() && state_.biff8) {
    const std::vector<std::uint8_t>& kept = sheet.Protection().feature_header;
    if (!kept.empty()) {
      list->Add(kFeatHeadr, kept.data(), kept.size());
    } else {
      TXLSRecordBody body;
      body.U16(kFeatHeadr).U16(0).U32(0).U32(0).U16(2).U8(1).U32(0xFFFFFFFF).U32(0x00004400);
      list->Add(kFeatHeadr, body);
    }
  }
  // EOF closes the after list and with it the substream.
  list->Empty(kEof);
}

}  // namespace velmora
