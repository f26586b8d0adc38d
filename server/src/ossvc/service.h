#pragma once
// The service backend: everything that differs between operating systems in installing
// and running the bridge as a per-user service. This header only says what every backend
// provides; select.h says which backends exist and which one this process uses.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sys/sys.h"

namespace ossvc {

// Environment handed to the service, in this order; names are unique.
using Env = std::vector<std::pair<std::string, std::string>>;

// Operations fail by throwing std::runtime_error (std::system_error when a program cannot
// be started) with a message that names what was being done; `service_loaded` never fails.
// Paths given to a backend must be absolute; they are used unchanged.
struct Backend {
  // The service's name with the OS service manager.
  std::string LABEL;

  // What runs the bridge: "systemd", "launchd", "windows", or "process" where no service
  // manager answers and the bridge runs as a plain process. The bridge is told it
  // (WHATSAPP_SERVICE_MANAGER) and whatsapp_status reports it.
  std::string MANAGER;

  // The file name of the bridge executable.
  std::string bridge_exe_name;

  // The application data directory, home directory expanded, from the environment of
  // `s`. Nothing is created.
  std::function<std::filesystem::path(const sys::Sys& s)> data_dir;

  // Where the service definition is written. Nothing is created.
  std::function<std::filesystem::path(const sys::Sys& s)> service_file;

  // Clears the OS's download quarantine mark from a file or directory tree. A file without
  // the mark is fine; only a tool that cannot be started fails.
  std::function<void(const sys::Sys& s, const std::filesystem::path& path)> dequarantine;

  // Writes the service definition when it differs from what is on disk (creating its
  // directory) and returns true; returns false and touches nothing when it is current.
  // Refuses values the definition's format cannot carry exactly.
  std::function<bool(const sys::Sys& s, const std::filesystem::path& program, const Env& env,
                     const std::filesystem::path& working_dir,
                     const std::filesystem::path& log_path)>
      install_service;

  // Whether the service is loaded or active now; false when the service manager cannot be
  // asked.
  std::function<bool(const sys::Sys& s)> service_loaded;

  // (Re)starts the service. Whether a rewritten definition takes effect at once is the
  // backend's matter. Throws, with the service manager's own words, when the service is
  // not running afterwards as far as the manager says.
  std::function<void(const sys::Sys& s)> reload_service;
};

}  // namespace ossvc
