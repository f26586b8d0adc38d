#pragma once
// The one recording OS seam for tests: what the code under test slept, logged and ran is
// kept for the test to check, its clock moves only when slept on, and programs, the
// environment and the user id can be answered by the test instead of the machine.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sys/sys.h"

namespace test_support {

// What a recording Sys saw, and how it answers. The clock stands still except when slept
// on, so waits finish at once; `on_sleep` (given the number of sleeps so far) lets a test
// change the world part-way through a wait. Everything not set here is the real OS.
struct Recorder {
  double now = 1000.0;
  std::vector<double> sleeps;
  std::vector<std::string> logs;
  std::vector<std::vector<std::string>> runs;
  std::function<void(std::size_t sleeps_so_far)> on_sleep;
  // Answers the runs instead of starting the programs.
  std::function<sys::ProcResult(const std::vector<std::string>&)> run;
  // With `own_env`, the environment is `env` alone: the process's is neither read nor
  // written, so a test can give the code a HOME of its own.
  bool own_env = false;
  std::map<std::string, std::string> env;
  std::optional<unsigned> uid;

  // A seam reading and writing this record; valid while the record lives.
  sys::Sys sys();
};

// A recorder with an environment of its own, empty at first, and user id 501: a machine of
// its own for the tests of the service backends, whoever runs them.
Recorder isolated();

}  // namespace test_support
