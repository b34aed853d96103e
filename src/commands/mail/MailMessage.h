#pragma once
// The one outgoing mail message (IdMessage) and its Internet Message Format
// text (RFC 5322 with MIME, RFC 2045-2047).
//
// Texts given to TMailMessage are host text (Windows-1252). The message goes
// out in UTF-8: header texts outside US-ASCII as encoded words, the body as
// quoted-printable, so that no byte of it depends on the mail path being
// 8-bit clean.
//
// Header injection: a sender, recipient or subject holding a CR, an LF or a
// NUL is refused (TMailMessageError) before anything is built, so no text of
// a request can start a header line of its own or an SMTP command; an
// address in angle brackets must not hold another bracket either.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class TMailMessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An address text: a bare address, or a display name followed by the
// address in angle brackets. Blanks around either part do not count.
struct TMailAddress {
  std::string name;     // display name, host text; may be empty
  std::string address;  // the address alone; may be empty
};

// Splits an address text. Throws TMailMessageError for a line break or NUL
// in it, or for a bracket inside the address. `what` names the text in the
// error ("sender", "recipient").
TMailAddress ParseMailAddress(std::string_view text, std::string_view what);

// The recipient text cut at every ","; a piece between two adjacent commas is
// an empty entry, a comma at the very end adds nothing (every "," is a line
// break, and the text is taken as lines). A line break or NUL of its own in
// the text is refused (TMailMessageError), not taken as a separator: it would
// let a request add recipients that the commas do not show.
std::vector<std::string> SplitRecipients(std::string_view text);

class TMailMessage {
 public:
  // Forgets everything a previous message set.
  void Clear();
  // Each throws TMailMessageError when the text is refused (see above).
  void SetFrom(std::string_view text);
  void AddRecipient(std::string_view text);
  void SetSubject(std::string_view text);
  // Cut into lines at CR LF, CR or LF; a final line break adds no line.
  void SetBody(std::string_view text);
  // "text/html" or "text/plain".
  void SetContentType(std::string content_type) { content_type_ = std::move(content_type); }

  const TMailAddress& From() const { return from_; }
  const std::vector<TMailAddress>& Recipients() const { return recipients_; }

  // The message text, lines ending in CR LF. `date` is the Date value
  // (RFC 5322 date-time) and `message_id` the Message-ID value with its
  // angle brackets; both are given so that the text can be checked exactly.
  std::string Build(std::string_view date, std::string_view message_id) const;

 private:
  TMailAddress from_;
  std::vector<TMailAddress> recipients_;
  std::string subject_;
  std::vector<std::string> body_lines_;
  std::string content_type_ = "text/plain";
};

// The Date value for `seconds` since the epoch in local time:
// "Thu, 17 Dec 2026 01:49:50 +0100".
std::string MailDate(long long seconds);

// A fresh Message-ID value, "<32 hexadecimal digits@domain>", the domain
// taken from `from_address` ("velmora.localdomain" when it has none).
std::string NewMessageId(std::string_view from_address);

// Quoted-printable form of one UTF-8 line (RFC 2045 6.7): soft line breaks
// keep every output line at 76 characters or fewer; trailing blanks encoded.
std::string QuotedPrintableLine(std::string_view line);

}  // namespace velmora
