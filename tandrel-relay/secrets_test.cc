#include "tandrel-relay/secrets.h"

#include <gtest/gtest.h>

namespace {

TEST(Secrets, ComparesWholeStrings) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(secrets::equal_constant_time(token, token));
  EXPECT_TRUE(secrets::equal_constant_time("", ""));
  // A difference anywhere counts, however late; so does a prefix.
  for (std::string other : {"1123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdee",
                            "0123456789abcdef0123456789abcde", ""}) {
    EXPECT_FALSE(secrets::equal_constant_time(token, other)) << other;
    EXPECT_FALSE(secrets::equal_constant_time(other, token)) << other;
  }
  EXPECT_FALSE(secrets::equal_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Secrets, RandomHexIsFreshEachTime) {
  const std::string a = secrets::random_hex(16), b = secrets::random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
