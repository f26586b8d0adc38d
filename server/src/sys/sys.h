#pragma once
// The thin seam over the operating system: child processes, clock, sleeping, the parent
// process, the environment and the diagnostic stream. Logic takes a `const Sys&` so tests
// can record what it did and answer as each case needs, without sleeping or spawning.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sys {

struct ProcResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;  // captured standard output
  std::string err;  // captured standard error
};

struct Sys {
  // Runs argv[0] (looked up on PATH unless it holds a '/') with the argument list, no
  // shell, standard input from the null device, output and error captured, and waits for
  // it. Throws std::system_error when the program cannot be started at all.
  std::function<ProcResult(const std::vector<std::string>& argv)> run;
  std::function<void(double seconds)> sleep;
  // Seconds on a monotonic clock.
  std::function<double()> monotonic_now;
  std::function<int()> parent_pid;
  std::function<unsigned()> user_id;
  std::function<std::optional<std::string>(const std::string& name)> get_env;
  std::function<void(const std::string& name, const std::string& value)> set_env;
  // Writes one diagnostic line to standard error (the line break is added).
  std::function<void(const std::string& line)> log;
};

// The real operating system.
const Sys& real();

// Convenience over `get_env`: the value, or "" when unset.
std::string env_or_empty(const Sys& s, const std::string& name);

}  // namespace sys
