#pragma once
// A minimal HTTP/1.1 client for end-to-end tests: one request per
// connection ("Connection: close"), the answer read to the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

struct THttpAnswer {
  int status = 0;  // 0: no answer (connection failed or closed early)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (exact letter case of the name given, compared
  // without regard to case); "" when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(key[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return value;
    }
    return std::string();
  }
  // The IDHTTPSESSIONID value set by the answer, "" when none.
  std::string SessionCookie() const {
    const std::string cookie = Header("Set-Cookie");
    const std::string prefix = "IDHTTPSESSIONID=";
    if (cookie.rfind(prefix, 0) != 0) return std::string();
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  }
};

inline int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `raw` as it is and parses the answer read until the server closes.
inline THttpAnswer SendRaw(int port, const std::string& raw) {
  THttpAnswer answer;
  const int fd = ConnectTo(port);
  if (fd < 0) return answer;
  std::string data;
  if (SendAll(fd, raw)) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) data.append(buffer, std::size_t(n));
  }
  ::close(fd);
  const std::size_t header_end = data.find("\r\n\r\n");
  if (data.rfind("HTTP/1.", 0) != 0 || header_end == std::string::npos) return answer;
  answer.status = std::stoi(data.substr(9, 3));
  std::size_t at = data.find("\r\n") + 2;
  while (at < header_end) {
    const std::size_t end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t value_start = colon + 1;
      while (value_start < line.size() && line[value_start] == ' ') ++value_start;
      answer.headers.emplace_back(line.substr(0, colon), line.substr(value_start));
    }
    at = end + 2;
  }
  answer.body = data.substr(header_end + 4);
  return answer;
}

// One request. A non-empty `body` goes with `content_type`; `cookie` is sent
// as the session cookie when not empty.
inline THttpAnswer Request(int port, const std::string& method, const std::string& target,
                           const std::string& body = std::string(),
                           const std::string& content_type = "application/x-www-form-urlencoded",
                           const std::string& cookie = std::string()) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookie.empty()) raw += "Cookie: IDHTTPSESSIONID=" + cookie + "\r\n";
  if (!body.empty() || method == "POST") {
    raw += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
  }
  raw += "\r\n" + body;
  return SendRaw(port, raw);
}

// Percent-encodes every byte outside [A-Za-z0-9._~-] (bytes are taken as
// they are: Windows-1252 text gives %XX of its bytes).
inline std::string PercentEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '~' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// "a=1&b=2" from name/value pairs, values percent-encoded.
inline std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += "&";
    out += name + "=" + PercentEncode(value);
  }
  return out;
}

}  // namespace velmora::test
