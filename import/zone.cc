#include "import/zone.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace zone {
namespace {

constexpr size_t MAX_ZONE_NAME = 255;

bool zone_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '+' || ch == '-';
}

// Components of letters, digits, '_', '+' and '-' between single slashes: never absolute,
// never "..", so a name cannot reach outside the zone directory.
bool zone_name(const std::string& zone) {
  if (zone.empty() || zone.size() > MAX_ZONE_NAME) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = zone.find('/', start);
    const size_t end = slash == std::string::npos ? zone.size() : slash;
    if (end == start) return false;
    for (size_t i = start; i < end; ++i)
      if (!zone_char(zone[i])) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

date::local_seconds local_of(const Civil& c) {
  using namespace std::chrono;
  const date::local_days days{date::year{c.year} / static_cast<unsigned>(c.month) /
                              static_cast<unsigned>(c.day)};
  return days + hours{c.hour} + minutes{c.minute} + seconds{c.second};
}

}  // namespace

std::int64_t wall_seconds(const Civil& c) { return local_of(c).time_since_epoch().count(); }

Civil civil_of(std::int64_t wall_seconds) {
  using namespace std::chrono;
  const auto t = sys_seconds{seconds{wall_seconds}};
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const hh_mm_ss<seconds> hms{t - days};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

bool valid(const Civil& c) {
  if (c.year < 1 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1) return false;
  const std::chrono::year_month_day_last last{std::chrono::year{c.year} /
                                              std::chrono::month{static_cast<unsigned>(c.month)} /
                                              std::chrono::last};
  if (static_cast<unsigned>(c.day) > static_cast<unsigned>(last.day())) return false;
  return c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59 && c.second >= 0 &&
         c.second <= 59;
}

sys::Expected<Zone> find(const std::string& name) {
  if (!zone_name(name)) {
    return sys::Unexpected{"unknown time zone '" + name +
                           "': not a zone name (such as Europe/Berlin)"};
  }
  Zone z;
  z.name_ = name;
  try {
    z.tz_ = date::locate_zone(name);
  } catch (const std::exception&) {
    // UTC's rules are no rules: offset zero throughout.
    if (name == "UTC") return z;
    return sys::Unexpected{"unknown time zone '" + name + "': no such zone file"};
  }
  return z;
}

Zone machine(const std::optional<std::string>& tz) {
  if (tz && !tz->empty()) {
    std::string name = tz->starts_with(":") ? tz->substr(1) : *tz;
    if (const size_t dir = name.rfind("zoneinfo/"); dir != std::string::npos) {
      name.erase(0, dir + 9);
    }
    if (auto z = find(name)) return *z;
  }
  try {
    if (const date::time_zone* tz = date::current_zone()) {
      if (auto z = find(std::string(tz->name()))) return *z;
    }
  } catch (const std::exception&) {
    // No /etc/localtime, or one that names no zone: the machine keeps UTC.
  }
  return *find("UTC");
}

Zone machine() {
  const char* tz = std::getenv("TZ");
  return machine(tz ? std::optional<std::string>(tz) : std::nullopt);
}

Offsets offsets_at(const Zone& z, const Civil& c) {
  Offsets o;
  if (!z.rules()) return o;
  const date::local_info info = z.rules()->get_info(local_of(c));
  switch (info.result) {
    case date::local_info::unique:
      o.first = o.second = static_cast<int>(info.first.offset.count());
      break;
    case date::local_info::nonexistent:
      o.kind = Offsets::gap;
      o.first = o.second = static_cast<int>(info.second.offset.count());
      break;
    case date::local_info::ambiguous:
      o.kind = Offsets::repeated;
      o.first = static_cast<int>(info.first.offset.count());
      o.second = static_cast<int>(info.second.offset.count());
      break;
  }
  return o;
}

int offset_at(const Zone& z, std::chrono::system_clock::time_point t) {
  if (!z.rules()) return 0;
  return static_cast<int>(
      z.rules()->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset.count());
}

std::string offset_text(int offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buf[16];
  if (a % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, a / 3600, a / 60 % 60, a % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a / 60 % 60);
  }
  return buf;
}

namespace {

void put_digits(char* p, int v, int n) {
  for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
}

// The stored layout into `out`, written by hand since it is made for every imported message.
void stamp_to(std::string& out, const Civil& c, int microseconds, int offset_seconds) {
  char buf[27] = "0000-00-00 00:00:00.000000";
  put_digits(buf, c.year, 4);
  put_digits(buf + 5, c.month, 2);
  put_digits(buf + 8, c.day, 2);
  put_digits(buf + 11, c.hour, 2);
  put_digits(buf + 14, c.minute, 2);
  put_digits(buf + 17, c.second, 2);
  put_digits(buf + 20, microseconds, 6);
  out.assign(buf, sizeof buf - 1);
  const int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char off[9] = {offset_seconds < 0 ? '-' : '+', 0, 0, ':', 0, 0, ':', 0, 0};
  put_digits(off + 1, a / 3600, 2);
  put_digits(off + 4, a / 60 % 60, 2);
  put_digits(off + 7, a % 60, 2);
  out.append(off, a % 60 != 0 ? 9 : 6);
}

}  // namespace

std::string stamp(const Civil& c, int microseconds, int offset_seconds) {
  std::string out;
  stamp_to(out, c, microseconds, offset_seconds);
  return out;
}

std::string local_stamp(const Zone& z, const Civil& c, int microseconds) {
  return stamp(c, microseconds, offsets_at(z, c).first);
}

std::string instant_stamp(const Zone& z, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(t);
  const auto secs = floor<seconds>(micros);
  const int frac = static_cast<int>((micros - secs).count());
  const int offset = offset_at(z, secs);
  return stamp(civil_of(secs.time_since_epoch().count() + offset), frac, offset);
}

Offsets Sequence::offsets(const Civil& c, std::int64_t wall) {
  if (wall >= from_ && wall < to_) return Offsets{Offsets::unique, offset_, offset_};
  const Offsets o = offsets_at(zone_, c);
  if (o.kind == Offsets::unique && zone_.rules()) {
    // Any two offsets of the world differ by less than two days (they lie between -12:00 and
    // +14:00), so two days inside the stretch no other stretch's wall times reach.
    constexpr std::int64_t MARGIN = 2 * 86400;
    const date::sys_info info =
        zone_.rules()->get_info(date::sys_seconds{std::chrono::seconds{wall - o.first}});
    const std::int64_t begin = info.begin.time_since_epoch().count() + info.offset.count();
    const std::int64_t end = info.end.time_since_epoch().count() + info.offset.count();
    if (info.offset.count() == o.first && end - begin > 2 * MARGIN) {
      from_ = begin + MARGIN;
      to_ = end - MARGIN;
      offset_ = o.first;
    }
  }
  return o;
}

void Sequence::stamp_into(std::string& out, const Civil& c) {
  const std::int64_t wall = wall_seconds(c);
  const Offsets o = offsets(c, wall);
  int offset = o.first;
  if (o.kind == Offsets::repeated && any_ && wall - o.first < last_ && wall - o.second >= last_) {
    offset = o.second;
  }
  last_ = wall - offset;
  any_ = true;
  stamp_to(out, c, 0, offset);
}

std::string Sequence::stamp(const Civil& c) {
  std::string out;
  stamp_into(out, c);
  return out;
}

}  // namespace zone
