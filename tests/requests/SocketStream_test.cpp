// The socket stream on its own, over a pair of connected Unix sockets: its
// time limits, end of stream, a shutdown from another thread, and sending
// files (whole, and a file that turns out shorter than announced).

#include "requests/SocketStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Our end non-blocking (as the server's sockets are), the peer's blocking.
struct TPair {
  TPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  }
  ~TPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  // Everything the peer receives until our end closes.
  std::string DrainPeer() {
    std::string got;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(peer, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  int ours = -1;
  int peer = -1;
};

// A temporary file with `content`, removed at the end of the test.
struct TTempFile {
  explicit TTempFile(const std::string& content) {
    char name[] = "/tmp/velmora_socketstream_XXXXXX";
    fd = ::mkstemp(name);
    path = name;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~TTempFile() {
    ::close(fd);
    std::remove(path.c_str());
  }
  int fd = -1;
  std::string path;
};

TEST(SocketStreamTest, TimeLimitsEndAWaitThatGetsNothing) {
  struct TCase {
    const char* what;
    std::optional<std::chrono::milliseconds> deadline;  // from now
    std::optional<std::chrono::milliseconds> progress;
  };
  const TCase cases[] = {
      {"deadline", 150ms, std::nullopt},
      {"progress", std::nullopt, 150ms},
      {"the earlier of both", 150ms, 5s},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TPair pair;
    TSocketStream stream(pair.ours);
    stream.SetLimits(c.deadline ? std::optional(TClock::now() + *c.deadline) : std::nullopt,
                     c.progress);
    char buffer[16];
    beast::error_code ec;
    const auto start = TClock::now();
    EXPECT_EQ(stream.read_some(net::buffer(buffer, sizeof buffer), ec), 0u);
    const auto waited = TClock::now() - start;
    EXPECT_EQ(ec, beast::error::timeout);
    EXPECT_GE(waited, 140ms);
    EXPECT_LT(waited, 3s);
  }
}

TEST(SocketStreamTest, ReadsWhatArrivesThenTheEndOfTheStream) {
  TPair pair;
  TSocketStream stream(pair.ours);
  stream.SetLimits(std::nullopt, 5s);
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(pair.peer, "hello", 5), 5);
    ::shutdown(pair.peer, SHUT_WR);
  });
  char buffer[16];
  beast::error_code ec;
  std::string got;
  while (!ec) got.append(buffer, stream.read_some(net::buffer(buffer, sizeof buffer), ec));
  sender.join();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(ec, net::error::eof);
}

TEST(SocketStreamTest, AShutdownFromAnotherThreadWakesAWaitingRead) {
  TPair pair;
  TSocketStream stream(pair.ours);
  stream.SetLimits(std::nullopt, std::nullopt);  // would wait for ever
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    ::shutdown(pair.ours, SHUT_RDWR);
  });
  char buffer[16];
  beast::error_code ec;
  const auto start = TClock::now();
  stream.read_some(net::buffer(buffer, sizeof buffer), ec);
  stopper.join();
  EXPECT_TRUE(ec);
  EXPECT_LT(TClock::now() - start, 5s);
}

TEST(SocketStreamTest, AWriteThatMakesNoProgressFailsInTime) {
  TPair pair;
  const int small = 4096;
  ::setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  TSocketStream stream(pair.ours);
  stream.SetLimits(std::nullopt, 150ms);
  const std::string data(8 * 1024 * 1024, 'x');  // more than the peer's buffers hold
  const auto start = TClock::now();
  EXPECT_FALSE(stream.WriteAll(data));  // the peer never reads
  EXPECT_LT(TClock::now() - start, 3s);
}

TEST(SocketStreamTest, SendsFilesWholeAndRefusesOnesShorterThanAnnounced) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 >> 2);
  TTempFile file(content);
  struct TCase {
    const char* what;
    std::uint64_t announced;
    bool sent;
  };
  const TCase cases[] = {
      {"whole file", content.size(), true},
      {"first part", 1000, true},
      {"file shorter than announced", content.size() + 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TPair pair;
    std::string received;
    std::thread reader([&] { received = pair.DrainPeer(); });
    TSocketStream stream(pair.ours);
    stream.SetLimits(std::nullopt, 5s);
    EXPECT_EQ(stream.SendFile(file.fd, c.announced), c.sent);
    ::shutdown(pair.ours, SHUT_WR);
    reader.join();
    if (c.sent) {
      EXPECT_EQ(received, content.substr(0, c.announced));
    }
    // The file's own offset is left alone.
    EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), static_cast<off_t>(content.size()));
  }
}

}  // namespace
}  // namespace velmora
