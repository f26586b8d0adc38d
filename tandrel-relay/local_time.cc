#include "tandrel-relay/local_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

namespace local_time {
namespace {

constexpr std::int64_t DAY = 86400;
constexpr size_t MAX_ZONE_NAME = 255;

std::int64_t wall_seconds(const Civil& c) {
  using namespace std::chrono;
  const sys_days days{year{c.year} / month{static_cast<unsigned>(c.month)} /
                      day{static_cast<unsigned>(c.day)}};
  return static_cast<std::int64_t>(days.time_since_epoch().count()) * DAY + c.hour * 3600 +
         c.minute * 60 + c.second;
}

// The offset in force at an instant: unambiguous, unlike a wall-clock time.
int offset_at_instant(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm out{};
  if (!localtime_r(&tt, &out)) return 0;
  return static_cast<int>(out.tm_gmtoff);
}

int compute_offset(const Civil& c) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  // mktime also makes the C library take up a TZ changed since the last call. For a time that
  // comes twice it answers with whichever offset it tried last, so its answer is only one
  // candidate: the offsets a day either side catch both sides of any transition near `c`
  // (every instant that shows `c` lies within 14 hours of it read as UTC).
  std::mktime(&tm);
  const std::int64_t w = wall_seconds(c);
  const int candidates[] = {static_cast<int>(tm.tm_gmtoff), offset_at_instant(w - DAY),
                            offset_at_instant(w + DAY)};
  std::optional<std::int64_t> earliest;
  int offset = candidates[0];
  for (int o : candidates) {
    const std::int64_t t = w - o;
    if (offset_at_instant(t) == o && (!earliest || t < *earliest)) {
      earliest = t;
      offset = o;
    }
  }
  if (earliest) return offset;
  // No instant shows this time: it lies in a gap, and the latest candidate instant is past
  // the transition that made it.
  std::int64_t latest = w - candidates[0];
  for (int o : candidates) latest = std::max(latest, w - o);
  return offset_at_instant(latest);
}

// The last minute asked for, per thread. Keyed by TZ as well, since tests and the import
// command change the zone while the process runs.
struct Cached {
  bool valid = false;
  bool tz_set = false;  // an empty TZ means UTC, an unset one the machine's zone
  std::string tz;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  int offset = 0;
};
thread_local Cached cached;

bool zone_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '+' || ch == '-';
}

bool zone_name(const std::string& zone) {
  if (zone.empty() || zone.size() > MAX_ZONE_NAME) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = zone.find('/', start);
    const size_t end = slash == std::string::npos ? zone.size() : slash;
    // An empty component would be a leading slash (absolute) or a doubled one.
    if (end == start) return false;
    for (size_t i = start; i < end; ++i)
      if (!zone_char(zone[i])) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool tzif_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 4 && std::string(magic, 4) == "TZif";
}

struct Now {
  Civil civil;
  int microseconds = 0;
  int offset = 0;
  std::int64_t wall = 0;
};

Now now(const sys::Sys& s) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(s.wall_now().time_since_epoch())
          .count();
  std::int64_t secs = micros / 1000000;
  int frac = static_cast<int>(micros % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  // localtime_r, unlike mktime, does not look at TZ again by itself.
  tzset();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  Now n;
  n.civil = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  n.microseconds = frac;
  // The offset of this instant, not of its wall-clock time: in the hour that comes twice,
  // the clock's reading alone would not say which time of the two it is.
  n.offset = static_cast<int>(tm.tm_gmtoff);
  n.wall = secs + n.offset;
  return n;
}

}  // namespace

sys::Expected<void> use_zone(const std::string& zone) {
  if (!zone_name(zone)) {
    return sys::Unexpected{"unknown time zone '" + zone +
                           "': not a zone name (such as Europe/Berlin)"};
  }
  const char* dir = std::getenv("TZDIR");
  const std::string base = dir && *dir ? dir : "/usr/share/zoneinfo";
  // UTC needs no zone file: a machine without any (a bare container) still has it.
  const bool bare_utc = zone == "UTC" && !tzif_file(base + "/" + zone);
  if (!bare_utc && !tzif_file(base + "/" + zone)) {
    return sys::Unexpected{"unknown time zone '" + zone + "': no such zone file"};
  }
  if (::setenv("TZ", bare_utc ? "UTC0" : zone.c_str(), 1) != 0) {
    return sys::Unexpected{"cannot use the time zone '" + zone + "': the environment is full"};
  }
  tzset();
  return {};
}

namespace {

// The zone named by `text`: a name, or a path whose part after "zoneinfo/" is one; nothing
// when that is no zone use_zone would take.
std::optional<std::string> zone_in(std::string text) {
  if (text.starts_with(":")) text.erase(0, 1);
  const size_t dir = text.rfind("zoneinfo/");
  if (dir != std::string::npos) text = text.substr(dir + 9);
  const char* tzdir = std::getenv("TZDIR");
  const std::string base = tzdir && *tzdir ? tzdir : "/usr/share/zoneinfo";
  if (!zone_name(text) || !tzif_file(base + "/" + text)) return std::nullopt;
  return text;
}

}  // namespace

std::string machine_zone(const std::optional<std::string>& tz) {
  if (tz && !tz->empty()) {
    if (auto zone = zone_in(*tz)) return *zone;
  }
  std::error_code ec;
  const std::filesystem::path link = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto zone = zone_in(link.string())) return *zone;
  }
  return "UTC";
}

int utc_offset_at(const Civil& c) {
  const char* tz_env = std::getenv("TZ");
  const std::string_view tz = tz_env ? tz_env : "";
  Cached& k = cached;
  if (k.valid && k.tz_set == (tz_env != nullptr) && k.tz == tz && k.year == c.year &&
      k.month == c.month && k.day == c.day && k.hour == c.hour && k.minute == c.minute) {
    return k.offset;
  }
  // Offsets change on whole minutes, except for some transitions from local mean time long
  // ago: a minute is kept only when its first and last second agree.
  Civil first = c, last = c;
  first.second = 0;
  last.second = 59;
  const int offset = compute_offset(first);
  if (compute_offset(last) != offset) {
    k.valid = false;
    return compute_offset(c);
  }
  k = {true, tz_env != nullptr, std::string(tz), c.year, c.month, c.day, c.hour, c.minute, offset};
  return offset;
}

std::string stamp(const Civil& c) { return stamp(c, 0, utc_offset_at(c)); }

std::string now_stamp(const sys::Sys& s) {
  const Now n = now(s);
  return stamp(n.civil, n.microseconds, n.offset);
}

std::int64_t now_wall_seconds(const sys::Sys& s) { return now(s).wall; }

Civil civil_from_wall_seconds(std::int64_t wall_seconds) {
  using namespace std::chrono;
  std::int64_t days = wall_seconds / DAY;
  std::int64_t secs = wall_seconds % DAY;
  if (secs < 0) {
    secs += DAY;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60)};
}

}  // namespace local_time
