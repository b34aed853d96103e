#pragma once
// HTTP sessions: the cookie-keyed sessions that the HTTP layer finds or
// starts for every request it hands on. A session belongs to the client
// address that started it and ends after an idle time-out (checked once a
// second by a cleaner thread) or when the server stops.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text/Mutex.h"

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
// drawn from getrandom(2). Throws std::system_error when the OS has no
// randomness to give.
std::string NewSessionId();

class THttpSessions {
 public:
  using TClock = std::chrono::steady_clock;

  // `idle_timeout`: a session no request has joined for this long ends.
  THttpSessions(std::chrono::milliseconds idle_timeout, THttpSessionEvents events);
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
  // trying the ids in order; otherwise starts a new session for the address
  // (its start event runs before this returns).
  TJoin FindOrStart(const std::vector<std::string>& cookie_ids, const std::string& client_address);

  // Ends every session whose idle time-out has passed at `now`; returns how
  // many ended. The cleaner calls it once a second.
  int EndIdle(TClock::time_point now);
  // Ends every live session (end events run).
  void EndAll();

  std::size_t Count();
  bool IsLive(const std::string& id);

 private:
  struct TEntry {
    THttpSession session;
    TClock::time_point last_access;
  };

  void RunEndEvents(const std::vector<THttpSession>& ended);
  void CleanerLoop();

  const std::chrono::milliseconds idle_timeout_;
  const THttpSessionEvents events_;

  TMutex mutex_;
  std::map<std::string, TEntry> sessions_ GUARDED_BY(mutex_);  // by id
  bool cleaner_stop_ GUARDED_BY(mutex_) = false;
  std::condition_variable cleaner_wake_;
  std::thread cleaner_;  // touched only by StartCleaner/StopCleaner
};

}  // namespace velmora
