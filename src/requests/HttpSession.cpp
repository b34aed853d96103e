#include "requests/HttpSession.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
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
  std::string id;
  id.reserve(kSessionIdLength);
  std::uint8_t bytes[32];
  while (id.size() < kSessionIdLength) {
    FillRandom(bytes, sizeof bytes);
    for (std::uint8_t byte : bytes) {
      if (byte >= kUnbiasedLimit) continue;
      id.push_back(kIdAlphabet[byte % kIdAlphabet.size()]);
      if (id.size() == kSessionIdLength) break;
    }
  }
  return id;
}

THttpSessions::THttpSessions(std::chrono::milliseconds idle_timeout, THttpSessionEvents events)
    : idle_timeout_(idle_timeout), events_(std::move(events)) {}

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

THttpSessions::TJoin THttpSessions::FindOrStart(const std::vector<std::string>& cookie_ids,
                                                const std::string& client_address) {
  TJoin join;
  {
    TMutexLock lock(mutex_);
    const TClock::time_point now = TClock::now();
    for (const std::string& id : cookie_ids) {
      auto it = sessions_.find(id);
      if (it == sessions_.end() || it->second.session.client_address != client_address) continue;
      it->second.last_access = now;
      join.session = it->second.session;
      return join;
    }
    std::string id = NewSessionId();
    while (sessions_.count(id) != 0) id = NewSessionId();
    join.session = THttpSession{id, client_address};
    join.started = true;
    sessions_.emplace(std::move(id), TEntry{join.session, now});
  }
  if (events_.on_start) events_.on_start(join.session);
  return join;
}

int THttpSessions::EndIdle(TClock::time_point now) {
  std::vector<THttpSession> ended;
  {
    TMutexLock lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second.last_access >= idle_timeout_) {
        ended.push_back(std::move(it->second.session));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  RunEndEvents(ended);
  return static_cast<int>(ended.size());
}

void THttpSessions::EndAll() {
  std::vector<THttpSession> ended;
  {
    TMutexLock lock(mutex_);
    for (auto& [id, entry] : sessions_) ended.push_back(std::move(entry.session));
    sessions_.clear();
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
  return sessions_.size();
}

bool THttpSessions::IsLive(const std::string& id) {
  TMutexLock lock(mutex_);
  return sessions_.count(id) != 0;
}

}  // namespace velmora
