// The workbook's file operations: Open, Save and SaveAs hand the model to
// the reader and the writer, which both build on the model; kept apart from
// the model's own unit so that the model does not depend on them.

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "text/CodePage.h"
#include "workbook/XlsReader.h"
#include "workbook/XlsResult.h"
#include "workbook/XlsWorkbook.h"
#include "workbook/XlsWriter.h"

namespace velmora {
namespace {

// The path the file system sees: UTF-8, "\" taken as "/".
std::string FileSystemPath(std::u16string_view file_name) {
  std::string path = Utf16ToUtf8(file_name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// A name in `folder` (ending in a separator, or empty for the current
// folder) for a save to go to before it is renamed into place: ".~", 12 hex
// digits, ".tmp" (18 bytes, whatever the final name's length). It is
// created empty, so that no other save takes it, and given both as the
// writer's UTF-16 name and as the file system's path. False when the folder
// does not take a new file.
bool CreateTemporary(std::u16string_view folder, std::u16string* name, std::string* path) {
  static std::atomic<std::uint64_t> tries{0};
  const std::string folder_path = FileSystemPath(folder);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Random where the system gives it, else the clock mixed with a count
    // of tries; a name already taken only costs another try.
    std::uint64_t token = 0;
    if (::getrandom(&token, sizeof token, GRND_NONBLOCK) != sizeof token) {
      token =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    token ^= tries.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    char base[24];
    std::snprintf(base, sizeof base, ".~%012llx.tmp",
                  static_cast<unsigned long long>(token & 0xFFFFFFFFFFFFull));
    *path = folder_path + base;
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      *name = std::u16string(folder) + Utf8ToUtf16(base);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

int TXLSWorkbook::SaveAs(std::u16string_view file_name) {
  return SaveAs(file_name, default_save_format_);
}

// The writer puts the file under a temporary name made from the name it is
// given (that name plus a few characters), which a final name near the
// 255-byte limit would push past it. So the writer gets a short temporary
// name, and the finished file is renamed from it to the final name.
int TXLSWorkbook::SaveAs(std::u16string_view file_name, int format) {
  if (file_name.find_first_not_of(u" \t") == std::u16string_view::npos) return kXlsFailed;
  const std::size_t slash = file_name.find_last_of(u"/\\");
  const std::u16string_view folder =
      slash == std::u16string_view::npos ? std::u16string_view() : file_name.substr(0, slash + 1);
  if (folder.size() == file_name.size()) return kXlsCannotCreate;  // no file name after the folder
  std::u16string temporary_name;
  std::string temporary_path;
  if (!CreateTemporary(folder, &temporary_name, &temporary_path)) return kXlsCannotCreate;
  int result = XlsWriteFile(*this, temporary_name, format);
  if (result == kXlsOk &&
      ::rename(temporary_path.c_str(), FileSystemPath(file_name).c_str()) != 0) {
    result = kXlsCannotCreate;
  }
  if (result != kXlsOk) {
    ::unlink(temporary_path.c_str());
    return result;
  }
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
