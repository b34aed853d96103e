/*
 * Sends files with sendfile(2), falling back to pread and write on file systems that cannot
 * splice, writes whole buffers through write_some, and waits with poll. Each wait ends at the time
 * CallDeadline gives, which SendFile renews after every move so the progress limit counts from the
 * last progress.
 */
#include "requests/SocketStream.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "base/OutsideWait.h"

namespace velmora {

namespace {

// The most one sendfile(2) call is asked to move.
constexpr std::uint64_t kSendFileChunk = 1ull << 30;
// The buffer of a file sent without sendfile(2).
constexpr std::size_t kCopyChunk = 256 * 1024;

}  // namespace

bool TSocketStream::SendFile(int file_fd, std::uint64_t length) {
  off_t offset = 0;
  TClock::time_point until = CallDeadline();
  while (static_cast<std::uint64_t>(offset) < length) {
    // Each call asks for at most kSendFileChunk: 3 GiB to send takes at least three calls of 1
    // GiB.
    const std::size_t want = static_cast<std::size_t>(
        std::min(length - static_cast<std::uint64_t>(offset), kSendFileChunk));
    const ssize_t sent = ::sendfile(fd_, file_fd, &offset, want);
    if (sent > 0) {
      Metrics::AddBytesOut(static_cast<std::uint64_t>(sent));
      // Progress made: the progress time-out restarts from now, still capped by the absolute
      // deadline.
      until = CallDeadline();
      continue;
    }
    if (sent == 0) return false;  // the file shrank: the announced length cannot be met
    if (errno == EINTR) continue;
    // offset already counts what sendfile moved, so the copy resumes there.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      // A file system that cannot splice: read and write instead.
      return CopyFile(file_fd, static_cast<std::uint64_t>(offset), length);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    beast::error_code ec;
    // Socket buffer full: wait for room; a time-out or poll error ends the send.
    if (!Wait(POLLOUT, until, ec)) return false;
  }
  return true;
}

bool TSocketStream::CopyFile(int file_fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<char> chunk(kCopyChunk);
  while (offset < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - offset));
    // pread reads at offset without moving the file's position.
    const ssize_t got = ::pread(file_fd, chunk.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // the file shrank
    if (!WriteAll(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) return false;
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool TSocketStream::WriteAll(const std::vector<net::const_buffer>& pieces) {
  // buffers_suffix remembers how far the writes got across pieces, so a partial write resumes
  // mid-piece.
  beast::buffers_suffix<std::vector<net::const_buffer>> rest(pieces);
  while (beast::buffer_bytes(rest) != 0) {
    beast::error_code ec;
    const std::size_t sent = write_some(rest, ec);
    if (ec) return false;
    rest.consume(sent);
  }
  return true;
}

bool TSocketStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    beast::error_code ec;
    const std::size_t sent = write_some(net::buffer(data.data(), data.size()), ec);
    if (ec) return false;
    data.remove_prefix(sent);
  }
  return true;
}

TSocketStream::TClock::time_point TSocketStream::CallDeadline() const {
  TClock::time_point until = TClock::time_point::max();
  // Example: a progress limit of 5 s with a deadline 3 s away gives the deadline; with neither
  // set, max means no limit.
  if (progress_) until = TClock::now() + *progress_;
  if (deadline_) until = std::min(until, *deadline_);
  return until;
}

bool TSocketStream::Wait(short events, TClock::time_point until, beast::error_code& ec) {
  for (;;) {
    int timeout_ms = -1;
    if (until != TClock::time_point::max()) {
      // Rounded up, so 0.4 ms left still waits 1 ms instead of polling with 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - TClock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      // Clamped to 2^30 ms to fit poll's int timeout; the loop recomputes after each wake.
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd entry{fd_, events, 0};
    int ready;
    {
      TOutsideWait waiting;
      ready = ::poll(&entry, 1, timeout_ms);
    }
    if (ready > 0) return true;  // errors and hang-ups surface in the next call
    if (ready < 0 && errno != EINTR) {
      ec = beast::error_code(errno, beast::system_category());
      return false;
    }
  }
}

}  // namespace velmora
