#pragma once
// Reads an Excel binary workbook (BIFF8 "Workbook" or BIFF5 "Book" stream,
// in a compound file or as a bare stream) into a TXLSWorkbook. FORMAT.md
// lists the records read and the choices made.
//
// Result codes: 1 success; -3 not a compound file with a workbook stream nor
// a bare stream starting with a BOF record, or a damaged compound file (the
// workbook is left unchanged); -1 the globals BOF has an unsupported version,
// the first substream is not the globals, a record body is shorter than its
// header says, a FONT record is malformed, or the workbook is encrypted
// (FILEPASS); 100 the stream ended inside a substream. With -1 and 100 the
// workbook keeps what was read before the failure.
//
// Every length, count, index and offset read from the file is checked before
// use; memory stays within a small multiple of the file's size.

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora {

class TXLSWorkbook;

// Reads a whole .xls file held in memory. On 1, `*format` (when not null) is
// kXlsFormatBiff8 or kXlsFormatBiff5.
int XlsReadBytes(TXLSWorkbook& workbook, std::span<const std::uint8_t> file, int* format);

// Reads the file `file_name` (UTF-16; "\" is taken as "/"). A file that
// cannot be read gives -3.
int XlsReadFile(TXLSWorkbook& workbook, std::u16string_view file_name, int* format);

}  // namespace velmora
