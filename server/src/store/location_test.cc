#include "store/location.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/recorder.h"
#include "testing/store_dir.h"

namespace store {
namespace {

using test_support::Recorder;

// A machine whose WHATSAPP_DB_DIR is `value`, or unset.
Recorder with_env(const std::optional<std::string>& value) {
  Recorder rec = test_support::isolated();
  if (value) rec.env["WHATSAPP_DB_DIR"] = *value;
  return rec;
}

TEST(LocationTest, EnvironmentVariableWins) {
  test_support::ScopedStoreDir restore(STORE_DIR());
  Recorder rec = with_env("/some/store");
  init_store_dir(rec.sys(), "/fallback");
  EXPECT_EQ(STORE_DIR(), "/some/store");
  EXPECT_EQ(MESSAGES_DB_PATH(), "/some/store/messages.db");
}

TEST(LocationTest, EmptyOrUnsetVariableGivesTheFallback) {
  test_support::ScopedStoreDir restore(STORE_DIR());
  for (auto value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    Recorder rec = with_env(value);
    init_store_dir(rec.sys(), "/fallback/store");
    EXPECT_EQ(STORE_DIR(), "/fallback/store");
    EXPECT_EQ(MESSAGES_DB_PATH(), "/fallback/store/messages.db");
  }
}

TEST(LocationTest, TheDevelopmentStoreLiesBesideTheServerDirectory) {
  EXPECT_EQ(development_store("/src/server"), "/src/server/../tandrel-relay/store");
}

}  // namespace
}  // namespace store
