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

// The marker and the 4 bytes before the boundary.
constexpr std::uint64_t kDropped = kUploadedFileMarker.size() + 4;

// Blocks in which a spooled body is read.
constexpr std::size_t kReadBlock = 1024 * 1024;

std::optional<TUploadedFileRange> RangeBetween(std::optional<std::uint64_t> marker,
                                               std::optional<std::uint64_t> boundary) {
  if (!marker || !boundary || *boundary < *marker + kDropped) return std::nullopt;
  return TUploadedFileRange{*marker + kUploadedFileMarker.size(), *boundary - *marker - kDropped};
}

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

std::optional<TUploadedFileRange> FindUploadedFile(std::string_view body, std::string_view boundary,
                                                   txSearch& search) {
  std::optional<std::uint64_t> marker, found;
  search.Prepare(kUploadedFileMarker, /*case_insensitive=*/false);
  const std::size_t m = search.Locate(body, 0);
  if (m == std::string_view::npos) return std::nullopt;
  marker = m;
  if (!search.Prepare(boundary, /*case_insensitive=*/false)) return std::nullopt;
  const std::size_t b = search.Locate(body, m);
  if (b != std::string_view::npos) found = b;
  return RangeBetween(marker, found);
}

TUploadedFileScanner::TUploadedFileScanner(std::string boundary) : boundary_(std::move(boundary)) {
  search_.Prepare(kUploadedFileMarker, /*case_insensitive=*/false);
}

const std::string& TUploadedFileScanner::Pattern() const {
  static const std::string marker(kUploadedFileMarker);
  return marker_at_ ? boundary_ : marker;
}

void TUploadedFileScanner::Feed(std::string_view block) {
  const std::uint64_t start = fed_;
  fed_ += block.size();
  if (Done() || block.empty()) return;
  Scan(block, start);
}

void TUploadedFileScanner::Scan(std::string_view block, std::uint64_t start) {
  const std::size_t n = Pattern().size();
  // A match that begins in the tail and ends in this block: search the tail
  // joined with the block's first n - 1 bytes.
  if (!tail_.empty()) {
    std::string joined = tail_;
    joined.append(block.substr(0, n - 1));
    const std::size_t at = search_.Locate(joined, 0);
    if (at != std::string::npos) {
      const std::uint64_t match = tail_start_ + at;
      if (marker_at_) {
        boundary_at_ = match;
        return;
      }
      // The marker: the boundary is searched from the marker's first byte,
      // so what follows it in the tail is searched once more.
      marker_at_ = match;
      std::string rest = tail_.substr(at);
      const std::uint64_t rest_start = match;
      tail_.clear();
      if (!search_.Prepare(boundary_, /*case_insensitive=*/false)) return;
      Scan(rest, rest_start);
      if (!Done()) Scan(block, start);
      return;
    }
  }
  const std::size_t at = search_.Locate(block, 0);
  if (at != std::string::npos) {
    const std::uint64_t match = start + at;
    tail_.clear();
    if (marker_at_) {
      boundary_at_ = match;
      return;
    }
    marker_at_ = match;
    if (!search_.Prepare(boundary_, /*case_insensitive=*/false)) return;
    Scan(block.substr(at), match);
    return;
  }
  // No match begins before the block's last n - 1 bytes: keep those (with
  // what the tail still holds when the block is shorter).
  const std::size_t keep = n - 1;
  if (block.size() >= keep) {
    tail_.assign(block.substr(block.size() - keep));
    tail_start_ = start + block.size() - keep;
  } else {
    if (tail_.empty()) tail_start_ = start;
    tail_.append(block);
    if (tail_.size() > keep) {
      tail_start_ += tail_.size() - keep;
      tail_.erase(0, tail_.size() - keep);
    }
  }
}

std::optional<TUploadedFileRange> TUploadedFileScanner::Result() const {
  return RangeBetween(marker_at_, boundary_at_);
}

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
  const TUploadedFileRange range = ScanSpooledBody(spooled, boundary);
  if (!link_path.empty() && range.length > 0 && LinkSpoolFile(spooled, range, link_path)) {
    return true;
  }
  CopySpooledRange(spooled, range, target_fd);
  return false;
}

}  // namespace velmora
