#include "store/location.h"

#include <filesystem>

namespace store {
namespace {

std::string& store_dir() {
  static std::string dir;
  return dir;
}

}  // namespace

void init_store_dir(const sys::Sys& s, const std::string& fallback) {
  std::string from_env = sys::env_or_empty(s, "WHATSAPP_DB_DIR");
  store_dir() = from_env.empty() ? fallback : from_env;
}

std::string development_store(const std::string& server_dir) {
  return (std::filesystem::path(server_dir) / ".." / "tandrel-relay" / "store").string();
}

void set_store_dir(const std::string& dir) { store_dir() = dir; }

const std::string& STORE_DIR() { return store_dir(); }

std::string MESSAGES_DB_PATH() {
  return (std::filesystem::path(store_dir()) / "messages.db").string();
}

}  // namespace store
