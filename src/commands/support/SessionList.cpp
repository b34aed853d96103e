/*
 * Implements the session list's set operations, each under the mutex, with hashing and equality
 * that fold letter case through LowerCaseTable. Ids differing only in case therefore land in the
 * same bucket and compare equal.
 */
#include "commands/support/SessionList.h"

#include <cstdint>

#include "text/CodePage.h"

namespace velmora {

namespace {

// One byte folded through the lower-case table, as both the hash and the comparison need.
std::uint8_t Folded(char c) { return LowerCaseTable[static_cast<std::uint8_t>(c)]; }

}  // namespace

std::size_t TSessionList::TFoldedHash::operator()(std::string_view id) const {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the folded bytes
  // Hashing the folded bytes is what lets "AbC" and "abc" hash alike, as the case-blind equality
  // requires.
  for (char c : id) hash = (hash ^ Folded(c)) * 1099511628211ull;
  return static_cast<std::size_t>(hash);
}

bool TSessionList::TFoldedEqual::operator()(std::string_view a, std::string_view b) const {
  return SameTextIgnoringCase(a, b);
}

bool TSessionList::Contains(std::string_view session_id) const {
  TMutexLock lock(mutex_);
  return ids_.find(session_id) != ids_.end();
}

bool TSessionList::Add(std::string_view session_id) {
  TMutexLock lock(mutex_);
  // The find before emplace decides the return value; an id already there keeps its first-added
  // spelling.
  if (ids_.find(session_id) != ids_.end()) return false;
  ids_.emplace(session_id);
  return true;
}

bool TSessionList::Remove(std::string_view session_id) {
  TMutexLock lock(mutex_);
  const auto it = ids_.find(session_id);
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

std::size_t TSessionList::Count() const {
  TMutexLock lock(mutex_);
  return ids_.size();
}

}  // namespace velmora
