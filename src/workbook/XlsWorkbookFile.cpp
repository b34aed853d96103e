// The workbook's file operations: Open, Save and SaveAs hand the model to
// the reader and the writer, which both build on the model; kept apart from
// the model's own unit so that the model does not depend on them.

#include <string>

#include "workbook/XlsReader.h"
#include "workbook/XlsResult.h"
#include "workbook/XlsWorkbook.h"
#include "workbook/XlsWriter.h"

namespace velmora {

int TXLSWorkbook::SaveAs(std::u16string_view file_name) {
  return SaveAs(file_name, default_save_format_);
}

// The writer puts the file under a short temporary name in its folder and
// renames it into place when it is complete.
int TXLSWorkbook::SaveAs(std::u16string_view file_name, int format) {
  const int result = XlsWriteFile(*this, file_name, format);
  if (result != kXlsOk) return result;
  file_name_ = std::u16string(file_name);
  file_format_ = format;
  return result;
}

int TXLSWorkbook::Save() {
  if (file_name_.empty()) return kXlsNoFileName;
  std::u16string name = file_name_;
  return SaveAs(name, file_format_ ? file_format_ : default_save_format_);
}

int TXLSWorkbook::Open(std::u16string_view file_name) {
  int format = 0;
  int result = XlsReadFile(*this, file_name, &format);
  if (result == kXlsOk) {
    file_name_ = std::u16string(file_name);
    file_format_ = format;
  }
  return result;
}

}  // namespace velmora
