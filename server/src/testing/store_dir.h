#pragma once
// For tests: the store directory set for one scope and put back afterwards, and a
// temporary store directory in which a test publishes runtime.json as the bridge does.
#include <string>

#include "testing/temp_dir.h"

namespace test_support {

// Makes `dir` the store directory while it lives; puts back the one it found.
class ScopedStoreDir {
 public:
  explicit ScopedStoreDir(const std::string& dir);
  ~ScopedStoreDir();
  ScopedStoreDir(const ScopedStoreDir&) = delete;
  ScopedStoreDir& operator=(const ScopedStoreDir&) = delete;

 private:
  std::string previous_;
};

// A new temporary directory made the store directory; removed on destruction, when the
// previous store directory is restored.
class StoreDir {
 public:
  StoreDir();
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  std::string path() const { return dir_.path().string(); }

  // Writes runtime.json whole (through a rename, as a careful bridge would).
  void write_runtime(const std::string& content) const;
  void publish(int port, const std::string& token = "") const;

 private:
  TempDir dir_;  // made before, and removed after, the directory is the store's
  ScopedStoreDir scope_;
};

}  // namespace test_support
