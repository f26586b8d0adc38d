#pragma once
// For tests: process-wide settings (an environment variable, the file-creation mask)
// changed for one scope, with what was there put back.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs with umask 0, so that any mode not chosen explicitly would show as world-writable.
class ZeroUmask {
 public:
  ZeroUmask() : old_(::umask(0)) {}
  ~ZeroUmask() { ::umask(old_); }
  ZeroUmask(const ZeroUmask&) = delete;
  ZeroUmask& operator=(const ZeroUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace test_support
