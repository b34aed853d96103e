#pragma once
// The HTTP layer: listens on every local IPv4 and IPv6 address, parses
// requests with Boost.Beast, finds or starts the request's HTTP session, and
// hands HEAD, GET and POST requests to one handler.
//
// Connections wait for their next request in one epoll set, served by a few
// worker threads (two per processor, at least four): a worker takes the
// connection that has something to read, reads what has arrived without
// waiting for more, and once a header is complete reads the body, runs the
// handler and writes the answer before it takes the next one. So no more
// threads compete for the processors than there are workers, and requests
// are answered about in the order they came. A worker that spends longer
// than 20 ms on one request, or waits for a database server or
// a slow client, stops counting: another is started in its place, so a slow
// command never holds up other connections; workers beyond the number
// wanted end once they are free again.
//
// Answers of the layer itself (the handler is not called): 400 for a request
// that does not parse, 405 (with "Allow: GET, HEAD, POST") for other methods,
// 413 for a body over max_request_size, 431 for a header block over
// max_header_size. Every answer carries "X-Content-Type-Options: nosniff".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "requests/HttpSession.h"
#include "requests/UploadScan.h"
#include "requests/UrlDecode.h"

namespace velmora {

struct THttpRequest;
struct TSpooledBody;

// A request's decoded parameters: the form body's fields (when the content
// type is exactly application/x-www-form-urlencoded, letter case ignored),
// then the query's, each decoded as AppendFormFields decodes. They are read
// from the request's body and query at every lookup: nothing is decoded or
// copied up front, and a lookup copies only the value it finds.
class TRequestParams {
 public:
  // The value of the first field named `name` (letter case ignored); "" when
  // there is none.
  std::string Value(std::string_view name) const;
  // Every field, decoded, in order: a copy of all of them.
  TParamList All() const;

 private:
  friend struct THttpRequest;
  explicit TRequestParams(const THttpRequest* request) : request_(request) {}
  const THttpRequest* request_;  // the request that holds this
};

// A request's undecoded parameter text: the form body (under the same
// condition as for TRequestParams), "&", and the query; just the query when
// there is no form body. Read where it lies (GetQueryParam looks names up in
// it); Text() joins it.
class TRawParams {
 public:
  bool HasFormBody() const;
  std::string_view FormBody() const;  // "" when there is no form body
  std::string_view Query() const;
  std::string Text() const;

 private:
  friend struct THttpRequest;
  explicit TRawParams(const THttpRequest* request) : request_(request) {}
  const THttpRequest* request_;  // the request that holds this
};

// What the handler receives: the data. Texts are host text (Windows-1252
// bytes).
struct THttpRequestFields {
  std::string request_line;    // as received: "GET /index.html HTTP/1.1"
  std::string method;          // "GET", "HEAD" or "POST"
  std::string target;          // as received: "/a%20b?x=1"
  std::string client_address;  // "127.0.0.1" for IPv4 clients (never ::ffff:...), else IPv6 text
  std::string path;            // the target's path, percent-decoded, without the query
  std::string query;           // the raw query string (after '?')
  std::string body;            // the body bytes as received (chunked bodies de-chunked)
  // A multipart body larger than THttpServerOptions::spool_threshold: held in
  // an unnamed temporary file instead of `body`, which is then empty. Such a
  // body has no form fields and no post text. nullptr for other bodies.
  std::shared_ptr<const TSpooledBody> spooled_body;
  std::string content_type;  // the Content-Type header value, "" when absent
  std::vector<std::pair<std::string, std::string>> headers;  // name, value; as received
  THttpSession session;                                      // found or started for this request
  // The server's sessions, for a handler that learns of another session the
  // request belongs to (see THttpSessions::JoinById); nullptr outside a server.
  THttpSessions* sessions = nullptr;
};

// What the handler receives, with views of its parameters. A copy's views
// read the copy.
struct THttpRequest : THttpRequestFields {
  THttpRequest() = default;
  THttpRequest(const THttpRequest& other) : THttpRequestFields(other) {}
  THttpRequest(THttpRequest&& other) noexcept : THttpRequestFields(std::move(other)) {}
  THttpRequest& operator=(const THttpRequest& other) {
    THttpRequestFields::operator=(other);
    return *this;
  }
  THttpRequest& operator=(THttpRequest&& other) noexcept {
    THttpRequestFields::operator=(std::move(other));
    return *this;
  }

  // The first header named `name` (letter case ignored); "" when absent.
  std::string Header(std::string_view name) const;
  // Whether the body is form-encoded: content_type is exactly
  // application/x-www-form-urlencoded, letter case ignored.
  bool HasFormBody() const;

  // Decoded parameters and the undecoded parameter text, read from body and
  // query whenever asked (see TRequestParams, TRawParams).
  const TRequestParams params{this};
  const TRawParams raw_params{this};
};

// An open file descriptor, closed when this goes away. Move-only.
class TFileHandle {
 public:
  TFileHandle() = default;
  explicit TFileHandle(int fd) : fd_(fd) {}
  ~TFileHandle() { Reset(); }
  TFileHandle(TFileHandle&& other) noexcept : fd_(other.Release()) {}
  TFileHandle& operator=(TFileHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Closes the descriptor, if any.
  void Reset();
  // Gives up ownership: returns the descriptor (-1 for none) without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A request body written to an unnamed temporary file as it arrived; the
// file goes away with the last copy of the request.
struct TSpooledBody {
  // The body is `head` followed by the file's bytes; the head is at most the
  // first MiB, up to and with the marker that ends an upload's file part
  // header, so that the part starts the file.
  std::string head;
  TFileHandle file;        // open for reading and writing (pread: readers may share it)
  std::uint64_t size = 0;  // bytes of body, head included
  // The upload rule run over the body as it arrived, with `scanned_boundary`
  // (the content type's boundary): `range` is its result when `scanned`.
  bool scanned = false;
  std::string scanned_boundary;
  std::optional<TUploadedFileRange> range;
};

// What the handler answers. The layer sets Content-Length, Connection, the
// session cookie and X-Content-Type-Options itself. Move-only (it may own a
// file).
struct THttpResponse {
  int status = 200;
  std::string content_type = "text/html";
  std::string body;  // sent when `file` is not open
  // An open file, sent whole from its start as it is when the answer is
  // written (its size taken then with fstat; never read whole into memory).
  // The file is sent as opened: whatever its name has come to name since is
  // not looked at. Something other than an ordinary file is answered with
  // 404. Not open: the body is sent.
  TFileHandle file;
  // Further headers, in order. Content-Length, Transfer-Encoding and
  // Connection are the layer's own and are ignored here, as is any name or
  // value holding CR, LF or NUL.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct THttpServerOptions {
  std::uint64_t max_request_size = 256ull * 1024 * 1024;  // bytes of body; 413 beyond
  std::uint32_t max_header_size = 1024 * 1024;            // bytes of header block; 431 beyond
  // The request header must be complete this long after its first byte (for
  // the first request of a connection: after the connection was accepted).
  std::chrono::milliseconds header_timeout{30000};
  // A keep-alive connection waiting for its next request, or a body or answer
  // that makes no progress for this long, is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // Stop() waits this long for requests in progress before closing them.
  std::chrono::milliseconds stop_wait{10000};
  std::chrono::milliseconds session_timeout{28800000};  // 8 hours
  // Live HTTP sessions at most; starting one more ends the least recently
  // joined first (through the end event). 0: no ceiling.
  std::size_t max_sessions = 100000;
  int listen_backlog = 200;
  // Workers that serve connections (0: two per processor, at least four).
  // A worker that waits for something outside the process (a database
  // server, a client; see TOutsideWait), or has spent `worker_stall` on one
  // request, has another started in its place.
  std::size_t workers = 0;
  std::chrono::milliseconds worker_stall{20};
  // After a request whose body took at least this many bytes, memory the
  // allocator kept after freeing is handed back to the system (malloc_trim),
  // so that a few large bodies do not stay resident; 0: never.
  std::uint64_t release_memory_after_body = 1024 * 1024;
  // A multipart body (Content-Type multipart/..., letter case ignored) that
  // grows beyond this many bytes is written to an unnamed temporary file in
  // spool_folder as it arrives, instead of being held in memory (see
  // THttpRequestFields::spooled_body); 0: never. A body that cannot be
  // written there is answered with 500.
  std::uint64_t spool_threshold = 1024 * 1024;
  std::string spool_folder = ".";
  // Requests for these paths (exactly, as decoded) neither join nor start an
  // HTTP session: the handler sees an empty session and no cookie is set.
  // For monitoring probes, which keep no cookies and would otherwise start a
  // session (and its IP.log line) every time.
  std::vector<std::string> sessionless_paths;
};

// Handlers run concurrently on the worker threads, one request per worker.
// An exception escaping the handler is answered with 500.
using THttpHandler = std::function<void(const THttpRequest&, THttpResponse&)>;

class THttpServer {
 public:
  // `handler` and the session events must stay callable until Stop() returns.
  THttpServer(THttpServerOptions options, THttpHandler handler, THttpSessionEvents events);
  // Stops the server (see Stop).
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Listens on `port` (0: any free port, see Port()) on every local address.
  // Returns "" when listening, else the reason it cannot (the port is taken).
  // Call at most once.
  std::string Start(std::uint16_t port);
  // The port listened on; 0 before Start succeeded.
  std::uint16_t Port() const { return port_; }

  // Stops accepting; closes idle connections; lets requests in progress
  // finish for up to stop_wait; then closes every connection, waits for the
  // connection threads (a handler still running is waited for, its answer
  // dropped) and ends every HTTP session (their end events run). Idempotent.
  void Stop();

  THttpSessions& Sessions() { return sessions_; }

  // The number of worker threads now (for tests and statistics).
  std::size_t WorkerCount();

 private:
  struct TConnection;
  struct TWorker;
  enum class THeaderStep { kComplete, kWouldBlock, kClosed, kFailed };

  void StartWorkers(std::size_t count) REQUIRES(mutex_);
  void WorkerLoop(TWorker& worker);
  // Starts workers in place of those stalled, closes connections whose time
  // is up, joins workers that ended.
  void SuperviseLoop();
  void CloseOverdueConnections() REQUIRES(mutex_);
  bool RetireWorker();
  void AcceptConnections();
  // Serves `connection` until it has nothing more to read, then waits it
  // again in the epoll set, or closes it.
  void Serve(TConnection& connection, TWorker& worker);
  // Parses what has arrived (and, with `try_read`, what the socket has now)
  // until the header is complete; a failure is kept in the connection.
  THeaderStep ReadHeader(TConnection& connection, bool try_read);
  // Reads the rest of a request whose header is complete, runs the handler and
  // answers. Returns whether the connection goes on; `linger` tells a close
  // after an error answer.
  bool Respond(TConnection& connection, bool& linger);
  // Puts `connection` back in the epoll set; false when it must close instead.
  bool WaitForNext(TConnection& connection);
  void CloseConnection(TConnection& connection, bool linger);
  // Marks `connection` inside a request; false when the server is stopping.
  bool EnterRequest(TConnection& connection);
  void LeaveRequest(TConnection& connection);

  const THttpServerOptions options_;
  const THttpHandler handler_;
  const std::size_t wanted_workers_;
  THttpSessions sessions_;

  std::uint16_t port_ = 0;
  int listen_fd_ = -1;  // owned; closed by Stop
  int epoll_fd_ = -1;   // connections between requests, the listening socket, wake_fd_
  int wake_fd_ = -1;    // eventfd that ends the workers at Stop
  std::thread supervisor_;
  // Workers that may end (beyond the number wanted, not counting stalled ones).
  std::atomic<int> surplus_{0};
  std::atomic<bool> stopping_{false};

  TMutex mutex_;
  bool supervisor_stop_ GUARDED_BY(mutex_) = false;
  bool listen_paused_ GUARDED_BY(mutex_) = false;  // accepting waits for the supervisor
  std::list<TConnection> connections_ GUARDED_BY(mutex_);
  std::list<TWorker> workers_ GUARDED_BY(mutex_);
  std::condition_variable changed_;    // a connection ended or left a request
  std::condition_variable supervise_;  // wakes the supervisor
};

}  // namespace velmora
