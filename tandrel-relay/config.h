#pragma once
// What the bridge is told: its command line and the environment its service gives it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tandrel-relay/watchdog.h"

namespace config {

struct Config {
  std::filesystem::path store_dir;     // WHATSAPP_DB_DIR, absolute
  std::filesystem::path app_dir;       // WHATSAPP_APP_DIR; empty when not given
  std::string anchor_env;              // WHATSAPP_ANCHOR; empty when not given
  std::filesystem::path service_file;  // WHATSAPP_SERVICE_FILE; empty when not given
  std::string label;                   // WHATSAPP_LABEL, else the platform's label
  // WHATSAPP_SERVICE_MANAGER ("systemd", "launchd", "process"), else the platform's own.
  watchdog::ServiceManager manager = watchdog::native_manager();
  std::filesystem::path pid_file;  // WHATSAPP_PID_FILE, of a plain process; empty when not given
  int port = 0;                    // 0: the kernel picks a free port
  bool seed_demo = false;
  double watchdog_interval = 5.0;  // seconds between anchor checks
};

struct Parsed {
  std::optional<Config> config;  // nothing when the program should exit now
  int exit_status = 0;           // then: 0 after --help or --version, 2 on a usage error
  std::string output;            // then: what to print (usage on stdout, errors on stderr)
};

// The text of --help.
std::string usage();

// Reads the arguments (without the program name) and the environment through `get_env`.
// Without WHATSAPP_DB_DIR the store is `fallback_store` (the development build passes
// `store` in its source tree, the development store the server also falls back to); when
// that is empty too, as in the packaged build, it is a usage error.
Parsed parse(const std::vector<std::string>& args,
             const std::function<std::optional<std::string>(const std::string&)>& get_env,
             const std::filesystem::path& fallback_store);

// The store directory: WHATSAPP_DB_DIR when set and not empty, else `fallback_store`,
// made absolute; nothing when both are empty.
std::optional<std::filesystem::path> store_dir(
    const std::function<std::optional<std::string>(const std::string&)>& get_env,
    const std::filesystem::path& fallback_store);

}  // namespace config
