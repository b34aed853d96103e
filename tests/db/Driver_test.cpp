// Both database drivers against real databases: SQLite files made in a
// temporary folder, and the MariaDB server of the test script (its cases
// skip when the environment names no server). What both drivers must do
// alike runs once per driver; what only one of them has stays a test of its
// own.

#include "db/driver/Driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DbTestSupport.h"
#include "db/driver/Connection.h"
#include "db/driver/Query.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

using test::TTempDir;
using testing::Exec;
using testing::MakeSqliteFile;
using testing::Scalar;
using testing::SqliteSettings;
using testing::TMysqlServer;

// ---- the MariaDB database of this test program ----

// The server the environment names (nullopt when none), and a database of
// this process on it, made by the first test that needs it and dropped at
// the end of each suite that used it.
const std::optional<TMysqlServer> mysql_server = TMysqlServer::FromEnvironment();
// The process id suffix keeps parallel runs of this program from sharing one database on the
// server.
const std::string mysql_database = testing::UniqueName("velmora_driver_");
// Shared by both MariaDB suites; it makes MakeMysqlDatabase create the database once and tells
// DropMysqlDatabase whether there is anything to drop.
bool mysql_database_made = false;

// Callers must first know that mysql_server holds a value. The admin connection names an empty
// database, so it can reach the server before the test database exists. Any database already under
// this name is dropped first. The database is created with utf8mb4 so that four-byte UTF-8 text
// fits.
void MakeMysqlDatabase() {
  if (mysql_database_made) return;
  TDbConnection admin;
  admin.Settings() = mysql_server->Settings("");
  admin.Open();
  Exec(admin, "DROP DATABASE IF EXISTS " + mysql_database);
  Exec(admin, "CREATE DATABASE " + mysql_database + " CHARACTER SET utf8mb4");
  mysql_database_made = true;
}

// The flag is cleared before the drop, so if the drop throws, the next MakeMysqlDatabase still
// recreates the database.
void DropMysqlDatabase() {
  if (!mysql_database_made) return;
  mysql_database_made = false;
  TDbConnection admin;
  admin.Settings() = mysql_server->Settings("");
  admin.Open();
  Exec(admin, "DROP DATABASE IF EXISTS " + mysql_database);
}

// ---- what both drivers do alike ----

struct TTypeCase {
  // The column of table "types" to look up by name.
  const char* column;
  TFieldType type;
  // The expected AsText; it is a std::string so that it can hold NUL bytes, as the BLOB cases do.
  std::string text;
};

struct TNumberCase {
  const char* column;
  // The expected AsNumber, compared with EXPECT_DOUBLE_EQ.
  double number;
};

struct TErrorCase {
  const char* sql;
  // A substring the error message must contain; the full wording comes from the database.
  const char* message_part;
};

// One driver and how its database spells what the shared tests need.
struct TDriver {
  // It also becomes the suffix of each parameterized test's name.
  const char* name;
  // Settings of a connection to an empty database, nullopt when this
  // driver's server is not configured. `dir` is the test's scratch folder.
  std::optional<TDbConnectionSettings> (*database)(const TTempDir& dir);
  // Used to quote the non-ASCII column alias in HostTextRoundTripsThroughUtf8.
  const char* quote;  // around an identifier
  // A table "types" with one row (among its columns "tx" text "abc", "nl"
  // NULL and "dt" the date 2009-09-25), the columns' field types and text
  // forms, and columns read as numbers.
  std::vector<std::string> types_script;
  // Every column of "types" that the test checks, in the form the driver reports.
  std::vector<TTypeCase> types;
  // Only the columns whose value converts to a number; "tx" is checked to throw instead.
  std::vector<TNumberCase> numbers;
  // Table "names" (an id counting from 1, the text "name") and a statement adding a name that the
  // code page cannot hold, with the text that name reads back as.
  const char* names_table;
  const char* outside_code_page_insert;
  const char* outside_code_page_text;
  // "1" when table "u" exists, else "0".
  const char* table_u_exists;
  // Statements whose Open must fail, each with part of the expected message.
  std::vector<TErrorCase> errors;
};

// An empty file is made first because the driver refuses to open a missing file, as
// MissingFileIsAnErrorAndIsNotCreated checks.
std::optional<TDbConnectionSettings> SqliteDatabase(const TTempDir& dir) {
  MakeSqliteFile(dir.File("test.db"), "");
  return SqliteSettings(dir.File("test.db"));
}

// Returns nullopt when no server is set, which SetUp turns into a skip; otherwise it makes the
// shared database on first use.
std::optional<TDbConnectionSettings> MysqlDatabase(const TTempDir&) {
  if (!mysql_server) return std::nullopt;
  MakeMysqlDatabase();
  return mysql_server->Settings(mysql_database);
}

// In SQLite the declared type names are free text. The expected field types follow those names, so
// "mi" reads as kInt32, "dt" as kDate and "b" as kBoolean, and "nl" keeps its column's kInt64
// while being NULL. The number cases show that "dt" converts to day serial 40081 and that a
// boolean converts to 1.
const TDriver kSqlite{
    "Sqlite",
    SqliteDatabase,
    "\"",
    {"CREATE TABLE types(i INTEGER, bi BIGINT, mi MEDIUMINT, si SMALLINT, ti TINYINT,"
     " r REAL, d DOUBLE, f FLOAT, n NUMERIC(10,2), dc DECIMAL(10,2), b BOOLEAN,"
     " b0 BOOL, dt DATE, dtm DATETIME, ts TIMESTAMP, tm TIME, bl BLOB, tx TEXT,"
     " vc VARCHAR(20), nl INTEGER)",
     "INSERT INTO types VALUES(42, -9223372036854775808, 8388607, -32768, 127,"
     " 0.1, 1e20, 1.5e-7, 12.50, 100, 1, 0, '2009-09-25', '2009-09-25 14:05:33',"
     " '2009-09-25 00:00:00', '14:05:33', x'00FF41', 'abc', 'x', NULL)"},
    {
        {"i", TFieldType::kInt64, "42"},
        {"bi", TFieldType::kInt64, "-9223372036854775808"},
        {"mi", TFieldType::kInt32, "8388607"},
        {"si", TFieldType::kInt16, "-32768"},
        {"ti", TFieldType::kInt8, "127"},
        {"r", TFieldType::kFloat, "0.1"},
        {"d", TFieldType::kFloat, "1E20"},
        {"f", TFieldType::kFloat, "1.5E-7"},
        {"n", TFieldType::kDecimal, "12.5"},
        {"dc", TFieldType::kDecimal, "100"},
        {"b", TFieldType::kBoolean, "True"},
        {"b0", TFieldType::kBoolean, "False"},
        {"dt", TFieldType::kDate, "9/25/2009"},
        {"dtm", TFieldType::kDateTime, "9/25/2009 2:05:33 PM"},
        {"ts", TFieldType::kDateTime, "9/25/2009"},
        {"tm", TFieldType::kTime, "2:05:33 PM"},
        {"bl", TFieldType::kBinary,
         std::string("\0\xFF"
                     "A",
                     3)},
        {"tx", TFieldType::kText, "abc"},
        {"vc", TFieldType::kText, "x"},
        {"nl", TFieldType::kInt64, ""},
    },
    {{"dt", 40081}, {"b", 1}},
    "CREATE TABLE names(id INTEGER PRIMARY KEY, name TEXT)",
    "INSERT INTO names(name) VALUES(char(26085))",  // 日
    "?",
    "SELECT count(*) FROM sqlite_master WHERE name = 'u'",
    {
        {"SELEC 1", "syntax error"},
        {"SELECT * FROM missing", "no such table: missing"},
        {"", "empty"},
    },
};

// The script starts with DROP because all tests of a suite share one MariaDB database, while each
// SQLite test gets a fresh file. Unsigned columns widen: SMALLINT UNSIGNED becomes kUInt16,
// MEDIUMINT and INT UNSIGNED become kInt64, and BIGINT UNSIGNED stays kInt64 yet reads as
// 18446744073709551615. VARBINARY reads as kText, while BLOB reads as kBinary. The zero date and
// the 100-hour time keep the server's own text.
const TDriver kMysql{
    "Mysql",
    MysqlDatabase,
    "`",
    {"DROP TABLE IF EXISTS types",
     "CREATE TABLE types(ti TINYINT, t1 TINYINT(1), bo BOOLEAN, si SMALLINT,"
     " su SMALLINT UNSIGNED, mi MEDIUMINT, mu MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED,"
     " bi BIGINT, bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, d2 DOUBLE, dc DECIMAL(10,2),"
     " dz DECIMAL(10,2), dt DATE, dtm DATETIME, ts TIMESTAMP NULL, tm TIME, tm6 TIME(6),"
     " bl BLOB, vb VARBINARY(10), tx TEXT, vc VARCHAR(20), bn TEXT COLLATE utf8mb4_bin,"
     " nl INT, zd DATE, lt TIME)",
     "INSERT INTO types VALUES(-128, 1, 0, -32768, 65535, -8388608, 16777215, -2147483648,"
     " 4294967295, -9223372036854775808, 18446744073709551615, 0.1, 0.1, 1e20, 12.50,"
     " 100.00, '2009-09-25', '2009-09-25 14:05:33', '2009-09-25 00:00:00', '14:05:33',"
     " '00:00:01.5', x'00FF41', x'0102', 'abc', 'x', 'y', NULL, '0000-00-00', '100:00:00')"},
    {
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
        {"bl", TFieldType::kBinary,
         std::string("\0\xFF"
                     "A",
                     3)},
        {"vb", TFieldType::kText, "\x01\x02"},
        {"tx", TFieldType::kText, "abc"},
        {"vc", TFieldType::kText, "x"},
        {"bn", TFieldType::kText, "y"},
        {"nl", TFieldType::kInt32, ""},
        {"zd", TFieldType::kDate, "0000-00-00"},  // not a date: the server's text
        {"lt", TFieldType::kTime, "100:00:00"},
    },
    {{"dc", 12.5}, {"dt", 40081}, {"bu", 18446744073709551615.0}},
    "CREATE TABLE names(id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50))",
    "INSERT INTO names(name) VALUES(_utf8mb4 x'F09F9880E697A5')",  // 😀日
    "??",
    "SELECT COUNT(*) FROM information_schema.tables WHERE"
    " table_schema = DATABASE() AND table_name = 'u'",
    {{"SELECT * FROM missing_table", "missing_table' doesn't exist"}},
};

// Each test gets a scratch folder and a connection that SetUp opens to an empty database of the
// driver named by the parameter.
class DriverTest : public ::testing::TestWithParam<const TDriver*> {
 protected:
  // Runs once after each instantiation's tests; it does nothing when no test made the database.
  static void TearDownTestSuite() { DropMysqlDatabase(); }
  void SetUp() override {
    std::optional<TDbConnectionSettings> settings = driver_.database(dir_);
    // GTEST_SKIP in SetUp skips the test body; only MysqlDatabase returns nullopt.
    if (!settings) GTEST_SKIP() << "VELMORA_MYSQL_HOST is not set";
    connection_.Settings() = *settings;
    connection_.Open();
  }

  // A reference to the global kSqlite or kMysql, which outlive every fixture.
  const TDriver& driver_ = *GetParam();
  // Declared before connection_, so it is destroyed after it: the connection is gone before its
  // scratch folder.
  TTempDir dir_;
  TDbConnection connection_;
};

TEST_P(DriverTest, ColumnTypesMapToFieldTypesAndTextForms) {
  for (const std::string& sql : driver_.types_script) Exec(connection_, sql);
  TDbQuery query(&connection_);
  query.SetSql("SELECT * FROM types");
  query.Open();
  // ASSERT stops the test here, since every field read below needs a current row.
  ASSERT_FALSE(query.Eof());
  for (const TTypeCase& c : driver_.types) {
    const TDbField& field = query.FieldByName(c.column);
    // Comparing type names makes a failure print readable names instead of enum numbers.
    EXPECT_EQ(FieldTypeName(field.Type()), std::string(FieldTypeName(c.type))) << c.column;
    EXPECT_EQ(field.AsText(), c.text) << c.column;
  }
  for (const TNumberCase& c : driver_.numbers) {
    EXPECT_DOUBLE_EQ(query.FieldByName(c.column).AsNumber(), c.number) << c.column;
  }
  // "nl" has its column's type and empty text, so only IsNull tells a NULL from an empty value.
  EXPECT_TRUE(query.FieldByName("nl").IsNull());
  EXPECT_FALSE(query.FieldByName("tx").IsNull());
  // Text that is not a number makes AsNumber throw rather than return 0.
  EXPECT_THROW(query.FieldByName("tx").AsNumber(), TDbError);
  query.Next();
  // "types" holds one row, so one Next reaches the end.
  EXPECT_TRUE(query.Eof());
}

TEST_P(DriverTest, HostTextRoundTripsThroughUtf8) {
  // The bytes are host code-page text, not UTF-8; the driver converts them on the way in and back.
  const std::string host =
      "Gr\xFC\xDF"
      "e \x80 \x9D";  // Grüße € and an undefined byte
  // Dropped first because the MariaDB database outlives a single test.
  Exec(connection_, "DROP TABLE IF EXISTS names");
  Exec(connection_, driver_.names_table);
  TDbQuery insert(&connection_);
  // The same bytes go in twice, once as a bound parameter and once spliced into the statement
  // text, so both paths must convert to UTF-8.
  insert.SetSql("INSERT INTO names(name) VALUES(?)");
  insert.BindText(1, host);
  insert.ExecSql();
  // Clears the binding, since the next statement has no placeholder.
  insert.ClearParams();
  insert.SetSql("INSERT INTO names(name) VALUES('" + host + "')");
  insert.ExecSql();
  insert.SetSql(driver_.outside_code_page_insert);
  insert.ExecSql();

  // The database holds UTF-8.
  EXPECT_EQ(Scalar(connection_, "SELECT HEX(name) FROM names WHERE id = 1"),
            "4772C3BCC39F6520E282AC20C29D");
  TDbQuery query(&connection_);
  // The alias is code-page text quoted with the driver's identifier quote; Field(0).Name() must
  // return it unchanged after the round trip.
  query.SetSql(std::string("SELECT name AS ") + driver_.quote +
               "Gr\xF6\xDF"
               "e" +
               driver_.quote + " FROM names ORDER BY id");
  query.Open();
  EXPECT_EQ(query.Field(0).Name(),
            "Gr\xF6\xDF"
            "e");
  // Rows come in id order: the bound row, the literal row, then the row outside the code page.
  EXPECT_EQ(query.Field(0).AsText(), host);
  query.Next();
  EXPECT_EQ(query.Field(0).AsText(), host);
  query.Next();
  EXPECT_EQ(query.Field(0).AsText(), driver_.outside_code_page_text);
  EXPECT_NE(query.FindField("GR\xD6\xDF"
                            "E"),
            nullptr);  // names compare without case

  // Bound text compares as text in the database.
  query.SetSql("SELECT COUNT(*) FROM names WHERE name = ?");
  // The bound text is converted before comparison, so both host rows match but the third row does
  // not, which gives a count of 2.
  query.BindText(1, host);
  query.Open();
  EXPECT_EQ(query.Field(0).AsText(), "2");
}

TEST_P(DriverTest, BoundParametersAreValuesNeverSql) {
  Exec(connection_, "DROP TABLE IF EXISTS p");
  Exec(connection_, "CREATE TABLE p(id BIGINT, name VARCHAR(50), amount DOUBLE)");
  TDbQuery insert(&connection_);
  insert.SetSql("INSERT INTO p VALUES(?, ?, ?)");
  // 9007199254740993 is 2^53 + 1, which no double holds exactly, so reading back "...993" shows
  // the value stayed a 64-bit integer throughout.
  insert.BindInt(1, 9007199254740993);
  // The quote, semicolon and comment marker are stored as plain text; table p survives and the
  // text reads back verbatim.
  insert.BindText(2, "x'); DROP TABLE p; --");
  insert.BindDouble(3, 2.25);
  // ExecSql returns the number of affected rows.
  EXPECT_EQ(insert.ExecSql(), 1u);
  // Binding again replaces the earlier values; BindNull stores SQL NULL, as the checks below
  // confirm.
  insert.BindInt(1, 8);
  insert.BindNull(2);
  insert.BindNull(3);
  EXPECT_EQ(insert.ExecSql(), 1u);

  TDbQuery query(&connection_);
  // DESC puts the large id first, so the two rows are read in insert order.
  query.SetSql("SELECT id, name, amount FROM p WHERE id = ? OR id = ? ORDER BY id DESC");
  query.BindInt(1, 9007199254740993);
  query.BindInt(2, 8);
  query.Open();
  EXPECT_EQ(query.Field(0).AsText(), "9007199254740993");
  EXPECT_EQ(query.Field(1).AsText(), "x'); DROP TABLE p; --");
  EXPECT_EQ(query.Field(2).AsText(), "2.25");
  query.Next();
  EXPECT_EQ(query.Field(0).AsText(), "8");
  EXPECT_TRUE(query.Field(1).IsNull());
  EXPECT_TRUE(query.Field(2).IsNull());

  // ClearParams drops every binding, so with only one of two parameters bound, Open fails and
  // reports both counts.
  query.ClearParams();
  query.BindInt(1, 8);
  try {
    query.Open();
    FAIL() << "a missing parameter must fail";
  } catch (const TDbError& e) {
    EXPECT_STREQ(e.what(), "Statement expects 2 parameters, 1 bound");
  }
}

TEST_P(DriverTest, StatementsWithoutRowsRunOnlyThroughExecSqlAndCommitAtOnce) {
  Exec(connection_, "DROP TABLE IF EXISTS u");
  TDbQuery query(&connection_);
  query.SetSql("CREATE TABLE u(x INT)");
  // Open refuses a statement without result rows before running it, so the check below finds no
  // table.
  EXPECT_THROW(query.Open(), TDbError);  // not run
  EXPECT_EQ(Scalar(connection_, driver_.table_u_exists), "0");
  // CREATE affects no rows, so 0 comes back.
  EXPECT_EQ(query.ExecSql(), 0u);
  query.SetSql("INSERT INTO u VALUES(1), (2), (3)");
  EXPECT_EQ(query.ExecSql(), 3u);
  query.SetSql("UPDATE u SET x = x + 1 WHERE x > 1");
  // Rows 2 and 3 match and become 3 and 4, so the table sums to 1 + 3 + 4 = 8.
  EXPECT_EQ(query.ExecSql(), 2u);
  query.SetSql("SELECT * FROM u");
  // ExecSql also runs a SELECT and reports 0 affected rows.
  EXPECT_EQ(query.ExecSql(), 0u);

  TDbConnection other;  // sees the rows without a commit
  other.Settings() = connection_.Settings();
  other.Open();
  // The second connection's sum of 8 shows each statement was committed on its own.
  EXPECT_EQ(Scalar(other, "SELECT SUM(x) FROM u"), "8");
}

TEST_P(DriverTest, ErrorsCarryTheDatabasesMessage) {
  TDbQuery query(&connection_);
  for (const TErrorCase& c : driver_.errors) {
    query.SetSql(c.sql);
    try {
      query.Open();
      ADD_FAILURE() << c.sql;
    } catch (const TDbError& e) {
      // Only a part of the message is matched, since the rest is the database's own wording.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

// The lambda names each instance after TDriver::name, so tests read DriverTest.X/Sqlite and
// DriverTest.X/Mysql.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverTest, ::testing::Values(&kSqlite, &kMysql),
                         [](const ::testing::TestParamInfo<const TDriver*>& info) {
                           return std::string(info.param->name);
                         });

// ---- SQLite only ----

class SqliteDriverTest : public ::testing::Test {
 protected:
  // Each test gets a fresh file with table t, whose INTEGER PRIMARY KEY lets inserts without an id
  // get a rising key.
  void SetUp() override {
    path_ = dir_.File("test.db");
    MakeSqliteFile(path_, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL);");
    connection_.Settings() = SqliteSettings(path_);
    connection_.Open();
  }

  TTempDir dir_;
  std::string path_;
  TDbConnection connection_;
};

TEST_F(SqliteDriverTest, ValuesThatDoNotFitTheirDeclaredTypeKeepTheirOwn) {
  // Runs on the file this connection already has open; the new table is visible to it.
  MakeSqliteFile(path_,
                 "CREATE TABLE odd(i INTEGER, dt DATE, dtm DATETIME, tm TIME, b BOOLEAN, r REAL);"
                 "INSERT INTO odd VALUES('abc', 'not a date', '2009-09-25', '24:00:00', 'yes', 3);"
                 "INSERT INTO odd VALUES(1.5, '2009-09-25 14:05:33.250', '2009-09-25T08:00',"
                 " '2009-09-25 14:05:33', 2, 'n/a');");
  // Values that fit their column's type are converted: the time with fractions and the "T" form
  // become datetimes, 2 in a BOOLEAN reads True, 3 in a REAL reads "3". Values that do not fit
  // keep their own text: "abc" in INTEGER, "24:00:00" in TIME, a datetime in TIME.
  const std::vector<std::vector<std::string>> expected = {
      {"abc", "not a date", "9/25/2009", "24:00:00", "yes", "3"},
      {"1.5", "9/25/2009 2:05:33 PM", "9/25/2009 8:00:00 AM", "2009-09-25 14:05:33", "True", "n/a"},
  };
  TDbQuery query(&connection_);
  query.SetSql("SELECT * FROM odd");
  query.Open();
  for (const auto& row : expected) {
    ASSERT_FALSE(query.Eof());
    // All six columns of each row are compared; the column name labels a failure.
    for (int i = 0; i < query.FieldCount(); ++i) {
      EXPECT_EQ(query.Field(i).AsText(), row[std::size_t(i)]) << query.Field(i).Name();
    }
    query.Next();
  }
  EXPECT_TRUE(query.Eof());
}

// Expressions have no declared type, so each column's type follows its value, and NULL gives
// kNull.
TEST_F(SqliteDriverTest, ExpressionsTakeTheTypeOfTheirValue) {
  TDbQuery query(&connection_);
  query.SetSql("SELECT 1+1 AS a, 2.5 AS b, 'x' || 'y' AS c, NULL AS d, x'41' AS e");
  query.Open();
  const TFieldType types[] = {TFieldType::kInt64, TFieldType::kFloat, TFieldType::kText,
                              TFieldType::kNull, TFieldType::kBinary};
  const char* texts[] = {"2", "2.5", "xy", "", "A"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(query.Field(i).Type(), types[i]) << i;
    EXPECT_EQ(query.Field(i).AsText(), texts[i]) << i;
  }
}

// Statements are kept prepared between uses of the same text: each use
// must still see its own parameters and a fresh start of the rows, also
// when two queries of the same text are open at once or one failed.
TEST_F(SqliteDriverTest, KeptStatementsBehaveAsFreshOnes) {
  testing::Exec(connection_, "INSERT INTO t VALUES(1, 'one', 1), (2, 'two', 2), (3, 'three', 3)");
  const std::string sql = "SELECT name FROM t WHERE id >= ? ORDER BY id";
  TDbQuery outer(&connection_);
  outer.SetSql(sql);
  outer.BindInt(1, 2);
  // outer stays open through the loop, so a statement of the same text is in use while the inner
  // queries run.
  outer.Open();
  for (int round = 0; round < 3; ++round) {
    TDbQuery inner(&connection_);
    inner.SetSql(sql);
    inner.BindInt(1, 1);
    // Each inner query brings its own parameter, 1, and so starts at "one" in every round.
    inner.Open();
    EXPECT_EQ(inner.Field(0).AsText(), "one") << round;
  }
  // The inner runs did not move outer's row or replace its parameter.
  EXPECT_EQ(outer.Field(0).AsText(), "two");
  outer.Next();
  EXPECT_EQ(outer.Field(0).AsText(), "three");
  outer.Close();

  TDbQuery unbound(&connection_);
  unbound.SetSql(sql);
  EXPECT_THROW(unbound.Open(), TDbError);  // the last use's parameter is not kept
  unbound.BindInt(1, 3);
  unbound.Open();
  EXPECT_EQ(unbound.Field(0).AsText(), "three");

  TDbQuery failing(&connection_);
  failing.SetSql("INSERT INTO t VALUES(?, 'again', 0)");
  failing.BindInt(1, 1);
  EXPECT_THROW(failing.ExecSql(), TDbError);  // the key exists
  // The same query, after a failed run, runs again with a new value.
  failing.BindInt(1, 4);
  EXPECT_EQ(failing.ExecSql(), 1u);
  // Three rows inserted at first plus one; the failed insert added nothing.
  EXPECT_EQ(Scalar(connection_, "SELECT count(*) FROM t"), "4");
}

TEST_F(SqliteDriverTest, CursorMovesLikeADataset) {
  testing::Exec(connection_, "INSERT INTO t(id, name) VALUES(1, 'a'), (2, 'b'), (3, 'c')");
  TDbQuery query(&connection_);
  query.SetSql("SELECT name FROM t ORDER BY id");
  query.Open();
  // Bof is true right after Open, while the first row is current.
  EXPECT_TRUE(query.Bof());
  std::string seen;
  for (query.First(); !query.Eof(); query.Next()) seen += query.Field(0).AsText();
  EXPECT_EQ(seen, "abc");
  EXPECT_FALSE(query.Bof());
  EXPECT_EQ(query.Field(0).AsText(), "c");  // the last row stays after the end
  query.First();
  // First moves back to the first row and sets Bof again.
  EXPECT_TRUE(query.Bof());
  EXPECT_FALSE(query.Eof());
  EXPECT_EQ(query.Field(0).AsText(), "a");

  // An empty result sets both Eof and Bof, yet still reports its column, which reads as empty
  // text.
  query.SetSql("SELECT name FROM t WHERE id > 100");
  query.Open();
  EXPECT_TRUE(query.Eof());
  EXPECT_TRUE(query.Bof());
  EXPECT_EQ(query.FieldCount(), 1);
  EXPECT_EQ(query.Field(0).AsText(), "");
}

TEST_F(SqliteDriverTest, MissingFileIsAnErrorAndIsNotCreated) {
  const std::string missing = dir_.File("missing.db");
  TDbConnection connection;
  connection.Settings() = SqliteSettings(missing);
  // Unlike MakeSqliteFile, whose open creates the file, the driver refuses a path that does not
  // exist.
  EXPECT_THROW(connection.Open(), TDbError);
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SqliteDriverTest, BackslashesInThePathAreSeparators) {
  std::filesystem::create_directory(dir_.Path() / "sub");
  MakeSqliteFile(dir_.File("sub/Sales.DB"), "CREATE TABLE s(x); INSERT INTO s VALUES(5);");
  TDbConnection connection;
  // The path mixes '/' from the folder with '\' separators, and the file is still found.
  connection.Settings() = SqliteSettings(dir_.Path().string() + "\\sub\\Sales.DB");
  connection.Open();
  EXPECT_EQ(Scalar(connection, "SELECT x FROM s"), "5");
}

TEST_F(SqliteDriverTest, ClosingOrFreeingTheConnectionLeavesQueriesSafe) {
  testing::Exec(connection_, "INSERT INTO t(name) VALUES('a'), ('b')");
  TDbQuery query(&connection_);
  query.SetSql("SELECT name FROM t");
  query.Open();
  connection_.Close();  // the pool releases before the command frees its query
  // Closing the connection also closes its open queries.
  EXPECT_FALSE(query.Active());
  try {
    query.Open();
    FAIL();
  } catch (const TDbError& e) {
    EXPECT_STREQ(e.what(), "Database connection is not open");
  }

  auto connection = std::make_unique<TDbConnection>();
  connection->Settings() = SqliteSettings(path_);
  connection->Open();
  // SetConnection points the same query at a new connection, and Open works again.
  query.SetConnection(connection.get());
  query.Open();
  // Destroying the connection clears the query's pointer, so the query's next Open reports that no
  // connection is set.
  connection.reset();
  EXPECT_EQ(query.Connection(), nullptr);
  try {
    query.Open();
    FAIL();
  } catch (const TDbError& e) {
    EXPECT_STREQ(e.what(), "Database connection not set");
  }
}

// ---- MariaDB only ----

class MysqlDriverTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { DropMysqlDatabase(); }
  void SetUp() override {
    // This suite skips as a whole without a server; each test connects to the shared database.
    if (!mysql_server) GTEST_SKIP() << "VELMORA_MYSQL_HOST is not set";
    MakeMysqlDatabase();
    connection_.Settings() = mysql_server->Settings(mysql_database);
    connection_.Open();
  }

  TDbConnection connection_;
};

// Runs the same columns once over the driver's own statement path and once through EXECUTE, and
// both must give the same text and types.
TEST_F(MysqlDriverTest, ExpressionsAndTheTextProtocolAgree) {
  const std::string select =
      "SELECT 1 + 1 AS a, 2.5 AS b, 1/3e0 AS c, NULL AS d, CAST('2009-09-25' AS DATE) AS e,"
      " 'x' AS f, -0.5e-7 AS g";
  // A DOUBLE shows 15 significant digits, and a small double shows in E notation.
  const char* texts[] = {"2", "2.5", "0.333333333333333", "", "9/25/2009", "x", "-5E-8"};
  // EXECUTE cannot itself be prepared, so it runs over the text protocol.
  std::string quoted;
  // Each quote is doubled, so the SELECT fits inside the quoted string of PREPARE.
  for (const char c : select) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  Exec(connection_, "PREPARE p FROM '" + quoted + "'");
  for (const std::string& sql : {select, std::string("EXECUTE p")}) {
    TDbQuery query(&connection_);
    query.SetSql(sql);
    query.Open();
    ASSERT_EQ(query.FieldCount(), 7) << sql;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(query.Field(i).AsText(), texts[i]) << sql << " " << i;
    // A date stays kDate on both paths, not just as text.
    EXPECT_EQ(query.Field(4).Type(), TFieldType::kDate) << sql;
  }
}

TEST_F(MysqlDriverTest, LongValuesArriveWhole) {
  Exec(connection_, "DROP TABLE IF EXISTS big");
  Exec(connection_, "CREATE TABLE big(id INT, tx LONGTEXT, bl LONGBLOB)");
  std::string text(100000, 'a');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = '\xE9';  // é: two UTF-8 bytes
  std::string blob;
  // 30000 copies of three bytes make 90000, the same bytes that UNHEX(REPEAT('00FF41', 30000))
  // builds on the server.
  for (int i = 0; i < 30000; ++i)
    blob += std::string(
        "\0\xFF"
        "A",
        3);
  TDbQuery insert(&connection_);
  insert.SetSql(
      "INSERT INTO big VALUES(?, ?, UNHEX(REPEAT('00FF41', 30000))),"
      " (2, 'short', x'00')");
  insert.BindInt(1, 1);
  insert.BindText(2, text);
  // One statement inserts two rows, and both count.
  EXPECT_EQ(insert.ExecSql(), 2u);
  TDbQuery query(&connection_);
  query.SetSql("SELECT tx, bl, LENGTH(tx) FROM big ORDER BY id");
  query.Open();
  // Compared as booleans: a failure must not print 100 KB.
  EXPECT_TRUE(query.Field(0).AsText() == text);
  EXPECT_TRUE(query.Field(1).AsText() == blob);
  // LENGTH counts UTF-8 bytes, and each replaced byte adds one. Indexes 0, 7, up to 99995 give
  // 14286 of them, and since 100000 is not a multiple of 7 that is 100000/7 + 1, for 114286 in
  // all.
  EXPECT_EQ(query.Field(2).AsText(), std::to_string(text.size() + text.size() / 7 + 1));
  query.Next();
  EXPECT_EQ(query.Field(0).AsText(), "short");
  // x'00' is one NUL byte and reads back as a string of length 1, not as empty.
  EXPECT_EQ(query.Field(1).AsText(), std::string(1, '\0'));
}

TEST_F(MysqlDriverTest, StoredProcedureResultsCanBeOpened) {
  Exec(connection_, "DROP PROCEDURE IF EXISTS two_rows");
  Exec(connection_, "CREATE PROCEDURE two_rows() SELECT 1 AS n UNION SELECT 2");
  TDbQuery query(&connection_);
  query.SetSql("CALL two_rows()");
  query.Open();
  std::string seen;
  // CALL returns rows, so Open accepts it, and the rows read like those of a SELECT.
  for (; !query.Eof(); query.Next()) seen += query.Field(0).AsText();
  EXPECT_EQ(seen, "12");
  query.Close();
  EXPECT_EQ(Scalar(connection_, "SELECT 5"), "5");  // the connection is in step again
}

TEST_F(MysqlDriverTest, AbandonedResultsDoNotBlockTheNextStatement) {
  TDbQuery query(&connection_);
  // A sequence table of 10000 rows, more than a test reads.
  query.SetSql("SELECT seq FROM seq_1_to_10000");
  query.Open();
  query.Next();
  // A second statement runs while the first result still has unread rows.
  EXPECT_EQ(Scalar(connection_, "SELECT 7"), "7");  // while the first is still open
  EXPECT_EQ(query.Field(0).AsText(), "2");
  // First returns to row 1, so the rows already passed were kept.
  query.First();
  EXPECT_EQ(query.Field(0).AsText(), "1");
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  // Binding to port 0 lets the system pick a free port, getsockname reads which one it was, and
  // close releases it with nothing listening.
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
  TDbConnectionSettings wrong_password = mysql_server->Settings(mysql_database);
  wrong_password.password = "not the password";
  TDbConnectionSettings down = mysql_server->Settings(mysql_database);
  down.host = "127.0.0.1:" + std::to_string(ClosedPort());
  TDbConnectionSettings bad_port = mysql_server->Settings(mysql_database);
  // "33x" is not a number, so the error names the whole address.
  bad_port.host = "127.0.0.1:33x";
  TDbConnectionSettings unknown_database = mysql_server->Settings("no_such_database_here");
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
    // Every failed Open leaves the connection closed.
    EXPECT_FALSE(connection.IsOpen()) << c.name;
  }
}

TEST_F(MysqlDriverTest, ServerAddressForms) {
  // Both the bracketed host form, as used for IPv6 literals, and plain host:port must reach the
  // same server.
  for (const std::string& address : {"[" + mysql_server->host + "]:" + mysql_server->port,
                                     mysql_server->host + ":" + mysql_server->port}) {
    TDbConnection connection;
    connection.Settings() = mysql_server->Settings(mysql_database);
    connection.Settings().host = address;
    connection.Open();
    // @@port shows that the connection reached the server on the port it named.
    EXPECT_EQ(Scalar(connection, "SELECT @@port"), mysql_server->port) << address;
  }
}

TEST_F(MysqlDriverTest, ConnectionKilledMidQuery) {
  // The server's id for this connection, which the killer thread uses to find and end it.
  const std::string id = Scalar(connection_, "SELECT CONNECTION_ID()");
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
  // The killed statement makes Open throw instead of waiting out the 60 s.
  EXPECT_THROW(query.Open(), TDbError);
  killer.join();
  EXPECT_FALSE(query.Active());
  EXPECT_THROW(Scalar(connection_, "SELECT 1"), TDbError);  // no silent reconnect
  connection_.Close();
  // Close and then Open make a new working connection.
  connection_.Open();
  EXPECT_EQ(Scalar(connection_, "SELECT 1"), "1");
}

TEST_F(MysqlDriverTest, ReadTimeoutEndsAQueryThatDoesNotAnswer) {
  TDbConnection connection;
  connection.Settings() = mysql_server->Settings(mysql_database);
  // A one-second read limit, far below SLEEP(30), so reading the answer fails.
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
  // LOCAL would make the client read its own file; the driver refuses that and nothing is loaded.
  query.SetSql("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE loaded");
  try {
    query.ExecSql();
    ADD_FAILURE() << "LOAD DATA LOCAL ran";
  } catch (const TDbError& e) {
    EXPECT_NE(std::string(e.what()).find("not allowed"), std::string::npos) << e.what();
  }
  // The refused load left the table empty.
  EXPECT_EQ(Scalar(connection_, "SELECT COUNT(*) FROM loaded"), "0");
}

}  // namespace
}  // namespace velmora
