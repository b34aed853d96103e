#include "requests/Monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(AddressRulesTest, MatchesAddressesAndBlocks) {
  const struct {
    std::string rules;
    std::string client;
    bool allowed;
  } cases[] = {
      {"127.0.0.1, ::1", "127.0.0.1", true},
      {"127.0.0.1, ::1", "::1", true},
      {"127.0.0.1, ::1", "127.0.0.2", false},
      {"127.0.0.1, ::1", "::2", false},
      {"", "127.0.0.1", false},
      {" , ,", "127.0.0.1", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      // Prefixes that end inside a byte.
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"192.168.4.0/22", "192.168.3.255", false},
      {"fd00::/7", "fdff::1", true},
      {"fd00::/7", "fe00::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      // Host bits set in the block's address do not matter.
      {"10.1.2.3/8", "10.200.0.1", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "203.0.113.9", true},
      // IPv4 and its IPv4-mapped IPv6 form are one client.
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/31", "127.0.0.0", true},
      {"::1/128", "::1", true},
      // A zone on the client's address names no other address.
      {"fe80::1", "fe80::1%eth0", true},
      {"\t127.0.0.1\t", "127.0.0.1", true},
      // No client address (a test request) matches nothing.
      {"0.0.0.0/0, ::/0", "", false},
      {"0.0.0.0/0, ::/0", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules + " | " + c.client);
    std::vector<std::string> bad;
    EXPECT_EQ(TAddressRules::Parse(c.rules, &bad).Allows(c.client), c.allowed);
    EXPECT_TRUE(bad.empty());
  }
}

TEST(AddressRulesTest, LeavesOutWhatIsNoAddressOrBlock) {
  std::vector<std::string> bad;
  const TAddressRules rules = TAddressRules::Parse(
      "localhost, 10.0.0.1/33, ::1/129, 10.0.0.1/, 10.0.0.1/x, 10.0.0.1/8/8, 1.2.3, "
      "fe80::1%eth0, 10.0.0.1/-1, 10.0.0.1/ 8, 127.0.0.1",
      &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"localhost", "10.0.0.1/33", "::1/129", "10.0.0.1/",
                                           "10.0.0.1/x", "10.0.0.1/8/8", "1.2.3", "fe80::1%eth0",
                                           "10.0.0.1/-1", "10.0.0.1/ 8"}));
  // The good entry after them still counts; the bad ones allow nothing.
  EXPECT_TRUE(rules.Allows("127.0.0.1"));
  EXPECT_FALSE(rules.Allows("10.0.0.1"));
  EXPECT_FALSE(rules.Allows("::1"));
}

}  // namespace
}  // namespace velmora
