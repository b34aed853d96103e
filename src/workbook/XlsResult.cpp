/*
 * Turns a result code into a short message for display.
 */
#include "workbook/XlsResult.h"

namespace velmora {

std::string_view XlsResultMessage(int result) {
  switch (result) {
    case kXlsOk:
      return "opened";
    case kXlsFailed:
      return "unsupported, encrypted or malformed workbook (bad version, truncated or broken "
             "record)";
    case kXlsNotWorkbook:
      return "not an .xls workbook, or a damaged compound file";
    case kXlsStreamEnded:
      return "the workbook stream ended before its last EOF record";
  }
  // kXlsCannotCreate, kXlsNoFileName and any unknown number fall through to this phrase.
  return "the workbook could not be read";
}

}  // namespace velmora
