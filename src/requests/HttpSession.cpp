#include "requests/HttpSession.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

namespace velmora {

namespace {

constexpr std::string_view kIdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The largest multiple of the alphabet size that fits a byte: bytes at or
// above it are drawn again, so every character is equally likely.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kIdAlphabet.size();

void FillRandom(std::uint8_t* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string NewSessionId() {
  // Random bytes are drawn in batches per thread, each byte used once: one
  // getrandom(2) call serves about 30 ids instead of one.
  struct TPool {
    std::uint8_t bytes[512];
    std::size_t used = sizeof bytes;
  };
  thread_local TPool pool;
  std::string id;
  id.reserve(kSessionIdLength);
  while (id.size() < kSessionIdLength) {
    if (pool.used == sizeof pool.bytes) {
      FillRandom(pool.bytes, sizeof pool.bytes);
      pool.used = 0;
    }
    const std::uint8_t byte = pool.bytes[pool.used++];
    if (byte >= kUnbiasedLimit) continue;
    id.push_back(kIdAlphabet[byte % kIdAlphabet.size()]);
  }
  return id;
}

THttpSessions::THttpSessions(std::chrono::milliseconds idle_timeout, THttpSessionEvents events,
                             std::size_t max_sessions)
    : idle_timeout_(idle_timeout), events_(std::move(events)), max_sessions_(max_sessions) {}

THttpSessions::~THttpSessions() { StopCleaner(); }

void THttpSessions::StartCleaner() {
  if (cleaner_.joinable()) return;
  {
    TMutexLock lock(mutex_);
    cleaner_stop_ = false;
  }
  cleaner_ = std::thread([this] { CleanerLoop(); });
}

void THttpSessions::StopCleaner() {
  if (!cleaner_.joinable()) return;
  {
    TMutexLock lock(mutex_);
    cleaner_stop_ = true;
  }
  cleaner_wake_.notify_all();
  cleaner_.join();
}

void THttpSessions::CleanerLoop() {
  for (;;) {
    {
      TMutexLock lock(mutex_);
      if (!cleaner_stop_) lock.WaitFor(cleaner_wake_, std::chrono::seconds(1));
      if (cleaner_stop_) return;
    }
    EndIdle(TClock::now());
  }
}

THttpSessions::TJoin THttpSessions::FindOrStart(const std::vector<std::string_view>& cookie_ids,
                                                std::string_view client_address) {
  TJoin join;
  if (!cookie_ids.empty()) {
    TMutexLock lock(mutex_);
    for (std::string_view id : cookie_ids) {
      const auto found = by_id_.find(id);
      if (found == by_id_.end()) continue;
      const TList::iterator entry = found->second;
      if (entry->session.client_address != client_address) continue;
      entry->last_access = TClock::now();
      by_use_.splice(by_use_.end(), by_use_, entry);  // now the most recently joined
      join.session = entry->session;
      return join;
    }
  }

  // A new session. Its id is drawn outside the lock (a system call), and
  // drawn again in the rare case that a live session has it by then.
  std::string id = NewSessionId();
  std::vector<THttpSession> ended;
  for (;;) {
    {
      TMutexLock lock(mutex_);
      if (by_id_.count(id) == 0) {
        while (max_sessions_ != 0 && by_use_.size() >= max_sessions_) {
          ended.push_back(TakeOldest());
        }
        by_use_.push_back(
            TEntry{THttpSession{std::move(id), std::string(client_address)}, TClock::now()});
        const TList::iterator entry = std::prev(by_use_.end());
        by_id_.emplace(entry->session.id, entry);
        join.session = entry->session;
        join.started = true;
        break;
      }
    }
    id = NewSessionId();
  }
  RunEndEvents(ended);
  if (events_.on_start) events_.on_start(join.session);
  return join;
}

THttpSession THttpSessions::TakeOldest() {
  const TList::iterator oldest = by_use_.begin();
  by_id_.erase(oldest->session.id);  // before the id it views moves away
  THttpSession session = std::move(oldest->session);
  by_use_.erase(oldest);
  return session;
}

bool THttpSessions::JoinById(std::string_view id, std::string_view client_address) {
  TMutexLock lock(mutex_);
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return false;
  const TList::iterator entry = found->second;
  if (entry->session.client_address != client_address) return false;
  entry->last_access = TClock::now();
  by_use_.splice(by_use_.end(), by_use_, entry);
  return true;
}

int THttpSessions::EndIdle(TClock::time_point now) {
  std::vector<THttpSession> ended;
  {
    TMutexLock lock(mutex_);
    while (!by_use_.empty() && now - by_use_.front().last_access >= idle_timeout_) {
      ended.push_back(TakeOldest());
    }
  }
  RunEndEvents(ended);
  return static_cast<int>(ended.size());
}

void THttpSessions::EndAll() {
  std::vector<THttpSession> ended;
  {
    TMutexLock lock(mutex_);
    by_id_.clear();  // before the ids its keys view move away
    ended.reserve(by_use_.size());
    for (TEntry& entry : by_use_) ended.push_back(std::move(entry.session));
    by_use_.clear();
  }
  RunEndEvents(ended);
}

void THttpSessions::RunEndEvents(const std::vector<THttpSession>& ended) {
  if (!events_.on_end) return;
  for (const THttpSession& session : ended) {
    try {
      events_.on_end(session);
    } catch (...) {
      // An end event's failure must not stop the others or the cleaner.
    }
  }
}

std::size_t THttpSessions::Count() {
  TMutexLock lock(mutex_);
  return by_use_.size();
}

bool THttpSessions::IsLive(std::string_view id) {
  TMutexLock lock(mutex_);
  return by_id_.count(id) != 0;
}

}  // namespace velmora
