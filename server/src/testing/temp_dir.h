#pragma once
// The one temporary directory for tests, and a file stamp for "left untouched" checks.
#include <filesystem>
#include <string>
#include <utility>

namespace test_support {

// A fresh directory under the system's temporary directory, removed with everything in it
// on destruction. Its path is the real path, so paths built from it compare equal to
// resolved ones.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file's inode number and modification time in nanoseconds, {0, -1} when it cannot be
// read: a file replaced by renaming gets a new inode even within one tick of the clock.
std::pair<unsigned long long, long long> stamp(const std::filesystem::path& path);

}  // namespace test_support
