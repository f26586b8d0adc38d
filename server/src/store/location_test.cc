#include "store/location.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace store {
namespace {

sys::Sys with_env(std::optional<std::string> value) {
  sys::Sys s = sys::real();
  s.get_env = [value](const std::string& name) -> std::optional<std::string> {
    if (name == "WHATSAPP_DB_DIR") return value;
    return std::nullopt;
  };
  return s;
}

TEST(LocationTest, EnvironmentVariableWins) {
  init_store_dir(with_env("/some/store"), "/fallback");
  EXPECT_EQ(STORE_DIR(), "/some/store");
  EXPECT_EQ(MESSAGES_DB_PATH(), "/some/store/messages.db");
}

TEST(LocationTest, EmptyOrUnsetVariableGivesTheFallback) {
  for (auto value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    init_store_dir(with_env(value), "/fallback/store");
    EXPECT_EQ(STORE_DIR(), "/fallback/store");
    EXPECT_EQ(MESSAGES_DB_PATH(), "/fallback/store/messages.db");
  }
}

TEST(LocationTest, TheDevelopmentStoreLiesBesideTheServerDirectory) {
  EXPECT_EQ(development_store("/src/server"), "/src/server/../tandrel-relay/store");
}

}  // namespace
}  // namespace store
