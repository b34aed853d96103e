// The MySQL driver against the MariaDB server of the test script. Skipped
// when the environment names no server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "DbTestSupport.h"
#include "db/driver/Connection.h"
#include "db/driver/Query.h"

namespace velmora {
namespace {

using testing::Exec;
using testing::Scalar;
using testing::TMysqlServer;

class MysqlDriverTest : public ::testing::Test {
 protected:
  // Runs once per suite: when the environment names no server, server_ stays empty and SetUp skips
  // every test; otherwise it connects with no database selected (the target does not exist yet),
  // drops any leftover database of the same name, and creates a fresh utf8mb4 one.
  static void SetUpTestSuite() {
    server_ = TMysqlServer::FromEnvironment();
    if (!server_) return;
    database_ = testing::UniqueName("velmora_driver_");
    TDbConnection admin;
    admin.Settings() = server_->Settings("");
    admin.Open();
    Exec(admin, "DROP DATABASE IF EXISTS " + database_);
    Exec(admin, "CREATE DATABASE " + database_ + " CHARACTER SET utf8mb4");
  }
  // Drops the suite's database through a separate admin connection; does nothing when no server
  // was configured.
  static void TearDownTestSuite() {
    if (!server_) return;
    TDbConnection admin;
    admin.Settings() = server_->Settings("");
    admin.Open();
    Exec(admin, "DROP DATABASE IF EXISTS " + database_);
  }
  // GTEST_SKIP here keeps each test body from running, which the bodies rely on because several
  // dereference server_ directly.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "VELMORA_MYSQL_HOST is not set";
    connection_.Settings() = server_->Settings(database_);
    connection_.Open();
  }

  // Shared by all tests of the suite and set only in SetUpTestSuite; empty means no server.
  static inline std::optional<TMysqlServer> server_;
  static inline std::string database_;
  // Each test gets its own fixture instance, so this connection is opened anew for every test.
  TDbConnection connection_;
};

TEST_F(MysqlDriverTest, ColumnTypesMapToFieldTypesAndTextForms) {
  Exec(connection_, "DROP TABLE IF EXISTS types");
  // One column per type under test, plus a zero date and a TIME beyond 24 hours that have no
  // normal date or time form.
  Exec(connection_,
       "CREATE TABLE types(ti TINYINT, t1 TINYINT(1), bo BOOLEAN, si SMALLINT,"
       " su SMALLINT UNSIGNED, mi MEDIUMINT, mu MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED,"
       " bi BIGINT, bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, d2 DOUBLE, dc DECIMAL(10,2),"
       " dz DECIMAL(10,2), dt DATE, dtm DATETIME, ts TIMESTAMP NULL, tm TIME, tm6 TIME(6),"
       " bl BLOB, vb VARBINARY(10), tx TEXT, vc VARCHAR(20), bn TEXT COLLATE utf8mb4_bin,"
       " nl INT, zd DATE, lt TIME)");
  // Integer values sit at the ends of each type's range, so any narrowing in the driver shows up
  // in the text.
  Exec(connection_,
       "INSERT INTO types VALUES(-128, 1, 0, -32768, 65535, -8388608, 16777215, -2147483648,"
       " 4294967295, -9223372036854775808, 18446744073709551615, 0.1, 0.1, 1e20, 12.50,"
       " 100.00, '2009-09-25', '2009-09-25 14:05:33', '2009-09-25 00:00:00', '14:05:33',"
       " '00:00:01.5', x'00FF41', x'0102', 'abc', 'x', 'y', NULL, '0000-00-00', '100:00:00')");
  struct TCase {
    const char* column;
    TFieldType type;
    std::string text;
  };
  // Unsigned types whose range exceeds their signed counterpart move up: SMALLINT UNSIGNED to
  // kUInt16, MEDIUMINT UNSIGNED and INT UNSIGNED to kInt64. BIGINT UNSIGNED is also kInt64 yet
  // keeps its full text. DECIMAL drops trailing zeros (12.50 to "12.5", 100.00 to "100"), dates
  // use month/day/year with a 12-hour clock, a midnight DATETIME shows only the date, and NULL
  // gives empty text.
  const TCase cases[] = {
      {"ti", TFieldType::kInt8, "-128"},
      {"t1", TFieldType::kInt8, "1"},  // TINYINT(1) stays an integer
      {"bo", TFieldType::kInt8, "0"},
      {"si", TFieldType::kInt16, "-32768"},
      {"su", TFieldType::kUInt16, "65535"},
      {"mi", TFieldType::kInt32, "-8388608"},
      {"mu", TFieldType::kInt64, "16777215"},
      {"i", TFieldType::kInt32, "-2147483648"},
      {"iu", TFieldType::kInt64, "4294967295"},
      {"bi", TFieldType::kInt64, "-9223372036854775808"},
      {"bu", TFieldType::kInt64, "18446744073709551615"},
      {"f", TFieldType::kFloat, "0.1"},
      {"d", TFieldType::kFloat, "0.1"},
      {"d2", TFieldType::kFloat, "1E20"},
      {"dc", TFieldType::kDecimal, "12.5"},
      {"dz", TFieldType::kDecimal, "100"},
      {"dt", TFieldType::kDate, "9/25/2009"},
      {"dtm", TFieldType::kDateTime, "9/25/2009 2:05:33 PM"},
      {"ts", TFieldType::kDateTime, "9/25/2009"},
      {"tm", TFieldType::kTime, "2:05:33 PM"},
      {"tm6", TFieldType::kTime, "12:00:01 AM"},
      {"bl", TFieldType::kBinary, std::string("\0\xFF" "A", 3)},
      {"vb", TFieldType::kText, "\x01\x02"},
      {"tx", TFieldType::kText, "abc"},
      {"vc", TFieldType::kText, "x"},
      {"bn", TFieldType::kText, "y"},
      {"nl", TFieldType::kInt32, ""},
      {"zd", TFieldType::kDate, "0000-00-00"},  // not a date: the server's text
      {"lt", TFieldType::kTime, "100:00:00"},
  };
  TDbQuery query(&connection_);
  query.SetSql("SELECT * FROM types");
  query.Open();
  ASSERT_FALSE(query.Eof());
  for (const TCase& c : cases) {
    const TDbField& field = query.FieldByName(c.column);
    // Type names are compared rather than enum values so that a mismatch prints readable names.
    EXPECT_EQ(FieldTypeName(field.Type()), std::string(FieldTypeName(c.type))) << c.column;
    EXPECT_EQ(field.AsText(), c.text) << c.column;
  }
  EXPECT_TRUE(query.FieldByName("nl").IsNull());
  EXPECT_DOUBLE_EQ(query.FieldByName("dc").AsNumber(), 12.5);
  EXPECT_DOUBLE_EQ(query.FieldByName("dt").AsNumber(), 40081);
  // The largest unsigned 64-bit value must still convert to a double.
  EXPECT_DOUBLE_EQ(query.FieldByName("bu").AsNumber(), 18446744073709551615.0);
  // The table holds a single row, so one Next reaches the end.
  query.Next();
  EXPECT_TRUE(query.Eof());
}

TEST_F(MysqlDriverTest, ExpressionsAndTheTextProtocolAgree) {
  // The same SELECT is read once directly and once through a server-side prepared statement; both
  // paths must yield identical text.
  const std::string select =
      "SELECT 1 + 1 AS a, 2.5 AS b, 1/3e0 AS c, NULL AS d, CAST('2009-09-25' AS DATE) AS e,"
      " 'x' AS f, -0.5e-7 AS g";
  // 1/3e0 prints with 15 significant digits and -0.5e-7 prints as "-5E-8".
  const char* texts[] = {"2", "2.5", "0.333333333333333", "", "9/25/2009", "x", "-5E-8"};
  // EXECUTE cannot itself be prepared, so it runs over the text protocol.
  std::string quoted;
  // Doubles every single quote so the SELECT can sit inside the quoted string of PREPARE.
  for (const char c : select) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  Exec(connection_, "PREPARE p FROM '" + quoted + "'");
  for (const std::string& sql : {select, std::string("EXECUTE p")}) {
    TDbQuery query(&connection_);
    query.SetSql(sql);
    query.Open();
    ASSERT_EQ(query.FieldCount(), 7) << sql;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(query.Field(i).AsText(), texts[i]) << sql << " " << i;
    // The CAST column keeps its date type on both paths, not only its text.
    EXPECT_EQ(query.Field(4).Type(), TFieldType::kDate) << sql;
  }
}

TEST_F(MysqlDriverTest, LongValuesArriveWhole) {
  Exec(connection_, "DROP TABLE IF EXISTS big");
  Exec(connection_, "CREATE TABLE big(id INT, tx LONGTEXT, bl LONGBLOB)");
  std::string text(100000, 'a');
  // Indices 0, 7, …, 99995 are replaced, which is 100000/7 + 1 = 14286 bytes; each becomes two
  // bytes on the server.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = '\xE9';  // é: two UTF-8 bytes
  std::string blob;
  // 30000 copies of 00 FF 41, the same 90000 bytes the server builds with UNHEX(REPEAT('00FF41',
  // 30000)).
  for (int i = 0; i < 30000; ++i) blob += std::string("\0\xFF" "A", 3);
  TDbQuery insert(&connection_);
  // Two bound values and one server-built value in the first row, and a plain literal second row;
  // ExecSql returns the 2 rows affected.
  insert.SetSql("INSERT INTO big VALUES(?, ?, UNHEX(REPEAT('00FF41', 30000))),"
                " (2, 'short', x'00')");
  insert.BindInt(1, 1);
  insert.BindText(2, text);
  EXPECT_EQ(insert.ExecSql(), 2u);
  TDbQuery query(&connection_);
  query.SetSql("SELECT tx, bl, LENGTH(tx) FROM big ORDER BY id");
  query.Open();
  // Compared as booleans: a failure must not print 100 KB.
  EXPECT_TRUE(query.Field(0).AsText() == text);
  EXPECT_TRUE(query.Field(1).AsText() == blob);
  // LENGTH counts server bytes: 100000 + 14286 = 114286, which shows each replaced byte was
  // widened to two.
  EXPECT_EQ(query.Field(2).AsText(), std::to_string(text.size() + text.size() / 7 + 1));
  query.Next();
  EXPECT_EQ(query.Field(0).AsText(), "short");
  // A one-byte blob holding a zero must keep that byte rather than come back empty.
  EXPECT_EQ(query.Field(1).AsText(), std::string(1, '\0'));
}

TEST_F(MysqlDriverTest, HostTextRoundTripsThroughUtf8mb4) {
  // The two bytes 0x80 and 0x9D are included to check how bytes beyond plain ASCII are converted.
  const std::string host = "Gr\xFC\xDF" "e \x80 \x9D";  // Grüße € and an undefined byte
  Exec(connection_, "DROP TABLE IF EXISTS names");
  Exec(connection_, "CREATE TABLE names(id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50))");
  TDbQuery insert(&connection_);
  insert.SetSql("INSERT INTO names(name) VALUES(?)");
  insert.BindText(1, host);
  insert.ExecSql();
  // The next statement has no placeholders, so the host text now travels inside the SQL itself.
  insert.ClearParams();
  insert.SetSql("INSERT INTO names(name) VALUES('" + host + "')");
  insert.ExecSql();
  // Characters the host text cannot represent; each is expected to read back as one '?'.
  insert.SetSql("INSERT INTO names(name) VALUES(_utf8mb4 x'F09F9880E697A5')");  // 😀日
  insert.ExecSql();

  // Traced in hex: 0xFC became C3BC, 0xDF became C39F, 0x80 became E282AC and 0x9D became C29D.
  EXPECT_EQ(Scalar(connection_, "SELECT HEX(name) FROM names WHERE id = 1"),
            "4772C3BCC39F6520E282AC20C29D");
  TDbQuery query(&connection_);
  // The non-ASCII alias checks that column names are converted back to host text too.
  query.SetSql("SELECT name AS `Gr\xF6\xDF" "e` FROM names ORDER BY id");
  query.Open();
  EXPECT_EQ(query.Field(0).Name(), "Gr\xF6\xDF" "e");
  EXPECT_EQ(query.Field(0).AsText(), host);
  query.Next();
  EXPECT_EQ(query.Field(0).AsText(), host);
  query.Next();
  EXPECT_EQ(query.Field(0).AsText(), "??");

  // Bound text compares as text on the server.
  query.SetSql("SELECT COUNT(*) FROM names WHERE name = ?");
  query.BindText(1, host);
  query.Open();
  // Rows 1 and 2 match the bound text; row 3 does not.
  EXPECT_EQ(query.Field(0).AsText(), "2");
}

TEST_F(MysqlDriverTest, BoundParametersAreValuesNeverSql) {
  Exec(connection_, "DROP TABLE IF EXISTS p");
  Exec(connection_, "CREATE TABLE p(id BIGINT, name VARCHAR(50), amount DOUBLE)");
  TDbQuery insert(&connection_);
  insert.SetSql("INSERT INTO p VALUES(?, ?, ?)");
  // 2^53 + 1 has no exact double, so reading back "9007199254740993" shows the integer was never
  // passed through a double.
  insert.BindInt(1, 9007199254740993);
  // Text shaped like SQL must be stored verbatim.
  insert.BindText(2, "x'); DROP TABLE p; --");
  insert.BindDouble(3, 2.25);
  EXPECT_EQ(insert.ExecSql(), 1u);
  // Rebinding the same positions reruns the statement with new values, including NULLs.
  insert.BindInt(1, 8);
  insert.BindNull(2);
  insert.BindNull(3);
  EXPECT_EQ(insert.ExecSql(), 1u);

  TDbQuery query(&connection_);
  // Descending order puts the 9007199254740993 row first.
  query.SetSql("SELECT id, name, amount FROM p ORDER BY id DESC");
  query.Open();
  EXPECT_EQ(query.Field(0).AsText(), "9007199254740993");
  EXPECT_EQ(query.Field(1).AsText(), "x'); DROP TABLE p; --");
  EXPECT_EQ(query.Field(2).AsText(), "2.25");
  query.Next();
  EXPECT_TRUE(query.Field(1).IsNull());
  EXPECT_TRUE(query.Field(2).IsNull());

  query.SetSql("SELECT * FROM p WHERE id = ? AND name = ?");
  // Only one of the two placeholders is bound, so Open must throw with an exact count message.
  query.ClearParams();
  query.BindInt(1, 8);
  try {
    query.Open();
    FAIL();
  } catch (const TDbError& e) {
    EXPECT_STREQ(e.what(), "Statement expects 2 parameters, 1 bound");
  }
}

TEST_F(MysqlDriverTest, StatementsWithoutRowsAndAutoCommit) {
  Exec(connection_, "DROP TABLE IF EXISTS u");
  TDbQuery query(&connection_);
  query.SetSql("CREATE TABLE u(x INT)");
  // Open is for statements that return rows; it throws before running this one, which the table
  // count of "0" confirms.
  EXPECT_THROW(query.Open(), TDbError);  // not run
  EXPECT_EQ(Scalar(connection_, "SELECT COUNT(*) FROM information_schema.tables WHERE "
                                "table_schema = DATABASE() AND table_name = 'u'"),
            "0");
  query.ExecSql();
  query.SetSql("INSERT INTO u VALUES(1), (2), (3)");
  EXPECT_EQ(query.ExecSql(), 3u);
  query.SetSql("UPDATE u SET x = x + 1 WHERE x > 1");
  // Only rows 2 and 3 match, so 2 rows are affected.
  EXPECT_EQ(query.ExecSql(), 2u);
  query.SetSql("SELECT * FROM u");
  // A SELECT run through ExecSql reports 0 affected rows.
  EXPECT_EQ(query.ExecSql(), 0u);

  TDbConnection other;  // sees the rows without a commit
  other.Settings() = connection_.Settings();
  other.Open();
  // After the update the rows are 1, 3 and 4, summing to 8.
  EXPECT_EQ(Scalar(other, "SELECT SUM(x) FROM u"), "8");
}

TEST_F(MysqlDriverTest, StoredProcedureResultsCanBeOpened) {
  Exec(connection_, "DROP PROCEDURE IF EXISTS two_rows");
  // UNION drops duplicates, so the procedure yields rows 1 and 2 in that order.
  Exec(connection_, "CREATE PROCEDURE two_rows() SELECT 1 AS n UNION SELECT 2");
  TDbQuery query(&connection_);
  query.SetSql("CALL two_rows()");
  query.Open();
  std::string seen;
  for (; !query.Eof(); query.Next()) seen += query.Field(0).AsText();
  EXPECT_EQ(seen, "12");
  query.Close();
  // After Close, a new statement must succeed on the same connection.
  EXPECT_EQ(Scalar(connection_, "SELECT 5"), "5");  // the connection is in step again
}

TEST_F(MysqlDriverTest, AbandonedResultsDoNotBlockTheNextStatement) {
  TDbQuery query(&connection_);
  // seq_1_to_10000 is MariaDB's sequence table, large enough that the rows are not all read at
  // once.
  query.SetSql("SELECT seq FROM seq_1_to_10000");
  query.Open();
  query.Next();
  EXPECT_EQ(Scalar(connection_, "SELECT 7"), "7");  // while the first is still open
  EXPECT_EQ(query.Field(0).AsText(), "2");
  // After another statement has run in between, First must still return to row 1.
  query.First();
  EXPECT_EQ(query.Field(0).AsText(), "1");
}

TEST_F(MysqlDriverTest, ServerErrorsCarryTheServersMessage) {
  TDbQuery query(&connection_);
  query.SetSql("SELECT * FROM missing_table");
  try {
    query.Open();
    FAIL();
  } catch (const TDbError& e) {
    EXPECT_NE(std::string(e.what()).find("missing_table' doesn't exist"), std::string::npos)
        << e.what();
  }
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  // Binding port 0 lets the kernel pick a free port; getsockname reads it back, and closing
  // without ever listening leaves a port that refuses connections.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(MysqlDriverTest, ConnectFailures) {
  struct TCase {
    std::string name;
    TDbConnectionSettings settings;
    std::string message_part;
  };
  TDbConnectionSettings wrong_password = server_->Settings(database_);
  wrong_password.password = "not the password";
  TDbConnectionSettings down = server_->Settings(database_);
  down.host = "127.0.0.1:" + std::to_string(ClosedPort());
  TDbConnectionSettings bad_port = server_->Settings(database_);
  bad_port.host = "127.0.0.1:33x";
  TDbConnectionSettings unknown_database = server_->Settings("no_such_database_here");
  // Each case must make Open throw a TDbError whose message contains message_part and leave the
  // connection closed; ADD_FAILURE lets the remaining cases still run.
  const TCase cases[] = {
      {"wrong password", wrong_password, "Access denied"},
      {"server down", down, "Can't connect"},
      {"bad port", bad_port, "Invalid port in database server address: 127.0.0.1:33x"},
      {"unknown database", unknown_database, "no_such_database_here"},
  };
  for (const TCase& c : cases) {
    TDbConnection connection;
    connection.Settings() = c.settings;
    try {
      connection.Open();
      ADD_FAILURE() << c.name;
    } catch (const TDbError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.name << ": " << e.what();
    }
    EXPECT_FALSE(connection.IsOpen()) << c.name;
  }
}

TEST_F(MysqlDriverTest, ServerAddressForms) {
  // The bracketed [host]:port form and the plain host:port form must both reach the same server,
  // checked through @@port.
  for (const std::string& address : {"[" + server_->host + "]:" + server_->port,
                                     server_->host + ":" + server_->port}) {
    TDbConnection connection;
    connection.Settings() = server_->Settings(database_);
    connection.Settings().host = address;
    connection.Open();
    EXPECT_EQ(Scalar(connection, "SELECT @@port"), server_->port) << address;
  }
}

TEST_F(MysqlDriverTest, ConnectionKilledMidQuery) {
  const std::string id = Scalar(connection_, "SELECT CONNECTION_ID()");
  // Uses its own admin connection, since connection_ is blocked in the SLEEP below. It polls the
  // process list up to 200 times at 50 ms intervals (about 10 s) until the victim's SLEEP is
  // running, then kills it.
  std::thread killer([&] {
    TDbConnection admin;
    admin.Settings() = connection_.Settings();
    admin.Open();
    // Wait until the victim is inside its statement, then end it.
    for (int i = 0; i < 200; ++i) {
      if (Scalar(admin, "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + id +
                            " AND info LIKE 'SELECT SLEEP%'") == "1") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Exec(admin, "KILL CONNECTION " + id);
  });
  TDbQuery query(&connection_);
  query.SetSql("SELECT SLEEP(60)");
  EXPECT_THROW(query.Open(), TDbError);
  // Joined before the checks so that the kill has finished.
  killer.join();
  EXPECT_FALSE(query.Active());
  // The driver must not reconnect on its own; only the explicit Close and Open below restore the
  // connection.
  EXPECT_THROW(Scalar(connection_, "SELECT 1"), TDbError);  // no silent reconnect
  connection_.Close();
  connection_.Open();
  EXPECT_EQ(Scalar(connection_, "SELECT 1"), "1");
}

TEST_F(MysqlDriverTest, ReadTimeoutEndsAQueryThatDoesNotAnswer) {
  TDbConnection connection;
  connection.Settings() = server_->Settings(database_);
  // A one-second read timeout is far shorter than SLEEP(30), so Open throws instead of waiting.
  connection.Settings().read_timeout_seconds = 1;
  connection.Open();
  TDbQuery query(&connection);
  query.SetSql("SELECT SLEEP(30)");
  EXPECT_THROW(query.Open(), TDbError);
}

TEST_F(MysqlDriverTest, LocalInfileIsRefused) {
  Exec(connection_, "DROP TABLE IF EXISTS loaded");
  Exec(connection_, "CREATE TABLE loaded(line TEXT)");
  TDbQuery query(&connection_);
  // The client must refuse to send a local file; the error must say "not allowed" and the table
  // must stay empty.
  query.SetSql("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE loaded");
  try {
    query.ExecSql();
    ADD_FAILURE() << "LOAD DATA LOCAL ran";
  } catch (const TDbError& e) {
    EXPECT_NE(std::string(e.what()).find("not allowed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Scalar(connection_, "SELECT COUNT(*) FROM loaded"), "0");
}

}  // namespace
}  // namespace velmora
