#include "testing/recorder.h"

namespace test_support {

sys::Sys Recorder::sys() {
  sys::Sys s = sys::real();
  s.monotonic_now = [this] { return now; };
  s.sleep = [this](double seconds) {
    sleeps.push_back(seconds);
    now += seconds;
    if (on_sleep) on_sleep(sleeps.size());
  };
  s.log = [this](const std::string& line) { logs.push_back(line); };
  s.run = [this](const std::vector<std::string>& argv) {
    runs.push_back(argv);
    return run ? run(argv) : sys::real().run(argv);
  };
  // Decided on each call, so a test may set the record up after taking the seam.
  s.get_env = [this](const std::string& name) -> std::optional<std::string> {
    if (!own_env) return sys::real().get_env(name);
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.set_env = [this](const std::string& name, const std::string& value) {
    if (own_env) {
      env[name] = value;
    } else {
      sys::real().set_env(name, value);
    }
  };
  s.user_id = [this] { return uid ? *uid : sys::real().user_id(); };
  return s;
}

Recorder isolated() {
  Recorder rec;
  rec.own_env = true;
  rec.uid = 501;
  return rec;
}

}  // namespace test_support
