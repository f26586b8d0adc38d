#pragma once
// Running the service manager's programs: argument lists, no shell, a bounded wait.
#include <string>
#include <vector>

namespace proc {

struct Result {
  bool started = false;  // false when the program could not be run at all
  int status = -1;       // exit status; 128 + signal number when killed by a signal
  bool timed_out = false;
  std::string output;  // standard output and error together
  std::string error;   // why it could not be started
};

// Runs argv[0] (looked up on PATH unless it holds a '/') with standard input from the null
// device and its output captured. The child starts with no blocked signals and default
// signal actions, whatever this process blocks or ignores. After `timeout_seconds` it is
// killed; it is always waited for.
enum class Errors { captured, discarded };
Result run(const std::vector<std::string>& argv, double timeout_seconds,
           Errors errors = Errors::captured);

}  // namespace proc
