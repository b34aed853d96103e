#include "workbook/XlsWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>
#include <stdexcept>
#include <string>

#include "text/CodePage.h"
#include "workbook/Cfb.h"
#include "workbook/XlsGlobalsWriter.h"
#include "workbook/XlsRecordStream.h"
#include "workbook/XlsSheetWriter.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

// Builds the stream: the globals writer and one sheet writer per sheet, all
// numbering formats, fonts and strings the same way.
class TWriter {
 public:
  TWriter(TXLSWorkbook& workbook, int format) : state_(workbook, format), globals_(state_) {}

  // Builds every record list of the stream; Pieces then gives them in order.
  void Build() {
    IXLSWorkSheets& sheets = *state_.workbook.Worksheets();
    if (sheets.Count() == 0) sheets.Add();
    state_.Prepare();
    globals_.Write();
    std::size_t boundsheets = 0;
    for (int i = 1; i <= sheets.Count(); ++i) {
      boundsheets += globals_.BoundSheetSize(*sheets.Item(i));
    }
    std::size_t position = globals_.Head().Size() + boundsheets + globals_.Tail().Size();
    std::vector<std::uint32_t> sheet_positions;
    TXlsSheetWriter sheet_writer(state_);
    for (int i = 1; i <= sheets.Count(); ++i) {
      sheet_positions.push_back(static_cast<std::uint32_t>(position));
      sheet_lists_.push_back(sheet_writer.Write(*sheets.Item(i), position));
      position += sheet_lists_.back().Size();
    }
    for (int i = 1; i <= sheets.Count(); ++i) {
      globals_.BoundSheet(*sheets.Item(i), sheet_positions[i - 1]);
    }
    stream_size_ = position;
  }

  // The stream's bytes after Build, in order, padded with zeros to a
  // multiple of 512 bytes. They point into this writer's lists.
  std::vector<std::span<const std::uint8_t>> Pieces() const {
    static constexpr std::uint8_t kZeros[512] = {};
    std::vector<std::span<const std::uint8_t>> pieces;
    auto add = [&pieces](const TXLSRecordList& list) {
      if (list.Size()) pieces.emplace_back(list.Data(), list.Size());
    };
    add(globals_.Head());
    add(globals_.Tail());
    for (const TXlsSheetLists& lists : sheet_lists_) {
      for (const TXLSRecordList* list :
           {&lists.begin, &lists.before, &lists.table, &lists.drawings, &lists.after}) {
        add(*list);
      }
    }
    if (std::size_t padding = (512 - stream_size_ % 512) % 512)
      pieces.emplace_back(kZeros, padding);
    return pieces;
  }

 private:
  TXlsWriteState state_;
  TXlsGlobalsWriter globals_;
  std::vector<TXlsSheetLists> sheet_lists_;
  std::size_t stream_size_ = 0;  // before padding
};

std::string FileSystemPath(std::u16string_view file_name) {
  std::string path = Utf16ToUtf8(file_name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

void JoinPieces(const std::vector<std::span<const std::uint8_t>>& pieces,
                std::vector<std::uint8_t>* bytes) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  bytes->clear();
  bytes->reserve(size);
  for (const auto& piece : pieces) bytes->insert(bytes->end(), piece.begin(), piece.end());
}

}  // namespace

int XlsBuildStream(TXLSWorkbook& workbook, int format, std::vector<std::uint8_t>* stream) {
  workbook.SetCurrentFormat(format);
  TWriter writer(workbook, format);
  writer.Build();
  JoinPieces(writer.Pieces(), stream);
  return kXlsOk;
}

namespace {

// The compound file's tree: the workbook stream (first child, its bytes
// given separately) and what an opened file carried over when it is saved
// in the format it came in.
TCfbNode FileTree(TXLSWorkbook& workbook, int format) {
  TCfbNode root;
  root.name = u"Root Entry";
  root.is_storage = true;
  TCfbNode stream;
  stream.name = format == kXlsFormatBiff5 ? u"Book" : u"Workbook";
  root.children.push_back(std::move(stream));
  const TXLSCarriedOver& carried = workbook.CarriedOver();
  if (workbook.FileFormat() == format) {
    if (carried.macro_storage) root.children.push_back(*carried.macro_storage);
    if (carried.controls) root.children.push_back(*carried.controls);
  }
  return root;
}

// Writes every piece to `fd`, up to IOV_MAX at a time; false on a failed or
// short write that cannot go on.
bool WritePieces(int fd, const std::vector<std::span<const std::uint8_t>>& pieces) {
  std::vector<iovec> vectors;
  for (const auto& piece : pieces) {
    if (!piece.empty()) {
      vectors.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
    }
  }
  std::size_t first = 0;
  while (first < vectors.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, vectors.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::size_t done = static_cast<std::size_t>(n);
    while (first < vectors.size() && done >= vectors[first].iov_len)
      done -= vectors[first++].iov_len;
    if (done > 0) {
      vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + done;
      vectors[first].iov_len -= done;
    }
  }
  return true;
}

}  // namespace

int XlsWriteBytes(TXLSWorkbook& workbook, int format, std::vector<std::uint8_t>* file) {
  workbook.SetCurrentFormat(format);
  TWriter writer(workbook, format);
  writer.Build();
  try {
    const TCfbNode tree = FileTree(workbook, format);
    JoinPieces(CfbLayout(tree, {{&tree.children[0], writer.Pieces()}}).pieces, file);
  } catch (const std::logic_error&) {  // a carried-over entry the container refuses
    return kXlsNotWorkbook;
  }
  return file->empty() ? kXlsNotWorkbook : kXlsOk;
}

int XlsWriteFile(TXLSWorkbook& workbook, std::u16string_view file_name, int format) {
  if (file_name.find_first_not_of(u" \t") == std::u16string_view::npos) return kXlsFailed;
  std::string path = FileSystemPath(file_name);
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return kXlsCannotCreate;

  // The stream stays in the writer's record lists and the container is laid
  // out around it: the file is written from the pieces without gathering
  // them into one buffer first.
  workbook.SetCurrentFormat(format);
  TWriter writer(workbook, format);
  writer.Build();
  const TCfbNode tree = FileTree(workbook, format);
  TCfbImage image;
  try {
    image = CfbLayout(tree, {{&tree.children[0], writer.Pieces()}});
  } catch (const std::logic_error&) {
    return kXlsNotWorkbook;
  }

  // A short temporary name (12 bytes, whatever the final name's length),
  // created exclusively in the target's folder, renamed into place when the
  // file is complete.
  std::string temporary = (slash == std::string::npos ? std::string() : folder) + ".~xls.XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return kXlsCannotCreate;
  ::fchmod(fd, 0644);
  bool written = WritePieces(fd, image.pieces);
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(temporary.c_str());
    return kXlsFailed;
  }
  if (!XlsMoveIntoPlace(temporary, path)) {
    ::unlink(temporary.c_str());
    return kXlsCannotCreate;
  }
  return kXlsOk;
}

bool XlsMoveIntoPlace(const std::string& from, const std::string& to) {
  struct stat target {};
  if (::lstat(to.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
      ::unlink(from.c_str());  // the replaced file, now under the temporary name
      return true;
    }
    // A file system without the exchange, or the target changed: a plain
    // rename below.
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace velmora
