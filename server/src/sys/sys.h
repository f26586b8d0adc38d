#pragma once
// The thin seam over the operating system: child processes, clock, sleeping, the parent
// process, the environment and the diagnostic stream. Logic takes a `const Sys&` so tests
// can record what it did and answer as each case needs, without sleeping or spawning.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/expected.h"

namespace sys {

struct ProcResult {
  int status = -1;         // exit status; 128 + signal number when killed by a signal
  std::string out;         // captured standard output (with standard error when merged)
  std::string err;         // captured standard error, when kept separate
  bool timed_out = false;  // killed at the deadline
};

// Where a child's standard error goes.
enum class Errors { separate, merged, discarded };

struct RunOptions {
  // The child is killed after this long. Ten minutes is room for converting a long voice
  // note; the service managers' programs answer in well under a second.
  double timeout_seconds = 600;
  Errors errors = Errors::separate;
  // Each stream keeps this much (enough to explain a failure); the rest is read and dropped,
  // so a chatty child neither blocks on a full pipe nor fills our memory.
  std::size_t max_output_bytes = 1024 * 1024;
};

// The one process runner of both programs. Runs argv[0] (looked up on PATH unless it holds
// a '/') with the argument list, no shell, standard input from the null device, and waits
// for it, bounded by the options. The child starts with no blocked signals and default
// actions for the termination signals and SIGPIPE, whatever this process blocks or ignores.
// A child that was started is always waited for; one that cannot be started at all gives
// "cannot run <argv[0]>: <reason>".
Expected<ProcResult> run_process(const std::vector<std::string>& argv,
                                 const RunOptions& options = {});

struct Sys {
  // run_process with the default options, output and error captured separately. Throws
  // std::system_error when the program cannot be started at all.
  std::function<ProcResult(const std::vector<std::string>& argv)> run;
  std::function<void(double seconds)> sleep;
  // Seconds on a monotonic clock.
  std::function<double()> monotonic_now;
  // The wall clock: the instant now, for what is stored, stamped or compared with file
  // times. It may step; waits and deadlines use monotonic_now.
  std::function<std::chrono::system_clock::time_point()> wall_now;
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
