// The MySQL/MariaDB driver over MariaDB Connector/C. Statements run as
// prepared statements (parameters are bound, never spliced into the text);
// the few statements the server cannot prepare run over the text protocol
// when they have no parameters. Either way every result value is taken in
// its text form and read by the column's type, so both paths agree.

#include <mysql.h>
#include <mysqld_error.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/OutsideWait.h"
#include "db/driver/Connection.h"
#include "db/driver/Driver.h"
#include "text/CodePage.h"
#include "text/ValueText.h"

namespace velmora {
namespace {

constexpr unsigned kDefaultPort = 3306;
constexpr unsigned kConnectTimeoutSeconds = 10;
constexpr unsigned kBinaryCharset = 63;
// Size of each column's fixed fetch buffer in TStmtCursor; values at least this long are fetched
// again whole.
constexpr unsigned long kInlineValueSize = 256;

void InitLibrary() {
  static std::once_flag once;
  // Runs the library's global setup once per process, even when connections are opened from
  // several threads at once.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// "host", "host:port", "[v6]" or "[v6]:port". A bare IPv6 address (several
// colons, no brackets) is a host without a port.
void SplitServer(const std::string& server, std::string& host, unsigned& port) {
  std::string port_text;
  host = server;
  port = kDefaultPort;
  // Bracketed form: "[::1]" gives host ::1 on the default port, "[::1]:3307" port 3307, and
  // "[::1]x" throws.
  if (!server.empty() && server[0] == '[') {
    const std::size_t close = server.find(']');
    if (close == std::string::npos) throw TDbError("Invalid database server address: " + server);
    host = server.substr(1, close - 1);
    const std::string rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw TDbError("Invalid database server address: " + server);
      port_text = rest.substr(1);
    } else {
      return;
    }
  } else {
    const std::size_t colon = server.find(':');
    // No colon, or more than one, means no port: "db" and "::1" both keep port 3306.
    if (colon == std::string::npos || server.find(':', colon + 1) != std::string::npos) return;
    host = server.substr(0, colon);
    port_text = server.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // The whole port text must be a number from 1 to 65535; "db:" (empty), "db:0" and "db:33a" all
  // throw.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
      value > 65535) {
    throw TDbError("Invalid port in database server address: " + server);
  }
  port = value;
}

// True when `sql`, after leading blanks, starts with the word `word`
// (lower-case ASCII) in any letter case.
bool StartsWithWordNoCase(std::string_view sql, std::string_view word) {
  std::size_t pos = 0;
  while (pos < sql.size() &&
         (sql[pos] == ' ' || sql[pos] == '\t' || sql[pos] == '\r' || sql[pos] == '\n')) {
    ++pos;
  }
  // With pos at the end this is 0, so any non-empty word fails on blank input.
  if (sql.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // OR-ing 0x20 folds ASCII capitals to lower case, so "CALL" and "Call" match "call".
    if ((sql[pos + i] | 0x20) != word[i]) return false;
  }
  const std::size_t end = pos + word.size();
  // The word must end there: "callx" is refused, "call p()" and "call" alone match.
  return end == sql.size() || !std::isalnum(static_cast<unsigned char>(sql[end]));
}

// The server's column type, flags and character set number, kept per column because DecodeValue
// needs more than the mapped TFieldType.
struct TMysqlColumn {
  enum_field_types type;
  unsigned flags;
  unsigned charset;
};

TFieldType MapType(const TMysqlColumn& c) {
  const bool is_unsigned = (c.flags & UNSIGNED_FLAG) != 0;
  switch (c.type) {
    case MYSQL_TYPE_TINY:
      return TFieldType::kInt8;
    case MYSQL_TYPE_SHORT:
      // Unsigned types widen where the signed type is too small: SHORT goes to kUInt16, LONG and
      // INT24 to kInt64.
      return is_unsigned ? TFieldType::kUInt16 : TFieldType::kInt16;
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
      return is_unsigned ? TFieldType::kInt64 : TFieldType::kInt32;
    case MYSQL_TYPE_LONGLONG:
      // LONGLONG is always kInt64; whether it is unsigned is recorded per value in DecodeValue.
      return TFieldType::kInt64;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return TFieldType::kFloat;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return TFieldType::kDecimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return TFieldType::kDate;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return TFieldType::kDateTime;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return TFieldType::kTime;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // Blob types cover text columns too; only the binary character set makes them kBinary.
      return c.charset == kBinaryCharset ? TFieldType::kBinary : TFieldType::kText;
    case MYSQL_TYPE_NULL:
      return TFieldType::kNull;
    default:
      return TFieldType::kText;
  }
}

// A text the column's type does not read (zero dates, times past 24 hours)
// stays the server's text.
TDbValue RawText(std::string_view text) {
  TDbValue v;
  v.type = TFieldType::kText;
  v.text = std::string(text);
  return v;
}

// One value from its text form as the server sends it.
TDbValue DecodeValue(const TMysqlColumn& column, TFieldType type, std::string_view text) {
  TDbValue v;
  v.type = type;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  switch (type) {
    case TFieldType::kInt8:
    case TFieldType::kInt16:
    case TFieldType::kUInt16:
    case TFieldType::kInt32:
    case TFieldType::kInt64: {
      std::from_chars_result r{};
      // Only unsigned LONGLONG can exceed int64, so it alone is parsed as uint64; its bits are
      // stored with is_unsigned set.
      if (column.type == MYSQL_TYPE_LONGLONG && (column.flags & UNSIGNED_FLAG) != 0) {
        std::uint64_t u = 0;
        r = std::from_chars(first, last, u);
        v.is_unsigned = true;
        v.integer = static_cast<std::int64_t>(u);
      } else {
        r = std::from_chars(first, last, v.integer);
      }
      // The whole text must parse; anything else keeps the server's text as kText.
      return r.ec == std::errc() && r.ptr == last ? v : RawText(text);
    }
    case TFieldType::kFloat: {
      const auto r = std::from_chars(first, last, v.real);
      return r.ec == std::errc() && r.ptr == last ? v : RawText(text);
    }
    case TFieldType::kDecimal:
      v.text = FormatDecimal(text);
      return v;
    case TFieldType::kDate:
      // Zero dates and other out-of-range texts fail ParseIsoDate and stay text.
      return ParseIsoDate(text, v) ? v : RawText(text);
    case TFieldType::kDateTime:
      return ParseIsoDateTime(text, v) ? v : RawText(text);
    case TFieldType::kTime:
      return ParseIsoTime(text, v) ? v : RawText(text);
    case TFieldType::kBinary:
      v.text = std::string(text);
      return v;
    default:
      v.type = TFieldType::kText;
      // Text in the binary character set keeps its bytes; any other is converted from UTF-8, the
      // connection's character set.
      v.text = column.charset == kBinaryCharset ? std::string(text) : Utf8ToHost(text);
      return v;
  }
}

TColumnInfo ColumnOf(const MYSQL_FIELD& field, TMysqlColumn& column) {
  // Fills `column` with the raw server data as a side result and returns the mapped name and type.
  column = TMysqlColumn{field.type, field.flags, field.charsetnr};
  return TColumnInfo{Utf8ToHost(std::string_view(field.name, field.name_length)), MapType(column)};
}

// Rows of a prepared statement; every column is fetched as text.
class TStmtCursor : public IDriverCursor {
 public:
  // Owns `stmt` (executed, with result columns) once constructed.
  explicit TStmtCursor(MYSQL_STMT* stmt) : stmt_(stmt) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    // A statement without result metadata cannot be read as rows; TPrepared still owns stmt_ when
    // this throws and closes it.
    if (meta == nullptr) Fail();
    const unsigned count = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    raw_.resize(count);
    for (unsigned i = 0; i < count; ++i) columns_.push_back(ColumnOf(fields[i], raw_[i]));
    mysql_free_result(meta);
    // The binds set up below point into these vectors, so none may be resized after binding or the
    // library would write through stale pointers.
    buffers_.assign(count, std::string(kInlineValueSize, '\0'));
    lengths_.assign(count, 0);
    nulls_.assign(count, 0);
    errors_.assign(count, 0);
    binds_.assign(count, MYSQL_BIND{});
    for (unsigned i = 0; i < count; ++i) {
      // Every column is fetched as a string, so both protocols hand DecodeValue the same text
      // forms.
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].buffer = buffers_[i].data();
      binds_[i].buffer_length = kInlineValueSize;
      binds_[i].length = &lengths_[i];
      binds_[i].is_null = &nulls_[i];
      binds_[i].error = &errors_[i];
    }
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) Fail();
  }

  ~TStmtCursor() override {
    // Frees the current result and drains any further results, such as the status result after a
    // procedure call, before closing the statement.
    mysql_stmt_free_result(stmt_);
    while (mysql_stmt_more_results(stmt_) && mysql_stmt_next_result(stmt_) == 0) {
      mysql_stmt_free_result(stmt_);
    }
    mysql_stmt_close(stmt_);
  }

  const std::vector<TColumnInfo>& Columns() const override { return columns_; }

  bool Fetch(std::vector<TDbValue>& row) override {
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    // MYSQL_DATA_TRUNCATED is accepted because values too long for the inline buffer are fetched
    // again below.
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) Fail();
    row.resize(columns_.size());
    // Reused for every long value of the row; each view into it is decoded before the next column
    // overwrites it.
    std::string long_value;
    for (unsigned i = 0; i < columns_.size(); ++i) {
      if (nulls_[i]) {
        row[i] = TDbValue{};
        continue;
      }
      std::string_view text(buffers_[i].data(), lengths_[i]);
      // lengths_ holds the value's full length even when the buffer held less, so a value at or
      // past the buffer size is read again into a buffer one byte longer.
      if (lengths_[i] >= kInlineValueSize) {
        long_value.assign(lengths_[i] + 1, '\0');
        MYSQL_BIND bind{};
        unsigned long length = 0;
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = long_value.data();
        bind.buffer_length = lengths_[i] + 1;
        bind.length = &length;
        // Fetches column i again from offset 0 into the larger buffer.
        if (mysql_stmt_fetch_column(stmt_, &bind, i, 0) != 0) Fail();
        text = std::string_view(long_value.data(), lengths_[i]);
      }
      row[i] = DecodeValue(raw_[i], columns_[i].type, text);
    }
    return true;
  }

 private:
  [[noreturn]] void Fail() { throw TDbError(Utf8ToHost(mysql_stmt_error(stmt_))); }

  MYSQL_STMT* stmt_;
  std::vector<TColumnInfo> columns_;
  std::vector<TMysqlColumn> raw_;
  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  std::vector<MYSQL_BIND> binds_;
};

// Rows of a statement run over the text protocol.
class TTextCursor : public IDriverCursor {
 public:
  // Takes `result`, from mysql_store_result on `mysql`.
  TTextCursor(MYSQL* mysql, MYSQL_RES* result) : mysql_(mysql), result_(result) {
    const unsigned count = mysql_num_fields(result_);
    const MYSQL_FIELD* fields = mysql_fetch_fields(result_);
    raw_.resize(count);
    for (unsigned i = 0; i < count; ++i) columns_.push_back(ColumnOf(fields[i], raw_[i]));
  }

  ~TTextCursor() override {
    mysql_free_result(result_);
    // Drains remaining results, so the connection does not still owe results to this statement
    // when the next one runs.
    while (mysql_more_results(mysql_) && mysql_next_result(mysql_) == 0) {
      if (MYSQL_RES* more = mysql_use_result(mysql_)) mysql_free_result(more);
    }
  }

  const std::vector<TColumnInfo>& Columns() const override { return columns_; }

  bool Fetch(std::vector<TDbValue>& row) override {
    MYSQL_ROW data = mysql_fetch_row(result_);
    if (data == nullptr) {
      // A null row means either the end or an error; the error number tells which.
      if (mysql_errno(mysql_) != 0) throw TDbError(Utf8ToHost(mysql_error(mysql_)));
      return false;
    }
    const unsigned long* lengths = mysql_fetch_lengths(result_);
    row.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      // A SQL NULL arrives as a null pointer and becomes the default, kNull, value.
      row[i] = data[i] == nullptr
                   ? TDbValue{}
                   : DecodeValue(raw_[i], columns_[i].type, std::string_view(data[i], lengths[i]));
    }
    return true;
  }

 private:
  MYSQL* mysql_;
  MYSQL_RES* result_;
  std::vector<TColumnInfo> columns_;
  std::vector<TMysqlColumn> raw_;
};

// A prepared statement with its parameters bound; closed unless released.
class TPrepared {
 public:
  TPrepared(MYSQL* mysql, const std::string& sql, const std::vector<TDbParam>& params) {
    stmt_ = mysql_stmt_init(mysql);
    if (stmt_ == nullptr) throw TDbError(Utf8ToHost(mysql_error(mysql)));
    try {
      // The destructor does not run if the constructor throws, so the statement is closed here
      // before the error is passed on.
      Prepare(sql, params);
    } catch (...) {
      mysql_stmt_close(stmt_);
      throw;
    }
  }
  ~TPrepared() {
    if (stmt_) mysql_stmt_close(stmt_);
  }
  TPrepared(const TPrepared&) = delete;
  TPrepared& operator=(const TPrepared&) = delete;

  // The server cannot prepare this statement (and it has no parameters).
  bool Unsupported() const { return unsupported_; }
  unsigned FieldCount() const { return mysql_stmt_field_count(stmt_); }
  void Execute() {
    if (mysql_stmt_execute(stmt_) != 0) Fail();
  }
  MYSQL_STMT* Get() const { return stmt_; }
  MYSQL_STMT* Release() { return std::exchange(stmt_, nullptr); }
  [[noreturn]] void Fail() { throw TDbError(Utf8ToHost(mysql_stmt_error(stmt_))); }

 private:
  void Prepare(const std::string& sql, const std::vector<TDbParam>& params) {
    if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) {
      // Only a statement without parameters can fall back to the text protocol, which has no way
      // to bind them; otherwise the error is thrown.
      if (mysql_stmt_errno(stmt_) == ER_UNSUPPORTED_PS && params.empty()) {
        unsupported_ = true;
        return;
      }
      Fail();
    }
    // Checks the `?` count against the bound parameters before anything is bound.
    CheckParamCount(mysql_stmt_param_count(stmt_), params.size());
    if (params.empty()) return;
    texts_.reserve(params.size());
    binds_.assign(params.size(), MYSQL_BIND{});
    for (std::size_t i = 0; i < params.size(); ++i) {
      const TDbParam& param = params[i];
      MYSQL_BIND& bind = binds_[i];
      switch (param.type) {
        case TFieldType::kText:
          // The bind keeps a pointer into this string; texts_ was reserved to the parameter count,
          // so the push_back never reallocates.
          texts_.push_back(HostToUtf8(param.text));
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = texts_.back().data();
          bind.buffer_length = texts_.back().size();
          break;
        case TFieldType::kInt64:
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          // The bind points straight into `params`, so the caller's parameters must live until
          // Execute has run; OpenCursor and Execute keep them for the whole call.
          bind.buffer = const_cast<std::int64_t*>(&param.integer);
          break;
        case TFieldType::kFloat:
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = const_cast<double*>(&param.real);
          break;
        default:
          // kNull and any type not handled above are sent as SQL NULL.
          bind.buffer_type = MYSQL_TYPE_NULL;
          break;
      }
    }
    if (mysql_stmt_bind_param(stmt_, binds_.data()) != 0) Fail();
  }

  MYSQL_STMT* stmt_ = nullptr;
  bool unsupported_ = false;
  std::vector<std::string> texts_;  // UTF-8 parameter texts; reserved, so never moved
  std::vector<MYSQL_BIND> binds_;
};

class TMysqlConnection : public IDriverConnection {
 public:
  explicit TMysqlConnection(const TDbConnectionSettings& settings) {
    InitLibrary();
    std::string host;
    unsigned port = kDefaultPort;
    // Throws for a malformed address before any library handle exists, so nothing needs freeing.
    SplitServer(settings.host, host, port);
    mysql_ = mysql_init(nullptr);
    if (mysql_ == nullptr) throw TDbError("Out of memory");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    unsigned connect_timeout = kConnectTimeoutSeconds;
    // A timeout of zero or less leaves the library's read and write timeouts unset.
    unsigned io_timeout =
        settings.read_timeout_seconds > 0 ? unsigned(settings.read_timeout_seconds) : 0;
    unsigned local_infile = 0;  // LOAD DATA LOCAL must not read this host's files
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    if (io_timeout > 0) {
      mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
      mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    }
    mysql_optionsv(mysql_, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    const std::string utf8_host = HostToUtf8(host);
    const std::string user = HostToUtf8(settings.user);
    const std::string password = HostToUtf8(settings.password);
    const std::string database = HostToUtf8(settings.database);
    TOutsideWait waiting;
    // An empty host is passed as null, which the library treats as the local host; an empty
    // database is passed as null, so none is selected. CLIENT_MULTI_RESULTS lets procedure calls
    // return their result sets.
    if (mysql_real_connect(mysql_, utf8_host.empty() ? nullptr : utf8_host.c_str(), user.c_str(),
                           password.c_str(), database.empty() ? nullptr : database.c_str(), port,
                           nullptr, CLIENT_MULTI_RESULTS) == nullptr ||
        mysql_autocommit(mysql_, settings.auto_commit ? 1 : 0) != 0) {
      const std::string message = Utf8ToHost(mysql_error(mysql_));
      // The destructor will not run for a failed constructor, so the handle is closed here; the
      // message is copied first because closing frees it.
      mysql_close(mysql_);
      throw TDbError(message);
    }
  }
  ~TMysqlConnection() override { mysql_close(mysql_); }

  // The server drops the session's state (temporary tables, user variables,
  // locks, prepared statements, an open transaction); the character set and
  // auto-commit are then set as at connect, in one round trip.
  bool ResetForReuse() override {
    static constexpr std::string_view kSessionSettings = "SET NAMES utf8mb4, autocommit = 1";
    TOutsideWait waiting;
    return mysql_reset_connection(mysql_) == 0 &&
           mysql_real_query(mysql_, kSessionSettings.data(), kSessionSettings.size()) == 0;
  }

  std::unique_ptr<IDriverCursor> OpenCursor(const std::string& sql,
                                            const std::vector<TDbParam>& params) override {
    TOutsideWait waiting;  // every step below is a round trip to the server
    TPrepared prepared(mysql_, sql, params);
    // Statements the server cannot prepare are run once more, over the text protocol.
    if (prepared.Unsupported()) return OpenText(sql);
    // A procedure call shows its result columns only when it runs; any other
    // statement without result columns is refused before it runs.
    const bool is_call = StartsWithWordNoCase(sql, "call");
    // Checked before running so that a statement with no rows is refused without side effects; a
    // CALL is run first because only running it reveals its columns.
    if (prepared.FieldCount() == 0 && !is_call) {
      throw TDbError("The statement does not return rows");
    }
    prepared.Execute();
    // Catches a CALL that produced no result set.
    if (prepared.FieldCount() == 0) throw TDbError("The statement does not return rows");
    // The rows are read at once, so the connection is free for other
    // statements while this result is open.
    if (mysql_stmt_store_result(prepared.Get()) != 0) prepared.Fail();
    // The cursor is built before Release, so if its constructor throws, TPrepared still owns the
    // statement and closes it.
    auto cursor = std::make_unique<TStmtCursor>(prepared.Get());
    prepared.Release();
    return cursor;
  }

  std::uint64_t Execute(const std::string& sql, const std::vector<TDbParam>& params) override {
    TOutsideWait waiting;
    TPrepared prepared(mysql_, sql, params);
    if (prepared.Unsupported()) return ExecuteText(sql);
    prepared.Execute();
    MYSQL_STMT* stmt = prepared.Get();
    std::uint64_t changed = 0;
    // Walks every result the statement produces: result sets are read and dropped, and the
    // changed-row counts of the others are summed. mysql_stmt_next_result returns 0 for another
    // result, -1 for none and a positive value on error.
    for (;;) {
      if (mysql_stmt_field_count(stmt) > 0) {
        if (mysql_stmt_store_result(stmt) != 0) prepared.Fail();
        mysql_stmt_free_result(stmt);
      } else {
        changed += mysql_stmt_affected_rows(stmt);
      }
      if (!mysql_stmt_more_results(stmt)) break;
      if (mysql_stmt_next_result(stmt) > 0) prepared.Fail();
    }
    return changed;
  }

 private:
  [[noreturn]] void Fail() { throw TDbError(Utf8ToHost(mysql_error(mysql_))); }

  void RunText(const std::string& sql) {
    // Used only for statements without parameters, so the SQL text runs as given.
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail();
  }

  std::unique_ptr<IDriverCursor> OpenText(const std::string& sql) {
    RunText(sql);
    MYSQL_RES* result = mysql_store_result(mysql_);
    // A null result with no error number means the statement ran but returned no result set, for
    // example an UPDATE; it has already run by then.
    if (result == nullptr) {
      if (mysql_errno(mysql_) != 0) Fail();
      throw TDbError("The statement does not return rows");
    }
    return std::make_unique<TTextCursor>(mysql_, result);
  }

  std::uint64_t ExecuteText(const std::string& sql) {
    RunText(sql);
    std::uint64_t changed = 0;
    for (;;) {
      // A result set is stored and freed; a null result with error number 0 is a statement without
      // rows, whose affected-row count is added.
      if (MYSQL_RES* result = mysql_store_result(mysql_)) {
        mysql_free_result(result);
      } else if (mysql_errno(mysql_) != 0) {
        Fail();
      } else {
        changed += mysql_affected_rows(mysql_);
      }
      // 0 means another result follows, -1 none, and a positive value an error.
      const int next = mysql_next_result(mysql_);
      if (next > 0) Fail();
      if (next < 0) break;
    }
    return changed;
  }

  MYSQL* mysql_ = nullptr;
};

}  // namespace

std::unique_ptr<IDriverConnection> OpenMysqlConnection(const TDbConnectionSettings& settings) {
  // Connection failures surface as TDbError thrown from the constructor.
  return std::make_unique<TMysqlConnection>(settings);
}

}  // namespace velmora
