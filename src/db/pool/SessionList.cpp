/*
 * Keeps the set of login session ids under one mutex, folding every id through LowerCaseTable
 * before a lookup, insert or erase, so ids that differ only in letter case are one entry; folding
 * happens before the lock is taken.
 */
#include "db/pool/SessionList.h"

#include <cstdint>

#include "text/CodePage.h"

namespace velmora {

namespace {

// Maps each byte through the 256-entry table; the uint8_t cast keeps bytes above 127 from indexing
// below zero.
std::string Folded(std::string_view id) {
  std::string folded(id);
  for (char& c : folded) c = static_cast<char>(LowerCaseTable[static_cast<std::uint8_t>(c)]);
  return folded;
}

}  // namespace

bool TSessionList::Contains(std::string_view session_id) const {
  const std::string key = Folded(session_id);
  TMutexLock lock(mutex_);
  return ids_.count(key) != 0;
}

bool TSessionList::Add(std::string_view session_id) {
  std::string key = Folded(session_id);
  TMutexLock lock(mutex_);
  return ids_.insert(std::move(key)).second;
}

bool TSessionList::Remove(std::string_view session_id) {
  const std::string key = Folded(session_id);
  TMutexLock lock(mutex_);
  return ids_.erase(key) != 0;
}

std::size_t TSessionList::Count() const {
  TMutexLock lock(mutex_);
  return ids_.size();
}

}  // namespace velmora
