#pragma once
// Test support: temporary directories, an OS seam with its own environment and recorded
// sleeps, and recording stand-ins for the service managers' programs. The stand-ins come
// first on PATH while they exist, so a test can never reach the machine's real
// `systemctl --user` or `launchctl`.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sys/sys.h"

namespace ossvc::testing {

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The real seam for running programs, with an environment of its own (the process's is
// not read or written), recorded sleeps that return at once, and a fixed user id.
struct World {
  std::map<std::string, std::string> env;
  std::vector<double> sleeps;
  unsigned uid = 501;

  // A seam reading and writing this record; valid while the record lives.
  sys::Sys sys();
};

// Stand-ins named systemctl, launchctl and xattr. Each call appends one line to the log:
// the program's name and its arguments, separated by single spaces. A call is answered by
// its key, the program's name, "-" and its first argument not starting with "-"
// ("launchctl-list", "systemctl-is-active").
class StandIns {
 public:
  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Makes calls with `key` print `out` and exit with the given statuses, one per call,
  // the last one repeated for every further call. Unanswered calls print nothing, exit 0.
  void answer(const std::string& key, const std::vector<int>& statuses,
              const std::string& out = "");
  std::vector<std::string> calls() const;
  void clear_calls();

 private:
  TempDir dir_;
  std::string old_path_;
};

// A file's inode number and modification time in nanoseconds, for "left untouched" checks:
// a file replaced by renaming gets a new inode even within one tick of the clock.
std::pair<unsigned long long, long long> stamp(const std::filesystem::path& path);

}  // namespace ossvc::testing
