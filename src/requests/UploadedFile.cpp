#include "requests/UploadedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "requests/Params.h"

namespace velmora {

namespace {

// Blocks in which a spooled body is read.
constexpr std::size_t kReadBlock = 1024 * 1024;

[[noreturn]] void ThrowStreamReadError() {
  throw std::runtime_error(std::string(kStreamReadError));
}

[[noreturn]] void ThrowWriteError(int error) {
  throw std::runtime_error("Cannot write the uploaded file. " + std::string(std::strerror(error)));
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowWriteError(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t ReadAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) {
      throw std::runtime_error("Cannot read the request body. " +
                               std::string(std::strerror(errno)));
    }
  }
}

// Copies `length` bytes at `offset` of `source_fd` to `target_fd`'s current
// position: in the kernel where it can, else through a buffer.
void CopyRange(int source_fd, std::uint64_t offset, std::uint64_t length, int target_fd) {
  loff_t from = static_cast<loff_t>(offset);
  while (length > 0) {
    const ssize_t copied = ::copy_file_range(
        source_fd, &from, target_fd, nullptr,
        static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 30)), 0);
    if (copied > 0) {
      length -= static_cast<std::uint64_t>(copied);
      continue;
    }
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF) {
      ThrowWriteError(errno);
    }
    break;  // no kernel copy between these files, or the source ended early
  }
  std::vector<char> buffer(length > 0 ? std::min<std::uint64_t>(length, kReadBlock) : 0);
  while (length > 0) {
    const std::size_t got =
        ReadAt(source_fd, buffer.data(),
               static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size())),
               static_cast<std::uint64_t>(from));
    if (got == 0) ThrowStreamReadError();  // the spool is shorter than it said
    WriteAll(target_fd, std::string_view(buffer.data(), got));
    from += static_cast<loff_t>(got);
    length -= got;
  }
}

}  // namespace

namespace {

// The rule over a spooled body, its head and then its file read in blocks;
// throws "Stream read error".
TUploadedFileRange ScanSpooledBody(const TSpooledBody& spooled, std::string boundary) {
  TUploadedFileScanner scanner(std::move(boundary));
  scanner.Feed(spooled.head);
  const std::uint64_t in_file = spooled.size - spooled.head.size();
  std::vector<char> buffer(kReadBlock);
  for (std::uint64_t offset = 0; offset < in_file && !scanner.Done();) {
    const std::size_t got = ReadAt(
        spooled.file.Get(), buffer.data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), in_file - offset)), offset);
    if (got == 0) break;
    scanner.Feed(std::string_view(buffer.data(), got));
    offset += got;
  }
  const std::optional<TUploadedFileRange> range = scanner.Result();
  if (!range) ThrowStreamReadError();
  return *range;
}

// Copies `range` of a spooled body (from its head, then its file) to
// `target_fd`.
void CopySpooledRange(const TSpooledBody& spooled, TUploadedFileRange range, int target_fd) {
  const std::uint64_t head = spooled.head.size();
  if (range.offset < head) {
    const std::uint64_t from_head = std::min(range.length, head - range.offset);
    WriteAll(target_fd, std::string_view(spooled.head).substr(range.offset, from_head));
    range.offset += from_head;
    range.length -= from_head;
  }
  CopyRange(spooled.file.Get(), range.offset - head, range.length, target_fd);
}

// Cuts the spool file to `range` of its body and links it as `link_path`,
// when the range starts the file and the file system is the same.
bool LinkSpoolFile(const TSpooledBody& spooled, const TUploadedFileRange& range,
                   const std::string& link_path) {
  const int fd = spooled.file.Get();
  struct stat spool_info {};
  struct stat folder_info {};
  std::string folder = link_path.substr(0, link_path.find_last_of('/') + 1);
  if (folder.empty()) folder = ".";
  if (range.offset != spooled.head.size() || ::fstat(fd, &spool_info) != 0 ||
      ::stat(folder.c_str(), &folder_info) != 0 || spool_info.st_dev != folder_info.st_dev ||
      spool_info.st_nlink != 0) {
    return false;
  }
  // Only bytes after the range go: a copy can still follow when the link
  // fails.
  if (::ftruncate(fd, static_cast<off_t>(range.length)) != 0) return false;
  ::fchmod(fd, 0644);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, link_path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

void ExtractUploadedFile(const THttpRequest& request, txSearch& search, int target_fd) {
  ExtractUploadedFileOrLink(request, search, target_fd, std::string());
}

bool ExtractUploadedFileOrLink(const THttpRequest& request, txSearch& search, int target_fd,
                               const std::string& link_path) {
  const std::string boundary = GetHeaderParam(request.content_type, "boundary");
  if (request.spooled_body == nullptr) {
    const std::optional<TUploadedFileRange> range =
        FindUploadedFile(request.body, boundary, search);
    if (!range) ThrowStreamReadError();
    WriteAll(target_fd, std::string_view(request.body).substr(range->offset, range->length));
    return false;
  }
  const TSpooledBody& spooled = *request.spooled_body;
  // The HTTP layer ran the rule as the body arrived, as a rule with the same
  // boundary.
  if (spooled.scanned && spooled.scanned_boundary == boundary && !spooled.range) {
    ThrowStreamReadError();
  }
  const TUploadedFileRange range = spooled.scanned && spooled.scanned_boundary == boundary
                                       ? *spooled.range
                                       : ScanSpooledBody(spooled, boundary);
  if (!link_path.empty() && range.length > 0 && LinkSpoolFile(spooled, range, link_path)) {
    return true;
  }
  CopySpooledRange(spooled, range, target_fd);
  return false;
}

}  // namespace velmora
