#include "requests/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/Metrics.h"
#include "base/OutsideWait.h"
#include "requests/SocketStream.h"

#if VELMORA_WITH_MIMALLOC
#include <mimalloc.h>
#endif

namespace velmora {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// A body is reserved up to this size at once; larger ones grow as they come,
// so a client announcing a large Content-Length and sending nothing costs
// no memory.
constexpr std::uint64_t kInitialBodyReserve = 1024 * 1024;
// Blocks in which a body spooled to a file is read from its socket.
constexpr std::size_t kSpoolReadBlock = 1024 * 1024;
// How long a connection closed after an error answer keeps reading (and
// discarding) what the client still sends, so the answer is not lost to a
// connection reset.
constexpr std::chrono::milliseconds kLingerTime{2000};

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

// Creates an unnamed file in `folder` for a spooled body: O_TMPFILE where
// the file system has it, else a named file removed at once.
TFileHandle CreateSpoolFile(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = folder + "/.body-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  return TFileHandle(fd);
}

bool IsMultipart(std::string_view content_type) {
  constexpr std::string_view kMultipart = "multipart/";
  return content_type.size() >= kMultipart.size() &&
         SameTextIgnoringCase(content_type.substr(0, kMultipart.size()), kMultipart);
}

template <class Header>
std::string_view ContentTypeOf(const Header& header) {
  const auto value = header[http::field::content_type];
  return std::string_view(value.data(), value.size());
}

// A request body as read: in memory, or spooled to a file.
struct TBodyValue {
  std::string text;                     // the body, unless spooled
  std::shared_ptr<TSpooledBody> spool;  // the body, when spooled
  // Set before the body is read (see THttpServerOptions).
  std::uint64_t spool_threshold = 0;
  const std::string* spool_folder = nullptr;
  bool spool_failed = false;  // the spool file could not be created or written
};

// Body type of requests: a std::string that is not reserved whole in advance,
// or, for a large multipart body, a temporary file.
struct TRequestBody {
  using value_type = TBodyValue;

  class reader {
   public:
    // Made with the parser, before the header has arrived: the header is
    // looked at in init().
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& header, value_type& body)
        : body_(body.text), value_(body), fields_(header) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      multipart_ = value_.spool_threshold != 0 && value_.spool_folder != nullptr &&
                   IsMultipart(ContentTypeOf(fields_));
      if (length) {
        length_ = *length;
        if (multipart_ && length_ > value_.spool_threshold) {
          StartSpool(ec);
          return;
        }
        body_.reserve(static_cast<std::size_t>(std::min(*length, kInitialBodyReserve)));
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t size = net::buffer_size(buffers);
      const std::size_t old_size = body_.size();
      ec = {};
      if (!value_.spool && multipart_ && old_size + size > value_.spool_threshold) {
        StartSpool(ec);
        if (ec) return 0;
      }
      if (value_.spool && !placed_) {
        const std::size_t held = body_.size();
        body_.resize(held + size);
        net::buffer_copy(net::buffer(body_.data() + held, size), buffers);
        Place(/*force=*/false, ec);
        return ec ? 0 : size;
      }
      if (value_.spool) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
          scanner_->Feed(std::string_view(static_cast<const char*>(it->data()), it->size()));
        }
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
          Spool(static_cast<const char*>(it->data()), it->size(), ec);
          if (ec) return 0;
        }
        return size;
      }
      if (old_size + size > body_.capacity()) {
        // Past the first reserve, the announced length is reserved whole:
        // one copy of the first MiB, and no buffers of doubling sizes left
        // behind (freed, but still resident) while the request runs. Pages
        // reserved but not yet written take no memory, so a client that
        // announces much and sends little still costs what it sent. A body
        // of unknown length (chunked) doubles. reserve() on the string
        // itself would round a growth up to twice its capacity, hence the
        // fresh string.
        const std::uint64_t capacity =
            length_ >= old_size + size
                ? length_
                : std::max<std::uint64_t>(old_size + size, 2 * body_.capacity());
        std::string grown;
        grown.reserve(static_cast<std::size_t>(capacity));
        grown.append(body_);
        body_.swap(grown);
      }
      body_.resize(old_size + size);
      net::buffer_copy(net::buffer(body_.data() + old_size, size), buffers);
      return size;
    }

    void finish(beast::error_code& ec) {
      ec = {};
      if (value_.spool && !placed_) Place(/*force=*/true, ec);
      if (value_.spool && !ec) {
        value_.spool->range = scanner_->Result();
        value_.spool->scanned = true;
      }
    }

   private:
    // Moves what is in memory so far into a new spool file; the rest of the
    // body goes there too.
    void StartSpool(beast::error_code& ec) {
      auto spool = std::make_shared<TSpooledBody>();
      spool->file = CreateSpoolFile(*value_.spool_folder);
      if (!spool->file.IsOpen()) {
        Fail(ec);
        return;
      }
      spool->scanned_boundary = BoundaryOf(ContentTypeOf(fields_));
      scanner_.emplace(spool->scanned_boundary);
      value_.spool = std::move(spool);
      Place(/*force=*/false, ec);
    }

    // The body's first bytes are held until the file part's marker is among
    // them (or 1 MiB is): the bytes up to the part's first one then stay in
    // memory as the spool's head and the file holds the rest, so that the
    // part starts the file and an upload can make the spool file itself its
    // file (see ExtractUploadedFileOrLink). Until then, nothing is written.
    void Place(bool force, beast::error_code& ec) {
      constexpr std::string_view kMarker = "application/octet-stream\r\n\r\n";
      const std::size_t from = searched_ >= kMarker.size() ? searched_ - kMarker.size() + 1 : 0;
      const std::size_t at = body_.find(kMarker, from);
      searched_ = body_.size();
      if (at == std::string::npos && body_.size() < kInitialBodyReserve && !force) return;
      placed_ = true;
      scanner_->Feed(body_);
      TSpooledBody& spool = *value_.spool;
      if (at != std::string::npos) {
        spool.head.assign(body_, 0, at + kMarker.size());
        spool.size = spool.head.size();
        Spool(body_.data() + spool.head.size(), body_.size() - spool.head.size(), ec);
      } else {
        Spool(body_.data(), body_.size(), ec);
      }
      std::string().swap(body_);
    }

    void Spool(const char* data, std::size_t size, beast::error_code& ec) {
      while (size > 0) {
        const ssize_t written = ::write(value_.spool->file.Get(), data, size);
        if (written < 0) {
          if (errno == EINTR) continue;
          Fail(ec);
          return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        value_.spool->size += static_cast<std::uint64_t>(written);
      }
    }

    void Fail(beast::error_code& ec) {
      ec = beast::error_code(errno != 0 ? errno : EIO, boost::system::system_category());
      value_.spool_failed = true;
    }

    std::string& body_;
    value_type& value_;
    const http::fields& fields_;  // of the header being read
    bool multipart_ = false;
    std::optional<TUploadedFileScanner> scanner_;  // spooling: the upload rule over the body
    bool placed_ = false;       // spooling: the head is settled, the rest goes to the file
    std::size_t searched_ = 0;  // held bytes searched for the marker
    std::uint64_t length_ = 0;  // the announced length; 0 when chunked
  };
};

using TRequestParser = http::request_parser<TRequestBody>;

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

bool IsHeaderSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Every value of the session cookie in the request's Cookie headers, in
// order; views of the header values.
std::vector<std::string_view> SessionCookieIds(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string_view> ids;
  for (const auto& [name, value] : headers) {
    if (!SameTextIgnoringCase(name, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      std::string_view pair = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos || pair.substr(0, equals) != kSessionCookieName)
        continue;
      std::string_view id = pair.substr(equals + 1);
      while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
      if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
      ids.push_back(id);
    }
  }
  return ids;
}

THttpResponse PlainAnswer(int status, std::string text) {
  THttpResponse response;
  response.status = status;
  response.content_type = "text/plain";
  response.body = std::move(text);
  return response;
}

// Reads and drops what the client still sends, until it closes or the linger
// time is up, after our side has been shut down for writing.
void LingeringClose(int fd, TSocketStream& stream) {
  ::shutdown(fd, SHUT_WR);
  stream.SetLimits(TClock::now() + kLingerTime, std::nullopt);
  char sink[16 * 1024];
  beast::error_code ec;
  while (!ec) stream.read_some(net::buffer(sink, sizeof sink), ec);
}

// Hands memory that the allocator keeps after free back to the system
// (glibc keeps up to M_TRIM_THRESHOLD, and in every thread's arena;
// mimalloc keeps freed pages of the thread's heap for a while).
void ReleaseFreedMemory() {
#if VELMORA_WITH_MIMALLOC
  mi_collect(true);
#else
  ::malloc_trim(0);
#endif
}

struct TAnswerContext {
  unsigned version = 11;  // HTTP version of the request (10 or 11)
  bool head = false;      // HEAD request: header only
  bool keep_alive = false;
  std::string set_cookie;  // Set-Cookie value, "" for none
};

// Writes `response`; false when the connection failed or must close because
// the answer could not be sent whole.
bool WriteAnswer(TSocketStream& stream, THttpResponse response, const TAnswerContext& context,
                 std::chrono::milliseconds progress) {
  std::uint64_t length = response.body.size();
  if (response.file.IsOpen()) {
    struct stat info {};
    if (::fstat(response.file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      response = PlainAnswer(404, "Not Found");
      length = response.body.size();
    } else {
      length = static_cast<std::uint64_t>(info.st_size);
    }
  }

  http::response<http::empty_body> header;
  header.version(context.version);
  if (response.status < 100 || response.status > 999) response.status = 500;
  header.result(static_cast<unsigned>(response.status));
  if (http::int_to_status(header.result_int()) == http::status::unknown) header.reason("Unknown");
  for (const auto& [name, value] : response.headers) {
    if (!IsTokenName(name) || !IsHeaderSafe(value)) continue;
    if (SameTextIgnoringCase(name, "Content-Length") ||
        SameTextIgnoringCase(name, "Transfer-Encoding") ||
        SameTextIgnoringCase(name, "Connection")) {
      continue;
    }
    header.insert(name, value);
  }
  if (IsHeaderSafe(response.content_type) && !response.content_type.empty()) {
    header.set(http::field::content_type, response.content_type);
  }
  header.set("X-Content-Type-Options", "nosniff");
  if (!context.set_cookie.empty()) header.insert(http::field::set_cookie, context.set_cookie);
  header.content_length(length);
  header.keep_alive(context.keep_alive);

  const bool file_follows = response.file.IsOpen() && !context.head && length > 0;
  http::response_serializer<http::empty_body> serializer(header);
  stream.SetLimits(std::nullopt, progress);
  beast::error_code ec;
  if (!response.file.IsOpen() && !context.head && !response.body.empty()) {
    // Header and body leave in one write: one system call, and the client
    // is woken once.
    std::vector<net::const_buffer> pieces;
    serializer.next(ec, [&pieces](beast::error_code&, const auto& buffers) {
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        pieces.emplace_back(*it);
      }
    });
    if (ec) return false;
    pieces.emplace_back(response.body.data(), response.body.size());
    return stream.WriteAll(pieces);
  }
  stream.SetMoreFollows(file_follows);
  http::write_header(stream, serializer, ec);
  stream.SetMoreFollows(false);
  if (ec) return false;
  if (context.head) return true;
  if (!response.file.IsOpen()) return stream.WriteAll(response.body);
  return stream.SendFile(response.file.Get(), length);
}

// Answers a request that could not be read whole, when the reason deserves
// an answer (too large, or not HTTP); a connection that broke or timed out is
// just closed. Returns whether an answer was sent, so the close must linger.
bool AnswerReadError(TSocketStream& stream, const beast::error_code& ec,
                     const TAnswerContext& context, std::chrono::milliseconds progress) {
  THttpResponse refusal;
  if (ec == http::error::header_limit) {
    refusal = PlainAnswer(431, "Request Header Fields Too Large");
  } else if (ec == http::error::body_limit) {
    refusal = PlainAnswer(413, "Payload Too Large");
  } else if (ec.category() == beast::error_code(http::error::bad_method).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    refusal = PlainAnswer(400, "Bad Request");
  } else {
    return false;
  }
  WriteAnswer(stream, std::move(refusal), context, progress);
  return true;
}

}  // namespace

void TFileHandle::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string THttpRequest::Header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (SameTextIgnoringCase(header_name, name)) return value;
  }
  return std::string();
}

bool THttpRequest::HasFormBody() const {
  return SameTextIgnoringCase(content_type, kFormContentType);
}

std::string TRequestParams::Value(std::string_view name) const {
  std::optional<std::string> value;
  if (request_->HasFormBody()) value = FindFormField(request_->body, name);
  if (!value) value = FindFormField(request_->query, name);
  return value ? std::move(*value) : std::string();
}

TParamList TRequestParams::All() const {
  TParamList params;
  if (request_->HasFormBody()) AppendFormFields(request_->body, params);
  AppendFormFields(request_->query, params);
  return params;
}

bool TRawParams::HasFormBody() const { return request_->HasFormBody(); }

std::string_view TRawParams::FormBody() const {
  return HasFormBody() ? std::string_view(request_->body) : std::string_view();
}

std::string_view TRawParams::Query() const { return request_->query; }

std::string TRawParams::Text() const {
  if (!HasFormBody()) return request_->query;
  std::string text;
  text.reserve(request_->body.size() + 1 + request_->query.size());
  return text.append(request_->body).append("&").append(request_->query);
}

// A connection. Between requests it waits in the epoll set for something to
// read; the worker that takes its readiness has it to itself (the epoll entry
// is one-shot) until it puts it back or closes it.
struct THttpServer::TConnection {
  int fd = -1;  // closed by the worker that closes the connection
  std::string client_address;
  std::list<TConnection>::iterator self;  // its place in connections_
  beast::flat_buffer buffer;              // read and not yet parsed
  std::optional<TRequestParser> parser;   // the request being read
  beast::error_code parse_error;          // why its header did not parse
  TClock::time_point accepted;
  TClock::time_point request_start;  // when the request being read began
  bool header_begun = false;         // some of the next request has arrived
  bool first_request = true;
  // Under the server's mutex:
  bool working = false;         // a worker has it
  bool busy = false;            // inside a request: from its complete header to its answer
  bool shut = false;            // shut down for its time or for Stop
  TClock::time_point deadline;  // while waiting: it is shut down when this passes
};

struct THttpServer::TWorker {
  std::thread thread;
  // Steady-clock ticks when the worker took its current job; 0 while it waits
  // for one.
  std::atomic<std::int64_t> busy_since{0};
  // Steady-clock ticks when it began to wait for something outside (see
  // TOutsideWait); 0 when it does not.
  std::atomic<std::int64_t> waiting_since{0};
  bool ended = false;  // under the server's mutex: the thread is leaving
};

namespace {

std::int64_t NowTicks() { return TClock::now().time_since_epoch().count(); }

// sendfile(2) has no MSG_NOSIGNAL: a client that went away would raise
// SIGPIPE in a process that does not ignore it. Blocked in the calling
// thread, the signal stays pending (and is dropped with the thread) while the
// call fails with EPIPE.
void BlockPipeSignal() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

// The epoll entry of a connection or of the listening socket: readable, once.
bool Arm(int epoll_fd, int op, int fd, void* tag) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = tag;
  return ::epoll_ctl(epoll_fd, op, fd, &event) == 0;
}

std::size_t DefaultWorkers() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::max<std::size_t>(4, 2 * static_cast<std::size_t>(processors));
}

}  // namespace

THttpServer::THttpServer(THttpServerOptions options, THttpHandler handler,
                         THttpSessionEvents events)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      wanted_workers_(options_.workers != 0 ? options_.workers : DefaultWorkers()),
      sessions_(options_.session_timeout, std::move(events), options_.max_sessions) {}

THttpServer::~THttpServer() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

std::string THttpServer::Start(std::uint16_t port) {
  if (listen_fd_ >= 0) return "The server is already listening";
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool dual_stack = fd >= 0;
  if (!dual_stack) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (dual_stack) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd, options_.listen_backlog) != 0) {
    const std::string error = std::strerror(errno);
    ::close(fd);
    return error;
  }
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size);
  const std::uint16_t bound_port =
      ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(local).sin_port);

  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;  // level-triggered and never read: once written, every worker sees it
  wake.data.ptr = &wake_fd_;
  if (epoll_fd_ < 0 || wake_fd_ < 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0 ||
      !Arm(epoll_fd_, EPOLL_CTL_ADD, fd, &listen_fd_)) {
    const std::string error = std::strerror(errno);
    ::close(fd);
    return error;
  }
  listen_fd_ = fd;
  port_ = bound_port;
  sessions_.StartCleaner();
  {
    TMutexLock lock(mutex_);
    StartWorkers(wanted_workers_);
  }
  supervisor_ = std::thread([this] { SuperviseLoop(); });
  return std::string();
}

std::size_t THttpServer::WorkerCount() {
  TMutexLock lock(mutex_);
  std::size_t count = 0;
  for (const TWorker& worker : workers_) count += worker.ended ? 0 : 1;
  return count;
}

void THttpServer::StartWorkers(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    TWorker& worker = workers_.emplace_back();
    try {
      worker.thread = std::thread([this, &worker] { WorkerLoop(worker); });
    } catch (const std::system_error&) {
      workers_.pop_back();  // out of threads: the supervisor tries again
      return;
    }
  }
}

void THttpServer::WorkerLoop(TWorker& worker) {
  BlockPipeSignal();
  TOutsideWait::SetSlot(&worker.waiting_since);
  for (;;) {
    worker.busy_since.store(0, std::memory_order_relaxed);
    epoll_event event{};
    // A second without work lets a worker beyond the number wanted end.
    const int ready = ::epoll_wait(epoll_fd_, &event, 1, 1000);
    if (ready == 0 && RetireWorker()) break;
    if (ready <= 0) continue;  // nothing yet, or EINTR
    if (event.data.ptr == &wake_fd_) break;
    worker.busy_since.store(NowTicks(), std::memory_order_relaxed);
    if (event.data.ptr == &listen_fd_) {
      AcceptConnections();
    } else {
      Serve(*static_cast<TConnection*>(event.data.ptr), worker);
    }
    if (RetireWorker()) break;
  }
  TOutsideWait::SetSlot(nullptr);
  {
    TMutexLock lock(mutex_);
    worker.ended = true;
  }
  supervise_.notify_one();
}

bool THttpServer::RetireWorker() {
  int surplus = surplus_.load(std::memory_order_relaxed);
  while (surplus > 0) {
    if (surplus_.compare_exchange_weak(surplus, surplus - 1)) return true;
  }
  return false;
}

void THttpServer::SuperviseLoop() {
  const std::int64_t stall =
      std::chrono::duration_cast<TClock::duration>(options_.worker_stall).count();
  // Workers beyond the number wanted may end once there have been more than
  // enough for a while, so that a short wait does not end and start threads.
  constexpr std::chrono::milliseconds kSurplusPatience{100};
  std::optional<TClock::time_point> surplus_since;
  auto next_scan = TClock::now();
  std::vector<std::thread> ended;
  TMutexLock lock(mutex_);
  while (!supervisor_stop_) {
    // Workers that ended are joined (outside the lock); a stalled one counts
    // as gone until it is free again.
    std::size_t live = 0, fresh = 0;
    bool any_busy = false;
    const std::int64_t now_ticks = NowTicks();
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->ended) {
        ended.push_back(std::move(it->thread));
        it = workers_.erase(it);
        continue;
      }
      ++live;
      const std::int64_t since = it->busy_since.load(std::memory_order_relaxed);
      const bool waiting = it->waiting_since.load(std::memory_order_relaxed) != 0;
      any_busy = any_busy || since != 0;
      if (since == 0 || (now_ticks - since <= stall && !waiting)) ++fresh;
      ++it;
    }
    if (fresh < wanted_workers_) StartWorkers(wanted_workers_ - fresh);
    const auto now = TClock::now();
    if (fresh <= wanted_workers_) {
      surplus_since.reset();
      surplus_.store(0, std::memory_order_relaxed);
    } else if (!surplus_since) {
      surplus_since = now;
    } else if (now - *surplus_since >= kSurplusPatience) {
      surplus_.store(static_cast<int>(fresh - wanted_workers_), std::memory_order_relaxed);
    }
    if (listen_paused_ && !stopping_) {
      listen_paused_ = false;
      Arm(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &listen_fd_);
    }
    if (now >= next_scan) {
      CloseOverdueConnections();
      next_scan = now + std::chrono::milliseconds(20);
    }
    if (!ended.empty()) {
      lock.Unlock();
      for (std::thread& thread : ended) thread.join();
      ended.clear();
      lock.Lock();
      continue;
    }
    // While a worker is busy, look again within half the stall time.
    lock.WaitFor(supervise_, any_busy ? options_.worker_stall / 2 + std::chrono::microseconds(100)
                                      : std::chrono::milliseconds(20));
  }
}

void THttpServer::CloseOverdueConnections() {
  const auto now = TClock::now();
  for (TConnection& connection : connections_) {
    if (connection.working || connection.shut || connection.deadline > now) continue;
    // The worker that takes the hang-up closes it.
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.shut = true;
  }
}

void THttpServer::AcceptConnections() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the supervisor listens again on its next round,
        // when running connections may have ended.
        TMutexLock lock(mutex_);
        listen_paused_ = true;
        return;
      }
      break;  // EAGAIN, or the socket was shut down by Stop
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    TConnection* connection;
    {
      TMutexLock lock(mutex_);
      if (stopping_) {
        ::close(fd);
        continue;
      }
      connection = &connections_.emplace_back();
      connection->self = std::prev(connections_.end());
      connection->fd = fd;
      connection->client_address = AddressText(peer);
      connection->accepted = TClock::now();
      connection->deadline = connection->accepted + options_.header_timeout;
      if (!Arm(epoll_fd_, EPOLL_CTL_ADD, fd, connection)) {
        ::close(fd);
        connections_.erase(connection->self);
      }
    }
  }
  if (!stopping_) Arm(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &listen_fd_);
}

THttpServer::THeaderStep THttpServer::ReadHeader(TConnection& connection, bool try_read) {
  if (!connection.parser) {
    connection.parser.emplace();
    connection.parser->header_limit(options_.max_header_size);
    connection.parser->body_limit(options_.max_request_size);
    TBodyValue& body = connection.parser->get().body();
    body.spool_threshold = options_.spool_threshold;
    body.spool_folder = &options_.spool_folder;
  }
  TRequestParser& parser = *connection.parser;
  for (;;) {
    if (connection.buffer.size() != 0) {
      if (!connection.header_begun) {
        connection.header_begun = true;
        connection.request_start = connection.first_request ? connection.accepted : TClock::now();
      }
      beast::error_code parse_error;
      const std::size_t used = parser.put(connection.buffer.data(), parse_error);
      connection.buffer.consume(used);
      if (parser.is_header_done()) return THeaderStep::kComplete;
      if (parse_error && parse_error != http::error::need_more) {
        connection.parse_error = parse_error;
        return THeaderStep::kFailed;
      }
    }
    if (!try_read) return THeaderStep::kWouldBlock;
    const auto space = connection.buffer.prepare(kReadChunk);
    const ssize_t got = ::read(connection.fd, space.data(), space.size());
    if (got > 0) {
      Metrics::AddBytesIn(static_cast<std::uint64_t>(got));
      connection.buffer.commit(static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return THeaderStep::kWouldBlock;
    return THeaderStep::kClosed;  // the client closed, or the socket failed or was shut down
  }
}

void THttpServer::Serve(TConnection& connection, TWorker& worker) {
  {
    TMutexLock lock(mutex_);
    connection.working = true;
  }
  bool try_read = true;
  bool linger = false;
  for (;;) {
    const THeaderStep step = ReadHeader(connection, try_read);
    if (step == THeaderStep::kWouldBlock) {
      if (WaitForNext(connection)) return;
      break;
    }
    if (step == THeaderStep::kClosed) break;
    if (step == THeaderStep::kFailed) {
      TSocketStream stream(connection.fd);
      TAnswerContext context;  // the header did not parse: HTTP/1.1, not HEAD
      linger = AnswerReadError(stream, connection.parse_error, context, options_.idle_timeout);
      break;
    }
    try {
      if (!Respond(connection, linger)) break;
    } catch (...) {
      // Out of memory or similar: drop this connection, keep the server.
      linger = false;
      break;
    }
    // The next request may have come with this one (it counts as a job of its
    // own); if nothing is left, its readiness is waited for before anything
    // is read.
    worker.busy_since.store(NowTicks(), std::memory_order_relaxed);
    connection.parser.reset();
    connection.header_begun = false;
    connection.first_request = false;
    try_read = false;
  }
  CloseConnection(connection, linger);
}

bool THttpServer::WaitForNext(TConnection& connection) {
  // A buffer that a large header made large is not kept while waiting.
  if (connection.buffer.size() == 0 && connection.buffer.capacity() > 2 * kReadChunk) {
    connection.buffer.shrink_to_fit();
  }
  const auto now = TClock::now();
  TMutexLock lock(mutex_);
  if (stopping_) return false;
  if (connection.header_begun) {
    connection.deadline = connection.request_start + options_.header_timeout;
  } else if (connection.first_request) {
    connection.deadline = connection.accepted + options_.header_timeout;
  } else {
    connection.deadline = now + options_.idle_timeout;
  }
  if (connection.deadline <= now) return false;
  // Armed under the lock, which the worker that takes the readiness takes
  // first: everything done here happens before anything done there.
  connection.working = false;
  if (Arm(epoll_fd_, EPOLL_CTL_MOD, connection.fd, &connection)) return true;
  connection.working = true;
  return false;
}

void THttpServer::CloseConnection(TConnection& connection, bool linger) {
  if (linger) {
    TSocketStream stream(connection.fd);
    LingeringClose(connection.fd, stream);
  }
  LeaveRequest(connection);
  {
    TMutexLock lock(mutex_);
    ::close(connection.fd);  // also leaves the epoll set
    connections_.erase(connection.self);
  }
  changed_.notify_all();
}

bool THttpServer::EnterRequest(TConnection& connection) {
  TMutexLock lock(mutex_);
  if (stopping_) return false;
  connection.busy = true;
  return true;
}

void THttpServer::LeaveRequest(TConnection& connection) {
  {
    TMutexLock lock(mutex_);
    if (!connection.busy) return;
    connection.busy = false;
  }
  if (stopping_) changed_.notify_all();
}

bool THttpServer::Respond(TConnection& connection, bool& linger) {
  TRequestParser& parser = *connection.parser;
  TSocketStream stream(connection.fd);
  const auto& header = parser.get();
  TAnswerContext context;
  context.version = header.version() == 10 ? 10 : 11;
  const http::verb method = header.method();
  context.head = method == http::verb::head;

  if (method != http::verb::get && method != http::verb::head && method != http::verb::post) {
    // The body of a refused request is not read: close unless there is none.
    context.keep_alive = parser.is_done() && header.keep_alive() && !stopping_;
    THttpResponse refused = PlainAnswer(405, "Method Not Allowed");
    refused.headers.emplace_back("Allow", "GET, HEAD, POST");
    if (!WriteAnswer(stream, std::move(refused), context, options_.idle_timeout)) return false;
    linger = !context.keep_alive;
    return context.keep_alive;
  }

  if (!EnterRequest(connection)) return false;

  if (!parser.is_done() && context.version == 11) {
    const auto expect = header.find(http::field::expect);
    if (expect != header.end() &&
        SameTextIgnoringCase(std::string(expect->value()), "100-continue")) {
      stream.SetLimits(std::nullopt, options_.idle_timeout);
      if (!stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
  }
  beast::error_code ec;
  std::vector<char> spool_block;  // read buffer of a spooled body
  while (!parser.is_done()) {
    stream.SetLimits(std::nullopt, options_.idle_timeout);
    const boost::optional<std::uint64_t> left = parser.content_length_remaining();
    if (parser.get().body().spool != nullptr && left && connection.buffer.size() == 0) {
      // A spooled body is read in large blocks straight from the socket, no
      // further than its end: a few hundred system calls for 200 MiB
      // instead of thousands.
      if (spool_block.empty()) spool_block.resize(kSpoolReadBlock);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(*left, spool_block.size()));
      const std::size_t got = stream.read_some(net::buffer(spool_block.data(), want), ec);
      if (ec == net::error::eof) ec = http::error::partial_message;
      if (ec) break;
      parser.put(net::buffer(spool_block.data(), got), ec);
      if (ec) break;
      continue;
    }
    http::read_some(stream, connection.buffer, parser, ec);
    if (ec) break;
  }
  if (ec) {
    const std::size_t dropped_body = parser.get().body().text.capacity();
    const bool spool_failed = parser.get().body().spool_failed;
    connection.parser.reset();
    if (options_.release_memory_after_body != 0 &&
        dropped_body >= options_.release_memory_after_body) {
      ReleaseFreedMemory();
    }
    if (spool_failed) {
      WriteAnswer(stream, PlainAnswer(500, "Internal Server Error"), context,
                  options_.idle_timeout);
      linger = true;
      return false;
    }
    linger = AnswerReadError(stream, ec, context, options_.idle_timeout);
    return false;
  }

  // The request's objects live in this block, so that the memory of a large
  // body is free when it is handed back below.
  std::size_t body_size = 0;
  bool go_on = false;
  {
    auto message = parser.release();
    THttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const char version[] = {' ',
                            'H',
                            'T',
                            'T',
                            'P',
                            '/',
                            static_cast<char>('0' + message.version() / 10 % 10),
                            '.',
                            static_cast<char>('0' + message.version() % 10)};
    request.request_line.reserve(request.method.size() + 1 + request.target.size() +
                                 sizeof version);
    request.request_line.append(request.method)
        .append(" ")
        .append(request.target)
        .append(version, sizeof version);
    request.client_address = connection.client_address;
    TRequestTarget target = SplitRequestTarget(request.target);
    request.path = std::move(target.path);
    request.query = std::move(target.query);
    request.headers.reserve(
        static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.content_type = std::string(message[http::field::content_type]);
    request.body = std::move(message.body().text);
    request.spooled_body = std::move(message.body().spool);
    body_size = request.body.capacity();

    THttpResponse response;
    try {
      const auto& sessionless = options_.sessionless_paths;
      if (std::find(sessionless.begin(), sessionless.end(), request.path) == sessionless.end()) {
        THttpSessions::TJoin join =
            sessions_.FindOrStart(SessionCookieIds(request.headers), request.client_address);
        request.session = std::move(join.session);
        request.sessions = &sessions_;
        if (join.started) {
          context.set_cookie =
              std::string(kSessionCookieName) + "=" + request.session.id + "; Path=/; HttpOnly";
        }
      }
      handler_(request, response);
    } catch (...) {
      response = PlainAnswer(500, "Internal Server Error");
    }

    context.keep_alive = message.keep_alive() && !stopping_;
    const bool sent = WriteAnswer(stream, std::move(response), context, options_.idle_timeout);
    LeaveRequest(connection);
    go_on = sent && context.keep_alive && !stopping_;
  }
  connection.parser.reset();
  if (options_.release_memory_after_body != 0 && body_size >= options_.release_memory_after_body) {
    ReleaseFreedMemory();
  }
  return go_on;
}

void THttpServer::Stop() {
  {
    TMutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (listen_fd_ < 0) {  // never started
    sessions_.EndAll();
    return;
  }
  // No more connections: a worker inside accept4 finds the socket shut down.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  ::shutdown(listen_fd_, SHUT_RDWR);

  {
    TMutexLock lock(mutex_);
    // Connections between requests are closed now (by the workers that take
    // their hang-up); those inside one finish it.
    for (TConnection& connection : connections_) {
      if (connection.busy || connection.shut) continue;
      ::shutdown(connection.fd, SHUT_RDWR);
      connection.shut = true;
    }
    const auto deadline = TClock::now() + options_.stop_wait;
    while (!connections_.empty() && TClock::now() < deadline)
      lock.WaitFor(changed_, deadline - TClock::now());
    for (TConnection& connection : connections_) ::shutdown(connection.fd, SHUT_RDWR);
    // A handler still running keeps its worker; wait for it, its answer goes nowhere.
    while (!connections_.empty()) lock.WaitFor(changed_, std::chrono::milliseconds(100));
    supervisor_stop_ = true;
  }
  supervise_.notify_one();
  if (supervisor_.joinable()) supervisor_.join();

  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  std::list<TWorker> workers;
  {
    TMutexLock lock(mutex_);
    workers.swap(workers_);
  }
  for (TWorker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  ::close(listen_fd_);
  listen_fd_ = -1;

  sessions_.StopCleaner();
  sessions_.EndAll();
}

}  // namespace velmora
