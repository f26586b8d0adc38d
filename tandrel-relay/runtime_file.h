#pragma once
// runtime.json: how clients find and authenticate to the running bridge.
#include <filesystem>
#include <string>

#include "sys/expected.h"

namespace runtime_file {

struct RuntimeInfo {
  int port = 0;
  std::string token;  // the bearer token every /api request must carry
  long pid = 0;
};

std::filesystem::path path_in(const std::filesystem::path& store_dir);

// Publishes `info` as {"port", "token", "pid"} atomically with mode 0600, since the token
// is the key to the account. Succeeds with nothing to return; otherwise fails with what
// failed.
sys::Expected<void> publish(const std::filesystem::path& store_dir, const RuntimeInfo& info);

// Removes runtime.json, so that clients stop knocking on a port nobody listens on.
void withdraw(const std::filesystem::path& store_dir);

}  // namespace runtime_file
