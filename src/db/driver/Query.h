#pragma once
// A statement on a TDbConnection: SQL text, positional parameters, and for
// statements that return rows a forward cursor with Delphi-style First /
// Next / Eof / Bof and typed fields.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/driver/Connection.h"
#include "db/driver/DbValue.h"
#include "db/driver/Driver.h"

namespace velmora {

// One result column and its value in the current row.
class TDbField {
 public:
  TDbField(std::string name, TFieldType column_type) : name_(std::move(name)), type_(column_type) {}

  const std::string& Name() const { return name_; }  // host text
  // The column's data type. A column without a type of its own (SQLite
  // expressions, untyped columns) reports the type of the current value.
  TFieldType Type() const { return type_ != TFieldType::kNull ? type_ : value_->type; }
  bool IsNull() const { return value_->IsNull(); }
  // The value's host text (see DbValueText).
  std::string AsText() const { return DbValueText(*value_); }
  // The value as a number (see DbValueNumber). Throws TDbError for a text
  // that is not a number.
  double AsNumber() const;
  const TDbValue& Value() const { return *value_; }

 private:
  friend class TDbQuery;
  static const TDbValue kNoValue;
  std::string name_;
  TFieldType type_;
  // The value in the query's current row, which the driver fills in place.
  const TDbValue* value_ = &kNoValue;
};

class TDbQuery final : private IDbConnectionUser {
 public:
  // `connection` may be nullptr (then Open and ExecSql fail); it must stay
  // alive while attached, or detach this query by being destroyed.
  explicit TDbQuery(TDbConnection* connection = nullptr);
  ~TDbQuery();
  TDbQuery(const TDbQuery&) = delete;
  TDbQuery& operator=(const TDbQuery&) = delete;

  void SetConnection(TDbConnection* connection);
  TDbConnection* Connection() const { return connection_; }

  // Host text. Setting it closes an open result; parameters stay.
  void SetSql(std::string sql);
  const std::string& Sql() const { return sql_; }

  // Parameters by position, counted from 1 like the '?' marks of the
  // statement. A position left out between bound ones is NULL. The number
  // bound must equal the number of marks when the statement runs.
  void BindText(int position, std::string_view host_text);
  void BindInt(int position, std::int64_t value);
  void BindDouble(int position, double value);
  void BindNull(int position);
  void ClearParams() { params_.clear(); }

  // Runs the statement and moves to its first row. Throws TDbError (no
  // connection, connection not open, no result columns, driver error). A
  // statement without result columns is refused before it runs (a MySQL
  // CALL runs first, since only then does it show its result). MySQL
  // results are read whole at this point, so the connection can run other
  // statements while this result is open; SQLite steps through its rows as
  // they are read.
  void Open();
  // Runs a statement; returns the number of rows it changed.
  std::uint64_t ExecSql();
  // Drops the result; fields are gone. Safe when nothing is open.
  void Close();
  bool Active() const { return cursor_ != nullptr; }

  // Back to the first row (runs the statement again when the cursor has
  // already moved past it).
  void First();
  void Next();
  // At the end: an empty result, or Next() past the last row (the fields
  // keep the last row).
  bool Eof() const { return eof_; }
  // At the first row (or in an empty result).
  bool Bof() const { return bof_; }

  int FieldCount() const { return int(fields_.size()); }
  // 0-based.
  const TDbField& Field(int index) const { return fields_.at(std::size_t(index)); }
  // By name without regard to letter case; nullptr when absent.
  const TDbField* FindField(std::string_view name) const;
  // Throws TDbError "Field " + name + " not found" when absent.
  const TDbField& FieldByName(std::string_view name) const;

 private:
  friend class TDbConnection;
  IDriverConnection& OpenDriver();
  void Bind(int position, TDbParam param);
  void FetchRow();
  // Called by the connection when it closes or is destroyed.
  void ConnectionClosing() override { Close(); }
  void ConnectionGone() override {
    Close();
    connection_ = nullptr;
  }

  TDbConnection* connection_ = nullptr;  // not owned
  std::string sql_;
  std::vector<TDbParam> params_;
  std::unique_ptr<IDriverCursor> cursor_;
  std::vector<TDbField> fields_;
  std::vector<TDbValue> row_;
  std::int64_t row_number_ = 0;  // 1 at the first row
  bool eof_ = true;
  bool bof_ = true;
};

// Each open or execute that fails is run exactly once more; the second
// failure is thrown.
void OpenWithRetry(TDbQuery& query);
void ExecWithRetry(TDbQuery& query);

}  // namespace velmora
