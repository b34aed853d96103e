#pragma once
// The seam between TDbConnection/TDbQuery and the database libraries. One
// driver connection per open TDbConnection; everything here is used by one
// thread at a time. Texts crossing this seam are UTF-8 on the way in (SQL,
// parameters) and already host text on the way out (names, values, errors).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/driver/DbValue.h"

namespace velmora {

// A bound parameter. kText carries host text in `text` (the drivers convert
// it); kInt64 `integer`; kFloat `real`; kNull nothing.
struct TDbParam {
  TFieldType type = TFieldType::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};

struct TColumnInfo {
  std::string name;  // host text
  // The column's type; kNull when the column has no type of its own and each
  // value's type tells (SQLite expressions and untyped columns).
  TFieldType type = TFieldType::kNull;
};

// The rows of one open statement. Must be destroyed before its connection.
class IDriverCursor {
 public:
  virtual ~IDriverCursor() = default;
  virtual const std::vector<TColumnInfo>& Columns() const = 0;
  // The next row, one value per column; false after the last. Throws TDbError.
  virtual bool Fetch(std::vector<TDbValue>& row) = 0;
};

// An open database connection; destroying it closes it.
class IDriverConnection {
 public:
  virtual ~IDriverConnection() = default;
  // Runs a statement that returns rows. Throws TDbError, also when the
  // statement returns no result columns (it is then not run).
  virtual std::unique_ptr<IDriverCursor> OpenCursor(const std::string& utf8_sql,
                                                    const std::vector<TDbParam>& params) = 0;
  // Runs a statement to its end (rows it returns are read and dropped);
  // returns the number of rows it changed. Throws TDbError.
  virtual std::uint64_t Execute(const std::string& utf8_sql,
                                const std::vector<TDbParam>& params) = 0;
  // Called when the command that used this connection is done with it and
  // the connection may be kept for another command: brings it back to the
  // state of a fresh connection and returns true, or returns false when it
  // holds state that cannot be undone (it is then closed). No cursor of
  // this connection is open.
  virtual bool ResetForReuse() { return false; }
};

struct TDbConnectionSettings;

std::unique_ptr<IDriverConnection> OpenSqliteConnection(const TDbConnectionSettings& settings);
std::unique_ptr<IDriverConnection> OpenMysqlConnection(const TDbConnectionSettings& settings);

// "Statement expects N parameters, M bound": the check both drivers share.
void CheckParamCount(std::size_t expected, std::size_t bound);

}  // namespace velmora
