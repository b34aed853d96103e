#include "db/pool/ConnectionPool.h"

#include <algorithm>
#include <utility>

#include "host/core/Log.h"
#include "text/CodePage.h"

namespace velmora {
namespace {

std::string LowerHost(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(LowerCaseTable[static_cast<unsigned char>(c)]);
  return out;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerHost(a) == LowerHost(b);
}

}  // namespace

std::string ResolveDatabaseName(const TServerSettings& settings, int index) {
  if (index < 1 || index > kMaxDatabases) return std::string();
  const TDatabaseDescriptor& descriptor = settings.databases[std::size_t(index)];
  std::string name = descriptor.name;
  if (descriptor.type.find("sqlite") != std::string::npos) {
    const std::size_t separator = name.find_last_of("\\/");
    if (separator != std::string::npos) name.erase(0, separator + 1);
    const std::size_t extension = LowerHost(name).find(".db");
    if (extension != std::string::npos) name.erase(extension);
  }
  if (descriptor.type.find("ado") != std::string::npos) {
    static constexpr std::string_view kCatalog = "initial catalog=";
    const std::size_t catalog = LowerHost(name).find(kCatalog);
    if (catalog != std::string::npos) name.erase(0, catalog + kCatalog.size());
    const std::size_t semicolon = name.find(';');
    if (semicolon != std::string::npos) name.erase(semicolon);
  }
  return name;
}

TConnectionPool::TConnectionPool(const TServerSettings& settings) : settings_(settings) {}

TConnectionPool::~TConnectionPool() { CloseAll(); }

TDbConnection* TConnectionPool::ObtainConnection(std::string_view database,
                                                 std::string_view session_id,
                                                 std::string_view request_id) {
  if (database.empty()) throw TDbError("Please provide a database name");
  const int count = std::min(settings_.database_count, kMaxDatabases);
  for (int i = 1; i <= count; ++i) {
    const std::string short_name = ResolveDatabaseName(settings_, i);
    if (!SameTextNoCase(short_name, database)) continue;

    std::size_t slot = kSlotCount;
    {
      TMutexLock lock(mutex_);
      for (std::size_t s = 0; s < slots_.size(); ++s) {
        if (!slots_[s].claimed) {
          slot = s;
          slots_[s].claimed = true;
          break;
        }
      }
    }
    if (slot == kSlotCount) throw TDbError("No free database connection found!");

    auto connection = std::make_unique<TDbConnection>();
    try {
      const TDatabaseDescriptor& descriptor = settings_.databases[std::size_t(i)];
      connection->SetName("Connection_" + std::string(session_id) + "_" + std::string(request_id));
      TDbConnectionSettings& options = connection->Settings();
      options.protocol = descriptor.type;
      options.host = descriptor.server;
      options.database = descriptor.name;
      options.user = descriptor.user;
      options.password = descriptor.password;
      options.auto_commit = true;
      options.read_timeout_seconds = settings_.mysql_read_timeout;
      connection->Open();
    } catch (...) {
      connection.reset();  // closed and unnamed before the slot is given back
      TMutexLock lock(mutex_);
      slots_[slot].claimed = false;
      throw;
    }

    TDbConnection* result = connection.get();
    {
      TMutexLock lock(mutex_);
      TSlot& s = slots_[slot];
      s.connection = std::move(connection);
      s.database = short_name;
      s.session_id = std::string(session_id);
      s.request_id = std::string(request_id);
    }
    WriteLog("Obtained connection to " + std::string(database) + " (SessionID: " +
             std::string(session_id) + ")");
    return result;  // further descriptors of the same short name are not tried
  }
  return nullptr;
}

void TConnectionPool::ReleaseConnection(std::string_view database, std::string_view session_id,
                                        std::string_view request_id) {
  if (database.empty()) return;
  std::unique_ptr<TDbConnection> connection;
  {
    TMutexLock lock(mutex_);
    for (TSlot& slot : slots_) {
      if (slot.connection && slot.session_id == session_id && slot.request_id == request_id &&
          SameTextNoCase(slot.database, database)) {
        connection = std::move(slot.connection);
        slot = TSlot{};
        break;
      }
    }
  }
  if (!connection) return;
  connection.reset();  // closes it and frees its name, outside the lock
  WriteLog("Released connection from " + std::string(database) + " (SessionID: " +
           std::string(session_id) + ")");
}

void TConnectionPool::CloseAll() {
  std::vector<std::unique_ptr<TDbConnection>> connections;
  {
    TMutexLock lock(mutex_);
    for (TSlot& slot : slots_) {
      if (!slot.connection) continue;
      connections.push_back(std::move(slot.connection));
      slot = TSlot{};
    }
  }
  connections.clear();
}

int TConnectionPool::FreeSlotCount() const {
  TMutexLock lock(mutex_);
  return int(std::count_if(slots_.begin(), slots_.end(),
                           [](const TSlot& slot) { return !slot.claimed; }));
}

}  // namespace velmora
