#include "tandrel-relay/event_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "sys/sys.h"

namespace event_log {

void write(const std::string& line) {
  static std::mutex mu;
  std::time_t secs = std::chrono::system_clock::to_time_t(sys::real().wall_now());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Lines may quote what a client sent; a control character must not forge a second line.
  std::string clean = line;
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  std::lock_guard<std::mutex> lock(mu);
  std::fprintf(stdout, "%s %s\n", stamp, clean.c_str());
  std::fflush(stdout);
}

}  // namespace event_log
