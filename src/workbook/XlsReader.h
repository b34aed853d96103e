#pragma once
// Reads an Excel binary workbook (BIFF8 "Workbook" or BIFF5 "Book" stream,
// in a compound file or as a bare stream) into a TXLSWorkbook. FORMAT.md
// lists the records read and the choices made.
//
// Results (XlsResult.h): kXlsOk; kXlsNotWorkbook when the file is not a
// compound file with a workbook stream nor a bare stream starting with a BOF
// record, or a damaged compound file (the workbook is left unchanged);
// kXlsFailed when the globals BOF has an unsupported version, the first
// substream is not the globals, a record body is shorter than its header
// says, a FONT record is malformed, or the workbook is encrypted (FILEPASS);
// kXlsStreamEnded when the stream ended inside a substream. With kXlsFailed
// and kXlsStreamEnded the workbook keeps what was read before the failure.
//
// Every length, count, index and offset read from the file is checked before
// use; memory stays within a small multiple of the file's size.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "workbook/XlsResult.h"

namespace velmora {

class TXLSWorkbook;

// Where and why an open failed.
struct TXLSReadError {
  // What `offset` counts in: "file" (the whole file, for a file that is no
  // workbook, a damaged container or a bare stream) or the name of the
  // workbook stream inside the container ("Workbook", "Book").
  std::string stream;
  std::uint64_t offset = 0;  // bytes from the start of `stream`
  int record_id = -1;        // the record being read there; -1 when none
  std::string message;
};

// Reads a whole .xls file held in memory. On kXlsOk, `*format` (when not
// null) is kXlsFormatBiff8 or kXlsFormatBiff5; on any other result, `*error`
// (when not null) says where the open failed.
int XlsReadBytes(TXLSWorkbook& workbook, std::span<const std::uint8_t> file, int* format,
                 TXLSReadError* error = nullptr);

// Reads the file `file_name` (UTF-16; "\" is taken as "/"). A file that
// cannot be read gives kXlsNotWorkbook.
int XlsReadFile(TXLSWorkbook& workbook, std::u16string_view file_name, int* format,
                TXLSReadError* error = nullptr);

}  // namespace velmora
