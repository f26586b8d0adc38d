#pragma once
// "tandrel-link process": the bridge as its own service manager, where the user's service
// manager does not answer (a container, WSL without systemd, a server without lingering).
// The server writes a definition (ossvc/process_definition.h) and drives the bridge
// through these commands as it drives `systemctl --user`.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ossvc/process_definition.h"

namespace process_command {

// The part of --help that describes the command.
std::string usage();

// The process id in the definition's pid file when that process runs the definition's
// program (also when that file was replaced since it started); nothing otherwise.
std::optional<pid_t> running_pid(const ossvc::ProcessDefinition& d);

// Runs `args` (after "process"): "start", "stop", "restart" or "status", then the
// definition's path.
//   start    starts the program detached, in a session of its own, in the working directory,
//            with exactly the definition's environment, standard input the null device and
//            its output appended to the log; records its id in the pid file. Nothing when it
//            already runs.
//   stop     SIGTERM, then SIGKILL after 10 seconds; removes the pid file.
//   status   prints "active PID" (0) or "inactive" (3), as `systemctl is-active` answers.
// Prints what it did on standard output and why it failed on standard error; 0 when done,
// 1 when it failed, 2 for a usage error.
int run(const std::vector<std::string>& args);

}  // namespace process_command
