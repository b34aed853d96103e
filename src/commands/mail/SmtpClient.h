#pragma once
// The server's SMTP client (IdSMTP), over libcurl's SMTP support.
//
// One Send is one whole session: resolve, connect, greet, STARTTLS when
// asked, AUTH LOGIN when a user is set and the server offers it, MAIL FROM,
// one RCPT TO per recipient, DATA, QUIT. Progress goes to the status
// callback as the client makes it:
//   "Resolving hostname <host>.", "Connecting to <address>.", "Connected.",
//   "Disconnecting.", "Disconnected."
// Any failure throws TSmtpError with a message text; the server's own reply
// is the message when it refused something.
//
// Never logged or reported: the password, and anything the client sends
// during the login.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class TSmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TSmtpSettings {
  std::string host;  // empty: no mail server configured
  int port = 25;
  std::string user;
  std::string password;  // never logged
  // STARTTLS before anything else is sent, the certificate and host name
  // verified; a server that cannot upgrade is not used.
  bool start_tls = false;
  int timeout_seconds = 120;  // the whole send, connect to disconnect
  // Certificate authorities to trust instead of the system's (tests).
  std::string ca_file;
};

// What one send hands to the server: envelope and message text.
struct TSmtpEnvelope {
  std::string from;                     // envelope sender address, no brackets
  std::vector<std::string> recipients;  // one RCPT TO each, in order
  std::string message;                  // the message text, lines ending in CR LF
};

using TSmtpStatus = std::function<void(std::string_view status_text)>;

class TSmtpClient {
 public:
  TSmtpClient(TSmtpSettings settings, TSmtpStatus on_status);

  const TSmtpSettings& Settings() const { return settings_; }

  // Sends one message in a session of its own; throws TSmtpError. Not for
  // two threads at once (the caller holds the mail lock).
  void Send(const TSmtpEnvelope& envelope) const;

 private:
  TSmtpSettings settings_;
  TSmtpStatus on_status_;
};

}  // namespace velmora
