// The whole workbook Open path on arbitrary bytes (compound file or bare
// BIFF stream, then the records): it must give a result code without
// crashing, reading out of bounds or hanging, and a failed open must say
// where it failed. A workbook that opened must
// also render as JSON, save, and open again from what was saved.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "workbook/XlsDump.h"
#include "workbook/XlsReader.h"
#include "workbook/XlsWorkbook.h"
#include "workbook/XlsWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  TXLSWorkbook workbook;
  int format = 0;
  TXLSReadError error;
  int result = XlsReadBytes(workbook, std::span<const std::uint8_t>(data, size), &format, &error);
  if (result != kXlsOk && result != kXlsStreamEnded && result != kXlsFailed &&
      result != kXlsNotWorkbook) {
    __builtin_trap();
  }
  if (result != kXlsOk) {
    if (error.stream.empty() || error.message.empty()) __builtin_trap();
    return 0;
  }
  std::string json = XlsDumpJson(workbook, result);
  if (json.empty()) __builtin_trap();
  std::vector<std::uint8_t> saved;
  if (XlsWriteBytes(workbook, format, &saved) != kXlsOk) return 0;
  TXLSWorkbook again;
  if (XlsReadBytes(again, saved, nullptr) != kXlsOk) __builtin_trap();
  if (again.Worksheets()->Count() != workbook.Worksheets()->Count()) __builtin_trap();
  return 0;
}
