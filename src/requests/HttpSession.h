#pragma once
// HTTP sessions: the cookie-keyed sessions that the HTTP layer finds or
// starts for every request it hands on. A session belongs to the client
// address that started it and ends after an idle time-out (checked once a
// second by a cleaner thread), when the server stops, or when starting a new
// one would pass the ceiling on live sessions (the least recently joined
// ends first). A client without a cookie jar starts a session with every
// request, so the ceiling is what bounds their number.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"

namespace velmora {

// The name of the session cookie.
inline constexpr std::string_view kSessionCookieName = "IDHTTPSESSIONID";
// Length of a session id: letters and digits.
inline constexpr std::size_t kSessionIdLength = 15;

struct THttpSession {
  std::string id;              // 15 letters and digits
  std::string client_address;  // the address that started it (IPv4 dotted)
};

// Called outside every lock of this unit: on the request's thread for a start,
// on the cleaner thread (or the thread calling EndAll) for an end. An end
// event runs exactly once per session.
struct THttpSessionEvents {
  std::function<void(const THttpSession&)> on_start;
  std::function<void(const THttpSession&)> on_end;
};

// A new random session id: kSessionIdLength characters from [A-Za-z0-9],
// drawn from getrandom(2) (fetched in batches per thread, every byte used
// once). Throws std::system_error when the OS has no randomness to give.
std::string NewSessionId();

class THttpSessions {
 public:
  using TClock = std::chrono::steady_clock;

  // `idle_timeout`: a session no request has joined for this long ends.
  // `max_sessions`: live sessions at most (0: no ceiling); starting one more
  // first ends the least recently joined.
  THttpSessions(std::chrono::milliseconds idle_timeout, THttpSessionEvents events,
                std::size_t max_sessions = 0);
  // Stops the cleaner; ends no session (EndAll does that).
  ~THttpSessions();
  THttpSessions(const THttpSessions&) = delete;
  THttpSessions& operator=(const THttpSessions&) = delete;

  // Starts / stops the cleaner thread that ends idle sessions once a second.
  void StartCleaner();
  void StopCleaner();

  struct TJoin {
    THttpSession session;
    bool started = false;  // a new session: its cookie must be set
  };
  // Joins the live session whose id equals one of `cookie_ids` exactly
  // (letter case counts) and whose client address equals `client_address`,
  // trying the ids in order; otherwise starts a new session for the address.
  // Before this returns, the end events of sessions that the ceiling ended
  // run, then the new session's start event. O(1) per id tried; the lock is
  // held for the lookups and list changes only (ids are drawn and events run
  // outside it).
  TJoin FindOrStart(const std::vector<std::string_view>& cookie_ids,
                    std::string_view client_address);

  // Counts as a join of the live session `id` started by `client_address`,
  // if there is one (its idle time starts again and the ceiling ends it
  // last): for a request that names its session by a field instead of the
  // cookie. False when there is none.
  bool JoinById(std::string_view id, std::string_view client_address);

  // Ends every session whose idle time-out has passed at `now`; returns how
  // many ended. The cleaner calls it once a second. Costs the number ended.
  int EndIdle(TClock::time_point now);
  // Ends every live session (end events run).
  void EndAll();

  std::size_t Count();
  bool IsLive(std::string_view id);

 private:
  struct TEntry {
    THttpSession session;
    TClock::time_point last_access;
  };
  using TList = std::list<TEntry>;

  // Takes the least recently joined session out of both containers.
  THttpSession TakeOldest() REQUIRES(mutex_);
  void RunEndEvents(const std::vector<THttpSession>& ended);
  void CleanerLoop();

  const std::chrono::milliseconds idle_timeout_;
  const THttpSessionEvents events_;
  const std::size_t max_sessions_;

  TMutex mutex_;
  // Live sessions, least recently joined first; so also in the order of
  // last_access, which is taken under the lock.
  TList by_use_ GUARDED_BY(mutex_);
  // The same sessions by id; a key views the id inside its by_use_ entry.
  std::unordered_map<std::string_view, TList::iterator> by_id_ GUARDED_BY(mutex_);
  bool cleaner_stop_ GUARDED_BY(mutex_) = false;
  std::condition_variable cleaner_wake_;
  std::thread cleaner_;  // touched only by StartCleaner/StopCleaner
};

}  // namespace velmora
