#pragma once
// Marks the calling thread, for the life of a TOutsideWait, as waiting for
// something outside the process: a database server's answer, a client's
// bytes. A thread pool that starts more threads while some are held up
// gives each of its threads a slot (SetSlot); the slot then holds the
// steady-clock ticks when the wait began, 0 when there is none. Threads
// without a slot pay one thread-local read per scope.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora {

class TOutsideWait {
 public:
  TOutsideWait() : slot_(Slot()) {
    if (slot_ != nullptr) {
      slot_->store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
    }
  }
  ~TOutsideWait() {
    if (slot_ != nullptr) slot_->store(0, std::memory_order_relaxed);
  }
  TOutsideWait(const TOutsideWait&) = delete;
  TOutsideWait& operator=(const TOutsideWait&) = delete;

  // The calling thread's slot from now on; nullptr for none. The slot must
  // outlive the thread's use of it.
  static void SetSlot(std::atomic<std::int64_t>* slot) { Slot() = slot; }

 private:
  static std::atomic<std::int64_t>*& Slot() {
    thread_local std::atomic<std::int64_t>* slot = nullptr;
    return slot;
  }

  std::atomic<std::int64_t>* const slot_;
};

}  // namespace velmora
