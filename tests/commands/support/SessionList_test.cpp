/*
 * Tests TSessionList, a set of session ids in which Add and Remove report whether anything
 * changed. Ids match without regard to letter case, including the high-byte letters of the first
 * test.
 */
#include "commands/support/SessionList.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(SessionListTest, IdsCompareWithoutLetterCaseAndStandOnce) {
  TSessionList list;
  EXPECT_TRUE(list.Add("AbC\xC9"));   // É
  EXPECT_FALSE(list.Add("abc\xE9"));  // é: the same id
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_TRUE(list.Contains("ABC\xC9"));
  EXPECT_FALSE(list.Contains("AbC")) << "a prefix is another id";
  EXPECT_TRUE(list.Remove("aBc\xE9"));
  EXPECT_FALSE(list.Remove("AbC\xC9"));
  EXPECT_EQ(list.Count(), 0u);
}

TEST(SessionListTest, ConcurrentLoginsAndLogouts) {
  TSessionList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = "s" + std::to_string(t) + "_" + std::to_string(i);
        list.Add(id);
        list.Add("shared");
        EXPECT_TRUE(list.Contains(id));
        if (i % 2 == 0) {
          EXPECT_TRUE(list.Remove(id));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each of the 8 threads keeps its 250 odd-numbered ids, and "shared" is stored once however many
  // threads add it: 8 × 250 + 1.
  EXPECT_EQ(list.Count(), 8u * 250u + 1u);
}

}  // namespace
}  // namespace velmora
