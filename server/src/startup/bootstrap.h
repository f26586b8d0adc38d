#pragma once
// The bridge bootstrap, run at every start of a packaged server before anything else:
// installs the bridge outside the bundle, writes the anchor, keeps the service definition
// current and the service running, and points the store at the installed store directory.
// It changes only what differs.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "ossvc/select.h"
#include "sys/sys.h"

namespace startup {

// Packaged: the self-contained executable built for distribution, wherever it lies.
// Development: a run from the source tree, which installs nothing.
enum class Mode { development, packaged };

// Where the bootstrap installs, from the backend and the environment of `s`.
struct Paths {
  std::string LABEL;
  std::filesystem::path APP_DIR;
  std::filesystem::path STORE_DIR;  // APP_DIR/store
  std::filesystem::path APP_BIN;    // APP_DIR/bin/<bridge_exe_name>
  std::filesystem::path SERVICE_FILE;
  std::filesystem::path LOG_PATH;  // APP_DIR/bridge.log
};

Paths paths(const sys::Sys& s, const ossvc::Backend& backend);

struct Outcome {
  std::optional<std::string> store;  // the store directory
  // Why the service is not running after a (re)start the bootstrap asked for: the service
  // manager's own words. Empty when it started, or when nothing needed starting.
  std::string service_error{};
};

// Returns the store directory, or nothing in development mode without WHATSAPP_DB_DIR.
// With WHATSAPP_SKIP_BOOTSTRAP set to any non-empty value, or in development mode, only
// WHATSAPP_DB_DIR may be set (to STORE_DIR, when skipping and it is unset). Otherwise it
// sets WHATSAPP_DB_DIR to STORE_DIR, installs a bridge from beside `self_exe` whose digest
// differs, writes the anchor, installs the definition and reloads the service when either
// changed or it is not loaded. A service that does not start is reported in the outcome
// (and logged), so that the server still serves what the store holds; other failures but
// writing the anchor throw. The backend is asked for only where it is needed: to install,
// or to fill in the skipped store directory.
Outcome bootstrap(const sys::Sys& s, const ossvc::BackendChoice& backend, Mode mode,
                  const std::filesystem::path& self_exe);

// (bin directory, bundle directory): the directory of the real path of `self_exe` and its
// parent; nothing in development mode.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> _bundle_dirs(
    Mode mode, const std::filesystem::path& self_exe);

}  // namespace startup
