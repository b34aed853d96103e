#pragma once
// The run gate: at most `width` requests run their command at the same time,
// and waiting requests go in in the order they arrived. Every connection has
// a thread of its own; without the gate, a burst of requests makes as many
// threads runnable as there are connections, the scheduler shares the cores
// among all of them (and the clients), and a request's wait depends on luck
// rather than on its place in the line.
//
// A command that runs longer than `patience` (waiting for a slow query, say)
// stops counting against the width: the next waiting request goes in then,
// so a slow command holds up others for at most `patience`, never for its
// whole length.
//
// Thread-safe; Enter and Leave are paired by TRunGate::TPass.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>

#include "text/Mutex.h"

namespace velmora {

class TRunGate {
 public:
  using TClock = std::chrono::steady_clock;

  // `width` 0 lets everything in at once (no gate).
  TRunGate(std::size_t width, std::chrono::milliseconds patience);
  TRunGate(const TRunGate&) = delete;
  TRunGate& operator=(const TRunGate&) = delete;

  // Holds a place in the gate for its scope.
  class TPass {
   public:
    explicit TPass(TRunGate& gate) : gate_(gate), place_(gate.Enter()) {}
    ~TPass() { gate_.Leave(place_); }
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;

   private:
    TRunGate& gate_;
    const std::uint64_t place_;
  };

  // Commands counted against the width now, and requests waiting (for tests).
  std::size_t Counted();
  std::size_t Waiting();

 private:
  struct TRunner {
    std::uint64_t place;
    TClock::time_point since;
  };
  struct TWaiter {
    std::uint64_t place;
    bool admitted = false;
    std::condition_variable wake;
  };

  // Waits for a place; returns its number.
  std::uint64_t Enter() EXCLUDES(mutex_);
  void Leave(std::uint64_t place) EXCLUDES(mutex_);
  // Admits waiters while there is room, first the oldest.
  void AdmitWaiting() REQUIRES(mutex_);
  // Stops counting runners that have run longer than patience; true when
  // one was found.
  bool DropOverdue(TClock::time_point now) REQUIRES(mutex_);

  const std::size_t width_;
  const std::chrono::milliseconds patience_;

  TMutex mutex_;
  std::uint64_t next_place_ GUARDED_BY(mutex_) = 1;
  std::list<TRunner> counted_ GUARDED_BY(mutex_);    // oldest first
  std::deque<TWaiter*> waiting_ GUARDED_BY(mutex_);  // in order of arrival
};

}  // namespace velmora
