/*
 * Implements connection naming, opening, closing and the attach list of queries. Names live in a
 * process-wide registry of lower-cased names under a mutex, so SetName fails when another live
 * connection holds the same name in any case, and the destructor frees it. Open picks a driver
 * from the protocol text. TakeDriver and AdoptDriver let the pool move an open driver between
 * connection objects, telling attached queries before the driver leaves.
 */
#include "db/driver/Connection.h"

#include <algorithm>
#include <set>

#include "base/Mutex.h"
#include "db/driver/Driver.h"
#include "text/CodePage.h"

namespace velmora {
namespace {

bool IsHostLetter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case 0x83:
    case 0x8A:
    case 0x8C:
    case 0x8E:
    case 0x9A:
    case 0x9C:
    case 0x9E:
    case 0x9F:
    case 0xAA:
    case 0xB5:
    case 0xBA:
      return true;
    default:
      return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  }
}

std::string LowerHost(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(LowerCaseTable[static_cast<unsigned char>(c)]);
  return out;
}

// Names of the live connections of the process, lower-cased.
class TNameRegistry {
 public:
  // False when `name` is already taken.
  bool Register(const std::string& name) EXCLUDES(mutex_) {
    TMutexLock lock(mutex_);
    // insert reports false when the lower-cased name is present, so "Conn" and "conn" collide.
    return names_.insert(LowerHost(name)).second;
  }
  void Unregister(const std::string& name) EXCLUDES(mutex_) {
    TMutexLock lock(mutex_);
    names_.erase(LowerHost(name));
  }

 private:
  TMutex mutex_;
  std::set<std::string> names_ GUARDED_BY(mutex_);
};

TNameRegistry& Registry() {
  // Never deleted, so Unregister from a connection destroyed late in shutdown still finds it.
  static TNameRegistry* registry = new TNameRegistry;  // lives to the process's end
  return *registry;
}

// Only `text` is folded, so `what` must already be lower case, as "mysql" is.
bool ContainsNoCase(std::string_view text, std::string_view what) {
  return LowerHost(text).find(what) != std::string::npos;
}

}  // namespace

bool IsValidIdent(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return IsHostLetter(c) || (c >= '0' && c <= '9') || c == '_';
  });
}

TDbConnection::TDbConnection() = default;

TDbConnection::~TDbConnection() {
  // Queries are told first so they drop their pointer before the driver and name go.
  for (IDbConnectionUser* query : queries_) query->ConnectionGone();
  queries_.clear();
  driver_.reset();
  if (!name_.empty()) Registry().Unregister(name_);
}

void TDbConnection::SetName(std::string name) {
  // A name equal up to letter case only changes the spelling, with no registry work; this also
  // covers "" to "".
  if (LowerHost(name) == LowerHost(name_)) {
    name_ = std::move(name);
    return;
  }
  // The new name is registered before the old is freed, so a failing check leaves the old name in
  // place; "" skips both checks.
  if (!name.empty()) {
    if (!IsValidIdent(name)) {
      throw TDbError("Connection name \"" + name + "\" is not a valid identifier");
    }
    if (!Registry().Register(name)) {
      throw TDbError("A connection named " + name + " already exists");
    }
  }
  if (!name_.empty()) Registry().Unregister(name_);
  name_ = std::move(name);
}

void TDbConnection::Open() {
  if (driver_) return;
  const std::string& protocol = settings_.protocol;
  // The "sqlite" test is case-sensitive, unlike the "mysql" one, and wins when a protocol contains
  // both.
  if (protocol.find("sqlite") != std::string::npos) {
    driver_ = OpenSqliteConnection(settings_);
  } else if (ContainsNoCase(protocol, "mysql")) {
    driver_ = OpenMysqlConnection(settings_);
  } else {
    throw TDbError("Unsupported database protocol: " + protocol);
  }
}

std::unique_ptr<IDriverConnection> TDbConnection::TakeDriver() {
  for (IDbConnectionUser* query : queries_) query->ConnectionClosing();
  // After the move driver_ is null, so IsOpen is false.
  return std::move(driver_);
}

void TDbConnection::AdoptDriver(std::unique_ptr<IDriverConnection> driver) {
  // An open connection keeps its driver; the passed one is destroyed with the argument.
  if (!driver_) driver_ = std::move(driver);
}

void TDbConnection::Close() {
  for (IDbConnectionUser* query : queries_) query->ConnectionClosing();
  driver_.reset();
}

void TDbConnection::Attach(IDbConnectionUser* query) { queries_.push_back(query); }

void TDbConnection::Detach(IDbConnectionUser* query) {
  // Erase-remove drops every entry equal to `query`.
  queries_.erase(std::remove(queries_.begin(), queries_.end(), query), queries_.end());
}

void CheckParamCount(std::size_t expected, std::size_t bound) {
  // For example 3 expected and 2 bound gives "Statement expects 3 parameters, 2 bound".
  if (expected != bound) {
    throw TDbError("Statement expects " + std::to_string(expected) + " parameters, " +
                   std::to_string(bound) + " bound");
  }
}

}  // namespace velmora
