#pragma once
// The service backends and the choice of one for the platform. Every backend is compiled on
// every OS: each touches the OS only through the seam, plain file operations and the
// service manager's own programs, so any of them can be exercised anywhere.
#include <functional>
#include <string>

#include "ossvc/service.h"
#include "sys/sys.h"

namespace ossvc {

// A systemd user unit, driven by `systemctl --user`.
Backend systemd_backend();
// The bridge as a plain process, where the user's systemd instance does not answer: a
// definition in the application directory, driven by `tandrel-link process`.
Backend process_backend();
// A launchd agent in the user's GUI domain, driven by `launchctl`; quarantine by `xattr`.
Backend launchd_backend();
// Paths only: service work fails with "Windows service install not implemented yet".
Backend windows_backend();

// Stops the bridge an earlier start left running as a plain process (when no service manager
// answered then) and removes its definition, so that a service manager that answers now
// starts the only bridge on the store: one started beside it would find the store taken and
// fail. Does nothing where there is no definition. Throws, with the bridge's own words, when
// the process does not stop (std::system_error when the bridge program cannot be started).
void retire_plain_process(const sys::Sys& s);

// Whether the user's systemd instance answers (`systemctl --user show-environment`): not
// in a container, in WSL without systemd, or on a server without a login session or
// lingering, nor where there is no systemctl at all.
bool systemd_user_answers(const sys::Sys& s);

// The backend for a platform identifier (the lower-case OS name): "darwin"; any name
// beginning with "linux" (systemd where the user's instance answers, else a plain
// process); "win32", "windows" or a name beginning with "cygwin". Throws
// std::runtime_error "unsupported platform: " + name for anything else.
Backend select_backend(const std::string& platform_name, const sys::Sys& s);

// The identifier of the platform this program was built for.
std::string platform_name();

// The backend of this platform, chosen on first use and kept for the process. Throws as
// `select_backend` does, on every call, on an unsupported platform.
const Backend& backend(const sys::Sys& s);

// A backend as held by what may never need one: asked for at its first use, so that a
// session that never touches the bridge's service never asks the service manager (on Linux
// the choice runs `systemctl`).
using BackendChoice = std::function<const Backend&()>;

// This platform's backend (`backend(s)`), chosen at the first call; `s` must outlive it.
BackendChoice platform_backend(const sys::Sys& s);

// `b` itself, already chosen; `b` must outlive the choice.
BackendChoice chosen(const Backend& b);

}  // namespace ossvc
