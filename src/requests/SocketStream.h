#pragma once
// A blocking-style stream over a non-blocking socket, for Beast's synchronous
// algorithms and for sending files. A worker thread reads a request's body
// and writes its answer through it; every wait is bounded and counts as a
// wait for something outside the process (TOutsideWait).

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/Metrics.h"

namespace velmora {

namespace beast = boost::beast;
namespace net = boost::asio;

// A blocking-style stream over a non-blocking socket, for Beast's synchronous
// algorithms. Every call waits with poll(2) for at most the earlier of an
// absolute deadline and a progress time-out, then fails with
// beast::error::timeout. A shutdown(2) of the socket from another thread
// wakes a waiting call. Bytes moved count in Metrics' bytes in and out.
class TSocketStream {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TSocketStream(int fd) : fd_(fd) {}

  // `deadline`: absolute end for every call until changed; `progress`: each
  // call must make progress within this time. Either may be absent.
  void SetLimits(std::optional<TClock::time_point> deadline,
                 std::optional<std::chrono::milliseconds> progress) {
    deadline_ = deadline;
    progress_ = progress;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    iovec iov[kMaxBuffers];
    const int count = Gather(buffers, iov);
    return Transfer(POLLIN, count, ec, [&] { return ::readv(fd_, iov, count); });
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    iovec iov[kMaxBuffers];
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(Gather(buffers, iov));
    const int flags = MSG_NOSIGNAL | (more_follows_ ? MSG_MORE : 0);
    return Transfer(POLLOUT, static_cast<int>(message.msg_iovlen), ec,
                    [&] { return ::sendmsg(fd_, &message, flags); });
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    return ThrowOnError(read_some(buffers, ec), ec);
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    return ThrowOnError(write_some(buffers, ec), ec);
  }

  // While set, writes tell the kernel that more data follows at once (the
  // header of an answer whose file body goes out with sendfile), so the two
  // can leave in full packets despite TCP_NODELAY.
  void SetMoreFollows(bool more) { more_follows_ = more; }

  // Sends the first `length` bytes of the file `file_fd` with sendfile(2)
  // (the file's own offset is left alone); false on error or time-out, or
  // when the file ends before `length`.
  bool SendFile(int file_fd, std::uint64_t length);

  // Sends bytes `offset` to `length` of the file `file_fd` through a buffer.
  bool CopyFile(int file_fd, std::uint64_t offset, std::uint64_t length);

  // Writes all of `pieces`, in order; false on error or time-out.
  bool WriteAll(const std::vector<net::const_buffer>& pieces);

  // Writes all of `data`; false on error or time-out.
  bool WriteAll(std::string_view data);

 private:
  static constexpr int kMaxBuffers = 16;

  static std::size_t ThrowOnError(std::size_t result, const beast::error_code& ec) {
    if (ec) throw beast::system_error(ec);
    return result;
  }

  // Runs `call` (a readv or sendmsg over `count` buffers) until it moves some
  // bytes, waiting for `events` in between; a read of 0 bytes is the end of
  // the stream.
  template <class Call>
  std::size_t Transfer(short events, int count, beast::error_code& ec, Call call) {
    ec = {};
    if (count == 0) return 0;
    const TClock::time_point until = CallDeadline();
    for (;;) {
      const ssize_t moved = call();
      if (moved > 0) {
        if (events == POLLIN) {
          Metrics::AddBytesIn(static_cast<std::uint64_t>(moved));
        } else {
          Metrics::AddBytesOut(static_cast<std::uint64_t>(moved));
        }
        return static_cast<std::size_t>(moved);
      }
      if (moved == 0 && events == POLLIN) {
        ec = net::error::eof;
        return 0;
      }
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!Wait(events, until, ec)) return 0;
    }
  }

  template <class BufferSequence>
  static int Gather(const BufferSequence& buffers, iovec (&iov)[kMaxBuffers]) {
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < kMaxBuffers; ++it) {
      const auto buffer = *it;
      if (buffer.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(static_cast<const void*>(buffer.data()));
      iov[count].iov_len = buffer.size();
      ++count;
    }
    return count;
  }

  TClock::time_point CallDeadline() const;

  // Waits until the socket is ready for `events`; false with `ec` set when the
  // time is up or poll fails.
  bool Wait(short events, TClock::time_point until, beast::error_code& ec);

  int fd_;
  std::optional<TClock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> progress_;
  bool more_follows_ = false;
};

}  // namespace velmora
