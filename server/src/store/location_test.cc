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
  init_store_dir(with_env("/some/store"));
  EXPECT_EQ(STORE_DIR(), "/some/store");
  EXPECT_EQ(MESSAGES_DB_PATH(), "/some/store/messages.db");
}

TEST(LocationTest, EmptyOrUnsetVariableGivesTheDevelopmentStore) {
  for (auto value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    init_store_dir(with_env(value));
    std::filesystem::path p(STORE_DIR());
    EXPECT_EQ(p.filename(), "store");
    EXPECT_EQ(p.parent_path().filename(), "tandrel-relay");
    EXPECT_EQ(p.parent_path().parent_path().filename(), "..");
  }
}

}  // namespace
}  // namespace store
