// The sends waiting for a click: each token works once, within its time, and the store stays
// bounded however many sends an assistant starts.
#include "policy/send_tokens.h"

#include <gtest/gtest.h>

#include <set>

namespace policy {
namespace {

PendingSend pending(double deadline, const std::string& text = "hi") {
  mcp::json args = {{"recipient", "123"}, {"message", text}};
  return {"send_message", args, send_digest("send_message", args, "Send " + text + "?"), deadline};
}

TEST(SendTokens, ATokenIsTakenOnceAndOnlyWithinItsTime) {
  using Status = SendTokens::Status;
  SendTokens tokens;
  const std::string a = tokens.issue(pending(1120), 1000);
  const std::string b = tokens.issue(pending(1120, "other"), 1000);
  EXPECT_EQ(a.size(), 2 * SEND_TOKEN_BYTES);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);

  SendTokens::Taken first = tokens.take(a, 1119.9);
  ASSERT_EQ(first.status, Status::taken);
  EXPECT_EQ(first.send->args["message"], "hi") << "each token stands for its own send";
  EXPECT_EQ(tokens.take(a, 1119.9).status, Status::unknown) << "replayed";
  EXPECT_EQ(tokens.take(b, 1120).status, Status::expired) << "at its deadline";
  EXPECT_EQ(tokens.take(b, 1000).status, Status::unknown) << "an expired token is gone too";
  EXPECT_EQ(tokens.take("", 1000).status, Status::unknown);
  EXPECT_EQ(tokens.take(std::string(32, '0'), 1000).status, Status::unknown);
}

TEST(SendTokens, TheStoreKeepsAtMostTheBoundForgettingTheNearestEndFirst) {
  SendTokens tokens;
  const std::string expired = tokens.issue(pending(1010), 1000);
  const std::string nearest = tokens.issue(pending(1500), 1000);
  std::set<std::string> later;
  for (std::size_t i = 0; i + 1 < MAX_PENDING_SENDS; ++i) {
    later.insert(tokens.issue(pending(2000 + static_cast<double>(i)), 1020));
  }
  EXPECT_EQ(tokens.size(), MAX_PENDING_SENDS) << "the expired one made room";
  const std::string newest = tokens.issue(pending(3000), 1020);
  EXPECT_EQ(tokens.size(), MAX_PENDING_SENDS);
  EXPECT_EQ(tokens.take(nearest, 1020).status, SendTokens::Status::unknown);
  EXPECT_EQ(tokens.take(newest, 1020).status, SendTokens::Status::taken);
  EXPECT_EQ(tokens.take(*later.begin(), 1020).status, SendTokens::Status::taken);
  EXPECT_EQ(tokens.take(expired, 1000).status, SendTokens::Status::unknown);
}

}  // namespace
}  // namespace policy
