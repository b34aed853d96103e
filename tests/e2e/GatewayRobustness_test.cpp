// Bad input and load over the wire: the server answers, keeps running and
// gives every pooled connection back.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/GatewayServer.h"

namespace velmora::test {
namespace {

const std::string kWelcome = "<return><status>1</status><user>alice</user><session>";

TEST(GatewayRobustnessTest, BadInputIsAnsweredAndTheServerGoesOn) {
  TGatewayServer server(
      "badinput", {.with_mysql = true, .with_key = true, .extra_ini = "MaxRequestSize=8000000\n"});
  ASSERT_TRUE(server.Started());
  const int port = server.Port();
  ASSERT_TRUE(server.Login("r0"));

  // A broken escape in the body: its fields are read undecoded.
  EXPECT_EQ(Request(port, "POST", "/login", "session=r1&user=alice&password=secret&x=%zz").body,
            kWelcome + "r1</session></return>");
  // A body with a byte-order mark, UTF-8 and UTF-16.
  EXPECT_EQ(Request(port, "POST", "/login", "\xEF\xBB\xBFsession=r2&user=alice&password=secret",
                    "text/plain")
                .body,
            kWelcome + "r2</session></return>");
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("session=r3&user=alice&password=secret")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  EXPECT_EQ(Request(port, "POST", "/login", utf16, "text/plain").body,
            kWelcome + "r3</session></return>");
  // Empty values: no session field means the HTTP session's id.
  const THttpAnswer empty = Request(port, "POST", "/login", "session=&user=&password=");
  EXPECT_EQ(empty.body, "<return><status>0</status><error>User  not found!</error></return>");
  // A missing session cannot reach the query commands.
  EXPECT_EQ(Request(port, "POST", "/getxml", "database=shop&sql=select%201").body,
            "<return><status>401</status><error>User not authorized</error></return>");
  // A huge value passes whole; an empty one is an empty statement.
  const std::string big(3000000, 'x');
  const THttpAnswer huge = server.Post(
      "/getxml", {{"session", "r0"}, {"database", "shop"}, {"sql", "select '" + big + "' as v"}});
  EXPECT_EQ(huge.body,
            "<ListData>\r\n<Record>\r\n<v>" + big + "</v>\r\n</Record>\r\n</ListData>\r\n");
  // A request over MaxRequestSize is refused by the HTTP layer.
  EXPECT_EQ(Request(port, "POST", "/getxml", std::string(8000001, 'a')).status, 413);
  // Databases that cannot be opened: the error envelope, the slot given back.
  for (const std::string database : {"down", "missing"}) {
    const std::string body =
        server.Post("/getxml", {{"session", "r0"}, {"database", database}, {"sql", "select 1"}})
            .body;
    EXPECT_EQ(body.rfind("<return><status>400</status><error>Error: ", 0), 0u) << body;
  }
  // A path with a broken escape is kept as received.
  EXPECT_EQ(server.Get("/getxml%zz").status, 400);

  // A client that goes away in the middle of a long answer.
  {
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
        "SELECT i, 'some text to make the rows longer' AS t FROM n";
    const std::string body = Form({{"session", "r0"}, {"database", "shop"}, {"sql", sql}});
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd,
                        "POST /getxml HTTP/1.1\r\nHost: x\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    char buffer[4096];
    EXPECT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    ::close(fd);
  }
  // Everything still works.
  EXPECT_EQ(
      server.Post("/getxml", {{"session", "r0"}, {"database", "shop"}, {"sql", "select 2 as two"}})
          .body,
      "<ListData>\r\n<Record>\r\n<two>2</two>\r\n</Record>\r\n</ListData>\r\n");

  const std::string log = server.StopAndLog();
  EXPECT_EQ(log.find("PostStream: session=r1"), std::string::npos)
      << "a body that does not decode is not logged";
  EXPECT_TRUE(LogHasInOrder(
      log, {"User alice logged in (SessionID: r2)", "User alice logged in (SessionID: r3)"}));
  EXPECT_EQ(CountLogLines(log, "Obtained connection"), CountLogLines(log, "Released connection"));
}

TEST(GatewayRobustnessTest, ConcurrentSessionsNeverSeeEachOthersAnswers) {
  TGatewayServer server("concurrent");
  ASSERT_TRUE(server.Started());
  constexpr int kClients = 100;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string session = "c" + std::to_string(i);
      const std::string database = server.Mysql() && i % 2 == 1 ? server.MysqlName() : "shop";
      const THttpAnswer login = server.Post(
          "/login", {{"session", session}, {"user", "alice"}, {"password", "secret"}, {"id", "7"}});
      const THttpAnswer query =
          server.Post("/getxml", {{"session", session},
                                  {"database", database},
                                  {"sql", "select '" + session + "' as who"}});
      const THttpAnswer logout = server.Post("/logout", {{"session", session}});
      const bool ok =
          login.body == kWelcome + session + "</session></return>" &&
          query.body == "<ListData>\r\n<Record>\r\n<who>" + session +
                            "</who>\r\n</Record>\r\n</ListData>\r\n" &&
          logout.body == "<return><status>Logged out</status><statusCode>0</statusCode></return>";
      if (!ok) {
        ++wrong;
        failures[std::size_t(i)] = login.body + "\n" + query.body + "\n" + logout.body;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const std::string& failure : failures) {
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
  const std::string log = server.StopAndLog();
  EXPECT_EQ(CountLogLines(log, "Obtained connection"), CountLogLines(log, "Released connection"));
  EXPECT_EQ(CountLogLines(log, "User alice logged in"), std::size_t(kClients));
}

}  // namespace
}  // namespace velmora::test
