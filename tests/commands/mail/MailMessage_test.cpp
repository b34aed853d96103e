/*
 * Tests the outgoing-mail helpers: recipient splitting, address parsing, the field checks of
 * TMailMessage, the exact text Build produces, quoted-printable lines, and the Date and Message-ID
 * forms. A TMailMessage is filled through its setters and then turned into headers and body by
 * Build. Build takes the date and message id as ready strings, so whole texts can be compared byte
 * for byte.
 */
#include "commands/mail/MailMessage.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Each comma cuts and whitespace is kept. Only the empty piece after a final comma is dropped, so
// two trailing commas leave one empty piece, and empty input gives none.
TEST(SplitRecipientsTest, EveryCommaCutsAndAFinalOneAddsNothing) {
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"a@x", {"a@x"}},
      {"a@x, b@y", {"a@x", " b@y"}},
      {"a@x,,b@y", {"a@x", "", "b@y"}},
      {"a@x,", {"a@x"}},
      {",a@x", {"", "a@x"}},
      {"a@x,,", {"a@x", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitRecipients(c.text), c.pieces) << c.text;
}

// Whitespace around the text and inside the brackets is trimmed, quotes come off a display name,
// and bare brackets give an address with no name.
TEST(ParseMailAddressTest, BareAddressesAndDisplayNames) {
  const struct {
    std::string text, name, address;
  } cases[] = {
      {"a@x.org", "", "a@x.org"},
      {"  a@x.org\t", "", "a@x.org"},
      {"<a@x.org>", "", "a@x.org"},
      {" Ann Smith <a@x.org> ", "Ann Smith", "a@x.org"},
      {"\"Smith, Ann\" <a@x.org>", "Smith, Ann", "a@x.org"},
      {"Ann< a@x.org >", "Ann", "a@x.org"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const TMailAddress parsed = ParseMailAddress(c.text, "sender");
    EXPECT_EQ(parsed.name, c.name) << c.text;
    EXPECT_EQ(parsed.address, c.address) << c.text;
  }
}

// No text of a request may start a header line or an SMTP command of its own.
TEST(MailMessageTest, LineBreaksAndBracketsAreRefused) {
  const struct {
    std::string field, text, error;
  } cases[] = {
      {"from", "a@x.org\r\nBcc: z@z.org",
       "The sender must not contain a line break or a NUL character"},
      {"from", "a@x.org\nRCPT TO:<z@z.org>",
       "The sender must not contain a line break or a NUL character"},
      {"to", "b@y.org\rDATA", "The recipient must not contain a line break or a NUL character"},
      {"to", std::string("b@y.org\0x", 9),
       "The recipient must not contain a line break or a NUL character"},
      {"split", "b@y.org\r\nRCPT TO:<z@z.org>",
       "The recipient must not contain a line break or a NUL character"},
      {"subject", "Hi\r\nBcc: z@z.org",
       "The subject must not contain a line break or a NUL character"},
      {"subject", "Hi\n", "The subject must not contain a line break or a NUL character"},
      {"to", "b@y.org> NOTIFY=SUCCESS",
       "The recipient address is not valid: b@y.org> NOTIFY=SUCCESS"},
      {"from", "Ann <a@x.org> SIZE=1 <b@y.org>>",
       "The sender address is not valid: Ann <a@x.org> SIZE=1 <b@y.org>>"},
  };
  for (const auto& c : cases) {
    TMailMessage message;
    // A case passes only if TMailMessageError is thrown with the exact message. The NUL text is
    // built with length 9 because a plain literal would end at the NUL. A stray bracket after an
    // address is refused as not valid.
    try {
      if (c.field == "from") message.SetFrom(c.text);
      if (c.field == "to") message.AddRecipient(c.text);
      if (c.field == "subject") message.SetSubject(c.text);
      if (c.field == "split") SplitRecipients(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const TMailMessageError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(MailMessageTest, BuildsTheWholeTextExactly) {
  TMailMessage message;
  message.SetFrom("Ann Smith <ann@example.com>");
  message.AddRecipient("bob@example.com");
  message.AddRecipient(" Carl <carl@example.com>");
  // The empty recipient is stored, as the count of 3 below shows, but it is left out of the To
  // header. There the other recipients are joined by a comma and a folded line break.
  message.AddRecipient("");
  message.SetSubject("Report");
  // A bare LF becomes CRLF, "=" becomes =3D, a space before a line break becomes =20, and a line
  // starting with a dot is left unchanged.
  message.SetBody("Line 1\r\nLine = 2 \n\n.end\r\n");
  EXPECT_EQ(message.Build("Thu, 17 Dec 2026 01:49:50 +0000", "<1@example.com>"),
            "From: Ann Smith <ann@example.com>\r\n"
            "To: bob@example.com,\r\n Carl <carl@example.com>\r\n"
            "Subject: Report\r\n"
            "Date: Thu, 17 Dec 2026 01:49:50 +0000\r\n"
            "Message-ID: <1@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Line 1\r\n"
            "Line =3D 2=20\r\n"
            "\r\n"
            ".end\r\n");
  ASSERT_EQ(message.Recipients().size(), 3u);
  EXPECT_EQ(message.From().address, "ann@example.com");

  // Clear forgets everything, the content type included.
  message.Clear();
  message.SetContentType("text/html");
  message.Clear();
  message.SetFrom("Jos\xE9 <j@x.org>");
  message.AddRecipient("Smith, Ann <a@x.org>");
  message.SetSubject("Caf\xE9");
  message.SetBody("\xE9\x80");
  message.SetContentType("text/html");
  // A display name with a comma is quoted, and non-ASCII names and subjects become B-encoded
  // words. The body's high bytes come out as longer UTF-8 sequences in =XX form, and a final line
  // break is added.
  EXPECT_EQ(message.Build("D", "<I>"),
            "From: =?UTF-8?B?Sm9zw6k=?= <j@x.org>\r\n"
            "To: \"Smith, Ann\" <a@x.org>\r\n"
            "Subject: =?UTF-8?B?Q2Fmw6k=?=\r\n"
            "Date: D\r\n"
            "Message-ID: <I>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "=C3=A9=E2=82=AC\r\n");
}

TEST(MailMessageTest, LongSubjectsFoldIntoShortEncodedWords) {
  TMailMessage message;
  message.SetSubject(std::string(300, '\xE9'));
  const std::string text = message.Build("D", "<I>");
  const std::size_t start = text.find("Subject: ");
  const std::size_t end = text.find("\r\nDate:");
  std::size_t words = 0;
  // 9 skips "Subject: ". Each later folded line starts after CRLF and a space, hence the step of
  // 3.
  std::size_t at = start + 9;
  while (at < end) {
    std::size_t line_end = text.find("\r\n", at);
    const std::string word = text.substr(at, line_end - at);
    // 75 is the encoded-word limit. 44 bytes give 60 base64 characters, plus 12 for =?UTF-8?B? and
    // ?=, which makes 72 in all, and 600 / 44 rounds up to 14 words.
    EXPECT_LE(word.size(), 75u);
    EXPECT_TRUE(word.rfind("=?UTF-8?B?", 0) == 0) << word;
    ++words;
    at = line_end + 3;  // past "\r\n "
  }
  EXPECT_EQ(words, 14u);  // 600 bytes of UTF-8, 44 (whole characters) a word
}

TEST(QuotedPrintableTest, LinesStayShortAndBlanksAtTheEndAreEncoded) {
  const struct {
    std::string line, encoded;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"tab\t", "tab=09"},
      {"end ", "end=20"},
      {std::string(76, 'a'), std::string(76, 'a')},
      {std::string(77, 'a'), std::string(75, 'a') + "=\r\naa"},
      {std::string(74, 'a') + "=", std::string(74, 'a') + "=\r\n=3D"},
      {std::string(73, 'a') + "=", std::string(73, 'a') + "=3D"},
  };
  // Output lines stay within 76 characters, a soft "=" break included, and an escape is never
  // split. 74 letters plus =3D would need 77, so the break comes first, while 73 letters plus =3D
  // fit.
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintableLine(c.line), c.encoded) << c.line;
}

TEST(MailHeadersTest, DateAndMessageIdForms) {
  // The message id is 32 hex digits at the sender's domain and is new on each call. A fixed local
  // domain is used when the sender has no domain or one with invalid characters.
  EXPECT_TRUE(std::regex_match(MailDate(1797471000),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} )"
                                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                          R"(\d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << MailDate(1797471000);
  const std::string first = NewMessageId("a@example.com");
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(<[0-9a-f]{32}@example\.com>)"))) << first;
  EXPECT_NE(first, NewMessageId("a@example.com"));
  EXPECT_TRUE(std::regex_match(NewMessageId("nobody"),
                               std::regex(R"(<[0-9a-f]{32}@velmora\.localdomain>)")));
  EXPECT_TRUE(std::regex_match(NewMessageId("a@bad domain>"),
                               std::regex(R"(<[0-9a-f]{32}@velmora\.localdomain>)")));
}

}  // namespace
}  // namespace velmora
