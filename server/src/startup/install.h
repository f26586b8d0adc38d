#pragma once
// The standalone install (`tandrel-server --install`): installs the bridge service bound to
// the application data directory, copies this executable there, waits for the bridge, and
// reports five KEY=value lines for an installer script.
#include <filesystem>
#include <ostream>

#include "bootstrap/bootstrap.h"
#include "ossvc/service.h"
#include "sys/sys.h"

namespace startup {

inline constexpr int INSTALL_PROBE_ATTEMPTS = 20;
inline constexpr double INSTALL_PROBE_TIMEOUT = 2.0;
inline constexpr double INSTALL_PROBE_PAUSE = 0.5;

// Returns the exit status: 0 after printing the five lines, 2 outside packaged mode (with
// the ERROR line on standard error). Errors while creating directories, copying or in the
// backend are thrown, before anything is printed.
int _cli_install(const sys::Sys& s, const ossvc::Backend& backend, bootstrap::Mode mode,
                 const std::filesystem::path& self_exe, std::ostream& out);

}  // namespace startup
