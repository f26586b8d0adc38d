#include "store/location.h"

#include <filesystem>

namespace store {
namespace {

std::string& store_dir() {
  static std::string dir;
  return dir;
}

}  // namespace

void init_store_dir(const sys::Sys& s) {
  std::string from_env = sys::env_or_empty(s, "WHATSAPP_DB_DIR");
  if (!from_env.empty()) {
    store_dir() = from_env;
    return;
  }
  store_dir() =
      (std::filesystem::path(TANDREL_SERVER_DIR) / ".." / "tandrel-relay" / "store").string();
}

void set_store_dir(const std::string& dir) { store_dir() = dir; }

const std::string& STORE_DIR() { return store_dir(); }

std::string MESSAGES_DB_PATH() {
  return (std::filesystem::path(store_dir()) / "messages.db").string();
}

}  // namespace store
