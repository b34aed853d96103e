#pragma once
// Writes a TXLSWorkbook as an Excel binary workbook: a BIFF8 ("Workbook") or
// BIFF5 ("Book") stream in a compound file. FORMAT.md lists the records and
// the choices made. The model is not changed, except that a workbook without
// sheets gets "Sheet1" and the workbook's current format is set.

#include <cstdint>
#include <string_view>
#include <vector>

#include "workbook/XlsResult.h"

namespace velmora {

class TXLSWorkbook;

// The bare workbook stream, padded with zeros to a multiple of 512 bytes.
// `format`: kXlsFormatBiff8 or kXlsFormatBiff5. Always kXlsOk.
int XlsBuildStream(TXLSWorkbook& workbook, int format, std::vector<std::uint8_t>* stream);

// The complete compound file in memory. kXlsOk, or kXlsNotWorkbook when the
// container cannot be made (an entry carried over from an opened file that
// the container refuses).
int XlsWriteBytes(TXLSWorkbook& workbook, int format, std::vector<std::uint8_t>* file);

// Writes the compound file to `file_name` (UTF-16; "\" is taken as "/"),
// creating or replacing it. The bytes go to a temporary file in the same folder
// that is renamed into place when complete, so no reader sees a partial file.
// kXlsOk; kXlsFailed when the name is empty or blank, or a write failed;
// kXlsCannotCreate when the file cannot be created (missing folder, no
// permission); kXlsNotWorkbook when the container cannot be made (as
// XlsWriteBytes).
int XlsWriteFile(TXLSWorkbook& workbook, std::u16string_view file_name, int format);

// Renames the finished file `from` to `to` (file system paths in one
// folder), replacing a regular file there atomically: a reader sees the old
// file or the new one. An existing file is swapped with the new one and then
// removed, which spares the flush of the new file's data that some file
// systems (ext4) start when a rename replaces a file. False, with errno,
// when it fails; `from` is then left in place.
bool XlsMoveIntoPlace(const std::string& from, const std::string& to);

}  // namespace velmora
