// Fuzzes the mail message with request texts: sender, recipient text,
// subject, body and format, separated by 0x1F. Whatever the texts, a message
// that is built has exactly its own header lines (none added by a text),
// lines ending in CR LF only, and a body of short 7-bit lines; an envelope
// address never holds a bracket or a line break.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mail/MailMessage.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool SafeEnvelopeAddress(std::string_view address) {
  return address.find_first_of(std::string_view("<>\r\n\0", 5)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (fields.size() < 4) {
    const std::size_t end = input.find('\x1F', at);
    if (end == std::string_view::npos) break;
    fields.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  fields.push_back(input.substr(std::min(at, input.size())));
  fields.resize(5);

  TMailMessage message;
  try {
    message.Clear();
    message.SetFrom(fields[0]);
    for (const std::string& piece : SplitRecipients(fields[1])) message.AddRecipient(piece);
    message.SetSubject(fields[2]);
    message.SetBody(fields[3]);
    message.SetContentType(fields[4] == "html" ? "text/html" : "text/plain");
  } catch (const TMailMessageError&) {
    return 0;
  }
  Check(SafeEnvelopeAddress(message.From().address));
  for (const TMailAddress& recipient : message.Recipients()) {
    Check(SafeEnvelopeAddress(recipient.address));
  }

  const std::string text = message.Build("Thu, 1 Jan 2026 00:00:00 +0000", "<id@x>");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') Check(i + 1 < text.size() && text[i + 1] == '\n');
    if (text[i] == '\n') Check(i > 0 && text[i - 1] == '\r');
  }
  const std::size_t header_end = text.find("\r\n\r\n");
  Check(header_end != std::string::npos);
  static const std::set<std::string_view> kNames = {
      "From",       "To",           "Subject",      "Date",
      "Message-ID", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};
  std::set<std::string_view> seen;
  std::size_t line_start = 0;
  while (line_start < header_end + 2) {
    const std::size_t line_end = text.find("\r\n", line_start);
    const std::string_view line(text.data() + line_start, line_end - line_start);
    if (line.empty() || line[0] != ' ') {
      const std::size_t colon = line.find(": ");
      Check(colon != std::string_view::npos);
      const std::string_view name = line.substr(0, colon);
      Check(kNames.count(name) == 1);
      Check(seen.insert(name).second);
    }
    line_start = line_end + 2;
  }
  Check(seen.count("From") == 1 && seen.count("Subject") == 1 && seen.count("Date") == 1);
  for (std::size_t i = header_end + 4; i < text.size();) {
    const std::size_t line_end = text.find("\r\n", i);
    Check(line_end != std::string::npos && line_end - i <= 76);
    for (std::size_t j = i; j < line_end; ++j) {
      const auto c = static_cast<unsigned char>(text[j]);
      Check((c >= 32 && c <= 126) || c == '\t');
    }
    i = line_end + 2;
  }
  return 0;
}
