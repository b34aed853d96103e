/*
 * Tests resolving a database descriptor's configured name to its short name, and TConnectionPool,
 * which hands out connections from a fixed number of slots. A connection is obtained by short
 * name, session id and request id, and it is named from the last two. Release finds it by the same
 * keys or by the ticket an obtain filled in. The fixture writes a small SQLite file and two
 * descriptors; the MySQL tests run only when a server is given in the environment.
 */
#include "db/pool/ConnectionPool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "DbTestSupport.h"
#include "base/Log.h"
#include "db/driver/Query.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

using test::TTempDir;
using testing::MakeSqliteFile;
using testing::Scalar;

void SetDescriptor(TServerSettings& settings, int index, std::string type, std::string name,
                   std::string server = "") {
  TDatabaseDescriptor& descriptor = settings.databases[std::size_t(index)];
  descriptor.type = std::move(type);
  descriptor.name = std::move(name);
  descriptor.server = std::move(server);
  // database_count becomes the highest index set, so descriptors are used from index 1.
  settings.database_count = std::max(settings.database_count, index);
}

TEST(ResolveDatabaseName, ShortNames) {
  struct TCase {
    std::string type;
    std::string name;
    std::string short_name;
  };
  // For sqlite-3, the text after the last slash or backslash is cut at its first ".db" in any
  // case, so "my.dbx.db" gives "my" and "d.sqlite" is kept. For ado, the Initial Catalog value is
  // taken, its key matched in any case, and otherwise the part before the first ";". Other types
  // stay whole.
  const TCase cases[] = {
      {"sqlite-3", "C:\\data\\Sales.DB", "Sales"},
      {"sqlite-3", "my.dbx.db", "my"},
      {"sqlite-3", "data/Shop.db", "Shop"},
      {"sqlite-3", "a\\b/c\\d.sqlite", "d.sqlite"},
      {"sqlite-3", "plain", "plain"},
      {"sqlite-3", "dir.db\\x", "x"},
      {"SQLite-3", "C:\\data\\Sales.DB", "C:\\data\\Sales.DB"},  // type matched with case
      {"ado", "Provider=SQLOLEDB;Initial Catalog=Orders", "Orders"},
      {"ado", "Provider=SQLOLEDB;INITIAL CATALOG=Orders;Integrated Security=SSPI", "Orders"},
      {"ado", "Provider=SQLOLEDB;Data Source=srv", "Provider=SQLOLEDB"},
      {"ado", "Orders", "Orders"},
      {"mysql-5", "shop", "shop"},
      {"mysql-5", "data\\shop.db", "data\\shop.db"},
  };
  for (const TCase& c : cases) {
    TServerSettings settings;
    SetDescriptor(settings, 1, c.type, c.name);
    EXPECT_EQ(ResolveDatabaseName(settings, 1), c.short_name) << c.type << " " << c.name;
  }
  TServerSettings settings;
  // Indexes outside the descriptors give an empty name.
  EXPECT_EQ(ResolveDatabaseName(settings, 0), "");
  EXPECT_EQ(ResolveDatabaseName(settings, 101), "");
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.Path() / "data");
    MakeSqliteFile(dir_.File("data/Sales.DB"), "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
    // Written with backslashes, as a configuration made for the desktop would.
    SetDescriptor(settings_, 1, "sqlite-3", dir_.Path().string() + "\\data\\Sales.DB");
    SetDescriptor(settings_, 2, "sqlite-3", dir_.File("data/Missing.db"));
  }

  TTempDir dir_;
  TServerSettings settings_;
};

TEST_F(ConnectionPoolTest, ObtainAndReleaseByTheirKeys) {
  TConnectionPool pool(settings_);
  EXPECT_EQ(pool.FreeSlotCount(), TConnectionPool::kSlotCount);
  // The database name matches the short name in any case, and the connection is named
  // Connection_<session>_<request>. The obtain takes one slot, leaving 999 of the 1000.
  TDbConnection* connection = pool.ObtainConnection("sales", "s1", "7");
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->IsOpen());
  EXPECT_EQ(connection->Name(), "Connection_s1_7");
  EXPECT_EQ(Scalar(*connection, "SELECT x FROM t"), "1");
  EXPECT_EQ(pool.FreeSlotCount(), 999);

  struct TMiss {
    const char* database;
    const char* session;
    const char* request;
  };
  const TMiss misses[] = {
      {"sales", "s1", "8"},  // another request id
      {"sales", "S1", "7"},  // session ids compare exactly
      {"Shop", "s1", "7"},   // another database
      {"", "s1", "7"},       // no name: nothing to do
  };
  // Release needs the database name, in any case, and the exact session and request ids. Any
  // mismatch leaves the slot taken.
  for (const TMiss& miss : misses) {
    pool.ReleaseConnection(miss.database, miss.session, miss.request);
    EXPECT_EQ(pool.FreeSlotCount(), 999) << miss.database << " " << miss.session;
  }
  pool.ReleaseConnection("SALES", "s1", "7");  // database names ignore letter case
  EXPECT_EQ(pool.FreeSlotCount(), TConnectionPool::kSlotCount);

  // An unknown name returns null and takes no slot, while the failures in the next test throw.
  EXPECT_EQ(pool.ObtainConnection("nothing", "s1", "7"), nullptr);
  EXPECT_EQ(pool.FreeSlotCount(), TConnectionPool::kSlotCount);
}

TEST_F(ConnectionPoolTest, FailuresLeaveTheSlotsAsTheyWere) {
  TConnectionPool pool(settings_);
  TDbConnection* held = pool.ObtainConnection("Sales", "s", "1");
  ASSERT_NE(held, nullptr);
  struct TCase {
    const char* database;
    const char* request;
    std::string message;
  };
  const TCase cases[] = {
      {"", "2", "Please provide a database name"},
      {"Sales", "12-3", "Connection name \"Connection_s_12-3\" is not a valid identifier"},
      {"Sales", "1", "A connection named Connection_s_1 already exists"},
      {"Missing", "2", "unable to open database file"},
  };
  // Each failure throws TDbError and leaves 999 slots free: an empty name, a request id that makes
  // an invalid identifier, a name still in use, and a SQLite file that does not exist.
  for (const TCase& c : cases) {
    try {
      pool.ObtainConnection(c.database, "s", c.request);
      ADD_FAILURE() << c.message;
    } catch (const TDbError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(pool.FreeSlotCount(), 999) << c.message;
  }
  // The failed open must not create the missing file.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("data/Missing.db")));
  // The failed open freed its connection name again.
  TDbConnection* second = pool.ObtainConnection("Sales", "s", "2");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, held);
}

TEST_F(ConnectionPoolTest, OnlyTheFirstDescriptorOfAShortNameIsOpened) {
  // Entry 3 has entry 1's short name and a file that does not exist: were it
  // tried, the obtain would fail or a second connection would be opened.
  SetDescriptor(settings_, 3, "sqlite-3", dir_.File("elsewhere/sales.db"));
  TConnectionPool pool(settings_);
  // Descriptor 3 also resolves to sales, and only one slot taken shows that only descriptor 1 was
  // opened.
  ASSERT_NE(pool.ObtainConnection("SALES", "s", "1"), nullptr);
  EXPECT_EQ(pool.FreeSlotCount(), 999);
}

TEST_F(ConnectionPoolTest, ThousandSlotsThenNoFreeConnection) {
  // Each open SQLite connection holds a file descriptor; the server raises
  // its limit the same way at start-up.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Only the soft limit is raised, and only up to the hard limit. Below 1100 descriptors the 1000
  // connections could not all open, so the test is skipped.
  if (limit.rlim_cur < 1200 && limit.rlim_max > limit.rlim_cur) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1100) GTEST_SKIP() << "open-file limit below 1100";
  TConnectionPool pool(settings_);
  std::vector<TDbConnection*> connections;
  for (int i = 0; i < TConnectionPool::kSlotCount; ++i) {
    connections.push_back(pool.ObtainConnection("sales", "full", std::to_string(i)));
    ASSERT_NE(connections.back(), nullptr);
  }
  EXPECT_EQ(pool.FreeSlotCount(), 0);
  try {
    pool.ObtainConnection("sales", "full", "extra");
    FAIL();
  } catch (const TDbError& e) {
    EXPECT_STREQ(e.what(), "No free database connection found!");
  }
  // Releasing request 500 frees just its slot, which the extra obtain then takes.
  pool.ReleaseConnection("sales", "full", "500");
  EXPECT_EQ(pool.FreeSlotCount(), 1);
  TDbConnection* again = pool.ObtainConnection("sales", "full", "extra");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Scalar(*again, "SELECT x FROM t"), "1");
  EXPECT_EQ(pool.FreeSlotCount(), 0);
  pool.CloseAll();
  EXPECT_EQ(pool.FreeSlotCount(), TConnectionPool::kSlotCount);
  // CloseAll freed every connection name.
  EXPECT_NE(pool.ObtainConnection("sales", "full", "500"), nullptr);
}

TEST_F(ConnectionPoolTest, ConcurrentObtainAndRelease) {
  TConnectionPool pool(settings_);
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string request = std::to_string(i);
        // Two connections at once per thread, released in the other order.
        TDbConnection* a = pool.ObtainConnection("sales", session, request + "a");
        TDbConnection* b = pool.ObtainConnection("Sales", session, request + "b");
        if (a == nullptr || b == nullptr || a == b || Scalar(*a, "SELECT x FROM t") != "1" ||
            Scalar(*b, "SELECT 2") != "2") {
          ++failures;
        }
        pool.ReleaseConnection("SALES", session, request + "b");
        pool.ReleaseConnection("sales", session, request + "a");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Every slot must be free again once all threads have joined.
  EXPECT_EQ(pool.FreeSlotCount(), TConnectionPool::kSlotCount);
}

TEST_F(ConnectionPoolTest, ObtainAndReleaseAreLogged) {
  TMainLoop loop;
  TActivityLog::TOptions options;
  options.log_path = dir_.File("test.log");
  options.ip_log_path = dir_.File("IP.log");
  options.mirror_to_stdout = false;
  TActivityLog log(loop, options);
  log.Start();
  {
    // The pool sits in its own block so it is destroyed while the log still runs.
    TConnectionPool pool(settings_);
    pool.ObtainConnection("SaLeS", "init1", "init");
    pool.ObtainConnection("unknown", "init1", "init");
    pool.ReleaseConnection("sales", "init1", "other");
    pool.ReleaseConnection("sales", "init1", "init");
  }
  log.Stop();
  std::vector<std::string> lines;
  // Text up to the first ": " is dropped so only messages are compared. Only the successful obtain
  // and the matching release are logged, each with the name as the caller wrote it.
  for (const std::string& line : log.Memo()) lines.push_back(line.substr(line.find(": ") + 2));
  EXPECT_EQ(lines, (std::vector<std::string>{"Obtained connection to SaLeS (SessionID: init1)",
                                             "Released connection from sales (SessionID: init1)"}));
}

TEST_F(ConnectionPoolTest, ATicketReleasesOnlyTheConnectionItsObtainReturned) {
  TConnectionPool pool(settings_);
  TPoolTicket first;
  ASSERT_NE(pool.ObtainConnection("sales", "s", "7", &first), nullptr);
  // Release by ticket takes the database name and session but no request id.
  pool.ReleaseConnection(first, "sales", "s");
  EXPECT_EQ(pool.FreeSlotCount(), TConnectionPool::kSlotCount);

  // The same keys obtain again and get the same slot: the old ticket is spent.
  TPoolTicket second;
  TDbConnection* connection = pool.ObtainConnection("sales", "s", "7", &second);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(second.slot, first.slot);
  // first and second share a slot, so a ticket carries more than the slot index: the spent first
  // releases nothing and the slot stays taken.
  pool.ReleaseConnection(first, "sales", "s");
  EXPECT_EQ(pool.FreeSlotCount(), TConnectionPool::kSlotCount - 1);
  EXPECT_EQ(Scalar(*connection, "SELECT x FROM t"), "1");

  // Failed obtains leave their ticket empty; releasing it does nothing.
  TPoolTicket none;
  // Neither the throw for a name that second still holds nor the null for an unknown database
  // fills none, and releasing it changes nothing.
  EXPECT_THROW(pool.ObtainConnection("sales", "s", "7", &none), TDbError);  // same name
  EXPECT_EQ(pool.ObtainConnection("nothing", "s", "8", &none), nullptr);
  EXPECT_FALSE(none);
  pool.ReleaseConnection(none, "sales", "s");
  EXPECT_EQ(pool.FreeSlotCount(), TConnectionPool::kSlotCount - 1);
  pool.ReleaseConnection(second, "sales", "s");
  EXPECT_EQ(pool.FreeSlotCount(), TConnectionPool::kSlotCount);
}

// What a command leaves on a SQLite handle decides whether the handle is
// kept for the next obtain.
TEST_F(ConnectionPoolTest, SqliteHandlesAreKeptOnlyWhenNothingOfACommandStaysOnThem) {
  struct TCase {
    const char* statement;
    bool exec;
    bool kept;
  };
  const TCase cases[] = {
      {"SELECT x FROM t", false, true},
      {"  /* c */ -- line\n WITH a AS (SELECT 1) SELECT * FROM a", false, true},
      {"INSERT INTO t VALUES (2)", true, true},
      {"CREATE TEMP TABLE scratch(y)", true, false},
      {"PRAGMA foreign_keys = ON", true, false},
      {"BEGIN", true, false},
      {"ATTACH ':memory:' AS other", true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.statement);
    TConnectionPool pool(settings_);
    TPoolTicket ticket;
    TDbConnection* connection = pool.ObtainConnection("sales", "s", "1", &ticket);
    ASSERT_NE(connection, nullptr);
    TDbQuery query(connection);
    query.SetSql(c.statement);
    if (c.exec) {
      query.ExecSql();
    } else {
      query.Open();
    }
    pool.ReleaseConnection(ticket, "sales", "s");
    EXPECT_EQ(pool.IdleCount(), c.kept ? 1 : 0);

    // The next command sees a fresh connection either way.
    connection = pool.ObtainConnection("sales", "s", "2", &ticket);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(pool.IdleCount(), 0);
    // Whether or not a handle was kept, the next connection shows no last insert row id and no
    // temp tables.
    EXPECT_EQ(Scalar(*connection, "SELECT last_insert_rowid()"), "0");
    EXPECT_EQ(Scalar(*connection, "SELECT count(*) FROM sqlite_temp_master"), "0");
    pool.ReleaseConnection(ticket, "sales", "s");
  }
}

TEST_F(ConnectionPoolTest, NoHandleIsKeptWhenIdleConnectionsAreOff) {
  settings_.max_idle_connections = 0;
  TConnectionPool pool(settings_);
  TPoolTicket ticket;
  ASSERT_NE(pool.ObtainConnection("sales", "s", "1", &ticket), nullptr);
  pool.ReleaseConnection(ticket, "sales", "s");
  EXPECT_EQ(pool.IdleCount(), 0);
}

// Descriptor 1: the test database on the environment's MariaDB server.
TServerSettings MysqlSettings(const testing::TMysqlServer& server) {
  // The database name comes from the environment when set, and otherwise a fixed test name is
  // used.
  const char* database = std::getenv("VELMORA_MYSQL_DATABASE");
  TServerSettings settings;
  SetDescriptor(settings, 1, "mysql-5", database ? database : "velmora_test", server.Address());
  settings.databases[1].user = server.user;
  settings.databases[1].password = server.password;
  return settings;
}

TEST(ConnectionPoolMysql, AKeptConnectionIsResetBeforeTheNextCommand) {
  const auto server = testing::TMysqlServer::FromEnvironment();
  if (!server) GTEST_SKIP() << "VELMORA_MYSQL_HOST is not set";
  TServerSettings settings = MysqlSettings(*server);
  const std::string name = settings.databases[1].name;

  TConnectionPool pool(settings);
  TPoolTicket ticket;
  TDbConnection* connection = pool.ObtainConnection(name, "m", "1", &ticket);
  ASSERT_NE(connection, nullptr);
  const std::string id = Scalar(*connection, "SELECT CONNECTION_ID()");
  // Each statement leaves session state behind: a user variable, a temporary table, autocommit off
  // and another client character set.
  testing::Exec(*connection, "SET @left_behind = 5");
  testing::Exec(*connection, "CREATE TEMPORARY TABLE left_behind (x INT)");
  testing::Exec(*connection, "SET autocommit = 0");
  testing::Exec(*connection, "SET NAMES latin1");
  pool.ReleaseConnection(ticket, name, "m");
  EXPECT_EQ(pool.IdleCount(), 1);

  connection = pool.ObtainConnection(name, "m", "2", &ticket);
  ASSERT_NE(connection, nullptr);
  // The same CONNECTION_ID shows the kept handle was reused, yet the state set above is gone: the
  // variable is empty, autocommit is on, the character set is utf8mb4 and the table is missing.
  EXPECT_EQ(Scalar(*connection, "SELECT CONNECTION_ID()"), id);  // the same physical connection
  EXPECT_EQ(Scalar(*connection, "SELECT @left_behind"), "");
  EXPECT_EQ(Scalar(*connection, "SELECT @@autocommit"), "1");
  EXPECT_EQ(Scalar(*connection, "SELECT @@character_set_client"), "utf8mb4");
  EXPECT_THROW(Scalar(*connection, "SELECT x FROM left_behind"), TDbError);
  pool.ReleaseConnection(ticket, name, "m");
}

TEST(ConnectionPoolMysql, ObtainReleaseAndFailure) {
  const auto server = testing::TMysqlServer::FromEnvironment();
  if (!server) GTEST_SKIP() << "VELMORA_MYSQL_HOST is not set";
  TServerSettings settings = MysqlSettings(*server);
  SetDescriptor(settings, 2, "MySQL-5", "other_name", server->Address());
  settings.databases[2].user = server->user;
  // Descriptor 2 has a wrong password, so its obtain must fail with the server's access-denied
  // error.
  settings.databases[2].password = "wrong";

  TConnectionPool pool(settings);
  const std::string name = settings.databases[1].name;
  TDbConnection* connection = pool.ObtainConnection(name, "m", "1");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Scalar(*connection, "SELECT DATABASE()"), name);
  std::string upper = name;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The name matches in any case but the request id must match exactly, so only the second release
  // frees the slot.
  pool.ReleaseConnection(upper, "m", "2");  // another request id: nothing
  EXPECT_EQ(pool.FreeSlotCount(), 999);
  pool.ReleaseConnection(upper, "m", "1");
  EXPECT_EQ(pool.FreeSlotCount(), 1000);

  try {
    pool.ObtainConnection("OTHER_NAME", "m", "1");
    FAIL();
  } catch (const TDbError& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
  }
  // The failed connect leaves all 1000 slots free.
  EXPECT_EQ(pool.FreeSlotCount(), 1000);
}

}  // namespace
}  // namespace velmora
