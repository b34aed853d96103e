#pragma once
// Result codes of the workbook's open and save operations. The numeric
// values are what callers compare and store, so they never change.

#include <string_view>

namespace velmora {

enum TXLSResult : int {
  kXlsOk = 1,
  // Open: the globals BOF has an unsupported version, the first substream is
  // not the globals, a record body is shorter than its header says, a FONT
  // record is malformed, or the workbook is encrypted. Save: the file name is
  // empty or blank, or a write failed.
  kXlsFailed = -1,
  // Save: the file cannot be created (missing folder, no permission).
  kXlsCannotCreate = -2,
  // Open: not a compound file with a workbook stream nor a bare stream
  // starting with a BOF record, a damaged compound file, or a file that
  // cannot be read. Save: the compound file cannot be made.
  kXlsNotWorkbook = -3,
  // Save without a file name remembered from an earlier open or save.
  kXlsNoFileName = -4,
  // Open: the stream ended inside a substream.
  kXlsStreamEnded = 100,
};

// What a result means, in a few words ("not an .xls workbook, or a damaged
// compound file" for kXlsNotWorkbook ...); a general phrase for any other
// number.
std::string_view XlsResultMessage(int result);

}  // namespace velmora
