#include "requests/RunGate.h"

namespace velmora {

TRunGate::TRunGate(std::size_t width, std::chrono::milliseconds patience)
    : width_(width), patience_(patience) {}

std::uint64_t TRunGate::Enter() {
  TMutexLock lock(mutex_);
  const std::uint64_t place = next_place_++;
  if (width_ == 0) return place;
  if (waiting_.empty() && counted_.size() < width_) {
    counted_.push_back(TRunner{place, TClock::now()});
    return place;
  }
  TWaiter me;
  me.place = place;
  waiting_.push_back(&me);
  while (!me.admitted) {
    if (waiting_.front() != &me) {
      lock.Wait(me.wake);
      continue;
    }
    // The first in line watches the runners: when the oldest has run for
    // longer than patience, it stops counting and the line moves on.
    if (counted_.empty()) {
      AdmitWaiting();
      continue;
    }
    const TClock::time_point due = counted_.front().since + patience_;
    const TClock::time_point now = TClock::now();
    if (now < due) {
      lock.WaitFor(me.wake, due - now);
    } else if (DropOverdue(now)) {
      AdmitWaiting();
    }
  }
  return place;
}

void TRunGate::Leave(std::uint64_t place) {
  if (width_ == 0) return;
  TMutexLock lock(mutex_);
  for (auto it = counted_.begin(); it != counted_.end(); ++it) {
    if (it->place == place) {
      counted_.erase(it);
      break;
    }
  }
  // Not found: it had run past patience and no longer counted.
  AdmitWaiting();
}

void TRunGate::AdmitWaiting() {
  bool moved = false;
  while (!waiting_.empty() && counted_.size() < width_) {
    TWaiter* waiter = waiting_.front();
    waiting_.pop_front();
    counted_.push_back(TRunner{waiter->place, TClock::now()});
    waiter->admitted = true;
    waiter->wake.notify_one();
    moved = true;
  }
  // The new first in line takes over watching the runners.
  if (moved && !waiting_.empty()) waiting_.front()->wake.notify_one();
}

bool TRunGate::DropOverdue(TClock::time_point now) {
  bool dropped = false;
  while (!counted_.empty() && now - counted_.front().since >= patience_) {
    counted_.pop_front();
    dropped = true;
  }
  return dropped;
}

std::size_t TRunGate::Counted() {
  TMutexLock lock(mutex_);
  return counted_.size();
}

std::size_t TRunGate::Waiting() {
  TMutexLock lock(mutex_);
  return waiting_.size();
}

}  // namespace velmora
