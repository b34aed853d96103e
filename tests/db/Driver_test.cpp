// The SQLite driver against real database files made in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "db/driver/Connection.h"
#include "db/driver/Query.h"
#include "DbTestSupport.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

using testing::MakeSqliteFile;
using testing::Scalar;
using testing::SqliteSettings;
using test::TTempDir;

class SqliteDriverTest : public ::testing::Test {
 protected:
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

TEST_F(SqliteDriverTest, DeclaredTypesMapToFieldTypesAndTextForms) {
  MakeSqliteFile(path_,
                 "CREATE TABLE types(i INTEGER, bi BIGINT, mi MEDIUMINT, si SMALLINT, ti TINYINT,"
                 " r REAL, d DOUBLE, f FLOAT, n NUMERIC(10,2), dc DECIMAL(10,2), b BOOLEAN,"
                 " b0 BOOL, dt DATE, dtm DATETIME, ts TIMESTAMP, tm TIME, bl BLOB, tx TEXT,"
                 " vc VARCHAR(20), nl INTEGER);"
                 "INSERT INTO types VALUES(42, -9223372036854775808, 8388607, -32768, 127,"
                 " 0.1, 1e20, 1.5e-7, 12.50, 100, 1, 0, '2009-09-25', '2009-09-25 14:05:33',"
                 " '2009-09-25 00:00:00', '14:05:33', x'00FF41', 'abc', 'x', NULL);");
  struct TCase {
    const char* column;
    TFieldType type;
    std::string text;
  };
  const TCase cases[] = {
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
      {"bl", TFieldType::kBinary, std::string("\0\xFF" "A", 3)},
      {"tx", TFieldType::kText, "abc"},
      {"vc", TFieldType::kText, "x"},
      {"nl", TFieldType::kInt64, ""},
  };
  TDbQuery query(&connection_);
  query.SetSql("SELECT * FROM types");
  query.Open();
  ASSERT_FALSE(query.Eof());
  for (const TCase& c : cases) {
    const TDbField& field = query.FieldByName(c.column);
    EXPECT_EQ(FieldTypeName(field.Type()), std::string(FieldTypeName(c.type))) << c.column;
    EXPECT_EQ(field.AsText(), c.text) << c.column;
  }
  EXPECT_TRUE(query.FieldByName("nl").IsNull());
  EXPECT_FALSE(query.FieldByName("tx").IsNull());
  EXPECT_DOUBLE_EQ(query.FieldByName("dt").AsNumber(), 40081);
  EXPECT_DOUBLE_EQ(query.FieldByName("b").AsNumber(), 1);
  EXPECT_THROW(query.FieldByName("tx").AsNumber(), TDbError);
}

TEST_F(SqliteDriverTest, ValuesThatDoNotFitTheirDeclaredTypeKeepTheirOwn) {
  MakeSqliteFile(path_,
                 "CREATE TABLE odd(i INTEGER, dt DATE, dtm DATETIME, tm TIME, b BOOLEAN, r REAL);"
                 "INSERT INTO odd VALUES('abc', 'not a date', '2009-09-25', '24:00:00', 'yes', 3);"
                 "INSERT INTO odd VALUES(1.5, '2009-09-25 14:05:33.250', '2009-09-25T08:00',"
                 " '2009-09-25 14:05:33', 2, 'n/a');");
  const std::vector<std::vector<std::string>> expected = {
      {"abc", "not a date", "9/25/2009", "24:00:00", "yes", "3"},
      {"1.5", "9/25/2009 2:05:33 PM", "9/25/2009 8:00:00 AM", "2009-09-25 14:05:33", "True",
       "n/a"},
  };
  TDbQuery query(&connection_);
  query.SetSql("SELECT * FROM odd");
  query.Open();
  for (const auto& row : expected) {
    ASSERT_FALSE(query.Eof());
    for (int i = 0; i < query.FieldCount(); ++i) {
      EXPECT_EQ(query.Field(i).AsText(), row[std::size_t(i)]) << query.Field(i).Name();
    }
    query.Next();
  }
  EXPECT_TRUE(query.Eof());
}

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

TEST_F(SqliteDriverTest, HostTextRoundTripsThroughUtf8) {
  const std::string host = "Gr\xFC\xDF" "e \x80 \x9D";  // Grüße € and an undefined byte
  TDbQuery insert(&connection_);
  insert.SetSql("INSERT INTO t(name) VALUES(?)");
  insert.BindText(1, host);
  insert.ExecSql();
  insert.ClearParams();
  insert.SetSql("INSERT INTO t(name) VALUES('" + host + "')");
  insert.ExecSql();
  testing::Exec(connection_, "INSERT INTO t(name) VALUES(char(26085))");  // outside the code page

  // The file holds UTF-8.
  EXPECT_EQ(Scalar(connection_, "SELECT hex(name) FROM t WHERE id = 1"),
            "4772C3BCC39F6520E282AC20C29D");
  TDbQuery query(&connection_);
  query.SetSql("SELECT name AS \"Gr\xF6\xDF" "e\" FROM t ORDER BY id");
  query.Open();
  EXPECT_EQ(query.Field(0).Name(), "Gr\xF6\xDF" "e");
  EXPECT_EQ(query.Field(0).AsText(), host);
  query.Next();
  EXPECT_EQ(query.Field(0).AsText(), host);
  query.Next();
  EXPECT_EQ(query.Field(0).AsText(), "?");
  EXPECT_NE(query.FindField("GR\xD6\xDF" "E"), nullptr);  // names compare without case
}

TEST_F(SqliteDriverTest, BoundParametersAreValuesNeverSql) {
  TDbQuery insert(&connection_);
  insert.SetSql("INSERT INTO t(id, name, amount) VALUES(?, ?, ?)");
  insert.BindInt(1, 7);
  insert.BindText(2, "x'); DROP TABLE t; --");
  insert.BindDouble(3, 2.25);
  EXPECT_EQ(insert.ExecSql(), 1u);
  insert.BindInt(1, 8);
  insert.BindNull(2);
  insert.BindNull(3);
  EXPECT_EQ(insert.ExecSql(), 1u);

  TDbQuery query(&connection_);
  query.SetSql("SELECT name, amount FROM t WHERE id = ? OR id = ? ORDER BY id");
  query.BindInt(1, 7);
  query.BindInt(2, 8);
  query.Open();
  EXPECT_EQ(query.Field(0).AsText(), "x'); DROP TABLE t; --");
  EXPECT_EQ(query.Field(1).AsText(), "2.25");
  query.Next();
  EXPECT_TRUE(query.Field(0).IsNull());
  EXPECT_TRUE(query.Field(1).IsNull());

  query.ClearParams();
  query.BindInt(1, 7);
  try {
    query.Open();
    FAIL() << "a missing parameter must fail";
  } catch (const TDbError& e) {
    EXPECT_STREQ(e.what(), "Statement expects 2 parameters, 1 bound");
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
  outer.Open();
  for (int round = 0; round < 3; ++round) {
    TDbQuery inner(&connection_);
    inner.SetSql(sql);
    inner.BindInt(1, 1);
    inner.Open();
    EXPECT_EQ(inner.Field(0).AsText(), "one") << round;
  }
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
  failing.BindInt(1, 4);
  EXPECT_EQ(failing.ExecSql(), 1u);
  EXPECT_EQ(Scalar(connection_, "SELECT count(*) FROM t"), "4");
}

TEST_F(SqliteDriverTest, CursorMovesLikeADataset) {
  testing::Exec(connection_, "INSERT INTO t(id, name) VALUES(1, 'a'), (2, 'b'), (3, 'c')");
  TDbQuery query(&connection_);
  query.SetSql("SELECT name FROM t ORDER BY id");
  query.Open();
  EXPECT_TRUE(query.Bof());
  std::string seen;
  for (query.First(); !query.Eof(); query.Next()) seen += query.Field(0).AsText();
  EXPECT_EQ(seen, "abc");
  EXPECT_FALSE(query.Bof());
  EXPECT_EQ(query.Field(0).AsText(), "c");  // the last row stays after the end
  query.First();
  EXPECT_TRUE(query.Bof());
  EXPECT_FALSE(query.Eof());
  EXPECT_EQ(query.Field(0).AsText(), "a");

  query.SetSql("SELECT name FROM t WHERE id > 100");
  query.Open();
  EXPECT_TRUE(query.Eof());
  EXPECT_TRUE(query.Bof());
  EXPECT_EQ(query.FieldCount(), 1);
  EXPECT_EQ(query.Field(0).AsText(), "");
}

TEST_F(SqliteDriverTest, StatementsThatReturnNoRowsRunOnlyThroughExecSql) {
  TDbQuery query(&connection_);
  query.SetSql("CREATE TABLE u(x)");
  EXPECT_THROW(query.Open(), TDbError);
  EXPECT_EQ(Scalar(connection_, "SELECT count(*) FROM sqlite_master WHERE name = 'u'"), "0");
  EXPECT_EQ(query.ExecSql(), 0u);
  testing::Exec(connection_, "INSERT INTO u VALUES(1), (2), (3)");
  query.SetSql("UPDATE u SET x = x + 1 WHERE x > 1");
  EXPECT_EQ(query.ExecSql(), 2u);
  query.SetSql("SELECT * FROM u");
  EXPECT_EQ(query.ExecSql(), 0u);
}

TEST_F(SqliteDriverTest, ErrorsCarryTheDriversMessage) {
  struct TCase {
    const char* sql;
    const char* message_part;
  };
  const TCase cases[] = {
      {"SELEC 1", "syntax error"},
      {"SELECT * FROM missing", "no such table: missing"},
      {"", "empty"},
  };
  TDbQuery query(&connection_);
  for (const TCase& c : cases) {
    query.SetSql(c.sql);
    try {
      query.Open();
      ADD_FAILURE() << c.sql;
    } catch (const TDbError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST_F(SqliteDriverTest, MissingFileIsAnErrorAndIsNotCreated) {
  const std::string missing = dir_.File("missing.db");
  TDbConnection connection;
  connection.Settings() = SqliteSettings(missing);
  EXPECT_THROW(connection.Open(), TDbError);
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SqliteDriverTest, BackslashesInThePathAreSeparators) {
  std::filesystem::create_directory(dir_.Path() / "sub");
  MakeSqliteFile(dir_.File("sub/Sales.DB"), "CREATE TABLE s(x); INSERT INTO s VALUES(5);");
  TDbConnection connection;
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
  query.SetConnection(connection.get());
  query.Open();
  connection.reset();
  EXPECT_EQ(query.Connection(), nullptr);
  try {
    query.Open();
    FAIL();
  } catch (const TDbError& e) {
    EXPECT_STREQ(e.what(), "Database connection not set");
  }
}

}  // namespace
}  // namespace velmora
