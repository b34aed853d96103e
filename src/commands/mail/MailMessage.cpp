/*
 * Builds the outgoing message text. Parsing splits address texts into name and address and refuses
 * line breaks and stray brackets; the setters store the checked parts. Build writes the headers,
 * turning non-ASCII phrases into RFC 2047 words, then the body as quoted-printable lines. Helpers
 * supply the Date value from local time and a Message-ID from 16 random bytes. Clear must run
 * before each reuse of a TMailMessage, because AddRecipient only appends.
 */
#include "commands/mail/MailMessage.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "text/CodePage.h"
#include "text/Tools.h"

namespace velmora {

namespace {

constexpr std::string_view kBlanks = " \t";

// Only spaces and tabs are trimmed; an all-blank text gives the empty view.
std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A CR, an LF or a NUL would end a header line or an SMTP command early.
void RefuseLineBreaks(std::string_view text, std::string_view what) {
  // The search set is built with length 3 so that the NUL counts. Built from a plain literal, the
  // view would stop before it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw TMailMessageError("The " + std::string(what) +
                            " must not contain a line break or a NUL character");
  }
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// RFC 5322 atext, and blanks between words.
bool IsPlainPhrase(std::string_view text) {
  // Accepts letters, digits, spaces and atext symbols only. "Ann Lee" stays as it is, while "Ann
  // Q. Lee" needs quotes because of the ".".
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != ' ' &&
        std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full 3-byte group becomes four digits. A remainder of one or two bytes is padded with
  // "==" or "=", so "Ma" gives "TWE=".
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint8_t(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// RFC 2047 encoded words ("B" encoding) for host text, folded onto
// continuation lines; no word exceeds 75 characters and no UTF-8 sequence is
// cut between two words.
std::string EncodedWords(std::string_view host) {
  const std::string utf8 = HostToUtf8(host);
  constexpr std::size_t kChunk = 45;  // 60 base64 digits + 12 = 72 characters a word
  std::string out;
  std::size_t at = 0;
  while (at < utf8.size()) {
    std::size_t end = std::min(utf8.size(), at + kChunk);
    while (end < utf8.size() && (std::uint8_t(utf8[end]) & 0xC0) == 0x80) --end;
    // Each word after the first goes on a continuation line: CR LF and one space.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(std::string_view(utf8).substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

// A display name as a header phrase: as it is, quoted, or encoded.
std::string Phrase(std::string_view name) {
  if (!IsAscii(name)) return EncodedWords(name);
  if (IsPlainPhrase(name)) return std::string(name);
  // Quotes and backslashes are escaped with a backslash, so Ann "Q" becomes "Ann \"Q\"".
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string HeaderAddress(const TMailAddress& address) {
  // With no display name the header shows the bare address, without angle brackets.
  if (address.name.empty()) return address.address;
  return Phrase(address.name) + " <" + address.address + ">";
}

}  // namespace

TMailAddress ParseMailAddress(std::string_view text, std::string_view what) {
  RefuseLineBreaks(text, what);
  text = Trim(text);
  TMailAddress result;
  const std::size_t open = text.rfind('<');
  if (open != std::string_view::npos && text.back() == '>') {
    std::string_view name = Trim(text.substr(0, open));
    // Only the surrounding quotes of a display name are removed; inner escapes are kept as they
    // are.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    result.name = std::string(name);
    result.address = std::string(Trim(text.substr(open + 1, text.size() - open - 2)));
  } else {
    result.address = std::string(text);
  }
  // The address goes into the envelope command as "<address>": a bracket in
  // it would close that early and let the rest pass as command parameters.
  if (result.address.find_first_of("<>") != std::string::npos) {
    throw TMailMessageError("The " + std::string(what) +
                            " address is not valid: " + std::string(text));
  }
  return result;
}

std::vector<std::string> SplitRecipients(std::string_view text) {
  RefuseLineBreaks(text, "recipient");
  // Commas become CR LF so that one loop cuts the pieces; raw breaks were refused just above.
  // "a,,b," gives "a", "" and "b".
  const std::string lines = ReplaceAll(text, ",", "\r\n");
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find_first_of("\r\n", at);
    if (end == std::string::npos) end = lines.size();
    pieces.emplace_back(lines, at, end - at);
    at = end;
    // A CR followed by an LF is consumed as one break, so each comma ends exactly one piece.
    if (at < lines.size() && lines[at] == '\r') ++at;
    if (at < lines.size() && lines[at] == '\n') ++at;
  }
  return pieces;
}

void TMailMessage::Clear() {
  from_ = TMailAddress{};
  recipients_.clear();
  subject_.clear();
  body_lines_.clear();
  // Resetting the type keeps a plain message from inheriting an earlier HTML type.
  content_type_ = "text/plain";
}

void TMailMessage::SetFrom(std::string_view text) { from_ = ParseMailAddress(text, "sender"); }

void TMailMessage::AddRecipient(std::string_view text) {
  recipients_.push_back(ParseMailAddress(text, "recipient"));
}

void TMailMessage::SetSubject(std::string_view text) {
  RefuseLineBreaks(text, "subject");
  subject_ = std::string(text);
}

void TMailMessage::SetBody(std::string_view text) {
  body_lines_.clear();
  std::size_t at = 0;
  // "x\r\n\r\ny\n" gives "x", "" and "y"; an empty text gives no lines at all.
  while (at < text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    body_lines_.emplace_back(text.substr(at, end - at));
    at = end;
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
  }
}

std::string TMailMessage::Build(std::string_view date, std::string_view message_id) const {
  std::string out = "From: " + HeaderAddress(from_) + "\r\n";
  std::string to;
  for (const TMailAddress& recipient : recipients_) {
    // A recipient with neither name nor address, such as an empty piece between commas, is left
    // out of the To header.
    if (recipient.address.empty() && recipient.name.empty()) continue;
    if (!to.empty()) to += ",\r\n ";
    to += HeaderAddress(recipient);
  }
  if (!to.empty()) out += "To: " + to + "\r\n";
  // Plain ASCII subjects stay readable; anything else, or a subject too long
  // for one header line, travels as encoded words on folded lines.
  if (IsAscii(subject_) && subject_.size() <= 900) {
    out += "Subject: " + subject_ + "\r\n";
  } else {
    out += "Subject: " + EncodedWords(subject_) + "\r\n";
  }
  out += "Date: " + std::string(date) + "\r\n";
  out += "Message-ID: " + std::string(message_id) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: " + content_type_ + "; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  for (const std::string& line : body_lines_) {
    // Each line is converted to UTF-8 before encoding, matching the charset=utf-8 header.
    out += QuotedPrintableLine(HostToUtf8(line));
    out += "\r\n";
  }
  return out;
}

std::string QuotedPrintableLine(std::string_view line) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;  // characters on the current output line
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(line[i]);
    const bool last = i + 1 == line.size();
    std::string piece;
    // Printable ASCII other than "=" stays literal, and so do space and tab unless they end the
    // line. Everything else becomes "=XX": "=" turns into "=3D" and a final space into "=20".
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
      piece.assign(1, static_cast<char>(c));
    } else {
      piece = {'=', kHex[c >> 4], kHex[c & 15]};
    }
    // Room for the piece and, unless the line ends with it, a soft break.
    const std::size_t limit = last ? 76 : 75;
    // An "=XX" piece is never split. When it would pass the limit, the soft break "=" CR LF goes
    // before it.
    if (column + piece.size() > limit) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

std::string MailDate(long long seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff is in seconds east of UTC, so 3600 gives "+0100" and -16200 gives "-0430".
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

std::string NewMessageId(std::string_view from_address) {
  std::uint8_t random[16] = {};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or fail, for example when interrupted. The loop
  // keeps asking until all 16 bytes are filled, giving 32 hex digits.
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id = "<";
  for (std::uint8_t b : random) id += {kHex[b >> 4], kHex[b & 15]};
  std::string_view domain;
  const std::size_t at = from_address.rfind('@');
  if (at != std::string_view::npos) domain = from_address.substr(at + 1);
  bool usable = !domain.empty();
  for (char c : domain) {
    usable = usable && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-');
  }
  id += "@" + (usable ? std::string(domain) : std::string("velmora.localdomain")) + ">";
  return id;
}

}  // namespace velmora
