// /email against real SMTP servers (aiosmtpd, tests/tools/smtp_sink.py):
// messages as received checked byte for byte, the log's status lines in
// order, failures of every kind, refused header injection, concurrent sends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/GatewayServer.h"
#include "support/MetricsScrape.h"

namespace velmora::test {
namespace {

// The body every /email answer is expected to carry, whether or not a message reached a server, as
// the failure tests below rely on.
const std::string kEmailSent = "<return><status>200</status><message>Email sent</message></return>";

// A real SMTP server in a process of its own, on 127.0.0.1.
class TSmtpSink {
 public:
  // port_ is set from FreePort() before the body runs, so its string can be handed to the script;
  // the folder name carries the process id and the sink's name, so each sink of each run gets a
  // folder of its own.
  TSmtpSink(const std::string& name, const std::string& mode) : port_(FreePort()) {
    folder_ =
        fs::temp_directory_path() / ("velmora_smtp_" + std::to_string(::getpid()) + "_" + name);
    // Clears a folder left by an earlier run, so Ready() and Count() see only files of this sink.
    fs::remove_all(folder_);
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/tools/smtp_sink.py";
    const std::string port = std::to_string(port_);
    const std::string folder = folder_.string();
    // posix_spawn takes non-const char pointers, hence the casts; the strings they point into are
    // locals of this constructor and outlive the spawn.
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(port.c_str()),       const_cast<char*>(folder.c_str()),
                    const_cast<char*>(mode.c_str()),       nullptr};
    // Its tracebacks (a client that refuses its certificate) go to a file.
    fs::create_directories(folder_);
    // The file action reopens the child's descriptor 2 on stderr.txt, which needs the folder
    // created just above.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (folder_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // On a failed spawn pid_ is set back to -1 so the destructor signals nothing; the wait below
    // then runs to its deadline and Ready() reports false.
    if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The script makes the file "ready" in the folder; up to 30 seconds are allowed, checked every
    // 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(folder_ / "ready") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // SIGTERM, then waitpid reaps the child before its folder is removed.
  ~TSmtpSink() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(folder_);
  }

  // Asserted by every test right after construction, because the constructor also returns at the
  // deadline without the file.
  bool Ready() const { return fs::exists(folder_ / "ready"); }
  int Port() const { return port_; }
  // The settings that point the webserver here.
  std::string Ini() const {
    // Ends in a newline so callers can append further settings such as SMTPUser or SMTPStartTLS.
    return "SMTPServer=127.0.0.1\nSMTPPort=" + std::to_string(port_) + "\n";
  }
  // Messages received so far: N.eml for N = 1, 2, ...
  int Count() const {
    // Counts 1.eml, 2.eml and so on up to the first number without a file, so numbering must start
    // at 1 with no gaps.
    int n = 0;
    while (fs::exists(folder_ / (std::to_string(n + 1) + ".eml"))) ++n;
    return n;
  }
  // The message as the sink received it, compared byte for byte by the tests.
  std::string Message(int n) const { return ReadWholeFile(folder_ / (std::to_string(n) + ".eml")); }
  // The envelope sender of message n, without angle brackets as the tests expect it.
  std::string From(int n) const { return ReadWholeFile(folder_ / (std::to_string(n) + ".from")); }
  // The envelope recipients of message n, one per line, each line ending in a newline.
  std::string Recipients(int n) const {
    return ReadWholeFile(folder_ / (std::to_string(n) + ".rcpt"));
  }
  // Holds one "LOGIN user password" line per login the sink took; the tests expect "" when no
  // login was made.
  std::string AuthLog() const { return ReadWholeFile(folder_ / "auth.log"); }
  const fs::path& Folder() const { return folder_; }

 private:
  int port_;
  fs::path folder_;
  pid_t pid_ = -1;
};

using TFields = std::vector<std::pair<std::string, std::string>>;

// Builds the six form fields of one /email post; the tests pass "" as format for the plain
// default.
TFields EmailFields(const std::string& session, const std::string& sender,
                    const std::string& recipient, const std::string& subject,
                    const std::string& body, const std::string& format) {
  return {{"session", session}, {"sender", sender}, {"recipient", recipient},
          {"subject", subject}, {"body", body},     {"format", format}};
}

// Replaces only the first occurrence of `from`; text comes back unchanged when it is absent.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The message with its Date and Message-ID values replaced by "<date>" and
// "<id>", after checking their forms.
std::string WithoutDateAndId(const std::string& message) {
  std::smatch date, id;
  // The Date value must be a weekday with a comma, a one- or two-digit day, a capitalised
  // three-letter month, a four-digit year, a time and a signed four-digit offset, between CRLFs;
  // EXPECT lets the function go on when it fails.
  EXPECT_TRUE(std::regex_search(
      message, date,
      std::regex(R"(\r\nDate: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} [A-Z][a-z]{2} \d{4} )"
                 R"(\d\d:\d\d:\d\d [+-]\d{4})\r\n)")))
      << message;
  // The Message-ID must be 32 lowercase hex digits, an at sign and lowercase letters and dots, in
  // angle brackets.
  EXPECT_TRUE(
      std::regex_search(message, id, std::regex(R"(\r\nMessage-ID: (<[0-9a-f]{32}@[a-z.]+>)\r\n)")))
      << message;
  std::string out = message;
  // Only a matched value is replaced; an unmatched header stays as sent, so the caller's exact
  // comparison fails and shows it.
  if (!date.empty()) out = Replaced(out, date[1].str(), "<date>");
  if (!id.empty()) out = Replaced(out, id[1].str(), "<id>");
  return out;
}

// The client's status lines and the send errors of `log`, in order.
std::vector<std::string> SendLines(const std::string& log) {
  // The three fixed status lines are matched whole; the other kinds are matched by prefix because
  // they end in a host name or a reason.
  static const std::set<std::string> kStatus = {"Connected.", "Disconnecting.", "Disconnected."};
  std::vector<std::string> lines;
  for (const std::string& line : LogMessages(log)) {
    // rfind(prefix, 0) == 0 is a starts-with test.
    if (kStatus.count(line) || line.rfind("Resolving hostname ", 0) == 0 ||
        line.rfind("Connecting to ", 0) == 0 || line.rfind("Error sending email: ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

const std::vector<std::string> kGoodSend = {"Resolving hostname 127.0.0.1.",
                                            "Connecting to 127.0.0.1.", "Connected.",
                                            "Disconnecting.", "Disconnected."};

TEST(EmailTest, SendsMessagesExactlyAndLogsEachStep) {
  TSmtpSink sink("plain", "plain");
  ASSERT_TRUE(sink.Ready());
  // The sink's two INI lines point this server at the sink.
  TGatewayServer server("email_plain", {.extra_ini = sink.Ini()});
  ASSERT_TRUE(server.Started()) << server.Process().Stdout();

  // Not logged in: nothing is sent.
  EXPECT_EQ(server.Post("/email", EmailFields("E0", "a@x.org", "b@y.org", "S", "B", "")).body,
            "<return><status>401</status><error>User not authorized</error></return>");
  // The E0 post above fails because no login was made; its "User not authorized" line heads the
  // order checked at the end.
  ASSERT_TRUE(server.Login("E1"));

  // 1: an HTML message to two recipients, the blank before the second ignored.
  THttpAnswer answer =
      server.Post("/email", EmailFields("E1", "Ann Smith <ann@example.com>",
                                        "bob@example.com, carl@example.com", "Quarterly report",
                                        "Dear Bob,\r\nthe figures are in.\r\n", "HTML"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kEmailSent);
  ASSERT_EQ(sink.Count(), 1);
  EXPECT_EQ(sink.From(1), "ann@example.com");
  // The blank after the comma is dropped, giving exactly two envelope recipients, while the To
  // header below keeps both, folded onto a continuation line.
  EXPECT_EQ(sink.Recipients(1), "bob@example.com\ncarl@example.com\n");
  EXPECT_EQ(WithoutDateAndId(sink.Message(1)),
            "From: Ann Smith <ann@example.com>\r\n"
            "To: bob@example.com,\r\n carl@example.com\r\n"
            "Subject: Quarterly report\r\n"
            "Date: <date>\r\n"
            "Message-ID: <id>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Dear Bob,\r\n"
            "the figures are in.\r\n");

  // 2-5: the format decides the content type; text outside ASCII and lines
  // that begin with a dot arrive intact.
  const struct {
    // "html" in any letter case gives text/html; "htm" and an empty format give text/plain.
    std::string format, content_type;
  } formats[] = {
      {"html", "text/html"}, {"hTmL", "text/html"}, {"htm", "text/plain"}, {"", "text/plain"}};
  // The number of messages the sink should now hold; message 1 is the HTML one above.
  int expected = 1;
  for (const auto& f : formats) {
    // The subject has a raw 0xE9 byte and the body starts with a lone-dot line and a double-dot
    // line; the expected text shows that byte arriving as UTF-8 C3 A9 (quoted-printable in the
    // body, a UTF-8 B-encoded word in the subject) and both dot lines arriving unchanged.
    answer = server.Post("/email", EmailFields("E1", "a@x.org", "b@y.org", "Caf\xE9 " + f.format,
                                               ".\r\n..two\r\n\xE9t\xE9", f.format));
    EXPECT_EQ(answer.body, kEmailSent);
    ASSERT_EQ(sink.Count(), ++expected);
    EXPECT_EQ(WithoutDateAndId(sink.Message(expected)),
              "From: a@x.org\r\nTo: b@y.org\r\nSubject: =?UTF-8?B?" +
                  std::string(f.format == "html"   ? "Q2Fmw6kgaHRtbA=="
                              : f.format == "hTmL" ? "Q2Fmw6kgaFRtTA=="
                              : f.format == "htm"  ? "Q2Fmw6kgaHRt"
                                                   : "Q2Fmw6kg") +
                  "?=\r\nDate: <date>\r\nMessage-ID: <id>\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: " +
                  f.content_type +
                  "; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                  ".\r\n..two\r\n=C3=A9t=C3=A9\r\n")
        << f.format;
  }

  // Header injection: refused before anything is sent.
  const struct {
    // The first three put a line break into one field; the fourth adds text after a bracketed
    // address, which the address check refuses.
    std::string sender, recipient, subject, error;
  } injections[] = {
      {"a@x.org\r\nBcc: eve@evil.org", "b@y.org", "S",
       "The sender must not contain a line break or a NUL character"},
      {"a@x.org", "b@y.org\r\nRCPT TO:<eve@evil.org>", "S",
       "The recipient must not contain a line break or a NUL character"},
      {"a@x.org", "b@y.org", "Hi\nBcc: eve@evil.org",
       "The subject must not contain a line break or a NUL character"},
      {"a@x.org", "<b@y.org> NOTIFY=SUCCESS,<eve@evil.org>", "S",
       "The recipient address is not valid: <b@y.org> NOTIFY=SUCCESS"},
  };
  // A refusal still answers kEmailSent; its only traces are the unchanged Count() below and the
  // "Error sending email:" lines checked at the end.
  for (const auto& i : injections) {
    EXPECT_EQ(
        server.Post("/email", EmailFields("E1", i.sender, i.recipient, i.subject, "B", "")).body,
        kEmailSent);
  }
  EXPECT_EQ(sink.Count(), expected);

  // Two adjacent commas: three recipient entries, the middle one empty
  // (this server takes it; one that refuses it is tried below).
  EXPECT_EQ(
      server.Post("/email", EmailFields("E1", "a@x.org", "b@y.org,,c@y.org", "S", "B", "")).body,
      kEmailSent);
  ASSERT_EQ(sink.Count(), ++expected);
  // The empty middle entry reaches the envelope as "<>" between the two real addresses.
  EXPECT_EQ(sink.Recipients(expected), "b@y.org\n<>\nc@y.org\n");

  // Encrypted: the deciphered texts are sent, the answer is enciphered.
  TFields fields = EmailFields(
      "E1", FrontEndEncode("a@x.org", false, true), FrontEndEncode("b@y.org", false, true),
      FrontEndEncode("Secret plan", false, true), FrontEndEncode("Meet at noon.", false, true), "");
  // With encrypt set the server deciphers the fields before sending and enciphers its answer,
  // which FrontEndDecode with the same flags turns back into kEmailSent.
  fields.push_back({"encrypt", "yes"});
  answer = server.Post("/email", fields);
  EXPECT_EQ(FrontEndDecode(answer.body, false, true), kEmailSent);
  ASSERT_EQ(sink.Count(), ++expected);
  // Finding the plain subject and body in the message shows the sink got the deciphered texts.
  EXPECT_NE(sink.Message(expected).find("\r\nSubject: Secret plan\r\n"), std::string::npos);
  EXPECT_NE(sink.Message(expected).find("\r\n\r\nMeet at noon.\r\n"), std::string::npos);

  const std::string log = server.StopAndLog();
  // The unauthorized E0 post comes first, then message 1's header lines and a good send, then the
  // first formatted message, whose subject is logged as UTF-8.
  EXPECT_TRUE(LogHasInOrder(
      log,
      {"Error: User not authorized!", "Sender: Ann Smith <ann@example.com>",
       "Recipient: bob@example.com, carl@example.com", "Subject: Quarterly report",
       "Resolving hostname 127.0.0.1.", "Connecting to 127.0.0.1.", "Connected.", "Disconnecting.",
       "Disconnected.", "Sender: a@x.org", "Recipient: b@y.org", "Subject: Caf\xC3\xA9 html"}));
  // The command logs no line of the body (the dispatcher's debug line of
  // the whole post is its own).
  for (const std::string& line : LogMessages(log)) {
    // The dispatcher's PostStream debug line carries the whole post, body included, so it is left
    // out of the check.
    if (line.rfind("PostStream: ", 0) == 0) continue;
    EXPECT_EQ(line.find("the figures are in."), std::string::npos) << line;
    EXPECT_EQ(line.find("Meet at noon."), std::string::npos) << line;
  }

  // Every send's lines together, in order: five good sends, four refusals
  // without a connection, the empty recipient entry, the encrypted send.
  std::vector<std::string> want;
  // Five good sends: message 1 and the four formats.
  for (int i = 0; i < 5; ++i) want.insert(want.end(), kGoodSend.begin(), kGoodSend.end());
  // The four injections log one error line each and no status lines, since no connection is made.
  for (const auto& i : injections) want.push_back("Error sending email: " + i.error);
  // Then the empty-entry send and the encrypted send.
  for (int i = 0; i < 2; ++i) want.insert(want.end(), kGoodSend.begin(), kGoodSend.end());
  EXPECT_EQ(SendLines(log), want) << log;
}

// Every failure: the answer still says "Email sent", nothing arrives, and the
// log shows the client's status lines and then the reason.
TEST(EmailTest, FailuresAreLoggedAfterTheStatusLines) {
  // The lines of a send that never connects, used for the unreachable port at the end.
  const std::vector<std::string> kConnecting = {"Resolving hostname 127.0.0.1.",
                                                "Connecting to 127.0.0.1."};
  // The silent case's lines before its timeout; the loop below adds the two disconnect lines.
  const std::vector<std::string> kConnected = {"Resolving hostname 127.0.0.1.",
                                               "Connecting to 127.0.0.1.", "Connected."};
  const struct {
    std::string name, mode, extra_ini, recipient;
    std::vector<std::string> status;  // status lines before the error
    std::string error;                // the error line, or its start when it ends in "..."
  } cases[] = {
      {"empty_entry", "refuse", "", "bob@example.com,,carl@example.com", kGoodSend,
       "Error sending email: 550 5.1.1 No such user here"},
      {"refused", "refuse", "", "bob@example.com, nobody@example.com", kGoodSend,
       "Error sending email: 550 5.1.1 No such user here"},
      {"bad_login", "auth", "SMTPUser=mailer\nSMTPPassword=wrong\n", "bob@example.com", kGoodSend,
       "Error sending email: 535 5.7.8 Authentication credentials invalid"},
      // STARTTLS asked for, the server cannot: nothing of the login goes out.
      {"no_starttls", "auth", "SMTPUser=mailer\nSMTPPassword=s3cret pass\nSMTPStartTLS=yes\n",
       "bob@example.com", kGoodSend, "Error sending email: ..."},
      {"closed", "close", "", "bob@example.com", kGoodSend, "Error sending email: ..."},
      {"silent",
       "silent",
       "SMTPTimeout=2\n",
       "bob@example.com",
       {kConnected.begin(), kConnected.end()},
       "Error sending email: ..."},
  };
  // Each case gets a fresh sink in its mode and a fresh server, so Count() and AuthLog() start
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSmtpSink sink("fail_" + c.name, c.mode);
    ASSERT_TRUE(sink.Ready());
    // The case's settings come after the sink's two lines.
    TGatewayServer server("email_" + c.name, {.extra_ini = sink.Ini() + c.extra_ini});
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(server.Login("F1"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Post("/email", EmailFields("F1", "a@x.org", c.recipient, "S", "B", "")).body,
              kEmailSent);
    // The silent server, with SMTPTimeout=2, must be given up on well inside this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(sink.Count(), 0);
    // Only bad_login gets as far as a login; no_starttls stops before it, so its sink records
    // none.
    EXPECT_EQ(sink.AuthLog(), c.name == "bad_login" ? "LOGIN mailer wrong\n" : "");
    const std::string log = server.StopAndLog();
    // The password must not appear in the log, even in the cases where a login is configured.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    std::vector<std::string> got = SendLines(log);
    ASSERT_FALSE(got.empty()) << log;
    // The last send line is the reason; the lines before it must equal the expected status lines.
    const std::string error = got.back();
    got.pop_back();
    // After a failed session the client still disconnects.
    std::vector<std::string> status = c.status;
    // Only the silent case ends in "Connected."; the others already end in "Disconnected.". With
    // the two lines added it expects the same five lines as kGoodSend.
    if (status.back() == "Connected.") {
      status.push_back("Disconnecting.");
      status.push_back("Disconnected.");
    }
    EXPECT_EQ(got, status) << log;
    if (c.error.ends_with("...")) {
      // For a case ending in "...", the error must start with the 21-character "Error sending
      // email: " and be longer than the 24-character pattern, so the reason has at least four
      // characters.
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << error;
      EXPECT_GT(error.size(), c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }

  // Nothing listens on the port: no connection, the reason logged.
  TGatewayServer server(
      "email_unreachable",
      {.extra_ini = "SMTPServer=127.0.0.1\nSMTPPort=" + std::to_string(FreePort()) + "\n"});
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.Login("F2"));
  EXPECT_EQ(server.Post("/email", EmailFields("F2", "a@x.org", "b@y.org", "S", "B", "")).body,
            kEmailSent);
  // The metrics count the unreachable send as one failure and no success.
  const TScrape scrape = ScrapeMetrics(server.Port());
  EXPECT_EQ(scrape.Value("velmora_mail_failures_total"), 1) << scrape.report;
  EXPECT_EQ(scrape.Value("velmora_mails_sent_total"), 0);
  const std::vector<std::string> got = SendLines(server.StopAndLog());
  // Exactly the two connecting lines and the error: no "Connected." and no disconnect lines.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2), kConnecting);
  EXPECT_EQ(got[2].rfind("Error sending email: ", 0), 0u);
}

TEST(EmailTest, LogsInWithLoginWhenAUserIsConfigured) {
  TSmtpSink sink("auth", "auth");
  ASSERT_TRUE(sink.Ready());
  TGatewayServer server("email_auth",
                        {.extra_ini = sink.Ini() + "SMTPUser=mailer\nSMTPPassword=s3cret pass\n"});
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.Login("A1"));
  EXPECT_EQ(server.Post("/email", EmailFields("A1", "a@x.org", "b@y.org", "S", "B", "")).body,
            kEmailSent);
  ASSERT_EQ(sink.Count(), 1);
  // The password reaches the sink whole, space included.
  EXPECT_EQ(sink.AuthLog(), "LOGIN mailer s3cret pass\n");
  const std::string log = server.StopAndLog();
  EXPECT_EQ(SendLines(log), kGoodSend);
  // Yet it does not appear in the server's log.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);

  // A server that offers no login takes the message without one.
  TSmtpSink open_sink("auth_open", "plain");
  // A plain-mode sink offers no login, though a user and password are configured.
  ASSERT_TRUE(open_sink.Ready());
  TGatewayServer open_server(
      "email_auth_open",
      {.extra_ini = open_sink.Ini() + "SMTPUser=mailer\nSMTPPassword=s3cret pass\n"});
  ASSERT_TRUE(open_server.Started());
  ASSERT_TRUE(open_server.Login("A2"));
  EXPECT_EQ(open_server.Post("/email", EmailFields("A2", "a@x.org", "b@y.org", "S", "B", "")).body,
            kEmailSent);
  EXPECT_EQ(open_sink.Count(), 1);
  EXPECT_EQ(SendLines(open_server.StopAndLog()), kGoodSend);
}

TEST(EmailTest, WithoutAMailServerNothingIsSentOrLogged) {
  TGatewayServer server("email_none");
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.Login("N1"));
  EXPECT_EQ(server.Post("/email", EmailFields("N1", "a@x.org", "b@y.org", "S", "B", "")).body,
            kEmailSent);
  const std::string log = server.StopAndLog();
  // Without SMTP settings no status or error lines are logged.
  EXPECT_TRUE(SendLines(log).empty()) << log;
  // The request's Sender, Recipient and Subject lines are still logged.
  EXPECT_TRUE(LogHasInOrder(log, {"Sender: a@x.org", "Recipient: b@y.org", "Subject: S"}));
}

// Requests that arrive together each get a whole message of their own, and
// one send's status lines never mix with another's.
TEST(EmailTest, ConcurrentRequestsSendWholeSeparateMessages) {
  TSmtpSink sink("concurrent", "plain");
  ASSERT_TRUE(sink.Ready());
  TGatewayServer server("email_concurrent", {.extra_ini = sink.Ini()});
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.Login("C1"));
  // Two threads of three sends each give six messages, numbered n = t * 3 + i from 0 to 5.
  constexpr int kThreads = 2;
  constexpr int kEach = 3;
  std::vector<std::thread> threads;
  // One slot per send, so threads never write the same element.
  std::vector<std::string> answers(kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // n picks the recipient, the subject and the body letter, 'a' + n from a to f.
        const std::string n = std::to_string(t * kEach + i);
        answers[t * kEach + i] =
            server
                .Post("/email", EmailFields("C1", "a@x.org", "to" + n + "@y.org", "Subject " + n,
                                            std::string(5000, 'a' + (t * kEach + i)), ""))
                .body;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, kEmailSent);
  ASSERT_EQ(sink.Count(), kThreads * kEach);
  std::set<std::string> seen;
  // The sink numbers messages by arrival, so n is read back from the subject rather than taken
  // from m.
  for (int m = 1; m <= kThreads * kEach; ++m) {
    const std::string message = sink.Message(m);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(message, match, std::regex(R"(\r\nSubject: Subject (\d+)\r\n)")));
    const int n = std::stoi(match[1]);
    seen.insert(match[1]);
    EXPECT_EQ(sink.Recipients(m), "to" + std::to_string(n) + "@y.org\n");
    std::string body;
    // Quoted-printable soft line breaks: 5000 / 75 = 66 lines of 75 letters, each ending in
    // "=\r\n" (4950 letters), then the 5000 % 75 = 50 left and a CRLF; bytes of another send would
    // break the equality.
    for (int line = 0; line < 5000 / 75; ++line) body += std::string(75, 'a' + n) + "=\r\n";
    body += std::string(5000 % 75, 'a' + n) + "\r\n";
    EXPECT_EQ(message.substr(message.find("\r\n\r\n") + 4), body) << m;
  }
  // Six distinct subjects mean each send arrived once.
  EXPECT_EQ(seen.size(), std::size_t(kThreads * kEach));
  const TScrape scrape = ScrapeMetrics(server.Port());
  EXPECT_EQ(scrape.Value("velmora_mails_sent_total"), kThreads * kEach) << scrape.report;
  EXPECT_EQ(scrape.Value("velmora_mail_failures_total"), 0);
  // Six kGoodSend blocks back to back: each send's five lines stay together.
  std::vector<std::string> want;
  for (int i = 0; i < kThreads * kEach; ++i)
    want.insert(want.end(), kGoodSend.begin(), kGoodSend.end());
  EXPECT_EQ(SendLines(server.StopAndLog()), want);
}

// With SMTPStartTLS the connection is upgraded and the certificate checked
// before the login; a certificate that does not verify ends the send before
// anything of the login is sent.
TEST(EmailTest, StartTlsVerifiesTheServerBeforeTheLogin) {
  // One sink serves all three cases, so its message count and auth log accumulate across them.
  TSmtpSink sink("starttls", "starttls");
  ASSERT_TRUE(sink.Ready());
  const std::string login = "SMTPUser=mailer\nSMTPPassword=s3cret pass\n";
  const struct {
    std::string name, extra_ini;
    bool delivered;
    std::string error_start;  // "" when the send succeeds
  } cases[] = {
      {"trusted", "SMTPStartTLS=yes\nSMTPCAFile=" + (sink.Folder() / "cert.pem").string() + "\n",
       true, ""},
      {"untrusted", "SMTPStartTLS=yes\n", false, "Error sending email: "},
      // Without the switch the server's demand for STARTTLS refuses the mail;
      // it offers no login before the upgrade, so none is attempted.
      {"plain", "", false, "Error sending email: 530"},
  };
  // The deliveries the shared sink should hold so far.
  int delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGatewayServer server("email_tls_" + c.name, {.extra_ini = sink.Ini() + login + c.extra_ini});
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(server.Login("T1"));
    EXPECT_EQ(server.Post("/email", EmailFields("T1", "a@x.org", "b@y.org", "S", "B", "")).body,
              kEmailSent);
    // The bool adds one only for the trusted case.
    delivered += c.delivered;
    EXPECT_EQ(sink.Count(), delivered);
    // After the trusted case the auth log keeps its single login; the untrusted and plain cases
    // add none.
    EXPECT_EQ(sink.AuthLog(), delivered ? "LOGIN mailer s3cret pass\n" : "");
    const std::string log = server.StopAndLog();
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    std::vector<std::string> got = SendLines(log);
    if (c.error_start.empty()) {
      EXPECT_EQ(got, kGoodSend) << log;
    } else {
      // The five status lines and the error: a failed upgrade still connects and disconnects.
      ASSERT_EQ(got.size(), kGoodSend.size() + 1) << log;
      // For plain the error must start with code 530.
      EXPECT_EQ(got.back().rfind(c.error_start, 0), 0u) << got.back();
    }
  }
}

}  // namespace
}  // namespace velmora::test
