/*
 * Runs one SQL statement through the driver of a TDbConnection, sending its text as UTF-8 together
 * with the positional parameters gathered by the Bind methods. Open keeps the driver cursor, one
 * TDbField per result column, and a row vector that each field points into. FetchRow then has the
 * cursor refill that row in place. Any call that runs or replaces the statement closes the
 * previous result first.
 */
#include "db/driver/Query.h"

#include <exception>
#include <utility>

#include "text/CodePage.h"

namespace velmora {

// Target of a field not tied to any row, so value_ is never null.
const TDbValue TDbField::kNoValue{};

double TDbField::AsNumber() const {
  if (auto number = DbValueNumber(*value_)) return *number;
  throw TDbError("'" + value_->text + "' is not a valid floating point value");
}

TDbQuery::TDbQuery(TDbConnection* connection) { SetConnection(connection); }

TDbQuery::~TDbQuery() { SetConnection(nullptr); }

void TDbQuery::SetConnection(TDbConnection* connection) {
  if (connection == connection_) return;
  // The open result belongs to the old driver, so it is dropped before detaching; Attach registers
  // this query for the connection's closing callbacks.
  Close();
  if (connection_) connection_->Detach(this);
  connection_ = connection;
  if (connection_) connection_->Attach(this);
}

void TDbQuery::SetSql(std::string sql) {
  Close();
  sql_ = std::move(sql);
}

void TDbQuery::Bind(int position, TDbParam param) {
  if (position < 1) throw TDbError("Parameter positions count from 1");
  // Growing fills skipped positions with a default TDbParam, the same as BindNull: Bind(3) on no
  // parameters leaves positions 1 and 2 NULL.
  if (params_.size() < std::size_t(position)) params_.resize(std::size_t(position));
  params_[std::size_t(position) - 1] = std::move(param);
}

void TDbQuery::BindText(int position, std::string_view host_text) {
  TDbParam param;
  param.type = TFieldType::kText;
  param.text = std::string(host_text);
  Bind(position, std::move(param));
}

void TDbQuery::BindInt(int position, std::int64_t value) {
  TDbParam param;
  param.type = TFieldType::kInt64;
  param.integer = value;
  Bind(position, std::move(param));
}

void TDbQuery::BindDouble(int position, double value) {
  TDbParam param;
  param.type = TFieldType::kFloat;
  param.real = value;
  Bind(position, std::move(param));
}

void TDbQuery::BindNull(int position) { Bind(position, TDbParam{}); }

IDriverConnection& TDbQuery::OpenDriver() {
  if (!connection_) throw TDbError("Database connection not set");
  if (!connection_->Driver()) throw TDbError("Database connection is not open");
  return *connection_->Driver();
}

void TDbQuery::Open() {
  Close();
  IDriverConnection& driver = OpenDriver();
  auto cursor = driver.OpenCursor(HostToUtf8(sql_), params_);
  std::vector<TDbField> fields;
  for (const TColumnInfo& column : cursor->Columns()) fields.emplace_back(column.name, column.type);
  // The drivers fill the row in place and never resize it after this, so
  // each field can look at its slot.
  row_.assign(fields.size(), TDbValue{});
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].value_ = &row_[i];
  // The cursor must be in place before FetchRow, which reads through it; an empty result leaves
  // eof_ true after this first fetch.
  cursor_ = std::move(cursor);
  fields_ = std::move(fields);
  row_number_ = 0;
  try {
    FetchRow();
  } catch (...) {
    Close();
    throw;
  }
  bof_ = true;
}

std::uint64_t TDbQuery::ExecSql() {
  Close();
  return OpenDriver().Execute(HostToUtf8(sql_), params_);
}

void TDbQuery::Close() {
  cursor_.reset();
  fields_.clear();
  row_.clear();
  row_number_ = 0;
  eof_ = true;
  bof_ = true;
}

void TDbQuery::FetchRow() {
  // row_number_ only counts rows actually fetched.
  if (!cursor_->Fetch(row_)) {
    eof_ = true;
    return;
  }
  eof_ = false;
  ++row_number_;
}

void TDbQuery::First() {
  if (!cursor_) throw TDbError("The query is not open");
  // Row 0 (empty result) or 1 (still at the first row) needs no rerun; anything later reopens,
  // which runs the statement again.
  if (row_number_ > 1) Open();
  bof_ = true;
}

void TDbQuery::Next() {
  if (!cursor_) throw TDbError("The query is not open");
  if (eof_) return;
  FetchRow();
  bof_ = false;
}

const TDbField* TDbQuery::FindField(std::string_view name) const {
  for (const TDbField& field : fields_) {
    // The first column of that name wins when names repeat.
    if (SameTextIgnoringCase(field.Name(), name)) return &field;
  }
  return nullptr;
}

const TDbField& TDbQuery::FieldByName(std::string_view name) const {
  if (const TDbField* field = FindField(name)) return *field;
  throw TDbError("Field " + std::string(name) + " not found");
}

void OpenWithRetry(TDbQuery& query) {
  try {
    query.Open();
  } catch (const std::exception&) {
    query.Open();
  }
}

void ExecWithRetry(TDbQuery& query) {
  try {
    query.ExecSql();
  } catch (const std::exception&) {
    // The changed-row count is dropped.
    query.ExecSql();
  }
}

}  // namespace velmora
