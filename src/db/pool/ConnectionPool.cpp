/*
 * Lends TDbConnection objects from a fixed array of slots. ObtainConnection matches a short
 * database name against the configured descriptors, claims a slot, reuses an idle driver of that
 * descriptor or opens a new one, and returns the connection with an optional ticket. A released
 * connection gives its driver back to a per-descriptor idle list when the driver can be reused,
 * and closes it otherwise. mutex_ guards slots, idle lists and counters, while opening and closing
 * drivers happen outside it.
 */
#include "db/pool/ConnectionPool.h"

#include <algorithm>
#include <utility>

#include "base/Log.h"
#include "text/CodePage.h"

namespace velmora {
namespace {

// Lowering byte by byte keeps the length, so a position found in the lowered copy cuts the
// original at the same place.
std::string LowerHost(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(LowerCaseTable[static_cast<unsigned char>(c)]);
  return out;
}

}  // namespace

std::string ResolveDatabaseName(const TServerSettings& settings, int index) {
  // Descriptors count from 1; an index outside 1..kMaxDatabases gives an empty name, which matches
  // no database.
  if (index < 1 || index > kMaxDatabases) return std::string();
  const TDatabaseDescriptor& descriptor = settings.databases[std::size_t(index)];
  std::string name = descriptor.name;
  if (descriptor.type.find("sqlite") != std::string::npos) {
    const std::size_t separator = name.find_last_of("\\/");
    if (separator != std::string::npos) name.erase(0, separator + 1);
    // Cuts from the first ".db" in any letter case, so C:\data\Shop.DB gives Shop.
    const std::size_t extension = LowerHost(name).find(".db");
    if (extension != std::string::npos) name.erase(extension);
  }
  if (descriptor.type.find("ado") != std::string::npos) {
    static constexpr std::string_view kCatalog = "initial catalog=";
    // "Data Source=x;Initial Catalog=Sales;User ID=y" keeps Sales; without the key only the text
    // before the first ';' stays.
    const std::size_t catalog = LowerHost(name).find(kCatalog);
    if (catalog != std::string::npos) name.erase(0, catalog + kCatalog.size());
    const std::size_t semicolon = name.find(';');
    if (semicolon != std::string::npos) name.erase(semicolon);
  }
  return name;
}

TConnectionPool::TConnectionPool(const TServerSettings& settings) : settings_(settings) {}

TConnectionPool::~TConnectionPool() { CloseAll(); }

// Called with mutex_ held. The most recently returned driver is taken first; one 60 seconds old or
// more goes to `expired` for the caller to close outside the lock, and the search stops at the
// first younger one.
std::unique_ptr<IDriverConnection> TConnectionPool::TakeIdle(int descriptor,
                                                             std::vector<TIdle>& expired) {
  static constexpr std::chrono::seconds kIdleLifetime{60};
  std::vector<TIdle>& idle = idle_[std::size_t(descriptor)];
  const TClock::time_point now = TClock::now();
  while (!idle.empty()) {
    TIdle entry = std::move(idle.back());
    idle.pop_back();
    if (now - entry.since < kIdleLifetime) return std::move(entry.driver);
    expired.push_back(std::move(entry));
  }
  return nullptr;
}

TDbConnection* TConnectionPool::ObtainConnection(std::string_view database,
                                                 std::string_view session_id,
                                                 std::string_view request_id, TPoolTicket* ticket) {
  if (database.empty()) throw TDbError("Please provide a database name");
  const int count = std::min(settings_.database_count, kMaxDatabases);
  // The first descriptor whose short name matches, ignoring case, is used; nullptr when none does.
  for (int i = 1; i <= count; ++i) {
    const std::string short_name = ResolveDatabaseName(settings_, i);
    if (!SameTextIgnoringCase(short_name, database)) continue;

    std::size_t slot = kSlotCount;
    std::uint64_t serial = 0;
    {
      // The slot is claimed under the lock before the slow open, so a concurrent caller cannot
      // take it; the serial identifies this use of the slot.
      TMutexLock lock(mutex_);
      for (std::size_t s = 0; s < slots_.size(); ++s) {
        if (!slots_[s].claimed) {
          slot = s;
          serial = next_serial_++;
          ClaimSlot(slots_[s], serial);
          break;
        }
      }
    }
    if (slot == kSlotCount) throw TDbError("No free database connection found!");

    auto connection = std::make_unique<TDbConnection>();
    std::vector<TIdle> expired;  // closed outside the lock, after the open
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
      std::unique_ptr<IDriverConnection> kept;
      {
        TMutexLock lock(mutex_);
        // Only the idle list is touched under the lock; adopting or opening runs without it.
        kept = TakeIdle(i, expired);
      }
      if (kept) {
        connection->AdoptDriver(std::move(kept));
      } else {
        connection->Open();
      }
    } catch (...) {
      connection.reset();  // closed and unnamed before the slot is given back
      TMutexLock lock(mutex_);
      FreeSlot(slots_[slot]);
      throw;
    }

    TDbConnection* result = connection.get();
    {
      // Until this point the slot is claimed but has no connection, so both ReleaseConnection
      // forms pass it over.
      TMutexLock lock(mutex_);
      TSlot& s = slots_[slot];
      s.descriptor = i;
      s.connection = std::move(connection);
      s.database = short_name;
      s.session_id = std::string(session_id);
      s.request_id = std::string(request_id);
    }
    // The serial lets a ticket kept after its slot was freed and claimed again be told apart from
    // the current use.
    if (ticket != nullptr) *ticket = TPoolTicket{slot, serial};
    WriteLog("Obtained connection to " + std::string(database) +
             " (SessionID: " + std::string(session_id) + ")");
    return result;  // further descriptors of the same short name are not tried
  }
  return nullptr;
}

// Caller holds mutex_; high_water_ records the largest number of slots claimed at once.
void TConnectionPool::ClaimSlot(TSlot& slot, std::uint64_t serial) {
  slot.claimed = true;
  slot.serial = serial;
  high_water_ = std::max(high_water_, ++in_use_);
}

void TConnectionPool::FreeSlot(TSlot& slot) {
  // Only a claimed slot lowers in_use_, so freeing a free slot cannot drive it below zero; the
  // reset also clears the serial.
  if (slot.claimed) --in_use_;
  slot = TSlot{};
}

void TConnectionPool::EndConnection(std::unique_ptr<TDbConnection> connection, int descriptor,
                                    std::string_view database, std::string_view session_id) {
  // Called without the lock. The driver is taken out before the TDbConnection is destroyed; it is
  // kept only when idle connections are enabled, ResetForReuse reports it reusable, and its
  // descriptor's list has room.
  std::unique_ptr<IDriverConnection> driver = connection->TakeDriver();
  connection.reset();  // frees its name
  if (driver && settings_.max_idle_connections > 0 && driver->ResetForReuse()) {
    TMutexLock lock(mutex_);
    std::vector<TIdle>& idle = idle_[std::size_t(descriptor)];
    if (idle.size() < std::size_t(settings_.max_idle_connections)) {
      idle.push_back(TIdle{std::move(driver), TClock::now()});
    }
  }
  driver.reset();  // closes it when it was not kept, outside the lock
  WriteLog("Released connection from " + std::string(database) +
           " (SessionID: " + std::string(session_id) + ")");
}

void TConnectionPool::ReleaseConnection(const TPoolTicket& ticket, std::string_view database,
                                        std::string_view session_id) {
  // An empty ticket or an out-of-range slot is ignored, as is one whose serial no longer matches
  // or whose open has not finished.
  if (!ticket || ticket.slot >= std::size_t(kSlotCount)) return;
  std::unique_ptr<TDbConnection> connection;
  int descriptor = 0;
  {
    TMutexLock lock(mutex_);
    TSlot& slot = slots_[ticket.slot];
    if (slot.serial != ticket.serial || !slot.connection) return;
    connection = std::move(slot.connection);
    descriptor = slot.descriptor;
    FreeSlot(slot);
  }
  EndConnection(std::move(connection), descriptor, database, session_id);
}

void TConnectionPool::ReleaseConnection(std::string_view database, std::string_view session_id,
                                        std::string_view request_id) {
  if (database.empty()) return;
  std::unique_ptr<TDbConnection> connection;
  int descriptor = 0;
  {
    TMutexLock lock(mutex_);
    for (TSlot& slot : slots_) {
      // Session and request must match exactly and the database name ignoring case; the first such
      // slot is released.
      if (slot.connection && slot.session_id == session_id && slot.request_id == request_id &&
          SameTextIgnoringCase(slot.database, database)) {
        connection = std::move(slot.connection);
        descriptor = slot.descriptor;
        FreeSlot(slot);
        break;
      }
    }
  }
  if (!connection) return;
  EndConnection(std::move(connection), descriptor, database, session_id);
}

void TConnectionPool::CloseAll() {
  std::vector<std::unique_ptr<TDbConnection>> connections;
  std::vector<TIdle> idle;
  {
    TMutexLock lock(mutex_);
    // Slots still claimed by an open in progress have no connection yet and stay claimed.
    for (TSlot& slot : slots_) {
      if (!slot.connection) continue;
      connections.push_back(std::move(slot.connection));
      FreeSlot(slot);
    }
    for (std::vector<TIdle>& kept : idle_) {
      for (TIdle& entry : kept) idle.push_back(std::move(entry));
      kept.clear();
    }
  }
  // Connections and idle drivers close here, after the lock is released.
  connections.clear();
  idle.clear();
}

int TConnectionPool::FreeSlotCount() const {
  TMutexLock lock(mutex_);
  return int(
      std::count_if(slots_.begin(), slots_.end(), [](const TSlot& slot) { return !slot.claimed; }));
}

int TConnectionPool::IdleCount() const {
  TMutexLock lock(mutex_);
  std::size_t count = 0;
  for (const std::vector<TIdle>& kept : idle_) count += kept.size();
  return int(count);
}

int TConnectionPool::InUseCount() const {
  TMutexLock lock(mutex_);
  // Counts claimed slots, including those whose connection is still being opened.
  return in_use_;
}

int TConnectionPool::HighWaterCount() const {
  TMutexLock lock(mutex_);
  return high_water_;
}

}  // namespace velmora
