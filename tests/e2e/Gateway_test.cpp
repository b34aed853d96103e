// The database gateway over the wire: logins, the query commands on SQLite
// and on MariaDB, the dispatcher's own answers, and the transport switches.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/GatewayServer.h"

namespace velmora::test {
namespace {

// Drives a running gateway server over HTTP and compares exact answer bodies and log lines. Each
// test starts its own TGatewayServer, checks Started() before sending anything, posts form fields,
// and ends with StopAndLog(). The log that call returns is then searched with LogHasInOrder and
// CountLogLines. Table-driven cases pair a request with the exact body it must get, and Error400
// and Rows build the expected error envelope and record listing so that expectations stay
// byte-exact. RunQueryCommands holds the query-command checks once; it runs against the SQLite
// database and, when the server has one, against MySQL.
const std::string kNotAuthorized =
    "<return><status>401</status><error>User not authorized</error></return>";

// Builds the status-400 error envelope with the message inserted unescaped, so the message must
// match the server's text byte for byte, as in Error400("Query must not be empty").
std::string Error400(const std::string& message) {
  return "<return><status>400</status><error>Error: " + message + "</error></return>";
}

// Builds the /getxml listing: each record becomes a Record element with one element per column,
// every line ending in CRLF. For example Rows({{{"one", "1"}}}) gives
// "<ListData>\r\n<Record>\r\n<one>1</one>\r\n</Record>\r\n</ListData>\r\n", and an empty records
// vector gives only the two ListData lines. Names and values are pasted as given, so callers write
// them already escaped the way the server sends them.
std::string Rows(const std::vector<std::vector<std::pair<std::string, std::string>>>& records) {
  std::string out = "<ListData>\r\n";
  for (const auto& record : records) {
    out += "<Record>\r\n";
    for (const auto& [name, value] : record)
      out += "<" + name + ">" + value + "</" + name + ">\r\n";
    out += "</Record>\r\n";
  }
  return out + "</ListData>\r\n";
}

TEST(GatewayTest, LoginsAgainstEachKindOfUserTable) {
  // Every case below reuses session id s1, so each expected log line carries the tag (SessionID:
  // s1).
  TGatewayServer server("login");
  // Stderr is streamed on failure so a server that did not start shows its own output.
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  // Each case names the application (empty for the default), the credentials, the exact body and
  // one log line it must leave. The bodies write <, > and ' in user names as numeric references,
  // while the log keeps the raw text.
  const struct {
    std::string application, user, password;
    std::string answer;  // exact body
    std::string log;     // a line the request must log
  } cases[] = {
      {"", "alice", "secret",
       "<return><status>1</status><user>alice</user><session>s1</session></return>",
       "User alice logged in (SessionID: s1)"},
      {"", "alice", "Secret",
       "<return><status>0</status><error>Password incorrect for user alice!</error></return>",
       "User alice not logged in (SessionID: s1)"},
      {"", "nobody", "x",
       "<return><status>0</status><error>User nobody not found!</error></return>",
       "User nobody not found (SessionID: s1)"},
      {"", "<b>", "x",
       "<return><status>0</status><error>User &#60;b&#62; not found!</error></return>",
       "User <b> not found (SessionID: s1)"},
      {"", "x' OR '1'='1", "x",
       "<return><status>0</status><error>User x&#39; OR &#39;1&#39;=&#39;1 not "
       "found!</error></return>",
       "User x' OR '1'='1 not found (SessionID: s1)"},
      {"showapp", "shown", "pw",
       "<return><status>1</status><user>shown</user><session>s1</session></return>",
       "User shown logged in (SessionID: s1)"},
      {"showapp", "hidden", "pw",
       "<return><status>0</status><error>User hidden not found!</error></return>",
       "User hidden not found (SessionID: s1)"},
      {"delapp", "live", "pw",
       "<return><status>1</status><user>live</user><session>s1</session></return>",
       "User live logged in (SessionID: s1)"},
      {"delapp", "gone", "pw",
       "<return><status>0</status><error>User gone not found!</error></return>",
       "User gone not found (SessionID: s1)"},
      {"delapp", "nulldel", "pw",
       "<return><status>0</status><error>User nulldel not found!</error></return>",
       "User nulldel not found (SessionID: s1)"},
      // The later of two applications with one name counts.
      {"twice", "shown", "pw",
       "<return><status>1</status><user>shown</user><session>s1</session></return>",
       "User shown logged in (SessionID: s1)"},
      {"noneapp", "alice", "secret", Error400("no such table: gw_no_such_table"),
       "no such table: gw_no_such_table"},
      // Not configured, or configured without a database: the catch-all.
      {"unknownapp", "alice", "secret",
       "<return><status>404</status><error>Error: Please provide a database name</error></return>",
       "Please provide a database name"},
      {"emptyapp", "alice", "secret",
       "<return><status>404</status><error>Error: Please provide a database name</error></return>",
       "Please provide a database name"},
      {"SHOWAPP", "alice", "secret",
       "<return><status>404</status><error>Error: Please provide a database name</error></return>",
       "Please provide a database name"},
  };
  // Every case posts the same four fields, and the HTTP status is 200 even when the body carries
  // status 0, 400 or 404.
  for (const auto& c : cases) {
    const THttpAnswer answer = server.Post("/login", {{"session", "s1"},
                                                      {"user", c.user},
                                                      {"password", c.password},
                                                      {"applicationname", c.application}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer) << c.application << "/" << c.user;
  }
  // The user database cannot be opened: the catch-all with the driver's message.
  const THttpAnswer down = server.Post("/login", {{"session", "s2"},
                                                  {"user", "alice"},
                                                  {"password", "secret"},
                                                  {"applicationname", "downapp"}});
  // rfind with position 0 returns 0 only when the body starts with the prefix, so the driver's own
  // message after it is left open.
  EXPECT_EQ(down.body.rfind("<return><status>404</status><error>Error: ", 0), 0u) << down.body;

  const std::string log = server.StopAndLog();
  // Each case's line is checked on its own, so their relative order in the log does not matter
  // here.
  for (const auto& c : cases) EXPECT_TRUE(LogHasInOrder(log, {c.log})) << c.log;
  // The first case's steps must appear in this order: the request fields are logged, the
  // connection to shop is obtained, the login succeeds, and the connection is released.
  EXPECT_TRUE(LogHasInOrder(
      log, {"User: alice", "Application Name: ", "User Database: shop",
            "Obtained connection to shop (SessionID: s1)", "User alice logged in (SessionID: s1)",
            "Released connection from shop (SessionID: s1)"}));
  // The password secret is sent in several cases above, so any logging of it would make this find
  // succeed.
  EXPECT_EQ(log.find("secret"), std::string::npos) << "passwords are never logged";
}

TEST(GatewayTest, SessionListFollowsLoginLogoutAndTheHttpSession) {
  TGatewayServer server("sessions");
  ASSERT_TRUE(server.Started());
  const std::string logged_out =
      "<return><status>Logged out</status><statusCode>0</statusCode></return>";
  const std::string not_in = Error400("User not logged in!");
  const std::string probe_sql = "select 1 as one";
  // probe runs a fixed select on shop; it returns the one-row listing only for a logged-in session
  // and kNotAuthorized otherwise.
  auto probe = [&](const std::string& session) {
    return server.Post("/getxml", {{"session", session}, {"database", "shop"}, {"sql", probe_sql}})
        .body;
  };
  const std::string one = Rows({{{"one", "1"}}});

  // Before any login the probe is refused.
  EXPECT_EQ(probe("CaseSess"), kNotAuthorized);
  ASSERT_TRUE(server.Login("CaseSess"));
  ASSERT_TRUE(server.Login("CaseSess"));  // twice: still one entry
  EXPECT_EQ(probe("casesess"), one) << "letter case of session ids does not count";
  EXPECT_EQ(probe("Case"), kNotAuthorized) << "a prefix of a logged-in id is not logged in";
  // A logout in another letter case still removes the entry, so the logout that follows finds
  // nothing and gets the User not logged in error.
  EXPECT_EQ(server.Post("/logout", {{"session", "CASESESS"}}).body, logged_out);
  EXPECT_EQ(server.Post("/logout", {{"session", "CaseSess"}}).body, not_in);
  EXPECT_EQ(probe("CaseSess"), kNotAuthorized);

  // Without a "session" field the HTTP session's id is the session id.
  const THttpAnswer first =
      Request(server.Port(), "POST", "/login", Form({{"user", "alice"}, {"password", "secret"}}));
  // SessionCookie gives the HTTP session id the server set; it must be 15 characters, and it
  // serves as the session id in the next two requests.
  const std::string cookie = first.SessionCookie();
  ASSERT_EQ(cookie.size(), 15u);
  EXPECT_EQ(first.body, "<return><status>1</status><user>alice</user><session>" + cookie +
                            "</session></return>");
  // With only the cookie and no session field, the request reaches the same logged-in entry the
  // login made.
  EXPECT_EQ(
      Request(server.Port(), "POST", "/getxml", Form({{"database", "shop"}, {"sql", probe_sql}}),
              "application/x-www-form-urlencoded", cookie)
          .body,
      one);
  // The session field may come in the query string when the body has none.
  EXPECT_EQ(Request(server.Port(), "POST", "/getxml?session=" + cookie,
                    "database=shop&sql=select%201%20as%20one", "text/plain")
                .body,
            one);
  // Each HTTP session that starts writes its client's address to IP.log.
  const std::string ip_log = ReadWholeFile(server.Process().Dir() / "IP.log");
  // The address must follow a colon and end a line, which matches an entry written for the
  // loopback client.
  EXPECT_NE(ip_log.find(": 127.0.0.1\n"), std::string::npos) << ip_log;
  const std::string log = server.StopAndLog();
  // The ordered lines come from the first probe, the upper-case logout and the repeated logout, in
  // that sequence.
  EXPECT_TRUE(
      LogHasInOrder(log, {"Error: User not authorized!", "User logged out (SessionID: CASESESS)",
                          "User not logged in (SessionID: CaseSess)"}));
}

// /getxml, /execsql and /getuniquekey against one database of the server.
void RunQueryCommands(TGatewayServer& server, const std::string& database, bool mysql) {
  // Tags every failure below with the database name, since this function runs once per backend.
  SCOPED_TRACE(database);
  // Separate session ids keep the two runs apart in the log; the final log checks look only for
  // qsqlite.
  const std::string session = mysql ? "qmysql" : "qsqlite";
  // ASSERT_TRUE in a void function returns from it on failure, skipping the remaining checks for
  // this database.
  ASSERT_TRUE(server.Login(session));
  // post puts the session field first in every request, which is why fields is taken by value and
  // changed.
  auto post = [&](const std::string& path,
                  std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {"session", session});
    return server.Post(path, fields);
  };
  // exec returns only the body of an /execsql against the database under test.
  auto exec = [&](const std::string& sql) {
    return post("/execsql", {{"database", database}, {"sql", sql}}).body;
  };
  const std::string ok =
      "<return><status>200</status><message>Command successfully executed</message></return>";
  // Only the MySQL run creates the tables here; the SQLite run relies on shop already holding
  // gw_items and the others.
  if (mysql) {
    // Every table the cases touch, gw_scratch included, is dropped first so the CREATE among the
    // cases below starts from nothing on a repeated run.
    for (const char* table : {"gw_users", "gw_users_show", "gw_users_del", "gw_items", "gw_empty",
                              "gw_small", "gw_codes", "gw_scratch"}) {
      // "drop" with a tab is not refused by the statement filter.
      ASSERT_EQ(exec(std::string("DROP\tTABLE IF EXISTS ") + table), ok);
    }
    for (const char* sql : kGatewayTables) {
      // Host text: the demo values travel as Windows-1252 bytes.
      std::string statement = sql;
      // Only the first such two-byte sequence in a statement is replaced by one byte; later ones
      // stay as they are.
      const std::size_t at = statement.find("\xC3\xA9");
      if (at != std::string::npos) statement.replace(at, 2, "\xE9");
      // Streaming the statement shows which one failed.
      ASSERT_EQ(exec(statement), ok) << statement;
    }
  }
  // The expected gw_items rows show the answer's escaping: <, & and ' become references, a byte
  // above 127 becomes a numeric reference, and empty notes come back as empty elements.
  const std::string items = Rows({
      {{"id", "1"}, {"name", "pen"}, {"price", "2.5"}, {"note", "a&#60;b &amp; &#39;c&#39;"}},
      {{"id", "2"}, {"name", "caf&#233;"}, {"price", "10"}, {"note", ""}},
      {{"id", "7"}, {"name", "ink"}, {"price", "0.25"}, {"note", ""}},
  });
  // A case whose answer ends in ... is compared by prefix only. The cases also show several
  // expected behaviours: gw_empty gives one record with empty values; only the first of two
  // statements returns rows; the text a%3Bb comes back as a;b; and drop inside the word backdrop
  // is still refused.
  const struct {
    std::string path;
    std::string sql;
    std::string answer;  // exact; or, when it ends in "...", the beginning
  } cases[] = {
      {"/getxml", "select id, name, price, note from gw_items order by id", items},
      {"/getxml", "select id, name from gw_empty", Rows({{{"id", ""}, {"name", ""}}})},
      {"/getxml", "select 1 as `Total Value`", Rows({{{"Total Value", "1"}}})},
      {"/getxml", "select 'x' as `a<b>`", Rows({{{"a&#60;b&#62;", "x"}}})},
      {"/getxml", "select 1 as one; drop table gw_items", Rows({{{"one", "1"}}})},
      {"/getxml", "select 'a%3Bb' as v", Rows({{{"v", "a;b"}}})},
      {"/getxml", "select 'backdrop ' as x",
       "<return><status>400</status><error>Error - Command is not permitted!</error></return>"},
      {"/execsql", "ALTER TABLE gw_items ADD c INT",
       "<return><status>400</status><error>Error - Command is not permitted!</error></return>"},
      {"/getxml", "", Error400("Query must not be empty")},
      {"/execsql", "", Error400("Query must not be empty")},
      {"/getxml", "select * from gw_nothing", "<return><status>400</status><error>Error: ..."},
      {"/execsql", "DROP\tTABLE gw_nothing", "<return><status>400</status><error>Error: ..."},
      {"/execsql", "CREATE TABLE gw_scratch (id INTEGER, v VARCHAR(10))", ok},
      {"/execsql", "INSERT INTO gw_scratch VALUES (1, 'one')", ok},
      {"/getxml", "select id, v from gw_scratch", Rows({{{"id", "1"}, {"v", "one"}}})},
  };
  for (const auto& c : cases) {
    // The database field is sent in the body for every case.
    const THttpAnswer answer = post(c.path, {{"database", database}, {"sql", c.sql}});
    // Every command answers HTTP 200 with the restrictive Content-Security-Policy header, errors
    // included.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("Content-Security-Policy"), "default-src 'none'");
    // size() > 3 keeps substr valid and needs at least one character before the dots. A prefix
    // case must also name gw_nothing somewhere in the database's message.
    if (c.answer.size() > 3 && c.answer.substr(c.answer.size() - 3) == "...") {
      EXPECT_EQ(answer.body.rfind(c.answer.substr(0, c.answer.size() - 3), 0), 0u)
          << c.path << " " << c.sql << "\n"
          << answer.body;
      EXPECT_NE(answer.body.find("gw_nothing"), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.answer) << c.path << " " << c.sql;
    }
  }
  // /execsql reads "database" from the body only.
  EXPECT_EQ(
      server.Post("/execsql?database=" + database, {{"session", session}, {"sql", "select 1"}})
          .body,
      Error400("Please provide a database name"));
  // A database that is not configured: no connection is set.
  EXPECT_EQ(post("/getxml", {{"database", "elsewhere"}, {"sql", "select 1"}}).body,
            Error400("Database connection not set"));

  // A drawn text key is exactly ten upper-case letters or digits, and regex_match needs the whole
  // body to match.
  const std::regex text_key("<key>[A-Z0-9]{10}</key>");
  // Numeric key columns answer MAX + 1: gw_items has ids up to 7, so 8, and gw_empty gives 1. Text
  // key columns answer a drawn key. A table or key name that is not a plain identifier is refused
  // with the Invalid identifier error naming it.
  const struct {
    std::string table, key;
    std::string answer;  // exact, or "text" for a drawn 10-character key
  } keys[] = {
      {"gw_items", "id", "<key>8</key>"},
      {"gw_empty", "id", "<key>1</key>"},
      {"gw_small", "code", "text"},
      {"gw_codes", "code", "text"},
      {"gw_items", "id;x", Error400("Invalid identifier: id;x")},
      {"gw_items where 1=1", "id", Error400("Invalid identifier: gw_items where 1=1")},
      {"a.b.c", "id", Error400("Invalid identifier: a.b.c")},
      {"1t", "id", Error400("Invalid identifier: 1t")},
  };
  // The sentinel "text" selects the regex check; any other answer is compared exactly.
  for (const auto& k : keys) {
    const std::string body =
        post("/getuniquekey", {{"database", database}, {"table", k.table}, {"keyfield", k.key}})
            .body;
    if (k.answer == "text") {
      EXPECT_TRUE(std::regex_match(body, text_key)) << k.table << ": " << body;
    } else {
      EXPECT_EQ(body, k.answer) << k.table << "." << k.key;
    }
  }
  // "key" stands in for "keyfield"; a column the table lacks is the database's error.
  EXPECT_EQ(
      post("/getuniquekey", {{"database", database}, {"table", "gw_items"}, {"key", "id"}}).body,
      "<key>8</key>");
  // The database's own error only has to start the 400 envelope and mention the column name that
  // was asked for.
  const std::string missing =
      post("/getuniquekey", {{"database", database}, {"table", "gw_items"}, {"keyfield", "nope"}})
          .body;
  EXPECT_EQ(missing.rfind("<return><status>400</status><error>Error: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("nope"), std::string::npos) << missing;
}

TEST(GatewayTest, QueryCommandsOnSqliteAndMysql) {
  TGatewayServer server("queries");
  ASSERT_TRUE(server.Started()) << server.Process().Stderr();
  // SQLite always runs; MySQL runs only when the server was started with it.
  RunQueryCommands(server, "shop", false);
  if (server.Mysql()) {
    RunQueryCommands(server, server.MysqlName(), true);
    // A user table in MySQL; MySQL matches names without regard to case.
    const auto login = [&](const std::string& user) {
      return server
          .Post("/login", {{"session", "m1"},
                           {"user", user},
                           {"password", "secret"},
                           {"applicationname", "mysqlapp"}})
          .body;
    };
    // Both logins use the right password, yet ALICE gets Password incorrect rather than not found,
    // which shows the MySQL lookup reached a user row.
    EXPECT_EQ(login("alice"),
              "<return><status>1</status><user>alice</user><session>m1</session></return>");
    EXPECT_EQ(
        login("ALICE"),
        "<return><status>0</status><error>Password incorrect for user ALICE!</error></return>");
  }
  const std::string log = server.StopAndLog();
  // These sequences come from the SQLite run, recognised by the session tag qsqlite.
  EXPECT_TRUE(LogHasInOrder(
      log, {"Database: shop", "Obtained connection to shop (SessionID: qsqlite)",
            "Query: select id, name, price, note from gw_items order by id (SessionID: qsqlite)",
            "Released connection from shop (SessionID: qsqlite)"}));
  // A refused statement is still logged as a query, and its connection is released afterwards.
  EXPECT_TRUE(LogHasInOrder(log, {"Query: select 'backdrop ' as x (SessionID: qsqlite)",
                                  "Error: Command is not permitted!",
                                  "Released connection from shop (SessionID: qsqlite)"}));
  EXPECT_TRUE(LogHasInOrder(log, {"Query must not be empty"}));
  // /getuniquekey first probes the key column with LIMIT 1 and then asks for MAX + 1, quoting both
  // names in backticks.
  EXPECT_TRUE(LogHasInOrder(
      log, {"Table: gw_items", "Key field: id",
            "Query: SELECT `id` FROM `gw_items` LIMIT 1 (SessionID: qsqlite)",
            "Query: SELECT MAX(`id`) + 1 AS NewKey FROM `gw_items` (SessionID: qsqlite)"}));
  EXPECT_TRUE(LogHasInOrder(log, {"Invalid identifier: id;x"}));
  // Every connection obtained was released.
  EXPECT_EQ(CountLogLines(log, "Obtained connection"), CountLogLines(log, "Released connection"));
}

TEST(GatewayTest, DispatcherAnswersOfItsOwn) {
  TGatewayServer server("dispatch");
  ASSERT_TRUE(server.Started());
  // Unknown paths, command paths in another letter case: 400, plain text.
  for (const std::string path : {"/Login", "/nothing", "/getxml/"}) {
    // Command lookup is by exact path: a different letter case and a trailing slash both miss.
    const THttpAnswer answer = server.Get(path);
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain");
    EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff");
    // The unknown path is echoed back unchanged in the plain-text body.
    EXPECT_EQ(answer.body, "The requested URL " + path + " was not found on this server.");
  }
  // HEAD reaches the dispatcher too; other methods do not.
  EXPECT_EQ(Request(server.Port(), "HEAD", "/nothing").status, 400);
  // PUT is answered 405 before the dispatcher, unlike HEAD, which gets the dispatcher's 400.
  EXPECT_EQ(Request(server.Port(), "PUT", "/login", "x=1").status, 405);
  // Passwords are masked in the request line and the PostStream line.
  server.Get("/login?user=alice&Password=secret&session=m");
  server.Post("/login", {{"user", "alice"}, {"PASSWORD", "secret"}, {"session", "m"}});
  // A session id that makes no connection name: the pool's naming error,
  // answered by the catch-all for /login.
  const THttpAnswer bad =
      server.Post("/login", {{"session", "a-b"}, {"user", "alice"}, {"password", "secret"}});
  // Only the envelope prefix is fixed; the pool's message follows it.
  EXPECT_EQ(bad.body.rfind("<return><status>404</status><error>Error: ", 0), 0u) << bad.body;
  const std::string log = server.StopAndLog();
  EXPECT_TRUE(LogHasInOrder(
      log, {"Error: Command not found: /Login", "Error: Command not found: /nothing"}));
  // The masked request line must be followed by the session tag.
  EXPECT_NE(log.find(": GET /login?user=alice&Password=********&session=m HTTP/1.1 (SessionID: "),
            std::string::npos)
      << log;
  EXPECT_TRUE(LogHasInOrder(log, {"PostStream: user=alice&PASSWORD=********&session=m"}));
  // No request in this test may leave the password text in the log.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST(GatewayTest, TransportSwitchesBothWays) {
  TGatewayServer server("transport");
  ASSERT_TRUE(server.Started());
  const std::string welcome =
      "<return><status>1</status><user>alice</user><session>t1</session></return>";
  // All four combinations of compress and encrypt reuse session t1; each request's values are
  // encoded for its combination, and the answer is decoded the same way.
  for (const bool compress : {false, true}) {
    for (const bool encrypt : {false, true}) {
      SCOPED_TRACE(std::to_string(compress) + std::to_string(encrypt));
      std::vector<std::pair<std::string, std::string>> fields = {
          {"session", "t1"},
          {"user", FrontEndEncode("alice", compress, encrypt)},
          {"password", FrontEndEncode("secret", compress, encrypt)},
      };
      // The switch values use different letter cases from one request to the next, since any case
      // of yes turns a switch on.
      if (compress) fields.push_back({"compress", "Yes"});
      if (encrypt) fields.push_back({"encrypt", "YES"});
      const THttpAnswer answer = server.Post("/login", fields);
      EXPECT_EQ(FrontEndDecode(answer.body, compress, encrypt), welcome) << answer.body;
      if (compress && !encrypt) {
        // For compression without encryption, the first four characters of the raw answer are
        // fixed as well.
        EXPECT_EQ(answer.body.substr(0, 4), "78DA");
      }

      // fields is reassigned for the query with the same session, so t1 must still be logged in
      // from the login just above.
      fields = {
          {"session", "t1"},
          {"database", FrontEndEncode("shop", compress, encrypt)},
          {"sql", FrontEndEncode("select name from gw_items where id = 2", compress, encrypt)}};
      if (compress) fields.push_back({"compress", "yes"});
      if (encrypt) fields.push_back({"encrypt", "yes"});
      EXPECT_EQ(FrontEndDecode(server.Post("/getxml", fields).body, compress, encrypt),
                Rows({{{"name", "caf&#233;"}}}));
    }
  }
  // The switch texts: only "yes" in any letter case; the query before a
  // body that is not form-encoded.
  EXPECT_EQ(Request(server.Port(), "POST", "/getxml?compress=no",
                    Form({{"session", "t1"},
                          {"compress", "yes"},
                          {"database", "shop"},
                          {"sql", "select 1 as one"}}),
                    "text/plain")
                .body,
            Rows({{{"one", "1"}}}));
  // A trailing space makes the value something other than yes, so the listing comes back
  // unencoded.
  EXPECT_EQ(server
                .Post("/getxml", {{"session", "t1"},
                                  {"compress", "yes "},
                                  {"database", "shop"},
                                  {"sql", "select 1 as one"}})
                .body,
            Rows({{{"one", "1"}}}));
  // Values that cannot be decoded: the catch-all, not encoded.
  const struct {
    std::string user;
    std::string switch_name;
    std::string error;
  } bad[] = {
      {"G1", "encrypt", "''$G1'' is not a valid integer value"},
      {"78DA00", "compress", "Buffer error"},
      {"0011223344", "compress", "Data error"},
      {FrontEndEncode("alice", true, true, std::string(20, '\x55')), "compress", "Data error"},
  };
  // Each bad value goes in the user field with its switch on. The one value longer than 20
  // characters, encoded with both switches, is the only one sent with encrypt as well.
  for (const auto& b : bad) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"session", "t2"}, {"user", b.user}, {"password", "x"}, {b.switch_name, "yes"}};
    if (b.switch_name == "compress" && b.user.size() > 20) fields.push_back({"encrypt", "yes"});
    // Errors come back in the plain 404 envelope; only the integer message holds quotes, and the
    // body writes each of them as &#39;.
    EXPECT_EQ(server.Post("/login", fields).body,
              "<return><status>404</status><error>Error: " +
                  std::string(b.error == "''$G1'' is not a valid integer value"
                                  ? "&#39;&#39;$G1&#39;&#39; is not a valid integer value"
                                  : b.error) +
                  "</error></return>")
        << b.user;
  }
  // An odd digit is dropped; the rest deciphers.
  EXPECT_EQ(
      FrontEndDecode(server
                         .Post("/login", {{"session", "t1"},
                                          {"user", FrontEndEncode("alice", false, true) + "A"},
                                          {"password", FrontEndEncode("secret", false, true)},
                                          {"encrypt", "yes"}})
                         .body,
                     false, true),
      welcome);
  // This test checks no log lines; StopAndLog only ends the server.
  server.StopAndLog();
}

TEST(GatewayTest, WithoutATransportKeyEncryptionIsRefused) {
  // with_key false starts the server without a transport key, while compression stays available.
  TGatewayServer server("nokey", {.with_mysql = false, .with_key = false, .extra_ini = ""});
  ASSERT_TRUE(server.Started());
  EXPECT_EQ(
      server
          .Post("/login",
                {{"session", "k"}, {"user", "AB"}, {"password", "CD"}, {"encrypt", "yes"}})
          .body,
      "<return><status>404</status><error>Error: Transport key not configured</error></return>");
  // Compression alone needs no key.
  EXPECT_EQ(FrontEndDecode(server
                               .Post("/login", {{"session", "k"},
                                                {"user", FrontEndEncode("alice", true, false)},
                                                {"password", FrontEndEncode("secret", true, false)},
                                                {"compress", "yes"}})
                               .body,
                           true, false),
            "<return><status>1</status><user>alice</user><session>k</session></return>");
  const std::string log = server.StopAndLog();
  // The refusal is logged with the same text the answer carries.
  EXPECT_TRUE(LogHasInOrder(log, {"Transport key not configured"}));
}

}  // namespace
}  // namespace velmora::test
