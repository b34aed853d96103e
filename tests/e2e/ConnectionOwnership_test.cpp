// Two requests of one session that send the same "id" share the pool's
// keys. While the first one runs its statement, the second one fails before
// or while obtaining a connection; the first one's connection must stay
// with it, and its rows must come back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/GatewayServer.h"

namespace velmora::test {
namespace {

// What the second request does wrong.
struct TIntruder {
  const char* name;
  const char* path;
  const char* table;  // for /getuniquekey; "" sends /getxml with `sql`
  const char* expected_error;
};

constexpr TIntruder kIntruders[] = {
    // Refused before it obtains anything.
    {"bad identifier", "/getuniquekey", "bad-name", "Invalid identifier: bad-name"},
    // Obtains under the keys of the running request: the naming error.
    {"same keys", "/getxml", "", "already exists"},
};

THttpAnswer RunIntruder(TGatewayServer& server, const TIntruder& intruder,
                        const std::string& database) {
  if (std::string(intruder.path) == "/getuniquekey") {
    return server.Post("/getuniquekey", {{"session", "Owner"},
                                         {"id", "7"},
                                         {"database", database},
                                         {"table", intruder.table},
                                         {"keyfield", "id"}});
  }
  return server.Post(
      "/getxml",
      {{"session", "Owner"}, {"id", "7"}, {"database", database}, {"sql", "select 1 as one"}});
}

// Waits until the running request has obtained its connection and is about
// to run `sql` (the debug line comes after the obtain).
bool WaitForStatement(TGatewayServer& server, const std::string& sql) {
  return server.Process().WaitForOutput("Query: " + sql + " (SessionID: Owner)", 10);
}

TEST(ConnectionOwnershipTest, AFailingRequestNeverReleasesAnotherRequestsConnectionOnSqlite) {
  for (const TIntruder& intruder : kIntruders) {
    SCOPED_TRACE(intruder.name);
    TGatewayOptions options;
    options.with_mysql = false;
    TGatewayServer server("ownership_sqlite", options);
    ASSERT_TRUE(server.Started()) << server.Process().Stderr();
    ASSERT_TRUE(server.Login("Owner"));

    // An exclusive lock held from outside keeps the running request waiting
    // inside its statement.
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open((server.Process().Dir() / "shop.db").c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    const std::string sql = "select name from gw_items where id = 7";
    auto owner = std::async(std::launch::async, [&server, &sql] {
      return server.Post("/getxml",
                         {{"session", "Owner"}, {"id", "7"}, {"database", "shop"}, {"sql", sql}});
    });
    ASSERT_TRUE(WaitForStatement(server, sql));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside its statement

    const THttpAnswer refused = RunIntruder(server, intruder, "shop");
    EXPECT_NE(refused.body.find(intruder.expected_error), std::string::npos) << refused.body;

    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    const THttpAnswer rows = owner.get();
    EXPECT_NE(rows.body.find("<name>ink</name>"), std::string::npos) << rows.body;

    // One obtain and one release for the owner, none for the intruder.
    const std::string log = server.StopAndLog();
    EXPECT_TRUE(LogHasInOrder(log, {"Obtained connection to shop (SessionID: Owner)",
                                    "Released connection from shop (SessionID: Owner)"}));
    EXPECT_EQ(CountLogLines(log, "Released connection from shop (SessionID: Owner)"),
              CountLogLines(log, "Obtained connection to shop (SessionID: Owner)"));
  }
}

TEST(ConnectionOwnershipTest, AFailingRequestNeverReleasesAnotherRequestsConnectionOnMysql) {
  if (!HaveMysql()) GTEST_SKIP() << "no MariaDB server in the environment";
  for (const TIntruder& intruder : kIntruders) {
    SCOPED_TRACE(intruder.name);
    TGatewayServer server("ownership_mysql");
    ASSERT_TRUE(server.Started()) << server.Process().Stderr();
    ASSERT_TRUE(server.Login("Owner"));
    const std::string database = server.MysqlName();

    const std::string sql = "select sleep(1.5) as slept, 'done' as state";
    auto owner = std::async(std::launch::async, [&server, &database, &sql] {
      return server.Post("/getxml",
                         {{"session", "Owner"}, {"id", "7"}, {"database", database}, {"sql", sql}});
    });
    ASSERT_TRUE(WaitForStatement(server, sql));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside its statement

    const THttpAnswer refused = RunIntruder(server, intruder, database);
    EXPECT_NE(refused.body.find(intruder.expected_error), std::string::npos) << refused.body;

    const THttpAnswer rows = owner.get();
    EXPECT_NE(rows.body.find("<state>done</state>"), std::string::npos) << rows.body;

    const std::string log = server.StopAndLog();
    const std::string released = "Released connection from " + database + " (SessionID: Owner)";
    const std::string obtained = "Obtained connection to " + database + " (SessionID: Owner)";
    EXPECT_EQ(CountLogLines(log, released), CountLogLines(log, obtained));
  }
}

}  // namespace
}  // namespace velmora::test
