#include "requests/HttpSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

// A client without a cookie jar starts a session with every request: past
// the ceiling the least recently joined end, each once, through the end
// event; a session joined again moves to the back of the line.
TEST(HttpSessionTest, CeilingEndsTheLeastRecentlyJoinedFirst) {
  TEventLog log;
  THttpSessions sessions(1h, log.Events(), /*max_sessions=*/3);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(sessions.FindOrStart({}, "10.0.0.1").session.id);
  EXPECT_TRUE(log.ended.empty());

  // ids[0] is joined again: ids[1] is now the least recently joined.
  EXPECT_FALSE(sessions.FindOrStart({ids[0]}, "10.0.0.1").started);
  const std::string fourth = sessions.FindOrStart({}, "10.0.0.9").session.id;
  ASSERT_EQ(log.ended.size(), 1u);
  EXPECT_EQ(log.ended[0].id, ids[1]);
  EXPECT_EQ(log.ended[0].client_address, "10.0.0.1");
  EXPECT_FALSE(sessions.IsLive(ids[1]));
  EXPECT_EQ(sessions.Count(), 3u);

  // Its cookie starts a new session now; that in turn ends ids[2].
  const auto again = sessions.FindOrStart({ids[1]}, "10.0.0.1");
  EXPECT_TRUE(again.started);
  ASSERT_EQ(log.ended.size(), 2u);
  EXPECT_EQ(log.ended[1].id, ids[2]);

  // Many more: the line moves on, every session ends exactly once, and the
  // ones joined last survive.
  for (int i = 0; i < 100; ++i) {
    sessions.FindOrStart({}, "10.0.0.2");
    sessions.FindOrStart({fourth}, "10.0.0.9");  // kept alive by being joined
  }
  EXPECT_EQ(sessions.Count(), 3u);
  EXPECT_TRUE(sessions.IsLive(fourth));
  EXPECT_EQ(log.started.size(), 105u);
  EXPECT_EQ(log.ended.size(), 102u);
  std::set<std::string> ended_ids;
  for (const THttpSession& s : log.ended) ended_ids.insert(s.id);
  EXPECT_EQ(ended_ids.size(), log.ended.size()) << "an end event ran twice";
  sessions.EndAll();
  EXPECT_EQ(log.ended.size(), 105u);
}

// Many request threads at the ceiling, with the cleaner running: every
// session that started ends exactly once, and never more are live.
// A front end that sends its session id in a field and no cookie starts a
// session with every request; naming its own session joins that one, so the
// ceiling ends the one-off sessions and not the one in use.
TEST(HttpSessionTest, JoiningByIdKeepsASessionInUse) {
  TEventLog log;
  THttpSessions sessions(1h, log.Events(), /*max_sessions=*/3);
  const std::string own = sessions.FindOrStart({}, "10.0.0.1").session.id;
  for (int i = 0; i < 20; ++i) {
    sessions.FindOrStart({}, "10.0.0.1");  // no cookie: a new session each time
    EXPECT_TRUE(sessions.JoinById(own, "10.0.0.1"));
  }
  EXPECT_TRUE(sessions.IsLive(own));
  EXPECT_EQ(log.ended.size(), 18u);

  // Another address, or an id that is not live, joins nothing.
  EXPECT_FALSE(sessions.JoinById(own, "10.0.0.2"));
  EXPECT_FALSE(sessions.JoinById("NoSuchSession12", "10.0.0.1"));
  for (int i = 0; i < 3; ++i) sessions.FindOrStart({}, "10.0.0.1");
  EXPECT_FALSE(sessions.IsLive(own));
}

TEST(HttpSessionTest, CeilingHoldsUnderConcurrentStarts) {
  TEventLog log;
  THttpSessions sessions(1h, log.Events(), /*max_sessions=*/50);
  sessions.StartCleaner();
  std::vector<std::thread> threads;
  std::atomic<std::size_t> most_live{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string mine;
      for (int i = 0; i < 2000; ++i) {
        const auto join = sessions.FindOrStart({mine}, "10.0.0." + std::to_string(t));
        if (i % 3 == 0) mine = join.session.id;  // sometimes a client with a cookie jar
        std::size_t live = sessions.Count();
        std::size_t seen = most_live.load();
        while (live > seen && !most_live.compare_exchange_weak(seen, live)) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  sessions.StopCleaner();
  EXPECT_LE(most_live.load(), 50u);
  sessions.EndAll();
  std::lock_guard lock(log.mutex);
  std::multiset<std::string> started, ended;
  for (const THttpSession& s : log.started) started.insert(s.id);
  for (const THttpSession& s : log.ended) ended.insert(s.id);
  EXPECT_EQ(started, ended);
  EXPECT_EQ(std::set<std::string>(ended.begin(), ended.end()).size(), ended.size());
}

// End events of sessions that the ceiling ends run outside the lock, on the
// thread of the request that started the new one, before its start event.
TEST(HttpSessionTest, CeilingEndEventsRunOutsideTheLockBeforeTheStart) {
  THttpSessions* self = nullptr;
  std::vector<std::string> order;
  THttpSessionEvents events;
  events.on_start = [&](const THttpSession& s) { order.push_back("start " + s.id); };
  events.on_end = [&](const THttpSession& s) {
    order.push_back("end " + s.id + " live " + std::to_string(self->Count()));
  };
  THttpSessions sessions(1h, events, /*max_sessions=*/1);
  self = &sessions;
  const std::string first = sessions.FindOrStart({}, "::1").session.id;
  const std::string second = sessions.FindOrStart({}, "::1").session.id;
  const std::vector<std::string> expected = {"start " + first, "end " + first + " live 1",
                                             "start " + second};
  EXPECT_EQ(order, expected);
}

// Idle sessions end oldest first, whatever the order they started in.
TEST(HttpSessionTest, IdleEndsFollowTheLastJoin) {
  TEventLog log;
  THttpSessions sessions(1000ms, log.Events());
  const std::string a = sessions.FindOrStart({}, "10.0.0.1").session.id;
  const std::string b = sessions.FindOrStart({}, "10.0.0.1").session.id;
  std::this_thread::sleep_for(5ms);
  const auto joined_a = THttpSessions::TClock::now();
  sessions.FindOrStart({a}, "10.0.0.1");
  EXPECT_EQ(sessions.EndIdle(joined_a + 999ms), 1);
  ASSERT_EQ(log.ended.size(), 1u);
  EXPECT_EQ(log.ended[0].id, b);
  EXPECT_EQ(sessions.EndIdle(joined_a + 2000ms), 1);
  EXPECT_EQ(log.ended.back().id, a);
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
