/*
 * Tests how TDbConnection handles names and picks a driver. IsValidIdent checks names written as
 * single-byte code-page text. A registry lets only one live connection hold a name at a time,
 * compares names without case, and frees a name when its connection is destroyed or renamed. One
 * test runs that registry under eight threads, and another checks that Open refuses an unknown
 * protocol. Each failure arrives as a TDbError, and its message text is checked word for word.
 */
#include "db/driver/Connection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(Connection, IdentifierRules) {
  struct TCase {
    std::string name;
    bool valid;
  };
  const TCase cases[] = {
      {"Connection_abc_123", true},
      {"_x", true},
      {"Connection_init1_init", true},
      {"Connection_Gr\xFC\xDF"
       "e_1",
       true},  // letters of the code page
      {"\xC9t\xE9", true},
      {"", false},
      {"1abc", false},
      {"Connection_s_12-3", false},
      {"Connection_a b_1", false},
      {"Connection_a.b_1", false},
      {"Connection_\xD7_1", false},  // multiplication sign
      {"Connection_\xB2_1", false},  // superscript two
      {"Connection_\x80_1", false},  // euro sign
  };
  // Each case streams its name so that a failing row shows which text went wrong.
  for (const TCase& c : cases) EXPECT_EQ(IsValidIdent(c.name), c.valid) << c.name;
}

TEST(Connection, NamesAreUniqueAmongLiveConnections) {
  auto first = std::make_unique<TDbConnection>();
  first->SetName("Connection_unique_1");
  TDbConnection second;
  // The upper-case spelling clashes too, so the registry compares names without regard to case.
  for (const char* clash : {"Connection_unique_1", "CONNECTION_UNIQUE_1"}) {
    try {
      second.SetName(clash);
      ADD_FAILURE() << clash;
    } catch (const TDbError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("A connection named ") + clash + " already exists");
    }
  }
  // A refused SetName leaves the previous name, empty here, in place.
  EXPECT_EQ(second.Name(), "");
  try {
    second.SetName("Connection_s_12-3");
    FAIL();
  } catch (const TDbError& e) {
    EXPECT_STREQ(e.what(), "Connection name \"Connection_s_12-3\" is not a valid identifier");
  }

  second.SetName("Connection_unique_2");
  // Renaming second to the first name afterwards works only because destroying first released that
  // name.
  first.reset();  // frees its name
  second.SetName("Connection_unique_1");
  TDbConnection third;
  // This succeeds only if renaming second away from ..._2 released that name.
  third.SetName("Connection_unique_2");  // given up by the rename
  EXPECT_EQ(second.Name(), "Connection_unique_1");
}

TEST(Connection, RegistryHoldsUnderConcurrentNaming) {
  // Every thread names connections from the same small set of names; at any
  // moment a name belongs to at most one live connection.
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&clashes] {
      for (int i = 0; i < 500; ++i) {
        TDbConnection connection;
        try {
          // With i % 4, all 4000 attempts share four names, so threads contend all the time; a
          // clash throws and is only counted.
          connection.SetName("Connection_race_" + std::to_string(i % 4));
        } catch (const TDbError&) {
          ++clashes;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  TDbConnection after;
  // Every thread has joined and destroyed its connections, so all four names must be free here; a
  // leftover registry entry would throw. Each rename of after also frees its previous name.
  for (int i = 0; i < 4; ++i) after.SetName("Connection_race_" + std::to_string(i));
  // The clash count differs from run to run, so it is reported but never asserted.
  SUCCEED() << clashes.load() << " clashes";
}

TEST(Connection, DriverIsChosenByProtocolName) {
  // "SQLite-3" differs from the supported "sqlite-3" only in case, which shows protocol names are
  // matched exactly; the empty name is refused as well.
  const char* unsupported[] = {"ado", "postgresql", "", "SQLite-3"};
  for (const char* protocol : unsupported) {
    TDbConnection connection;
    connection.Settings().protocol = protocol;
    try {
      connection.Open();
      ADD_FAILURE() << protocol;
    } catch (const TDbError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported database protocol: ") + protocol);
    }
    // A failed Open must leave the connection closed.
    EXPECT_FALSE(connection.IsOpen());
  }
}

}  // namespace
}  // namespace velmora
