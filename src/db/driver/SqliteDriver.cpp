// The SQLite driver. Column types come from the declared type of a result
// column; a value whose storage class does not fit the declared type (a text
// in an INTEGER column, a date text that is not ISO 8601) keeps the type of
// its storage class, so no value is ever changed by reading it.

#include <sqlite3.h>

#include <algorithm>
#include <string_view>

#include "db/driver/Connection.h"
#include "db/driver/Driver.h"
#include "text/CodePage.h"
#include "text/ValueText.h"

namespace velmora {
namespace {

constexpr int kBusyTimeoutMs = 5000;

[[noreturn]] void ThrowSqlite(sqlite3* db) { throw TDbError(Utf8ToHost(sqlite3_errmsg(db))); }

// What a declared column type asks for. Storage class decides otherwise.
enum class TDeclared {
  kNone,
  kInt64,
  kInt32,
  kInt16,
  kInt8,
  kFloat,
  kDecimal,
  kBoolean,
  kDate,
  kDateTime,
  kTime,
  kBlob
};

TDeclared DeclaredKind(const char* decltype_text) {
  if (decltype_text == nullptr) return TDeclared::kNone;
  std::string name;
  for (const char* p = decltype_text; *p && *p != '('; ++p) {
    name += char(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  struct TEntry {
    std::string_view name;
    TDeclared kind;
  };
  static constexpr TEntry kTable[] = {
      {"INTEGER", TDeclared::kInt64},
      {"INT", TDeclared::kInt64},
      {"BIGINT", TDeclared::kInt64},
      {"MEDIUMINT", TDeclared::kInt32},
      {"SMALLINT", TDeclared::kInt16},
      {"TINYINT", TDeclared::kInt8},
      {"REAL", TDeclared::kFloat},
      {"DOUBLE", TDeclared::kFloat},
      {"DOUBLE PRECISION", TDeclared::kFloat},
      {"FLOAT", TDeclared::kFloat},
      {"NUMERIC", TDeclared::kDecimal},
      {"DECIMAL", TDeclared::kDecimal},
      {"BOOLEAN", TDeclared::kBoolean},
      {"BOOL", TDeclared::kBoolean},
      {"DATE", TDeclared::kDate},
      {"DATETIME", TDeclared::kDateTime},
      {"TIMESTAMP", TDeclared::kDateTime},
      {"TIME", TDeclared::kTime},
      {"BLOB", TDeclared::kBlob},
  };
  for (const TEntry& entry : kTable) {
    if (entry.name == name) return entry.kind;
  }
  return TDeclared::kNone;
}

TFieldType ColumnType(TDeclared kind) {
  switch (kind) {
    case TDeclared::kNone:
      return TFieldType::kNull;
    case TDeclared::kInt64:
      return TFieldType::kInt64;
    case TDeclared::kInt32:
      return TFieldType::kInt32;
    case TDeclared::kInt16:
      return TFieldType::kInt16;
    case TDeclared::kInt8:
      return TFieldType::kInt8;
    case TDeclared::kFloat:
      return TFieldType::kFloat;
    case TDeclared::kDecimal:
      return TFieldType::kDecimal;
    case TDeclared::kBoolean:
      return TFieldType::kBoolean;
    case TDeclared::kDate:
      return TFieldType::kDate;
    case TDeclared::kDateTime:
      return TFieldType::kDateTime;
    case TDeclared::kTime:
      return TFieldType::kTime;
    case TDeclared::kBlob:
      return TFieldType::kBinary;
  }
  return TFieldType::kNull;
}

std::string ColumnBytes(sqlite3_stmt* stmt, int i, bool as_blob) {
  const void* data = as_blob ? sqlite3_column_blob(stmt, i)
                             : static_cast<const void*>(sqlite3_column_text(stmt, i));
  const int size = sqlite3_column_bytes(stmt, i);
  return data ? std::string(static_cast<const char*>(data), std::size_t(size)) : std::string();
}

// The value as its storage class gives it, into `v` (whose text keeps its
// room from the previous row).
void StorageValue(sqlite3_stmt* stmt, int i, TDbValue& v) {
  v.type = TFieldType::kNull;
  v.is_unsigned = false;
  v.integer = 0;
  v.real = 0;
  v.text.clear();
  v.year = v.month = v.day = v.hour = v.minute = v.second = 0;
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      v.type = TFieldType::kInt64;
      v.integer = sqlite3_column_int64(stmt, i);
      break;
    case SQLITE_FLOAT:
      v.type = TFieldType::kFloat;
      v.real = sqlite3_column_double(stmt, i);
      break;
    case SQLITE_TEXT:
      v.type = TFieldType::kText;
      if (const auto* text = sqlite3_column_text(stmt, i)) {
        Utf8ToHost(std::string_view(reinterpret_cast<const char*>(text),
                                    std::size_t(sqlite3_column_bytes(stmt, i))),
                   &v.text);
      }
      break;
    case SQLITE_BLOB:
      v.type = TFieldType::kBinary;
      v.text = ColumnBytes(stmt, i, true);
      break;
    default:
      break;
  }
}

void ReadValue(sqlite3_stmt* stmt, int i, TDeclared kind, TDbValue& v) {
  StorageValue(stmt, i, v);
  const TFieldType storage = v.type;
  switch (kind) {
    case TDeclared::kInt64:
    case TDeclared::kInt32:
    case TDeclared::kInt16:
    case TDeclared::kInt8:
      if (storage == TFieldType::kInt64) v.type = ColumnType(kind);
      break;
    case TDeclared::kFloat:
      if (storage == TFieldType::kInt64) v.real = double(v.integer);
      if (storage == TFieldType::kInt64 || storage == TFieldType::kFloat)
        v.type = TFieldType::kFloat;
      break;
    case TDeclared::kDecimal:
      if (storage == TFieldType::kInt64) v.text = std::to_string(v.integer);
      if (storage == TFieldType::kFloat) v.text = FormatFloat(v.real);
      if (storage == TFieldType::kInt64 || storage == TFieldType::kFloat) {
        v.type = TFieldType::kDecimal;
      }
      break;
    case TDeclared::kBoolean:
      if (storage == TFieldType::kInt64) {
        v.type = TFieldType::kBoolean;
        v.integer = v.integer != 0 ? 1 : 0;
      }
      break;
    case TDeclared::kDate:
      // A date column that holds a full date-time keeps its time.
      if (storage == TFieldType::kText && !ParseIsoDate(v.text, v)) ParseIsoDateTime(v.text, v);
      break;
    case TDeclared::kDateTime:
      if (storage == TFieldType::kText && ParseIsoDate(v.text, v)) {
        v.type = TFieldType::kDateTime;
      } else if (storage == TFieldType::kText) {
        ParseIsoDateTime(v.text, v);
      }
      break;
    case TDeclared::kTime:
      if (storage == TFieldType::kText) ParseIsoTime(v.text, v);
      break;
    case TDeclared::kBlob:
      if (storage == TFieldType::kText) {
        v.type = TFieldType::kBinary;
        v.text = ColumnBytes(stmt, i, true);
      }
      break;
    case TDeclared::kNone:
      break;
  }
}

// Whether `sql` (UTF-8) is a plain query or change: its first word, after
// blanks and comments, is one of those below. Anything else (PRAGMA,
// ATTACH, CREATE TEMP, BEGIN, ...) may leave state on the connection that
// the next command must not inherit.
bool IsPlainStatement(std::string_view sql) {
  std::size_t at = 0;
  for (;;) {
    while (at < sql.size() &&
           (sql[at] == ' ' || (sql[at] >= '\t' && sql[at] <= '\r') || sql[at] == '(')) {
      ++at;
    }
    if (sql.substr(at, 2) == "--") {
      at = sql.find('\n', at);
      if (at == std::string_view::npos) return false;
    } else if (sql.substr(at, 2) == "/*") {
      at = sql.find("*/", at + 2);
      if (at == std::string_view::npos) return false;
      at += 2;
    } else {
      break;
    }
  }
  std::size_t end = at;
  while (end < sql.size() && ((sql[end] | 0x20) >= 'a' && (sql[end] | 0x20) <= 'z')) ++end;
  std::string word(sql.substr(at, end - at));
  for (char& c : word) c = char(c | 0x20);
  return word == "select" || word == "insert" || word == "update" || word == "delete" ||
         word == "replace" || word == "with" || word == "values";
}

// Process-wide settings, made once before the first connection opens: the
// library keeps no memory statistics (they cost a global lock per
// allocation), and connections are opened without mutexes of their own,
// since one thread at a time uses a connection.
void ConfigureLibraryOnce() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // refused when already initialised: harmless
    sqlite3_initialize();
    return true;
  }();
  (void)configured;
}

// Prepared statements of one handle kept for their next use, keyed by their
// SQL text, most recently used first. A statement in use is taken out, so
// two open queries of the same text each get their own.
class TStatementCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  TStatementCache() = default;
  ~TStatementCache() { Clear(); }
  TStatementCache(const TStatementCache&) = delete;
  TStatementCache& operator=(const TStatementCache&) = delete;

  // The kept statement for `sql`, taken out of the cache, or nullptr.
  sqlite3_stmt* Take(const std::string& sql) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->sql == sql) {
        sqlite3_stmt* stmt = it->stmt;
        entries_.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }

  // Keeps `stmt` (reset, parameters cleared) for the next use of `sql`; the
  // least recently used one goes when the cache is full.
  void Keep(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    entries_.insert(entries_.begin(), TEntry{std::move(sql), stmt});
    if (entries_.size() > kCapacity) {
      sqlite3_finalize(entries_.back().stmt);
      entries_.pop_back();
    }
  }

  void Clear() {
    for (TEntry& entry : entries_) sqlite3_finalize(entry.stmt);
    entries_.clear();
  }

 private:
  struct TEntry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::vector<TEntry> entries_;
};

class TSqliteStatement {
 public:
  // Plain statements come from and go back to `cache`; others are prepared
  // for this use only and clear `*plain_only`.
  TSqliteStatement(sqlite3* db, TStatementCache& cache, const std::string& sql,
                   const std::vector<TDbParam>& params, bool* plain_only)
      : db_(db), cache_(cache) {
    if (!IsPlainStatement(sql)) *plain_only = false;
    const bool keep = *plain_only;
    if (keep) stmt_ = cache.Take(sql);
    if (stmt_ != nullptr) {
      sql_ = sql;
    } else {
      if (sqlite3_prepare_v3(db, sql.c_str(), int(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                             &stmt_, nullptr) != SQLITE_OK) {
        ThrowSqlite(db);
      }
      if (stmt_ == nullptr) throw TDbError("The statement is empty");
      if (keep) sql_ = sql;
    }
    try {
      CheckParamCount(std::size_t(sqlite3_bind_parameter_count(stmt_)), params.size());
      for (std::size_t i = 0; i < params.size(); ++i) Bind(int(i) + 1, params[i]);
    } catch (...) {
      Finish();
      throw;
    }
  }
  ~TSqliteStatement() { Finish(); }
  TSqliteStatement(const TSqliteStatement&) = delete;
  TSqliteStatement& operator=(const TSqliteStatement&) = delete;

  sqlite3_stmt* Get() const { return stmt_; }

  // True at a row, false at the end.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    ThrowSqlite(db_);
  }

 private:
  void Bind(int position, const TDbParam& param) {
    int rc = SQLITE_OK;
    switch (param.type) {
      case TFieldType::kText: {
        const std::string utf8 = HostToUtf8(param.text);
        rc = sqlite3_bind_text(stmt_, position, utf8.data(), int(utf8.size()), SQLITE_TRANSIENT);
        break;
      }
      case TFieldType::kInt64:
        rc = sqlite3_bind_int64(stmt_, position, param.integer);
        break;
      case TFieldType::kFloat:
        rc = sqlite3_bind_double(stmt_, position, param.real);
        break;
      default:
        rc = sqlite3_bind_null(stmt_, position);
        break;
    }
    if (rc != SQLITE_OK) ThrowSqlite(db_);
  }

  void Finish() {
    if (!sql_.empty()) {
      cache_.Keep(std::move(sql_), stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
  }

  sqlite3* db_;
  TStatementCache& cache_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;  // not empty: the statement goes back to the cache
};

class TSqliteCursor : public IDriverCursor {
 public:
  TSqliteCursor(sqlite3* db, TStatementCache& cache, const std::string& sql,
                const std::vector<TDbParam>& params, bool* plain_only)
      : statement_(db, cache, sql, params, plain_only) {
    sqlite3_stmt* stmt = statement_.Get();
    const int count = sqlite3_column_count(stmt);
    if (count == 0) throw TDbError("The statement does not return rows");
    for (int i = 0; i < count; ++i) {
      const TDeclared kind = DeclaredKind(sqlite3_column_decltype(stmt, i));
      const char* name = sqlite3_column_name(stmt, i);
      kinds_.push_back(kind);
      columns_.push_back(TColumnInfo{Utf8ToHost(name ? name : ""), ColumnType(kind)});
    }
  }

  const std::vector<TColumnInfo>& Columns() const override { return columns_; }

  bool Fetch(std::vector<TDbValue>& row) override {
    if (done_ || !statement_.Step()) {
      done_ = true;
      return false;
    }
    row.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      ReadValue(statement_.Get(), int(i), kinds_[i], row[i]);
    }
    return true;
  }

 private:
  TSqliteStatement statement_;
  std::vector<TDeclared> kinds_;
  std::vector<TColumnInfo> columns_;
  bool done_ = false;
};

class TSqliteConnection : public IDriverConnection {
 public:
  explicit TSqliteConnection(const TDbConnectionSettings& settings) {
    ConfigureLibraryOnce();
    std::string path = settings.database;
    std::replace(path.begin(), path.end(), '\\', '/');
    const int rc = sqlite3_open_v2(HostToUtf8(path).c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const std::string message =
          db_ ? Utf8ToHost(sqlite3_errmsg(db_)) : std::string(sqlite3_errstr(rc));
      sqlite3_close_v2(db_);
      throw TDbError(message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  ~TSqliteConnection() override {
    statements_.Clear();
    sqlite3_close_v2(db_);
  }

  std::unique_ptr<IDriverCursor> OpenCursor(const std::string& sql,
                                            const std::vector<TDbParam>& params) override {
    return std::make_unique<TSqliteCursor>(db_, statements_, sql, params, &plain_only_);
  }

  std::uint64_t Execute(const std::string& sql, const std::vector<TDbParam>& params) override {
    TSqliteStatement statement(db_, statements_, sql, params, &plain_only_);
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    while (statement.Step()) {
    }
    return sqlite3_total_changes64(db_) != before ? std::uint64_t(sqlite3_changes64(db_)) : 0;
  }

  // A handle is kept only when it is as a fresh one would be: no open
  // transaction, no statement left, no attached database, and nothing but
  // plain queries and changes run on it (so no temporary objects, pragmas
  // or functions of a command's making).
  // The row id of the last insert is cleared, as a fresh handle has none.
  bool ResetForReuse() override {
    if (!plain_only_ || sqlite3_get_autocommit(db_) == 0 || sqlite3_db_name(db_, 2) != nullptr) {
      return false;
    }
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(db_, stmt)) {
      if (sqlite3_stmt_busy(stmt)) return false;
    }
    sqlite3_set_last_insert_rowid(db_, 0);
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
  TStatementCache statements_;  // finalized before the handle closes
  bool plain_only_ = true;      // every statement prepared was a plain one
};

}  // namespace

std::unique_ptr<IDriverConnection> OpenSqliteConnection(const TDbConnectionSettings& settings) {
  return std::make_unique<TSqliteConnection>(settings);
}

}  // namespace velmora
