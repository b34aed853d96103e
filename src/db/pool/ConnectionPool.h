#pragma once
// The connection pool: a table of 1000 slots that bounds how many database
// connections are open at the same time and lets a command find the
// connection it obtained again when it releases it. It keeps no idle
// connections: each one is opened for one command and closed at its release.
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

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "db/driver/Connection.h"
#include "host/core/Config.h"
#include "text/Mutex.h"

namespace velmora {

// The name by which requests and the backup address descriptor `index`
// (1-based) of `settings`. SQLite (type containing "sqlite"): the file name
// after the last '\' or '/', cut before its first ".db" (any letter case).
// ADO (type containing "ado"): the text after "initial catalog=" (any letter
// case) when present, cut before the first ';'. Other types: the name as
// configured.
std::string ResolveDatabaseName(const TServerSettings& settings, int index);

class TConnectionPool {
 public:
  static constexpr int kSlotCount = 1000;

  // `settings` must outlive the pool; it is read without locks.
  explicit TConnectionPool(const TServerSettings& settings);
  // Closes the connections still held.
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
  // pool; the pointer is good until the matching ReleaseConnection.
  TDbConnection* ObtainConnection(std::string_view database, std::string_view session_id,
                                  std::string_view request_id) EXCLUDES(mutex_);

  // Closes and frees the first connection recorded under the short name
  // `database` (without regard to letter case), exactly this session id and
  // exactly this request id. Does nothing when none matches.
  void ReleaseConnection(std::string_view database, std::string_view session_id,
                         std::string_view request_id) EXCLUDES(mutex_);

  // Closes and frees every connection held and empties their slots. For the
  // server's stop, after requests have ended; a slot still opening is left.
  void CloseAll() EXCLUDES(mutex_);

  // Slots neither holding nor opening a connection.
  int FreeSlotCount() const EXCLUDES(mutex_);

 private:
  struct TSlot {
    bool claimed = false;  // holding a connection, or opening one
    std::unique_ptr<TDbConnection> connection;
    std::string database;  // the descriptor's short name
    std::string session_id;
    std::string request_id;
  };

  const TServerSettings& settings_;
  mutable TMutex mutex_;
  std::array<TSlot, kSlotCount> slots_ GUARDED_BY(mutex_);
};

}  // namespace velmora
