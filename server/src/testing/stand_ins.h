#pragma once
// Stand-ins for the service managers' programs (systemctl, launchctl, xattr), answered in
// the test's own process through a Recorder: a test can never reach the machine's real
// `systemctl --user` or `launchctl`, and the process-wide PATH is left alone.
#include <map>
#include <string>
#include <vector>

#include "testing/recorder.h"

namespace test_support {

// Answers every program `rec` is asked to run. A call is answered by its key, the
// program's file name, "-" and its first argument not starting with "-"
// ("launchctl-list", "systemctl-is-active").
class StandIns {
 public:
  explicit StandIns(Recorder& rec);
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Makes calls with `key` print `out` (and `err` on standard error) and exit with the
  // given statuses, one per call, the last one repeated for every further call. Unanswered
  // calls print nothing, exit 0.
  void answer(const std::string& key, const std::vector<int>& statuses, const std::string& out = "",
              const std::string& err = "");
  // One line per call so far: the program's file name and its arguments, separated by
  // single spaces.
  std::vector<std::string> calls() const;
  void clear_calls();

 private:
  struct Answer {
    std::vector<int> statuses;  // what is left; the last one stays
    std::string out;
    std::string err;
  };
  sys::ProcResult _run(const std::vector<std::string>& argv);

  Recorder& rec_;
  std::map<std::string, Answer> answers_;
};

}  // namespace test_support
