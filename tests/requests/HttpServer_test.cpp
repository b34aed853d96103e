/*
 * Tests THttpServer end to end over loopback sockets. TTestClient writes raw bytes and parses the
 * answers with Boost.Beast. TRecordingServer starts a server on a free port and records each
 * request, session start and session end under one mutex. The default handler echoes the parsed
 * request as text so tests can search the body for fragments; a test that passes its own handler
 * replaces both the echo and the "/throw" failure. Cases cover parsing, size limits, keep-alive,
 * pipelining, session cookies, time-outs, worker growth, file streaming and stopping.
 */
#include "requests/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace velmora {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// A plain TCP client speaking raw bytes; answers are parsed with Beast's
// response parser.

struct TAnswer {
  // Set only after a whole response was parsed; every failure path returns the answer with this
  // still false.
  bool ok = false;  // a whole answer arrived
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (SameTextIgnoringCase(n, name)) return v;
    }
    return "<none>";
  }
  // Lets tests check that a header is absent, rather than only reading its first value.
  int HeaderCount(std::string_view name) const {
    int count = 0;
    for (const auto& [n, v] : headers) count += SameTextIgnoringCase(n, name) ? 1 : 0;
    return count;
  }
};

class TTestClient {
 public:
  // Connects to `server`:`port`, from `local` when given.
  TTestClient(std::uint16_t port, const char* local = nullptr, const char* server = "127.0.0.1") {
    // A colon in the server address selects IPv6, and the local bind address is applied only on
    // the IPv4 path.
    const bool v6 = std::string_view(server).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Turns off Nagle so small writes go out at once instead of being merged.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (v6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      ::inet_pton(AF_INET6, server, &address.sin6_addr);
      // Failure is not thrown; callers check Connected().
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      return;
    }
    if (local != nullptr) {
      sockaddr_in bind_address{};
      bind_address.sin_family = AF_INET;
      ::inet_pton(AF_INET, local, &bind_address.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&bind_address), sizeof bind_address);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, server, &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TTestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TTestClient(const TTestClient&) = delete;
  TTestClient& operator=(const TTestClient&) = delete;

  bool Connected() const { return connected_; }

  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE,
  // so a server that hung up shows as false.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads one answer (skipping 100 Continue); `head`: the request was HEAD.
  TAnswer Read(bool head = false, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = TClock::now() + timeout;
    for (;;) {
      http::response_parser<http::string_body> parser;
      parser.eager(true);
      parser.skip(head);
      // Raises Beast's body limit to 2^40 bytes so the multi-megabyte test bodies are accepted.
      parser.body_limit(std::uint64_t{1} << 40);
      TAnswer answer;
      for (;;) {
        boost::beast::error_code ec;
        if (!pending_.empty()) {
          const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
          pending_.erase(0, used);
          // A 100 Continue has no body, so stop as soon as its header is complete.
          if (parser.is_header_done() && parser.get().result_int() == 100) break;
          if (parser.is_done()) break;
          // need_more only asks for more bytes; any other error means a malformed answer.
          if (ec && ec != http::error::need_more) return answer;
          // Bytes were consumed without error, so feed the rest of the buffer before receiving
          // more.
          if (used > 0 && !ec) continue;
        }
        char chunk[64 * 1024];
        const ssize_t got = ReceiveSome(chunk, sizeof chunk, deadline);
        if (got <= 0) return answer;
        pending_.append(chunk, static_cast<std::size_t>(got));
      }
      if (parser.get().result_int() == 100) continue;
      answer.ok = true;
      answer.status = parser.get().result_int();
      for (const auto& field : parser.get()) {
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      answer.body = parser.get().body();
      return answer;
    }
  }

  // Reads `count` bytes of whatever comes (or less when the connection ends).
  std::string ReadBytes(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = TClock::now() + timeout;
    while (pending_.size() < count) {
      char chunk[64 * 1024];
      const ssize_t got = ReceiveSome(chunk, sizeof chunk, deadline);
      if (got <= 0) break;
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
    return pending_.substr(0, count);
  }

  // True when the server closes the connection (end of stream or reset)
  // within `timeout`, with no answer bytes before it.
  bool WaitClosed(std::chrono::milliseconds timeout = 20s) {
    char chunk[4096];
    const ssize_t got = ReceiveSome(chunk, sizeof chunk, TClock::now() + timeout);
    // A timeout does not count as closed, but any other receive error, such as a reset, does.
    // Received bytes mean the connection was not closed first.
    return got == 0 || (got < 0 && errno != ETIMEDOUT);
  }

  // Closes with a reset, dropping whatever is unread.
  void Abort() {
    // Linger on with zero time makes close send a reset instead of a normal end.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  int Fd() const { return fd_; }

 private:
  // > 0 bytes; 0 end of stream; < 0 error (errno ETIMEDOUT when time is up).
  ssize_t ReceiveSome(char* buffer, std::size_t size, TClock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t got = ::recv(fd_, buffer, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// ---------------------------------------------------------------------------
// A server with a handler that records every request and echoes it.

std::string Echo(const THttpRequest& request) {
  // Each decoded field appears as name=value followed by '|', in the order params.All() gives; raw
  // shows the undecoded parameter text.
  std::string params;
  const TParamList fields = request.params.All();
  for (const auto& [name, value] : fields.Fields()) params += name + "=" + value + "|";
  return "line: " + request.request_line + "\npath: " + request.path + "\nparams: " + params +
         "\nraw: " + request.raw_params.Text() + "\nbody: " + request.body +
         "\ntype: " + request.content_type + "\nfrom: " + request.client_address + "\n";
}

// The server's handler records a copy of each request before the optional handler runs, so the
// count includes requests whose handler throws. The session start and end callbacks are recorded
// the same way.
class TRecordingServer {
 public:
  explicit TRecordingServer(THttpServerOptions options = {}, THttpHandler handler = nullptr)
      : server_(options,
                [this, handler](const THttpRequest& request, THttpResponse& response) {
                  {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                  }
                  if (handler) return handler(request, response);
                  if (request.path == "/throw") throw std::runtime_error("handler failed");
                  response.body = Echo(request);
                },
                {[this](const THttpSession& s) {
                   std::lock_guard lock(mutex_);
                   started_.push_back(s);
                 },
                 [this](const THttpSession& s) {
                   std::lock_guard lock(mutex_);
                   ended_.push_back(s);
                 }}) {
    // Port 0 lets the system choose a free port, which Port() then reports. Start signals failure
    // with a non-empty string.
    const std::string error = server_.Start(0);
    EXPECT_EQ(error, "");
  }

  THttpServer& Server() { return server_; }
  std::uint16_t Port() const { return server_.Port(); }
  std::size_t RequestCount() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  std::vector<THttpRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  THttpRequest LastRequest() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? THttpRequest() : requests_.back();
  }
  std::vector<THttpSession> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<THttpSession> Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::vector<THttpRequest> requests_;
  std::vector<THttpSession> started_, ended_;
  THttpServer server_;  // last: stopped before the records go
};

// Polls every 5 ms and gives up once the deadline has passed after a failed check.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = TClock::now() + timeout;
  while (!condition()) {
    if (TClock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---------------------------------------------------------------------------

TEST(HttpServerTest, AnswersRawRequests) {
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;  // expected values
    std::vector<std::string> body_parts;                       // expected inside the body
    bool reaches_handler;
    bool closes = false;  // the server closes the connection after the answer
  };
  // 1 MiB plus 100 bytes, just past the header-block limit the 431 case names.
  const std::string big_header(1024 * 1024 + 100, 'a');
  // Every case opens a new connection to one shared server. The form cases show body fields listed
  // before query fields, and the raw text joins body and query with '&', leaving a trailing '&'
  // when the query is empty.
  const Case cases[] = {
      {"get",
       "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n",
       200,
       {{"Content-Type", "text/html"}, {"X-Content-Type-Options", "nosniff"}},
       {"line: GET /index.html HTTP/1.1\n", "path: /index.html\n", "from: 127.0.0.1\n"},
       true},
      {"post form body before query",
       "POST /cmd?b=q&a=2 HTTP/1.1\r\nHost: x\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\n"
       "Content-Length: 14\r\n\r\na=1&c=x+y%21&b",
       200,
       {},
       {"params: a=1|c=x y!|b=|b=q|a=2|\n", "raw: a=1&c=x+y%21&b&b=q&a=2\n",
        "body: a=1&c=x+y%21&b\n"},
       true},
      {"form type in other letter case counts",
       "POST /f HTTP/1.1\r\nContent-Type: Application/X-WWW-Form-URLencoded\r\nContent-Length: "
       "3\r\n\r\nk=v",
       200,
       {},
       {"params: k=v|\n", "raw: k=v&\n"},
       true},
      {"form type with a charset is not a form",
       "POST /f?q=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
       "Content-Length: 3\r\n\r\nk=v",
       200,
       {},
       {"params: q=1|\n", "raw: q=1\n", "body: k=v\n"},
       true},
      {"percent-decoded path, broken escapes kept",
       "GET /a%20b%2Fc+d/%E9?x=%zz&y=%41+%2B&z%3D=1 HTTP/1.1\r\n\r\n",
       200,
       {},
       {"path: /a b/c+d/\xE9\n", "params: x=%zz|y=A +|z==1|\n"},
       true},
      {"broken path escape",
       "GET /bad%g1?%%=1 HTTP/1.1\r\n\r\n",
       200,
       {},
       {"path: /bad%g1\n", "params: %%=1|\n"},
       true},
      {"chunked body",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
       200,
       {},
       {"body: abcde\n", "type: text/plain\n"},
       true},
      {"http/1.0 closes",
       "GET /old HTTP/1.0\r\n\r\n",
       200,
       {},
       {"line: GET /old HTTP/1.0\n"},
       true,
       true},
      {"http/1.0 keep-alive",
       "GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200,
       {{"Connection", "keep-alive"}},
       {},
       true},
      {"absolute-form target",
       "GET http://example.com/p?x=1 HTTP/1.1\r\n\r\n",
       200,
       {},
       {"line: GET http://example.com/p?x=1 HTTP/1.1\n", "path: /p\n", "params: x=1|\n"},
       true},
      {"put refused",
       "PUT /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       405,
       {{"Allow", "GET, HEAD, POST"}, {"X-Content-Type-Options", "nosniff"}},
       {},
       false},
      {"delete with a body refused and closed",
       "DELETE /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       405,
       {{"Allow", "GET, HEAD, POST"}, {"Connection", "close"}},
       {},
       false,
       true},
      {"options refused",
       "OPTIONS * HTTP/1.1\r\n\r\n",
       405,
       {{"Allow", "GET, HEAD, POST"}},
       {},
       false},
      {"body over the limit",
       "POST /big HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'),
       413,
       {{"X-Content-Type-Options", "nosniff"}, {"Connection", "close"}},
       {},
       false,
       true},
      {"body over the limit announced with 100-continue",
       "POST /big HTTP/1.1\r\nContent-Length: 1000000000\r\nExpect: 100-continue\r\n\r\n",
       413,
       {},
       {},
       false},
      {"chunked body over the limit",
       "POST /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') +
           "\r\n40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n",
       413,
       {},
       {},
       false},
      {"body at the limit",
       "POST /edge HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
       200,
       {},
       {"body: " + std::string(100, 'x') + "\n"},
       true},
      {"header block over 1 MiB",
       "GET / HTTP/1.1\r\nX-Big: " + big_header + "\r\n\r\n",
       431,
       {{"X-Content-Type-Options", "nosniff"}},
       {},
       false,
       true},
      {"not http", "HELLO\r\n\r\n", 400, {}, {}, false, true},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, {}, {}, false},
      {"handler failure", "GET /throw HTTP/1.1\r\n\r\n", 500, {}, {}, true},
  };

  // Limits the body to 100 bytes: 100 pass, while 101 bytes and the 128-byte chunked body give
  // 413.
  THttpServerOptions options;
  options.max_request_size = 100;
  TRecordingServer server(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.RequestCount();
    TTestClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.request);
    const TAnswer answer = client.Read();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, c.status);
    // Every answer, refusals and errors included, must carry nosniff.
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(answer.Header(name), value) << name;
    for (const std::string& part : c.body_parts) {
      EXPECT_NE(answer.body.find(part), std::string::npos) << part << " in\n" << answer.body;
    }
    // Whether the handler ran is read from the change in the recorded count.
    EXPECT_EQ(server.RequestCount() - before, c.reaches_handler ? 1u : 0u);
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

// A body announced by its length ends in a buffer of that length (no
// doubling past it); a chunked one grows as it comes and arrives whole.
TEST(HttpServerTest, BodiesTakeTheirAnnouncedLength) {
  // A capacity equal to the size shows the buffer was reserved once from Content-Length.
  std::size_t capacity = 0;
  std::string body;
  TRecordingServer server({}, [&](const THttpRequest& request, THttpResponse& response) {
    capacity = request.body.capacity();
    body = request.body;
    response.body = "ok";
  });
  std::string content(3 * 1024 * 1024 + 17, 'x');
  // Puts a varying byte at every 4099th position, so a misplaced or repeated piece changes the
  // content.
  for (std::size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>(i % 251);
  TTestClient client(server.Port());
  client.Send("POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
              content);
  ASSERT_EQ(client.Read().status, 200u);
  EXPECT_TRUE(body == content);
  EXPECT_EQ(capacity, content.size());

  std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 700000-byte chunks with sizes in hex; the last chunk holds the remainder.
  for (std::size_t at = 0; at < content.size(); at += 700000) {
    const std::string piece = content.substr(at, 700000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  client.Send(chunked + "0\r\n\r\n");
  ASSERT_EQ(client.Read().status, 200u);
  EXPECT_TRUE(body == content);
}

TEST(HttpServerTest, HeadSendsTheHeaderOnly) {
  TRecordingServer server;
  TTestClient client(server.Port());
  client.Send("HEAD /h HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
  const TAnswer head = client.Read(/*head=*/true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // The HEAD Content-Length must equal the length of the echo for that request, though no body is
  // sent.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(Echo(server.Requests().at(0)).size()));
  // The next answer on the connection starts right after the header.
  const TAnswer get = client.Read();
  ASSERT_TRUE(get.ok);
  EXPECT_NE(get.body.find("path: /after\n"), std::string::npos);
}

TEST(HttpServerTest, ExpectContinueGetsContinueBeforeTheBody) {
  TRecordingServer server;
  TTestClient client(server.Port());
  client.Send("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // The 100 line must arrive before any body is sent. ReadBytes leaves it buffered, and the
  // following Read skips it.
  EXPECT_EQ(client.ReadBytes(kContinue.size()), kContinue);
  client.Send("body");
  const TAnswer answer = client.Read();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_NE(answer.body.find("body: body\n"), std::string::npos);
}

TEST(HttpServerTest, KeepAliveAndPipelining) {
  TRecordingServer server;
  TTestClient client(server.Port());
  for (int i = 0; i < 3; ++i) {
    client.Send("GET /one" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const TAnswer answer = client.Read();
    ASSERT_TRUE(answer.ok);
    EXPECT_NE(answer.body.find("path: /one" + std::to_string(i) + "\n"), std::string::npos);
  }
  std::string pipelined;
  for (int i = 0; i < 5; ++i) {
    // Five POSTs go out in one send, each with a two-byte body, and must be answered in order on
    // the same connection.
    pipelined += "POST /p" + std::to_string(i) + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nb" +
                 std::to_string(i);
  }
  client.Send(pipelined);
  for (int i = 0; i < 5; ++i) {
    const TAnswer answer = client.Read();
    ASSERT_TRUE(answer.ok);
    EXPECT_NE(answer.body.find("path: /p" + std::to_string(i) + "\nparams: \nraw: \nbody: b" +
                               std::to_string(i) + "\n"),
              std::string::npos)
        << answer.body;
  }
  // 3 sequential plus 5 pipelined requests.
  EXPECT_EQ(server.RequestCount(), 8u);
}

TEST(HttpServerTest, ParsesRequestsSplitAtEveryByte) {
  const std::string requests[] = {
      "POST /split%20path?q=1&a=%41 HTTP/1.1\r\nHost: example\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\nf=v+w&g=%7E",
      "POST /chunks HTTP/1.1\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n",
  };
  TRecordingServer server;
  TTestClient client(server.Port());
  for (const std::string& request : requests) {
    client.Send(request);
    // The unsplit answer is the reference that every split must reproduce.
    const TAnswer whole = client.Read();
    ASSERT_TRUE(whole.ok);
    // Tries every split point, from after the first byte to before the last.
    for (std::size_t split = 1; split < request.size(); ++split) {
      SCOPED_TRACE(request.substr(0, split));
      ASSERT_TRUE(client.Send(request.substr(0, split)));
      std::this_thread::sleep_for(1ms);  // let the first piece arrive on its own
      ASSERT_TRUE(client.Send(request.substr(split)));
      const TAnswer answer = client.Read();
      ASSERT_TRUE(answer.ok);
      ASSERT_EQ(answer.body, whole.body);
    }
  }
}

TEST(HttpServerTest, ReportsClientAddresses) {
  TRecordingServer server;
  {
    TTestClient v4(server.Port());
    v4.Send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(v4.Read().ok);
    EXPECT_EQ(server.LastRequest().client_address, "127.0.0.1");
  }
  TTestClient v6(server.Port(), nullptr, "::1");
  // Skips when the IPv6 loopback cannot be reached; the IPv4 check has already run.
  if (!v6.Connected()) GTEST_SKIP() << "no IPv6 loopback";
  v6.Send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(v6.Read().ok);
  EXPECT_EQ(server.LastRequest().client_address, "::1");
}

TEST(HttpServerTest, RefusesAPortInUse) {
  TRecordingServer first;
  // Starting on the port the first server holds must report an error string.
  THttpServer second({}, [](const THttpRequest&, THttpResponse&) {}, {});
  EXPECT_NE(second.Start(first.Port()), "");
}

// ---------------------------------------------------------------------------
// Sessions

std::string CookieId(const TAnswer& answer) {
  // Returns the 15-character id only when the cookie has exactly the form prefix, id, "; Path=/;
  // HttpOnly". Anything else gives an empty string, which fails the size checks.
  const std::string cookie = answer.Header("Set-Cookie");
  const std::string prefix = "IDHTTPSESSIONID=";
  const std::string suffix = "; Path=/; HttpOnly";
  if (cookie.rfind(prefix, 0) != 0 || cookie.size() != prefix.size() + 15 + suffix.size() ||
      cookie.substr(prefix.size() + 15) != suffix) {
    return "";
  }
  return cookie.substr(prefix.size(), 15);
}

TEST(HttpServerTest, SessionCookieStartsAndJoinsSessions) {
  TRecordingServer server;
  // Each call opens its own connection, optionally from a given local address, so joining a
  // session depends on the cookie rather than the connection.
  auto ask = [&](const std::string& cookie_header, const char* local = nullptr) {
    TTestClient client(server.Port(), local);
    client.Send("GET /s HTTP/1.1\r\n" + cookie_header + "\r\n");
    TAnswer answer = client.Read();
    EXPECT_TRUE(answer.ok);
    return answer;
  };

  const TAnswer first = ask("");
  const std::string id = CookieId(first);
  ASSERT_EQ(id.size(), 15u) << first.Header("Set-Cookie");
  EXPECT_EQ(server.LastRequest().session.id, id);
  ASSERT_EQ(server.Started().size(), 1u);
  EXPECT_EQ(server.Started()[0].id, id);
  EXPECT_EQ(server.Started()[0].client_address, "127.0.0.1");

  // Joined: no new cookie, same id (also among other cookies).
  const TAnswer joined = ask("Cookie: a=1; IDHTTPSESSIONID=" + id + "; b=2\r\n");
  EXPECT_EQ(joined.HeaderCount("Set-Cookie"), 0);
  EXPECT_EQ(server.LastRequest().session.id, id);
  EXPECT_EQ(server.Started().size(), 1u);

  // Not joined: an unknown id, another letter case, another client address.
  std::string other_case = id;
  // Swaps the case of every letter, so the id differs only in letter case.
  for (char& c : other_case)
    c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  // An unknown id, the id in swapped case, and the cookie name in lower case.
  const std::string refused[] = {"Cookie: IDHTTPSESSIONID=AAAAAAAAAAAAAAA\r\n",
                                 "Cookie: IDHTTPSESSIONID=" + other_case + "\r\n",
                                 "Cookie: idhttpsessionid=" + id + "\r\n"};
  for (const std::string& cookie : refused) {
    const TAnswer answer = ask(cookie);
    // Each refused cookie gets a new 15-character id.
    EXPECT_EQ(CookieId(answer).size(), 15u) << cookie;
    EXPECT_NE(server.LastRequest().session.id, id) << cookie;
  }
  TTestClient probe(server.Port(), "127.0.0.2");
  if (probe.Connected()) {
    const TAnswer elsewhere = ask("Cookie: IDHTTPSESSIONID=" + id + "\r\n", "127.0.0.2");
    EXPECT_NE(CookieId(elsewhere), id);
    EXPECT_EQ(server.LastRequest().client_address, "127.0.0.2");
    EXPECT_EQ(server.Started().back().client_address, "127.0.0.2");
  }
  // No session ended during the test.
  EXPECT_TRUE(server.Ended().empty());
}

TEST(HttpServerTest, IdleSessionsEndAndStopEndsTheRest) {
  THttpServerOptions options;
  // A 200 ms idle limit; WaitFor below polls up to 20 s for the end callback.
  options.session_timeout = 200ms;
  TRecordingServer server(options);
  TTestClient client(server.Port());
  client.Send("GET / HTTP/1.1\r\n\r\n");
  const std::string idle_id = CookieId(client.Read());
  ASSERT_FALSE(idle_id.empty());
  ASSERT_TRUE(WaitFor([&] { return !server.Ended().empty(); }));
  EXPECT_EQ(server.Ended()[0].id, idle_id);

  // Its cookie now starts a new session.
  client.Send("GET / HTTP/1.1\r\nCookie: IDHTTPSESSIONID=" + idle_id + "\r\n\r\n");
  const std::string new_id = CookieId(client.Read());
  EXPECT_FALSE(new_id.empty());
  EXPECT_NE(new_id, idle_id);

  // Default options. Stop must end exactly the three live sessions.
  THttpServerOptions long_lived;
  TRecordingServer other(long_lived);
  std::set<std::string> live;
  for (int i = 0; i < 3; ++i) {
    TTestClient c(other.Port());
    c.Send("GET / HTTP/1.1\r\n\r\n");
    live.insert(CookieId(c.Read()));
  }
  EXPECT_TRUE(other.Ended().empty());
  other.Server().Stop();
  std::set<std::string> ended;
  for (const THttpSession& s : other.Ended()) ended.insert(s.id);
  EXPECT_EQ(ended, live);
}

// ---------------------------------------------------------------------------
// Time-outs, concurrency, broken clients, stop

TEST(HttpServerTest, SlowHeadersAndIdleConnectionsAreClosed) {
  // With both limits at 500 ms, a header dribbled one byte every 50 ms never completes. A
  // connection that sends nothing, or stays idle after an answer, is closed.
  THttpServerOptions options;
  options.header_timeout = 500ms;
  options.idle_timeout = 500ms;
  TRecordingServer server(options);

  TTestClient silent(server.Port());
  TTestClient dribbler(server.Port());
  ASSERT_TRUE(dribbler.Send("GET / HTTP/1.1\r\n"));
  bool closed = false;
  // Up to 400 rounds of about 50 ms each, 20 s in all.
  for (int i = 0; i < 400 && !closed; ++i) {
    // One byte every 50 ms: the header never completes within its time.
    if (!dribbler.Send("X")) {
      closed = true;
      break;
    }
    closed = dribbler.WaitClosed(50ms);
    // Meanwhile other clients are answered.
    if (i == 2) {
      TTestClient other(server.Port());
      other.Send("GET /other HTTP/1.1\r\n\r\n");
      EXPECT_EQ(other.Read().status, 200u);
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(silent.WaitClosed());

  TTestClient idle(server.Port());
  idle.Send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(idle.Read().ok);
  EXPECT_TRUE(idle.WaitClosed());
  // Only the other client's request and the idle client's request reached the handler; the
  // dribbled header never did.
  EXPECT_EQ(server.RequestCount(), 2u);
}

// Handlers that block hold their workers; others are started in their place
// (every client here needs its own), and once the handlers are done the
// workers beyond the number wanted end.
TEST(HttpServerTest, BlockingHandlersRunConcurrently) {
  // Each handler waits until all 200 are inside at once. Every answer says "together" only if 200
  // requests run at the same time, far beyond the 4 workers configured.
  constexpr int kClients = 200;
  std::mutex mutex;
  std::condition_variable all_inside;
  int inside = 0;
  THttpServerOptions options;
  options.workers = 4;
  TRecordingServer server(options, [&](const THttpRequest&, THttpResponse& response) {
    std::unique_lock lock(mutex);
    ++inside;
    all_inside.notify_all();
    // The 120 s bound stops a failure from hanging the test, and the predicate covers spurious
    // wake-ups.
    const bool together = all_inside.wait_for(lock, 120s, [&] { return inside >= kClients; });
    response.body = together ? "together" : "alone";
  });
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TTestClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected());
    clients.back()->Send("GET /slow HTTP/1.1\r\n\r\n");
  }
  int together = 0;
  for (auto& client : clients) {
    const TAnswer answer = client->Read(false, 180s);
    together += answer.ok && answer.body == "together" ? 1 : 0;
  }
  EXPECT_EQ(together, kClients);
  // After the burst the extra workers must end, leaving at most 4.
  EXPECT_TRUE(WaitFor([&] { return server.Server().WorkerCount() <= 4; }, 20s))
      << server.Server().WorkerCount() << " workers";
}

TEST(HttpServerTest, StreamsFilesAndSurvivesClientsThatLeaveMidAnswer) {
  // The process id in the name keeps concurrent runs apart.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("velmora_http_" + std::to_string(::getpid()) + ".bin");
  std::string content(6 * 1024 * 1024 + 123, '\0');
  // (i * 131) >> 3, truncated to char, gives a varying byte pattern.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  std::ofstream(file, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));

  const std::filesystem::path empty = file.string() + ".empty";
  std::ofstream(empty, std::ios::binary).flush();
  // "/folder" opens a directory, which must give 404. Paths other than the three named ones answer
  // with a 32 MiB in-memory body.
  TRecordingServer server({}, [&](const THttpRequest& request, THttpResponse& response) {
    if (request.path == "/file") {
      response.content_type = "application/octet-stream";
      response.file = TFileHandle(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    } else if (request.path == "/empty") {
      response.file = TFileHandle(::open(empty.c_str(), O_RDONLY | O_CLOEXEC));
    } else if (request.path == "/folder") {  // not an ordinary file
      response.file = TFileHandle(::open(file.parent_path().c_str(), O_RDONLY | O_CLOEXEC));
    } else {
      response.body.assign(32 * 1024 * 1024, 'x');
    }
  });

  {
    TTestClient client(server.Port());
    client.Send("GET /file HTTP/1.1\r\n\r\n");
    const TAnswer answer = client.Read();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(answer.body.size(), content.size());
    EXPECT_TRUE(answer.body == content);
    client.Send("GET /folder HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.Read().status, 404u);
    client.Send("GET /empty HTTP/1.1\r\n\r\n");
    const TAnswer nothing = client.Read();
    EXPECT_EQ(nothing.status, 200u);
    EXPECT_EQ(nothing.Header("Content-Length"), "0");
    // HEAD: the file's length, no body; the connection goes on.
    client.Send("HEAD /file HTTP/1.1\r\n\r\nGET /empty HTTP/1.1\r\n\r\n");
    const TAnswer head = client.Read(/*head=*/true);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(client.Read().status, 200u);
  }
  // Each client reads 1000 bytes and then resets mid-answer, once for a file and once for a large
  // body. The next client must still get the whole file.
  for (const char* path : {"/file", "/big"}) {
    TTestClient leaver(server.Port());
    leaver.Send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(leaver.ReadBytes(1000).size(), 1000u);
    leaver.Abort();
  }
  TTestClient after(server.Port());
  after.Send("GET /file HTTP/1.1\r\n\r\n");
  const TAnswer answer = after.Read();
  EXPECT_TRUE(answer.ok && answer.body == content);
  std::filesystem::remove(file);
  std::filesystem::remove(empty);
}

// The answer's file is sent as it was opened: a name swapped for a link to
// another file before the answer goes out changes nothing.
TEST(HttpServerTest, SendsTheOpenedFileWhateverItsNameBecomes) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmora_http_swap_" + std::to_string(::getpid()));
  // Removes any leftover directory so files from an earlier run cannot interfere.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "page.html", std::ios::binary) << "the page";
  std::ofstream(dir / "secret.ini", std::ios::binary) << "Password=secret";
  TRecordingServer server({}, [&](const THttpRequest&, THttpResponse& response) {
    response.file = TFileHandle(::open((dir / "page.html").c_str(), O_RDONLY | O_CLOEXEC));
    // The name is replaced by a symlink after the file was opened; the body must still be the
    // opened file's content.
    std::filesystem::remove(dir / "page.html");
    std::filesystem::create_symlink(dir / "secret.ini", dir / "page.html");
  });
  TTestClient client(server.Port());
  client.Send("GET /page.html HTTP/1.1\r\n\r\n");
  const TAnswer answer = client.Read();
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.body, "the page");
  std::filesystem::remove_all(dir);
}

TEST(HttpServerTest, StopLetsRequestsInProgressFinishAndRefusesNewOnes) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TRecordingServer server({}, [&](const THttpRequest& request, THttpResponse& response) {
    if (request.path == "/slow") {
      // Signals that the handler is inside, then blocks until the test releases it.
      entered.set_value();
      released.wait();
    }
    response.body = "done " + request.path;
  });
  const std::uint16_t port = server.Port();

  TTestClient idle(port);
  idle.Send("GET /first HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(idle.Read().ok);
  TTestClient slow(port);
  slow.Send("GET /slow HTTP/1.1\r\n\r\n");
  entered.get_future().wait();

  // Stop runs on its own thread because it waits for the blocked handler.
  std::thread stopper([&] { server.Server().Stop(); });
  // While stopping, the idle keep-alive connection is closed and new connections are refused.
  EXPECT_TRUE(idle.WaitClosed());
  // Uses a throwaway client each poll; a failed connect counts as success.
  EXPECT_TRUE(WaitFor([&] { return !TTestClient(port).Connected(); }));
  release.set_value();
  const TAnswer answer = slow.Read();
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.body, "done /slow");
  // The answer that finishes during stop is marked Connection: close.
  EXPECT_EQ(answer.Header("Connection"), "close");
  stopper.join();
  // Both sessions, the idle client's and the slow client's, end when Stop completes.
  EXPECT_EQ(server.Ended().size(), 2u);
}

TEST(HttpServerTest, StopClosesRequestsThatOutlastTheWait) {
  THttpServerOptions options;
  // A stop_wait of 100 ms is shorter than the handler's block, so Stop closes the connection
  // first.
  options.stop_wait = 100ms;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TRecordingServer server(options, [&](const THttpRequest&, THttpResponse& response) {
    entered.set_value();
    released.wait();
    response.body = "late";
  });
  TTestClient slow(server.Port());
  slow.Send("GET /slow HTTP/1.1\r\n\r\n");
  entered.get_future().wait();
  std::thread stopper([&] { server.Server().Stop(); });
  EXPECT_TRUE(slow.WaitClosed());  // closed while its handler still runs
  // Released only after the close, so the handler can return and the stopper can join.
  release.set_value();
  stopper.join();
}

}  // namespace
}  // namespace velmora
