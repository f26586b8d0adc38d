#pragma once
// The standalone install (`tandrel-server --install`): installs the bridge service bound to
// the application data directory, copies this executable there, waits for the bridge, and
// reports seven KEY=value lines for an installer script.
#include <filesystem>
#include <ostream>

#include "ossvc/service.h"
#include "startup/bootstrap.h"
#include "sys/sys.h"

namespace startup {

inline constexpr int INSTALL_PROBE_ATTEMPTS = 20;
inline constexpr double INSTALL_PROBE_TIMEOUT = 2.0;
inline constexpr double INSTALL_PROBE_PAUSE = 0.5;

// NO_BRIDGE: the lines were printed, but no bridge answered (SERVICE_ERROR says why when
// the service manager refused to start it; then nothing is waited for).
inline constexpr int INSTALL_NO_BRIDGE = 3;

// Returns the exit status: 0 after printing the seven lines (APP_DIR, STORE,
// TANDREL_SERVER, PAIR_URL, LOGGED_IN, SERVICE_MANAGER, SERVICE_ERROR) with a bridge that
// answered, INSTALL_NO_BRIDGE after printing them without one, 2 outside packaged mode (with
// the ERROR line on standard error). Errors while creating directories, copying or writing
// the service definition are thrown, before anything is printed.
int _cli_install(const sys::Sys& s, const ossvc::Backend& backend, startup::Mode mode,
                 const std::filesystem::path& self_exe, std::ostream& out);

}  // namespace startup
