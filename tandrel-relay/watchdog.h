#pragma once
// The anchor watchdog. The bridge is installed on behalf of something (an extension bundle,
// a standalone installation) whose path is its anchor; once that path is gone the bridge
// has no reason to exist, so it disables and removes its service and its executable.
// The message history in the store is left alone.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace watchdog {

// `process`: no service manager, the bridge started detached by `tandrel-link process`.
enum class ServiceManager { systemd, launchd, process };

// The service manager of the platform this was built for.
ServiceManager native_manager();

// The manager of a WHATSAPP_SERVICE_MANAGER value; nothing for any other.
std::optional<ServiceManager> manager_named(const std::string& name);

// For the log: what runs this bridge ("run by the systemd user unit tandrel-bridge").
std::string run_by(ServiceManager m, const std::string& label);

// The service label the installer uses on this platform.
std::string default_label(ServiceManager m);

// The real path of the running executable, resolved at the call; empty if unknown.
std::filesystem::path own_executable();

// The path to watch: the content of the store's `anchor` file when it names one (it is
// rewritten on every start of the server, so it is the freshest), else `anchor_env`
// (WHATSAPP_ANCHOR); nothing when neither names a path. Relative paths are taken
// relative to the store directory.
std::optional<std::filesystem::path> anchor_path(const std::filesystem::path& store_dir,
                                                 const std::string& anchor_env);

// Whether `anchor` is certainly gone: only "no such file" answers count, so that a
// transient error (permissions, I/O) never makes the bridge remove itself.
bool anchor_gone(const std::filesystem::path& anchor);

struct Installation {
  ServiceManager manager = ServiceManager::systemd;
  std::string label;
  unsigned uid = 0;
  std::filesystem::path service_file;  // WHATSAPP_SERVICE_FILE; empty when not given
  std::filesystem::path executable;    // this program
  std::filesystem::path app_dir;       // WHATSAPP_APP_DIR; empty when not given
  std::filesystem::path pid_file{};    // WHATSAPP_PID_FILE; empty when not given
};

struct Step {
  std::vector<std::string> argv{};  // a command to run, or
  std::filesystem::path remove{};   // a file to remove
  // The command may make the service manager terminate this process before it returns.
  bool may_end_us = false;
  std::string note{};  // a line for the log, with or without an action
};

// What removing the installation takes, in order. systemd: disable and stop the unit
// without waiting for the stop (the stop waits for this very process, so waiting would
// dead-lock), remove the unit file, reload the manager, remove the executable. launchd:
// remove the property list and the executable first, then boot the job out, which ends
// this process. A plain process: remove the definition, the pid file and the executable;
// this process then ends by itself. The executable is removed only when it lies inside the
// application directory, so a development build or a copy run by hand is never deleted.
std::vector<Step> removal_plan(const Installation& inst);

// Carries out `plan`, logging each step; failures are logged and the next step runs.
void carry_out(const std::vector<Step>& plan);

}  // namespace watchdog
