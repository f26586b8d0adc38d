// One-use tokens: each is taken once and only within its time, the table stays bounded
// however many are issued, and an entry tells whether it still stands for what it was
// issued for.
#include "sys/one_use.h"

#include <gtest/gtest.h>

#include <set>

namespace sys {
namespace {

using Tokens = OneUseTokens<std::string, 8>;

Tokens::Entry entry(double deadline, const std::string& value = "hi") {
  return {value, "digest of " + value, deadline};
}

TEST(OneUseTokens, ATokenIsTakenOnceAndOnlyWithinItsTime) {
  using Status = Tokens::Status;
  Tokens tokens;
  const std::string a = tokens.issue(entry(1120), 1000);
  const std::string b = tokens.issue(entry(1120, "other"), 1000);
  EXPECT_EQ(a.size(), 2 * ONE_USE_TOKEN_BYTES);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(tokens.knows(a));

  Tokens::Taken first = tokens.take(a, 1119.9);
  ASSERT_EQ(first.status, Status::taken);
  EXPECT_EQ(first.entry->value, "hi") << "each token stands for its own entry";
  EXPECT_FALSE(tokens.knows(a));
  EXPECT_EQ(tokens.take(a, 1119.9).status, Status::unknown) << "replayed";
  Tokens::Taken late = tokens.take(b, 1120);
  EXPECT_EQ(late.status, Status::expired) << "at its deadline";
  EXPECT_TRUE(late.matches("digest of other")) << "an expired entry still says what it was";
  EXPECT_EQ(tokens.take(b, 1000).status, Status::unknown) << "an expired token is gone too";
  EXPECT_EQ(tokens.take("", 1000).status, Status::unknown);
  EXPECT_EQ(tokens.take(std::string(32, '0'), 1000).status, Status::unknown);
}

TEST(OneUseTokens, AnEntryMatchesOnlyTheDigestItWasIssuedWith) {
  Tokens tokens;
  const std::string a = tokens.issue(entry(2000), 1000);
  Tokens::Taken taken = tokens.take(a, 1000);
  EXPECT_TRUE(taken.matches("digest of hi"));
  for (const char* other : {"digest of hI", "digest of h", "digest of hi ", ""}) {
    EXPECT_FALSE(taken.matches(other)) << other;
  }
  EXPECT_FALSE(tokens.take(a, 1000).matches("digest of hi")) << "an unknown token matches nothing";
}

TEST(OneUseTokens, TheTableKeepsAtMostItsBoundForgettingTheNearestEndFirst) {
  Tokens tokens;
  const std::string expired = tokens.issue(entry(1010), 1000);
  const std::string nearest = tokens.issue(entry(1500), 1000);
  std::set<std::string> later;
  for (std::size_t i = 0; i + 1 < 8; ++i) {
    later.insert(tokens.issue(entry(2000 + static_cast<double>(i)), 1020));
  }
  EXPECT_EQ(tokens.size(), 8u) << "the expired one made room";
  const std::string newest = tokens.issue(entry(3000), 1020);
  EXPECT_EQ(tokens.size(), 8u);
  EXPECT_EQ(tokens.take(nearest, 1020).status, Tokens::Status::unknown);
  EXPECT_EQ(tokens.take(newest, 1020).status, Tokens::Status::taken);
  EXPECT_EQ(tokens.take(*later.begin(), 1020).status, Tokens::Status::taken);
  EXPECT_EQ(tokens.take(expired, 1000).status, Tokens::Status::unknown);
}

}  // namespace
}  // namespace sys
