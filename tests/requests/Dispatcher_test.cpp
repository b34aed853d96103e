#include "requests/Dispatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace velmora {
namespace {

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
  AppendFormFields(query, request.params);
  request.raw_params = query;
  request.session.id = "HttpSessionId01";
  return request;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : dispatcher_(settings_, nullptr, [](std::string_view id) { return id == "in"; }) {
    dispatcher_.Register("/echo", TLoginCheck::kNone, [this](TRequestContext& context) {
      seen_ = context.session_id + "|" + context.request_id + "|" + context.encrypt_text;
      context.Answer("<echo/>");
    });
    dispatcher_.Register("/checked", TLoginCheck::kAuthorized,
                         [](TRequestContext& context) { context.Answer("ran"); });
    dispatcher_.Register("/listed", TLoginCheck::kLoggedIn,
                         [](TRequestContext& context) { context.Answer("ran"); });
    dispatcher_.Register("/throws", TLoginCheck::kNone, [](TRequestContext& context) {
      context.Answer("half an answer");
      throw std::runtime_error("went <wrong>");
    });
  }

  THttpResponse Run(const THttpRequest& request) {
    THttpResponse response;
    dispatcher_.IdHTTPServerCommandGet(request, response);
    return response;
  }

  TServerSettings settings_;
  TDispatcher dispatcher_;
  std::string seen_;
};

TEST_F(DispatcherTest, SessionIdComesFromBodyThenParametersThenHttpSession) {
  Run(MakeRequest("/echo", "session=fromquery&id=5", "session=frombody"));
  EXPECT_EQ(seen_, "frombody|5|");
  Run(MakeRequest("/echo", "session=fromquery&encrypt=no", ""));
  EXPECT_EQ(seen_.substr(0, 10), "fromquery|");
  Run(MakeRequest("/echo", "", "encrypt=x"));
  EXPECT_EQ(seen_.substr(0, 16), "HttpSessionId01|");
  EXPECT_EQ(seen_.substr(seen_.size() - 2), "|x") << "encrypt falls back to the body";
}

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

TEST_F(DispatcherTest, ErrorsEscapingACommandReplaceItsAnswer) {
  const THttpResponse response = Run(MakeRequest("/throws"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            "<return><status>404</status><error>Error: went &#60;wrong&#62;</error></return>");
}

TEST_F(DispatcherTest, UnknownPathsNameThePathAsReceived) {
  for (const std::string path : {"/", "", "/Echo", "/echo/"}) {
    const THttpResponse response = Run(MakeRequest(path));
    EXPECT_EQ(response.status, 400) << path;
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.body, "The requested URL " + path + " was not found on this server.");
  }
}

TEST_F(DispatcherTest, CommandAnswersForbidActiveContent) {
  const THttpResponse response = Run(MakeRequest("/echo"));
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(response.headers[0].second, "default-src 'none'");
}

}  // namespace
}  // namespace velmora
