// /importexcel: a workbook uploaded in a multipart body, stored under
// "Excel\Import\" and answered with its first sheet's rows as a ListData
// document.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/Log.h"
#include "commands/sheets/SheetCommands.h"
#include "commands/sheets/SheetImport.h"
#include "requests/HttpServer.h"
#include "requests/SharedRandom.h"
#include "requests/StaticFiles.h"
#include "requests/UploadedFile.h"
#include "text/CodePage.h"
#include "workbook/XlsResult.h"
#include "workbook/XlsWorkbook.h"
#include "workbook/XlsWriter.h"

namespace velmora {

namespace {

constexpr std::string_view kImportFolder = "Excel\\Import";

// Longest name part (session id and request id, escaped) kept as it is; a
// longer one is cut and told apart from others by a hash of the whole.
constexpr std::size_t kLongestNamePart = 200;

// Bytes of the answer written to its file at a time.
constexpr std::size_t kAnswerPiece = 1 << 20;

// An unnamed file in `host_folder`, open for reading and writing, gone when
// closed; not open when the file system has no such files.
TFileHandle UnnamedFile(std::string_view host_folder) {
  return TFileHandle(
      ::open(HostPathToFileSystem(host_folder).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

// Writes all of `bytes` at the file's position; false when a write fails.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Removes a temporary file when the command leaves before it was moved.
class TTemporaryFile {
 public:
  explicit TTemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TTemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;
  const std::string& Path() const { return path_; }
  // Renames it to `target`; throws with `target_text` (host text) in the
  // message when that fails.
  void MoveTo(const std::string& target, const std::string& target_text) {
    if (!XlsMoveIntoPlace(path_, target)) {
      throw std::runtime_error("Cannot create file \"" + target_text + "\". " +
                               std::strerror(errno));
    }
    path_.clear();
  }

 private:
  std::string path_;
};

std::string HexOf(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) hex[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return hex;
}

}  // namespace

std::string ImportFileName(std::string_view session_id, std::string_view request_id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto escape = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
          (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
          (byte == '.' && !out.empty())) {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 15]);
      }
    }
    return out;
  };
  std::string name = escape(session_id) + "_" + escape(request_id);
  if (name.size() > kLongestNamePart) {
    // Two FNV-1a hashes of different seeds over the whole original text.
    std::uint64_t first = 14695981039346656037ull, second = 0x9E3779B97F4A7C15ull;
    const auto mix = [&](std::string_view text) {
      for (char c : text) {
        first = (first ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        second = (second ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      }
    };
    mix(session_id);
    mix(std::string_view("\0", 1));
    mix(request_id);
    name.resize(kLongestNamePart - 33);
    name += "~" + HexOf(first) + HexOf(second);
  }
  return name + ".xls";
}

void ImportExcelCommand(TSheetCommandContext& context) {
  TRequestContext& request = context.request;
  CreateFolder(kExcelFolder);
  CreateFolder(kImportFolder);
  const std::string path =
      std::string(kImportFolder) + "\\" + ImportFileName(request.session_id, request.request_id);
  request.DebugLog("File name: " + path);

  // The upload is written under a temporary name, read from there and then
  // renamed into place, so that an import of the same name never reads a
  // half-written file and each reads its own.
  TTemporaryFile temporary(HostPathToFileSystem(std::string(kImportFolder) + "\\~" +
                                                RandomKey(request.random, 12) + ".tmp"));
  const int fd = ::open(temporary.Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const std::string reason = std::strerror(errno);
    throw std::runtime_error("Cannot create file \"" + path + "\". " + reason);
  }
  // The file part, from a body in memory or spooled to a file alike.
  try {
    ExtractUploadedFile(request.request, request.search, fd);
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) != kStreamReadError) {
      ::close(fd);
      throw std::runtime_error("Cannot write file \"" + path + "\". " + e.what());
    }
    // The stored file stays, empty, as after any failed extraction.
    const bool emptied = ::ftruncate(fd, 0) == 0;
    ::close(fd);
    if (emptied) temporary.MoveTo(HostPathToFileSystem(path), path);
    throw;
  }
  if (::close(fd) != 0) {
    throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(errno));
  }

  TXLSWorkbook workbook;
  const int opened = workbook.Open(Utf8ToUtf16(temporary.Path()));
  temporary.MoveTo(HostPathToFileSystem(path), path);
  if (opened != kXlsOk) {
    throw std::runtime_error("Cannot read " + path +
                             " as a workbook: " + std::string(XlsResultMessage(opened)));
  }
  IXLSWorksheet* sheet = workbook.Worksheets()->Item(1);
  if (sheet == nullptr) throw std::runtime_error("The workbook " + path + " has no sheet");

  const TSheetImport rows(workbook, *sheet);
  request.DebugLog("Field count: " + std::to_string(rows.FieldCount()));
  // In plain form the document is written in pieces to an unnamed file and
  // sent from there, so that the answer does not hold memory of its size
  // while the workbook is still open; in the transport form (one value,
  // compressed or enciphered whole) it is built in memory.
  TFileHandle answer_file;
  if (!request.transport.HexForm()) answer_file = UnnamedFile(kImportFolder);
  if (answer_file.IsOpen()) {
    bool written = true;
    std::string piece;
    piece.reserve(kAnswerPiece + kAnswerPiece / 4);
    rows.WriteListData(piece, kAnswerPiece, [&](std::string& text) {
      written = written && WriteAll(answer_file.Get(), text);
      text.clear();
    });
    if (written) {
      workbook.Close();
      request.response.status = 200;
      request.response.body.clear();
      request.response.file = std::move(answer_file);
      return;
    }
  }
  std::string document = rows.ListData();
  workbook.Close();
  request.AnswerOwned(std::move(document));
}

}  // namespace velmora
