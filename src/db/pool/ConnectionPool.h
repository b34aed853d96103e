#pragma once
// The connection pool: a table of 1000 slots that bounds how many database
// connections are in use at the same time and lets a command find the
// connection it obtained again when it releases it. Every obtain hands out a
// new connection object with its own name and keys, and every release ends
// it; behind them, the pool keeps a few physical connections per database
// open for reuse (see below).
//
// Choices of this implementation:
// - The slot lock is never held while a connection opens or closes. A slot
//   is claimed under the lock, the connection is opened outside it, and the
//   slot is filled (connection and keys) under the lock again. A claimed
//   slot that is still opening is neither free nor releasable.
// - A slot whose connection cannot be named or opened is freed again and the
//   error goes to the caller, so failed opens never shrink the pool.
// - When several descriptors resolve to the same short name, only the first
//   of them (in descriptor order) is opened; the others are not tried, so a
//   request never opens more than one connection.
// - Ownership: ObtainConnection also returns a ticket for the slot it
//   filled, and commands release by that ticket, so a request can only ever
//   release the connection that its own obtain returned. Releasing by the
//   three keys is kept for callers whose keys are unique (start-up).
// - Reuse: at release, the physical connection is kept idle for its
//   database when the driver can bring it back to a fresh state (MySQL:
//   the connection is reset; SQLite: only a handle in autocommit that ran
//   nothing but plain queries and changes) and fewer than
//   max_idle_connections are idle; otherwise it is closed. An obtain takes
//   the most recently kept one; one idle longer than a minute is closed
//   instead. Slots, names, keys and log lines are those of a fresh
//   connection either way.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Config.h"
#include "base/Mutex.h"
#include "db/driver/Connection.h"
#include "db/driver/Driver.h"

namespace velmora {

// The name by which requests and the backup address descriptor `index`
// (1-based) of `settings`. SQLite (type containing "sqlite"): the file name
// after the last '\' or '/', cut before its first ".db" (any letter case).
// ADO (type containing "ado"): the text after "initial catalog=" (any letter
// case) when present, cut before the first ';'. Other types: the name as
// configured.
std::string ResolveDatabaseName(const TServerSettings& settings, int index);

// Names the slot that one ObtainConnection filled; good for one release.
struct TPoolTicket {
  std::size_t slot = 0;
  std::uint64_t serial = 0;  // 0: no connection was obtained
  explicit operator bool() const { return serial != 0; }
};

class TConnectionPool {
 public:
  static constexpr int kSlotCount = 1000;

  // `settings` must outlive the pool; it is read without locks.
  explicit TConnectionPool(const TServerSettings& settings);
  // Closes the connections still held and the idle ones.
  ~TConnectionPool();
  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;

  // Opens a connection to the first descriptor whose short name equals
  // `database` (without regard to letter case) and records it under the
  // three keys. Returns nullptr when no descriptor matches. Throws TDbError:
  // "Please provide a database name", "No free database connection found!",
  // the naming error of the database layer (a session or request id that
  // makes no identifier, or a second obtain under the same keys before the
  // release) or the error of opening. The connection stays owned by the
  // pool; the pointer is good until it is released. `ticket`, when given,
  // names the slot filled (left empty when nullptr is returned).
  TDbConnection* ObtainConnection(std::string_view database, std::string_view session_id,
                                  std::string_view request_id, TPoolTicket* ticket = nullptr)
      EXCLUDES(mutex_);

  // Ends the connection of `ticket`, if its slot still holds it; `database`
  // (as requested) and `session_id` go into the log line. Does nothing for
  // an empty ticket or one already released.
  void ReleaseConnection(const TPoolTicket& ticket, std::string_view database,
                         std::string_view session_id) EXCLUDES(mutex_);

  // Ends the first connection recorded under the short name `database`
  // (without regard to letter case), exactly this session id and exactly
  // this request id. Does nothing when none matches.
  void ReleaseConnection(std::string_view database, std::string_view session_id,
                         std::string_view request_id) EXCLUDES(mutex_);

  // Closes every connection held and every idle one, and empties their
  // slots. For the server's stop, after requests have ended; a slot still
  // opening is left.
  void CloseAll() EXCLUDES(mutex_);

  // Slots neither holding nor opening a connection.
  int FreeSlotCount() const EXCLUDES(mutex_);
  // Physical connections kept idle, over all databases.
  int IdleCount() const EXCLUDES(mutex_);
  // Slots holding or opening a connection now, and the most there have been
  // at once since the pool was made. Cheap: no slot is looked at.
  int InUseCount() const EXCLUDES(mutex_);
  int HighWaterCount() const EXCLUDES(mutex_);

 private:
  using TClock = std::chrono::steady_clock;

  struct TSlot {
    bool claimed = false;      // holding a connection, or opening one
    std::uint64_t serial = 0;  // of the obtain that claimed it
    int descriptor = 0;
    std::unique_ptr<TDbConnection> connection;
    std::string database;  // the descriptor's short name
    std::string session_id;
    std::string request_id;
  };
  struct TIdle {
    std::unique_ptr<IDriverConnection> driver;
    TClock::time_point since;
  };

  // Claims the free slot `slot` for the obtain numbered `serial`.
  void ClaimSlot(TSlot& slot, std::uint64_t serial) REQUIRES(mutex_);
  // Empties a claimed slot.
  void FreeSlot(TSlot& slot) REQUIRES(mutex_);
  // Takes the connection out of `slot` (under the lock) and ends it: kept
  // idle or closed, then the log line.
  void EndConnection(std::unique_ptr<TDbConnection> connection, int descriptor,
                     std::string_view database, std::string_view session_id) EXCLUDES(mutex_);
  // The most recently kept idle connection of `descriptor`, or nullptr;
  // connections idle too long go to `expired`.
  std::unique_ptr<IDriverConnection> TakeIdle(int descriptor, std::vector<TIdle>& expired)
      REQUIRES(mutex_);

  const TServerSettings& settings_;
  mutable TMutex mutex_;
  std::array<TSlot, kSlotCount> slots_ GUARDED_BY(mutex_);
  std::uint64_t next_serial_ GUARDED_BY(mutex_) = 1;
  int in_use_ GUARDED_BY(mutex_) = 0;  // claimed slots
  int high_water_ GUARDED_BY(mutex_) = 0;
  std::array<std::vector<TIdle>, kMaxDatabases + 1> idle_ GUARDED_BY(mutex_);
};

}  // namespace velmora
