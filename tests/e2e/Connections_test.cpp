// Many connections at once against the real server: idle and dribbling
// clients must not keep others from being answered, and a slow query on one
// connection must not hold up another.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/GatewayServer.h"
#include "support/HttpClient.h"

namespace velmora::test {
namespace {

void RaiseOpenFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(ConnectionsTest, AThousandIdleOrDribblingClientsLeaveOthersServed) {
  RaiseOpenFileLimit();
  TGatewayOptions options;
  options.with_mysql = false;
  TGatewayServer server("connections", options);
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();

  // Half say nothing, half send the start of a header and stop there.
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(SendAll(fd, "GET /index.html HT"));
    }
    idle.push_back(fd);
  }
  // Everyone else is still answered, on fresh connections and logged in.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(server.Get("/index.html").status, 200) << "request " << i;
  }
  ASSERT_TRUE(server.Login("ManyConnections"));
  const THttpAnswer rows = server.Post(
      "/getxml",
      {{"session", "ManyConnections"}, {"database", "shop"}, {"sql", "select 1 as one"}});
  EXPECT_NE(rows.body.find("<one>1</one>"), std::string::npos) << rows.body;
  for (int fd : idle) ::close(fd);
  server.Process().Stop();
}

TEST(ConnectionsTest, ASlowQueryDoesNotHoldUpOtherConnections) {
  TGatewayOptions options;
  options.with_mysql = false;
  TGatewayServer server("slowquery", options);
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  ASSERT_TRUE(server.Login("SlowOne"));

  // A query that counts for several seconds inside SQLite.
  const std::string slow_sql =
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < 10000000) "
      "select count(*) as n from c";
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    const THttpAnswer answer =
        server.Post("/getxml", {{"session", "SlowOne"}, {"database", "shop"}, {"sql", slow_sql}});
    EXPECT_NE(answer.body.find("<n>10000000</n>"), std::string::npos) << answer.body;
    slow_done = true;
  });
  // Wait until the slow query is inside the database: its connection is the
  // session's second one (the login had the first).
  const std::string obtained = "Obtained connection to shop (SessionID: SlowOne)";
  bool inside = false;
  for (int i = 0; i < 1500 && !inside; ++i) {
    const std::string out = server.Process().Stdout();
    const std::size_t first = out.find(obtained);
    inside = first != std::string::npos && out.find(obtained, first + 1) != std::string::npos;
    if (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(inside);
  const THttpAnswer fast = server.Get("/index.html");
  EXPECT_EQ(fast.status, 200);
  ASSERT_TRUE(server.Login("FastOne"));
  EXPECT_FALSE(slow_done.load()) << "the slow query ended before the other requests were answered";
  slow.join();
  server.Process().Stop();
}

}  // namespace
}  // namespace velmora::test
