#pragma once
// Releases a pooled connection when it leaves scope, so that every path out
// of a command (answers, errors, refusals) gives the connection back.

#include <string>

#include "db/pool/ConnectionPool.h"

namespace velmora {

class TConnectionGuard {
 public:
  // The three keys are copied; `pool` must outlive the guard.
  TConnectionGuard(TConnectionPool& pool, std::string database, std::string session_id,
                   std::string request_id)
      : pool_(pool),
        database_(std::move(database)),
        session_id_(std::move(session_id)),
        request_id_(std::move(request_id)) {}
  ~TConnectionGuard() {
    try {
      pool_.ReleaseConnection(database_, session_id_, request_id_);
    } catch (...) {
      // Closing never fails in the drivers; nothing may escape a destructor.
    }
  }
  TConnectionGuard(const TConnectionGuard&) = delete;
  TConnectionGuard& operator=(const TConnectionGuard&) = delete;

  // ObtainConnection under the guard's keys.
  TDbConnection* Obtain() { return pool_.ObtainConnection(database_, session_id_, request_id_); }

 private:
  TConnectionPool& pool_;
  const std::string database_;
  const std::string session_id_;
  const std::string request_id_;
};

}  // namespace velmora
