#include "requests/RunGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

void WaitUntil(const std::function<bool()>& done) {
  const auto until = TClock::now() + 10s;
  while (!done() && TClock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

TEST(RunGateTest, WaitingRequestsGoInInTheOrderTheyCame) {
  TRunGate gate(1, 10s);
  auto first = std::make_unique<TRunGate::TPass>(gate);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      TRunGate::TPass pass(gate);
      std::lock_guard<std::mutex> lock(order_mutex);
      order.push_back(i);
    });
    // Each one is in the line before the next comes.
    WaitUntil([&] { return gate.Waiting() == std::size_t(i + 1); });
  }
  EXPECT_EQ(gate.Counted(), 1u);
  first.reset();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.Counted(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

// Commands that run long (blocked in a slow query) stop counting after the
// patience: the line moves on without them, and their leaving later does
// not free a place twice.
TEST(RunGateTest, ACommandRunningPastPatienceStopsHoldingUpOthers) {
  TRunGate gate(2, 50ms);
  auto slow1 = std::make_unique<TRunGate::TPass>(gate);
  auto slow2 = std::make_unique<TRunGate::TPass>(gate);
  const auto start = TClock::now();
  std::atomic<bool> in{false};
  std::thread next([&] {
    TRunGate::TPass pass(gate);
    in = true;
  });
  next.join();
  const auto waited = TClock::now() - start;
  EXPECT_TRUE(in);
  EXPECT_GE(waited, 45ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(gate.Counted(), 0u);  // both slow ones were past patience

  // The slow ones leave: no place is freed twice, the width still holds.
  slow1.reset();
  slow2.reset();
  TRunGate::TPass a(gate), b(gate);
  EXPECT_EQ(gate.Counted(), 2u);
  std::atomic<bool> third_in{false};
  std::thread third([&] {
    TRunGate::TPass pass(gate);
    third_in = true;
  });
  WaitUntil([&] { return gate.Waiting() == 1u; });
  EXPECT_FALSE(third_in);
  third.join();  // a and b go past patience
  EXPECT_TRUE(third_in);
}

TEST(RunGateTest, WidthZeroLetsEveryoneIn) {
  TRunGate gate(0, 10ms);
  std::vector<std::unique_ptr<TRunGate::TPass>> passes;
  for (int i = 0; i < 100; ++i) passes.push_back(std::make_unique<TRunGate::TPass>(gate));
  EXPECT_EQ(gate.Waiting(), 0u);
  EXPECT_EQ(gate.Counted(), 0u);
}

TEST(RunGateTest, ManyThreadsNeverExceedTheWidth) {
  TRunGate gate(3, 10s);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        TRunGate::TPass pass(gate);
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(gate.Counted(), 0u);
}

}  // namespace
}  // namespace velmora
