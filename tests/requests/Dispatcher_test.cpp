/*
 * Drives TDispatcher through IdHTTPServerCommandGet with hand-built THttpRequest values and checks
 * what reaches the registered commands and what comes back. The fixture registers five commands
 * when it is built, with a login predicate that accepts only the session id "in". Tests may
 * register more paths before calling Run. MakeRequest fills every request the same way, so a
 * command that finds no session in the body or query falls back to the HTTP session id set there.
 * Run returns only after the command has run, so variables the command captured by reference
 * already hold its view.
 */
#include "requests/Dispatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "requests/Params.h"
#include "text/CodePage.h"
#include "text/Tools.h"

namespace velmora {
namespace {

// Builds a POST whose request line repeats the path, adding a question mark and the query only
// when the query is non-empty; path "/echo" with query "id=5" gives "POST /echo?id=5 HTTP/1.1".
// The fixed 15-character HTTP session id is the last fallback the session tests expect.
THttpRequest MakeRequest(const std::string& path, const std::string& query = "",
                         const std::string& body = "") {
  THttpRequest request;
  request.method = "POST";
  request.path = path;
  request.query = query;
  request.request_line = "POST " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1";
  request.client_address = "127.0.0.1";
  request.body = body;
  request.content_type = "text/plain";
  request.session.id = "HttpSessionId01";
  return request;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The second argument is null. The predicate alone decides login checks, so only session "in"
  // gets past kAuthorized and kLoggedIn commands.
  DispatcherTest()
      : dispatcher_(settings_, nullptr, [](std::string_view id) { return id == "in"; }) {
    // Joins session id, request id and encrypt text with '|' so tests can slice them apart by
    // position.
    dispatcher_.Register("/echo", TLoginCheck::kNone, [this](TRequestContext& context) {
      seen_ = context.session_id + "|" + context.request_id + "|" + context.encrypt_text;
      context.Answer("<echo/>");
    });
    dispatcher_.Register("/checked", TLoginCheck::kAuthorized,
                         [](TRequestContext& context) { context.Answer("ran"); });
    dispatcher_.Register("/listed", TLoginCheck::kLoggedIn,
                         [](TRequestContext& context) { context.Answer("ran"); });
    dispatcher_.Register("/owned", TLoginCheck::kNone, [](TRequestContext& context) {
      context.AnswerOwned(std::string("<ListData>\r\n</ListData>\r\n"));
    });
    // Writes part of an answer before throwing, so the error test can show the partial text is
    // replaced, not kept.
    dispatcher_.Register("/throws", TLoginCheck::kNone, [](TRequestContext& context) {
      context.Answer("half an answer");
      throw std::runtime_error("went <wrong>");
    });
  }

  // Each call gets a fresh response, which the dispatcher fills in place.
  THttpResponse Run(const THttpRequest& request) {
    THttpResponse response;
    dispatcher_.IdHTTPServerCommandGet(request, response);
    return response;
  }

  // Declared before dispatcher_ so it is constructed before the dispatcher's constructor receives
  // it.
  TServerSettings settings_;
  TDispatcher dispatcher_;
  std::string seen_;
};

// The body beats the query: the first run gives "frombody", request id 5 from the query and an
// empty encrypt text. When the only session is the HTTP one, its 15 characters plus '|' fill the
// first 16 characters.
TEST_F(DispatcherTest, SessionIdComesFromBodyThenParametersThenHttpSession) {
  Run(MakeRequest("/echo", "session=fromquery&id=5", "session=frombody"));
  EXPECT_EQ(seen_, "frombody|5|");
  Run(MakeRequest("/echo", "session=fromquery&encrypt=no", ""));
  EXPECT_EQ(seen_.substr(0, 10), "fromquery|");
  Run(MakeRequest("/echo", "", "encrypt=x"));
  EXPECT_EQ(seen_.substr(0, 16), "HttpSessionId01|");
  EXPECT_EQ(seen_.substr(seen_.size() - 2), "|x") << "encrypt falls back to the body";
}

// The body's fields are read from the body in place; a byte-order mark
// converts it first. What a command reads must be what GetPostParam reads of
// the whole body converted, split and decoded.
TEST_F(DispatcherTest, BodyFieldsReadAsTheConvertedBodyReads) {
  using namespace std::string_literals;
  // Each body is checked against the reference path below, so the cases cover byte-order marks,
  // bad escapes, an encoded '=' inside a name and names differing only in letter case.
  const std::string bodies[] = {
      "session=s1&x=%41",
      "session=s1&x=%zz",                                 // undecoded throughout
      "\xEF\xBB\xBFsession=\xC3\xA9t\xC3\xA9&x=a+b%26c",  // UTF-8: é in host text
      "\xEF\xBB\xBF",                                     // nothing but the mark
      "\xFF\xFEs\0=\0%\0\x34\0\x31\0&\0x\0=\0\xE9\0"s,    // UTF-16LE
      "\xFE\xFF\0x\0=\0y\0\r\0\n\0s\0=\0z"s,              // UTF-16BE
      "\xEF\xBB\xBFsession%3Dx=1\r\nSESSION=2",
      "session%zz",
  };
  std::string seen;
  // Reads five names, one of them containing '=', then appends the session id the dispatcher
  // resolved.
  dispatcher_.Register("/fields", TLoginCheck::kNone, [&](TRequestContext& context) {
    seen.clear();
    for (const char* name : {"session", "x", "s", "SESSION", "session=x"}) {
      seen += context.BodyParam(name) + "|";
    }
    seen += context.session_id;
  });
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Run(MakeRequest("/fields", "", body));
    // Reference: convert the whole body to host text, turn every '&' into a line break, and
    // URL-decode, keeping the split text when decoding fails. Each name is then looked up line by
    // line.
    const std::string text = DecodeTextToHost(body, /*utf8_without_bom=*/false);
    std::string expected;
    for (const char* name : {"session", "x", "s", "SESSION", "session=x"}) {
      const std::string split = ReplaceAll(text, "&", "\n");
      const auto decoded = UrlDecode(split, {.plus_as_blank = true, .double_percent = true});
      expected += NamedLineValue(decoded ? *decoded : split, name) + "|";
    }
    // The HTTP session id is used only when GetPostParam yields an empty string.
    const std::string session = GetPostParam(text, "session");
    expected += session.empty() ? "HttpSessionId01" : session;
    EXPECT_EQ(seen, expected);
  }
}

// Log lines are built as text + SessionSuffix(): with a long session id the
// line must take the suffix's buffer, not copy the id once more.
TEST_F(DispatcherTest, LogLinesTakeTheSessionSuffixInPlace) {
  // A 1 MiB id is far beyond any small-string buffer, so equal data pointers can only mean the
  // suffix's heap storage was taken over, not copied.
  const std::string id(1 << 20, 'a');
  bool in_place = false;
  std::string line;
  dispatcher_.Register("/suffix", TLoginCheck::kNone, [&](TRequestContext& context) {
    std::string suffix = context.SessionSuffix();
    const char* const buffer = suffix.data();
    // operator+ with an rvalue right operand may insert into that string's own buffer; the pointer
    // comparison checks that it did.
    line = "User not logged in" + std::move(suffix);
    in_place = line.data() == buffer;
  });
  Run(MakeRequest("/suffix", "", "session=" + id));
  EXPECT_EQ(line, "User not logged in (SessionID: " + id + ")");
  EXPECT_TRUE(in_place);
}

// The request id lies between the 16-character session prefix and the last '|'. All 200 draws must
// be decimal and in [0, 2000000), and more than 150 must differ.
TEST_F(DispatcherTest, RandomRequestIdsStayBelowTwoMillion) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    Run(MakeRequest("/echo"));
    const std::string id = seen_.substr(16, seen_.rfind('|') - 16);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    const long value = std::stol(id);
    EXPECT_GE(value, 0);
    EXPECT_LT(value, 2000000);
    ids.insert(id);
  }
  EXPECT_GT(ids.size(), 150u) << "drawn afresh for each request";
}

// Failed login checks still answer with HTTP 200. The status and message sit inside the XML body:
// 401 for kAuthorized and 400 for kLoggedIn.
TEST_F(DispatcherTest, LoginChecksAndTheirAnswers) {
  const struct {
    std::string path, session, body;
  } cases[] = {
      {"/checked", "in", "ran"},
      {"/checked", "out",
       "<return><status>401</status><error>User not authorized</error></return>"},
      {"/listed", "in", "ran"},
      {"/listed", "out",
       "<return><status>400</status><error>Error: User not logged in!</error></return>"},
  };
  for (const auto& c : cases) {
    const THttpResponse response = Run(MakeRequest(c.path, "session=" + c.session));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body) << c.path << " " << c.session;
  }
}

// A document given up to the answer travels in the request's transport form
// like any other.
TEST_F(DispatcherTest, OwnedAnswersTakeTheTransportForm) {
  // Without options the owned document comes back byte for byte. With compress=yes it must equal
  // EncodeOutput of the same document and differ from the plain text.
  const std::string document = "<ListData>\r\n</ListData>\r\n";
  EXPECT_EQ(Run(MakeRequest("/owned")).body, document);
  TTransportOptions compressed;
  compressed.compress = true;
  const THttpResponse response = Run(MakeRequest("/owned", "compress=yes"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, EncodeOutput(document, compressed));
  EXPECT_NE(response.body, document);
}

// The partial "half an answer" is gone. The exception text is wrapped in a 404 return element,
// with its angle brackets written as numeric character references.
TEST_F(DispatcherTest, ErrorsEscapingACommandReplaceItsAnswer) {
  const THttpResponse response = Run(MakeRequest("/throws"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            "<return><status>404</status><error>Error: went &#60;wrong&#62;</error></return>");
}

// Paths match exactly: letter case and a trailing slash matter, and an empty path is echoed as
// empty. The result is a real HTTP 400 in plain text.
TEST_F(DispatcherTest, UnknownPathsNameThePathAsReceived) {
  for (const std::string path : {"/", "", "/Echo", "/echo/"}) {
    const THttpResponse response = Run(MakeRequest(path));
    EXPECT_EQ(response.status, 400) << path;
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.body, "The requested URL " + path + " was not found on this server.");
  }
}

// A command answer carries exactly one extra header.
TEST_F(DispatcherTest, CommandAnswersForbidActiveContent) {
  const THttpResponse response = Run(MakeRequest("/echo"));
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(response.headers[0].second, "default-src 'none'");
}

}  // namespace
}  // namespace velmora
