#include "tandrel-relay/runtime_file.h"

#include <nlohmann/json.hpp>

#include "sys/files.h"

namespace runtime_file {

std::filesystem::path path_in(const std::filesystem::path& store_dir) {
  return store_dir / "runtime.json";
}

sys::Expected<void> publish(const std::filesystem::path& store_dir, const RuntimeInfo& info) {
  nlohmann::ordered_json j;
  j["port"] = info.port;
  j["token"] = info.token;
  j["pid"] = info.pid;
  return sys::write_file_replacing(path_in(store_dir), j.dump() + "\n", 0600);
}

void withdraw(const std::filesystem::path& store_dir) {
  std::error_code ec;
  std::filesystem::remove(path_in(store_dir), ec);
}

}  // namespace runtime_file
