/*
 * Sends one message per call through a libcurl easy handle set up for SMTP. Three callbacks share
 * one TSession that lives on Send's stack: ReadUpload feeds the message text, OpenSocket reports
 * the address being dialled and opens the socket, and Trace watches the protocol trace to report
 * the connection and QUIT and to keep the server's last refusal. Send builds the recipient list,
 * sets the options, runs curl_easy_perform, frees the handle, then reports the disconnect and
 * turns a failure into TSmtpError. The constructor runs libcurl's global initialisation once,
 * before any handle is made.
 */
#include "commands/mail/SmtpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora {

namespace {

// What one send's callbacks share.
struct TSession {
  // Refers to the client's on_status_, and upload views envelope.message; both outlive the perform
  // call because the session lives in Send's frame.
  const TSmtpStatus& status;
  std::string_view upload;
  // Bytes of upload already handed to libcurl; ReadUpload advances it and never moves it past
  // upload.size().
  std::size_t uploaded = 0;
  // connected is set once by MarkConnected; disconnecting is set when QUIT goes out, and after
  // that server replies no longer touch refusal.
  bool connected = false;
  bool disconnecting = false;
  std::string refusal;  // the server's last reply of code 4xx or 5xx
};

void Report(TSession& session, std::string_view text) {
  if (session.status) session.status(text);
}

void MarkConnected(TSession& session) {
  // Both the trace's "Connected to" line and every server reply call this, so the guard keeps
  // "Connected." to a single report.
  if (session.connected) return;
  session.connected = true;
  Report(session, "Connected.");
}

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& session = *static_cast<TSession*>(user);
  // Copies the smaller of the buffer size and what is left: with 10 bytes left and a 16384-byte
  // buffer n is 10, and the next call returns 0, which libcurl takes as the end of the message.
  const std::size_t n = std::min(size * count, session.upload.size() - session.uploaded);
  std::memcpy(buffer, session.upload.data() + session.uploaded, n);
  session.uploaded += n;
  return n;
}

curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& session = *static_cast<TSession*>(user);
  char text[INET6_ADDRSTRLEN] = "";
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  Report(session, std::string("Connecting to ") + text + ".");
  // SOCK_CLOEXEC keeps the socket out of processes started by exec. An address family other than
  // IPv4 or IPv6 leaves the address text empty.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl's protocol trace, used only to follow the session: what the
// client sends is looked at for QUIT alone and never kept (it holds the
// login), and the server's replies are kept for the error message.
int Trace(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto& session = *static_cast<TSession*>(user);
  const std::string_view text(data, size);
  switch (type) {
    case CURLINFO_TEXT:
      // libcurl's informational text announces the TCP connection this way, before any server
      // reply arrives.
      if (text.rfind("Connected to ", 0) == 0) MarkConnected(session);
      break;
    case CURLINFO_HEADER_IN: {
      MarkConnected(session);
      if (session.disconnecting) break;  // the answer to QUIT
      std::string_view line = text;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      // A refusal that the client got past (EHLO answered by HELO) is
      // forgotten with the next good reply.
      if (!line.empty() && (line[0] == '4' || line[0] == '5')) {
        session.refusal = std::string(line);
      } else {
        session.refusal.clear();
      }
      break;
    }
    case CURLINFO_HEADER_OUT:
      // Only lines going out are checked, and only for a leading QUIT; the login lines pass
      // through without being stored.
      if (text.rfind("QUIT", 0) == 0 && !session.disconnecting) {
        session.disconnecting = true;
        Report(session, "Disconnecting.");
      }
      break;
    default:
      break;
  }
  // libcurl expects the debug callback to return 0.
  return 0;
}

struct TCurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  // The overloads let one deleter type serve both unique_ptr owners in Send.
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string SmtpUrl(const TSmtpSettings& settings) {
  std::string host = settings.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "smtp://" + host + ":" + std::to_string(settings.port);
}

}  // namespace

TSmtpClient::TSmtpClient(TSmtpSettings settings, TSmtpStatus on_status)
    : settings_(std::move(settings)), on_status_(std::move(on_status)) {
  static std::once_flag once;
  // curl_global_init must run before any easy handle and is not thread-safe, so call_once runs it
  // once per process, whichever client is built first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void TSmtpClient::Send(const TSmtpEnvelope& envelope) const {
  std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
  if (!curl) throw TSmtpError("The mail client could not be set up");
  std::unique_ptr<curl_slist, TCurlFree> recipients;
  for (const std::string& recipient : envelope.recipients) {
    // curl_slist_append returns the list head, which is the same pointer as before once the list
    // is non-empty, or null on failure, leaving the old list intact and still owned.
    curl_slist* longer = curl_slist_append(recipients.get(), ("<" + recipient + ">").c_str());
    if (longer == nullptr) throw TSmtpError("Out of memory");
    // Releasing first stops reset from freeing the list when longer is the pointer already held.
    recipients.release();
    recipients.reset(longer);
  }

  TSession session{on_status_, envelope.message, 0, false, false, {}};
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  const std::string url = SmtpUrl(settings_);
  const std::string from = "<" + envelope.from + ">";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  // With signals off, libcurl's timeouts do not use SIGALRM, which matters in a multi-threaded
  // server.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Each Send is its own session, so the connection is closed after the transfer and not kept for
  // reuse.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // The buffer must stay alive until perform returns; it lives in this frame and is read at the
  // end.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const long timeout = settings_.timeout_seconds;
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
  // Connecting may take 30 seconds at most, or the whole timeout if that is shorter: 120 gives 30
  // and 10 gives 10.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(timeout, 30L));
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &session);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(envelope.message.size()));
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &session);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, Trace);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &session);
  // libcurl calls the debug function only when verbose output is on, so Trace depends on this.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  if (settings_.start_tls) {
    // Nothing, the login above all, goes out before the upgrade.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // A value of 2 requires the certificate to match the host name.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  }
  if (!settings_.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings_.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
    // Restricts authentication to the LOGIN mechanism.
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }

  Report(session, "Resolving hostname " + settings_.host + ".");
  const CURLcode result = curl_easy_perform(c);
  // Freeing the handle before the reports below keeps "Disconnected." after the socket is gone;
  // the error buffer and the session are not part of the handle and stay readable.
  curl.reset();  // closes the connection if it is still open
  if (session.connected) {
    // When the session ended without a QUIT going out, the status still shows Disconnecting before
    // Disconnected.
    if (!session.disconnecting) Report(session, "Disconnecting.");
    Report(session, "Disconnected.");
  }
  if (result == CURLE_OK) return;
  // The server's refusal is preferred as the message, then libcurl's detailed error text, then the
  // generic text for the result code.
  if (!session.refusal.empty()) throw TSmtpError(session.refusal);
  if (error[0] != '\0') throw TSmtpError(error);
  throw TSmtpError(curl_easy_strerror(result));
}

}  // namespace velmora
