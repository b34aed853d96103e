#pragma once
// Ids of the BIFF records the workbook reads and writes, and the values of
// their fields that more than one unit needs. FORMAT.md says which records
// are written and read, and how.

#include <cstdint>

namespace velmora::xls_record {

// Record ids, in numeric order.
enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kCalcCount = 0x000C,
  kCalcMode = 0x000D,
  kPrecision = 0x000E,
  kRefMode = 0x000F,
  kDelta = 0x0010,
  kIteration = 0x0011,
  kProtect = 0x0012,
  kPassword = 0x0013,
  kHeader = 0x0014,
  kFooter = 0x0015,
  kExternCount = 0x0016,
  kExternSheet = 0x0017,
  kName = 0x0018,
  kVerticalPageBreaks = 0x001A,
  kHorizontalPageBreaks = 0x001B,
  kNote = 0x001C,
  kSelection = 0x001D,
  kDateMode = 0x0022,
  kLeftMargin = 0x0026,
  kRightMargin = 0x0027,
  kTopMargin = 0x0028,
  kBottomMargin = 0x0029,
  kPrintHeaders = 0x002A,
  kPrintGridlines = 0x002B,
  kFilePass = 0x002F,
  kFont = 0x0031,
  kContinue = 0x003C,
  kWindow1 = 0x003D,
  kBackup = 0x0040,
  kPane = 0x0041,
  kCodePage = 0x0042,
  kDefColWidth = 0x0055,
  kObj = 0x005D,
  kSaveRecalc = 0x005F,
  kObjProtect = 0x0063,
  kColInfo = 0x007D,
  kGuts = 0x0080,
  kWsBool = 0x0081,
  kGridSet = 0x0082,
  kHCenter = 0x0083,
  kVCenter = 0x0084,
  kBoundSheet = 0x0085,
  kCountry = 0x008C,
  kPalette = 0x0092,
  kStandardWidth = 0x0099,
  kFilterMode = 0x009B,
  kFnGroupCount = 0x009C,
  kAutoFilterInfo = 0x009D,
  kAutoFilter = 0x009E,
  kScl = 0x00A0,
  kSetup = 0x00A1,
  kMulRk = 0x00BD,
  kMulBlank = 0x00BE,
  kObProj = 0x00D3,
  kRString = 0x00D6,
  kDbCell = 0x00D7,
  kBookBool = 0x00DA,
  kScenProtect = 0x00DD,
  kXf = 0x00E0,
  kMergedCells = 0x00E5,
  kMsoDrawingGroup = 0x00EB,
  kMsoDrawing = 0x00EC,
  kMsoDrawingSelection = 0x00ED,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kExtSst = 0x00FF,
  kDsf = 0x0161,
  kSupBook = 0x01AE,
  kCondFmt = 0x01B0,
  kCf = 0x01B1,
  kDVal = 0x01B2,
  kTxo = 0x01B6,
  kHLink = 0x01B8,
  kCodeName = 0x01BA,
  kDv = 0x01BE,
  kRecalcId = 0x01C1,
  kDimensions = 0x0200,
  kBlank = 0x0201,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRow = 0x0208,
  kIndex = 0x020B,
  kArray = 0x0221,
  kDefaultRowHeight = 0x0225,
  kWindow2 = 0x023E,
  kRk = 0x027E,
  kStyle = 0x0293,
  kFormat = 0x041E,
  kShrFmla = 0x04BC,
  kHLinkTooltip = 0x0800,
  kBof = 0x0809,
  kFeatHeadr = 0x0867,
};

// BIFF versions in a BOF record.
inline constexpr std::uint16_t kBiff5 = 0x0500;
inline constexpr std::uint16_t kBiff8 = 0x0600;

// Substream types in a BOF record.
inline constexpr std::uint16_t kBofGlobals = 0x0005;
inline constexpr std::uint16_t kBofWorksheet = 0x0010;
inline constexpr std::uint16_t kBofChart = 0x0020;

}  // namespace velmora::xls_record
