#include "requests/HttpSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

struct TEventLog {
  std::mutex mutex;
  std::vector<THttpSession> started;
  std::vector<THttpSession> ended;

  THttpSessionEvents Events() {
    return {[this](const THttpSession& s) {
              std::lock_guard lock(mutex);
              started.push_back(s);
            },
            [this](const THttpSession& s) {
              std::lock_guard lock(mutex);
              ended.push_back(s);
            }};
  }
};

TEST(HttpSessionTest, IdsAreFifteenLettersAndDigitsAndDiffer) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewSessionId();
    ASSERT_EQ(id.size(), kSessionIdLength);
    for (char c : id) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
      characters.insert(c);
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(characters.size(), 62u);  // every letter and digit turns up in 30000 draws
}

TEST(HttpSessionTest, JoinsOnlyTheSameIdFromTheSameAddress) {
  TEventLog log;
  THttpSessions sessions(1h, log.Events());
  const auto first = sessions.FindOrStart({}, "10.0.0.1");
  ASSERT_TRUE(first.started);
  const std::string id = first.session.id;

  const auto again = sessions.FindOrStart({"unknown", id}, "10.0.0.1");
  EXPECT_FALSE(again.started);
  EXPECT_EQ(again.session.id, id);

  const auto other_address = sessions.FindOrStart({id}, "10.0.0.2");
  EXPECT_TRUE(other_address.started);
  EXPECT_NE(other_address.session.id, id);
  EXPECT_EQ(other_address.session.client_address, "10.0.0.2");

  std::string other_case = id;
  std::transform(other_case.begin(), other_case.end(), other_case.begin(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c);
  });
  EXPECT_TRUE(sessions.FindOrStart({other_case}, "10.0.0.1").started);

  EXPECT_EQ(sessions.Count(), 3u);
  ASSERT_EQ(log.started.size(), 3u);
  EXPECT_EQ(log.started[0].id, id);
  EXPECT_EQ(log.started[0].client_address, "10.0.0.1");
  EXPECT_TRUE(log.ended.empty());
}

TEST(HttpSessionTest, IdleSessionsEndAndJoiningKeepsThemAlive) {
  TEventLog log;
  THttpSessions sessions(1000ms, log.Events());
  const std::string kept = sessions.FindOrStart({}, "10.0.0.1").session.id;
  const std::string idle = sessions.FindOrStart({}, "10.0.0.1").session.id;
  const auto start = THttpSessions::TClock::now();  // both were last joined before this

  EXPECT_EQ(sessions.EndIdle(start + 500ms), 0);
  std::this_thread::sleep_for(5ms);
  sessions.FindOrStart({kept}, "10.0.0.1");  // joined again: its idle time starts anew
  EXPECT_EQ(sessions.EndIdle(start + 1000ms), 1);
  ASSERT_EQ(log.ended.size(), 1u);
  EXPECT_EQ(log.ended[0].id, idle);
  EXPECT_FALSE(sessions.IsLive(idle));
  EXPECT_TRUE(sessions.IsLive(kept));

  // An ended session's cookie starts a new one.
  EXPECT_TRUE(sessions.FindOrStart({idle}, "10.0.0.1").started);
}

TEST(HttpSessionTest, EndAllRunsEveryEndEventOnceOutsideTheLock) {
  TEventLog log;
  THttpSessions* self = nullptr;
  std::size_t count_seen_in_event = 99;
  THttpSessionEvents events = log.Events();
  auto record_end = events.on_end;
  events.on_end = [&](const THttpSession& s) {
    count_seen_in_event = self->Count();  // would deadlock if called under the lock
    record_end(s);
    throw std::runtime_error("ignored");  // one failing event does not stop the others
  };
  THttpSessions sessions(1h, events);
  self = &sessions;
  for (int i = 0; i < 3; ++i) sessions.FindOrStart({}, "::1");
  sessions.EndAll();
  sessions.EndAll();
  EXPECT_EQ(log.ended.size(), 3u);
  EXPECT_EQ(count_seen_in_event, 0u);
  EXPECT_EQ(sessions.Count(), 0u);
}

TEST(HttpSessionTest, CleanerEndsIdleSessions) {
  TEventLog log;
  THttpSessions sessions(10ms, log.Events());
  sessions.StartCleaner();
  const std::string id = sessions.FindOrStart({}, "10.0.0.1").session.id;
  for (int i = 0; i < 1000 && sessions.IsLive(id); ++i) std::this_thread::sleep_for(10ms);
  sessions.StopCleaner();
  EXPECT_FALSE(sessions.IsLive(id));
  std::lock_guard lock(log.mutex);
  ASSERT_EQ(log.ended.size(), 1u);
  EXPECT_EQ(log.ended[0].id, id);
}

}  // namespace
}  // namespace velmora
