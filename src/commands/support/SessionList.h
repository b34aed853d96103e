#pragma once
// The list of logged-in session ids. Request threads add, look up and remove
// ids; the HTTP layer's session cleaner removes them through the session end
// event. Ids compare without regard to letter case (Windows-1252 casing) and
// stand in the list at most once, as first added.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/Mutex.h"

namespace velmora {

class TSessionList {
 public:
  TSessionList() = default;
  TSessionList(const TSessionList&) = delete;
  TSessionList& operator=(const TSessionList&) = delete;

  // IsSessionLoggedIn: the list holds an id equal to `session_id`.
  bool Contains(std::string_view session_id) const EXCLUDES(mutex_);
  // Adds the id unless it is there already; true when it was added.
  bool Add(std::string_view session_id) EXCLUDES(mutex_);
  // Removes the id; true when it was there.
  bool Remove(std::string_view session_id) EXCLUDES(mutex_);
  std::size_t Count() const EXCLUDES(mutex_);

 private:
  // Hashing and comparing without regard to letter case, also for views, so
  // that a lookup copies nothing (a session id may be as long as a body).
  struct TFoldedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const;
  };
  struct TFoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  mutable TMutex mutex_;
  std::unordered_set<std::string, TFoldedHash, TFoldedEqual> ids_ GUARDED_BY(mutex_);
};

}  // namespace velmora
