#pragma once
// For tests: process-wide settings (an environment variable, the zone, the file-creation mask)
// changed for one scope, with what was there put back.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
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

// TZ for one scope, with the C library told of each change (it reads TZ only in tzset).
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) : env_("TZ", zone) { ::tzset(); }

 private:
  struct Reload {
    ~Reload() { ::tzset(); }
  };
  Reload reload_;  // destroyed after env_ has put the old TZ back
  ScopedEnv env_;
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
