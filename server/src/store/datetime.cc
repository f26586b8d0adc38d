#include "store/datetime.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "sys/text.h"

namespace store {
namespace {

constexpr std::int64_t US_PER_SECOND = 1000000;
constexpr std::int64_t US_PER_DAY = 86400 * US_PER_SECOND;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at s[pos]; false when the text ends first or one is not a digit.
bool read_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

namespace chr = std::chrono;

// Converts an ISO week date to a calendar date; false for a week or weekday out of range.
bool iso_week_to_calendar(int iso_year, int week, int wday, int& y, int& m, int& d) {
  const chr::year year{iso_year};
  const chr::weekday jan1_wday{chr::sys_days{year / chr::January / 1}};
  // A year has 53 ISO weeks when it starts on a Thursday, or on a Wednesday in a leap year.
  const bool long_year =
      jan1_wday == chr::Thursday || (jan1_wday == chr::Wednesday && year.is_leap());
  if (week < 1 || week > (long_year ? 53 : 52)) return false;
  if (wday < 1 || wday > 7) return false;
  // Week 1 is the week holding January 4th.
  const chr::sys_days jan4{year / chr::January / 4};
  const chr::sys_days week1_monday = jan4 - (chr::weekday{jan4} - chr::Monday);
  const chr::year_month_day ymd{week1_monday + chr::days{(week - 1) * 7 + (wday - 1)}};
  y = static_cast<int>(ymd.year());
  m = static_cast<int>(static_cast<unsigned>(ymd.month()));
  d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return true;
}

// Where the date ends (the index of the separator, or the text's length). The date forms
// are told apart by the characters at 4 and 5; for week dates the digits that follow
// decide between YYYYWww and YYYYWwwD, as time fields always come in pairs.
std::optional<size_t> date_length(std::string_view s) {
  const size_t len = s.size();
  if (len == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;
    if (len > 8 && s[8] == '-') {
      if (len == 9) return std::nullopt;
      // YYYY-Www-D... or YYYY-Www followed by a "-" separator and a time: a digit at 10
      // means the hyphen at 8 was the separator.
      if (len > 10 && is_digit(s[10])) return 8;
      return 10;
    }
    return 8;
  }
  if (s[4] == 'W') {
    size_t idx = 7;
    while (idx < len && is_digit(s[idx])) ++idx;
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

bool parse_date(std::string_view d, DateTime& out) {
  int year = 0;
  if (!read_digits(d, 0, 4, year)) return false;
  size_t pos = 4;
  const bool dash = pos < d.size() && d[pos] == '-';
  if (dash) ++pos;
  int y = 0, m = 0, day = 0;
  if (pos < d.size() && d[pos] == 'W') {
    ++pos;
    int week = 0, wday = 1;
    if (!read_digits(d, pos, 2, week)) return false;
    pos += 2;
    if (pos < d.size()) {
      if (dash) {
        if (d[pos] != '-') return false;
        ++pos;
      }
      if (!read_digits(d, pos, 1, wday)) return false;
      ++pos;
    }
    if (pos != d.size()) return false;
    if (!iso_week_to_calendar(year, week, wday, y, m, day)) return false;
  } else {
    if (!read_digits(d, pos, 2, m)) return false;
    pos += 2;
    if (dash) {
      if (pos >= d.size() || d[pos] != '-') return false;
      ++pos;
    }
    if (!read_digits(d, pos, 2, day)) return false;
    pos += 2;
    if (pos != d.size()) return false;
    y = year;
    if (m < 1 || m > 12 || day < 1) return false;
    const chr::year_month_day date{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                                   chr::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return false;
  }
  if (y < 1 || y > 9999) return false;
  out.year = y;
  out.month = m;
  out.day = day;
  return true;
}

// HH[:MM[:SS[.f+]]] or HH[MM[SS[.f+]]], one style throughout; a fraction only after the
// seconds, of which the first six digits count. Field ranges are checked by the caller.
bool parse_clock(std::string_view t, int& h, int& m, int& s, int& us) {
  h = m = s = us = 0;
  if (!read_digits(t, 0, 2, h)) return false;
  size_t pos = 2;
  if (pos == t.size()) return true;
  const bool colon = t[pos] == ':';
  if (colon) ++pos;
  if (!read_digits(t, pos, 2, m)) return false;
  pos += 2;
  if (pos == t.size()) return true;
  if (colon) {
    if (t[pos] != ':') return false;
    ++pos;
  }
  if (!read_digits(t, pos, 2, s)) return false;
  pos += 2;
  if (pos == t.size()) return true;
  if (t[pos] != '.' && t[pos] != ',') return false;
  ++pos;
  if (pos == t.size()) return false;
  int scale = 100000;
  for (; pos < t.size(); ++pos) {
    if (!is_digit(t[pos])) return false;
    if (scale > 0) {
      us += (t[pos] - '0') * scale;
      scale /= 10;
    }
  }
  return true;
}

bool parse_time(std::string_view t, DateTime& out) {
  const size_t tz = t.find_first_of("Z+-");
  int h, m, s, us;
  if (!parse_clock(t.substr(0, tz), h, m, s, us)) return false;
  if (h > 23 || m > 59 || s > 59) return false;
  out.hour = h;
  out.minute = m;
  out.second = s;
  out.microsecond = us;
  if (tz == std::string_view::npos) return true;
  if (t[tz] == 'Z') {
    if (tz + 1 != t.size()) return false;
    out.offset_us = 0;
    return true;
  }
  int oh, om, os, ous;
  if (!parse_clock(t.substr(tz + 1), oh, om, os, ous)) return false;
  if (om > 59 || os > 59) return false;
  const std::int64_t magnitude = (oh * 3600LL + om * 60LL + os) * US_PER_SECOND + ous;
  if (magnitude >= US_PER_DAY) return false;
  out.offset_us = t[tz] == '-' ? -magnitude : magnitude;
  return true;
}

}  // namespace

std::optional<DateTime> parse_iso8601(std::string_view text) {
  if (text.size() < 7) return std::nullopt;
  const std::optional<size_t> date_len = date_length(text);
  if (!date_len || *date_len > text.size()) return std::nullopt;
  DateTime out;
  if (!parse_date(text.substr(0, *date_len), out)) return std::nullopt;
  if (*date_len == text.size()) return out;
  // Any single character separates date and time, a multi-byte one included.
  const size_t sep_len = sys::utf8_length(text, *date_len);
  if (sep_len == 0) return std::nullopt;
  const std::string_view time = text.substr(*date_len + sep_len);
  if (time.empty() || !parse_time(time, out)) return std::nullopt;
  return out;
}

DateTime parse_stored_timestamp(std::string_view text) {
  std::optional<DateTime> t = parse_iso8601(text);
  if (!t) throw std::runtime_error("Invalid isoformat string: '" + std::string(text) + "'");
  return *t;
}

std::string isoformat(const DateTime& t, char sep) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day,
                        sep, t.hour, t.minute, t.second);
  std::string out(buf, static_cast<size_t>(n));
  if (t.microsecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out.append(buf, static_cast<size_t>(n));
  }
  if (t.offset_us) {
    const std::int64_t off = *t.offset_us;
    std::int64_t mag = off < 0 ? -off : off;
    const int us = static_cast<int>(mag % US_PER_SECOND);
    const std::int64_t secs = mag / US_PER_SECOND;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+',
                      static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60));
    out.append(buf, static_cast<size_t>(n));
    if (secs % 60 != 0 || us != 0) {
      n = std::snprintf(buf, sizeof buf, ":%02d", static_cast<int>(secs % 60));
      out.append(buf, static_cast<size_t>(n));
      if (us != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06d", us);
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  return out;
}

std::string format_ymd_hms(const DateTime& t) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  return std::string(buf, static_cast<size_t>(n));
}

std::int64_t instant_us(const DateTime& t) {
  const chr::sys_days day{chr::year{t.year} / t.month / t.day};
  const std::int64_t seconds = static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400 +
                               t.hour * 3600 + t.minute * 60 + t.second;
  return seconds * US_PER_SECOND + t.microsecond - t.offset_us.value_or(0);
}

namespace {

// "YYYY-MM-DD" of the UTC day `days` after 1970-01-01.
std::string date_of_day(std::int64_t days) {
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::int64_t floor_day(std::int64_t us) {
  return us >= 0 ? us / US_PER_DAY : -((-us + US_PER_DAY - 1) / US_PER_DAY);
}

}  // namespace

std::string from_text(std::int64_t m) { return date_of_day(floor_day(m - US_PER_DAY)); }

std::string until_text(std::int64_t m) {
  const std::string date = date_of_day(floor_day(m + US_PER_DAY) + 1);
  // A five-digit year would sort below "9999-"; this sorts above every four-digit year.
  return date.size() > 10 ? "99999" : date;
}

namespace {

constexpr std::string_view MOMENT_FORM = "0000-00-00 00:00:00";

}  // namespace

bool in_moment_form(std::string_view t) {
  if (t.size() < MOMENT_FORM.size()) return false;
  for (std::size_t i = 0; i < MOMENT_FORM.size(); ++i) {
    const char c = t[i];
    if (MOMENT_FORM[i] == '0' ? c < '0' || c > '9' : i != 10 && c != MOMENT_FORM[i]) return false;
  }
  return true;
}

bool ordered_as_moments(std::string_view a, std::string_view b) {
  return a.size() == b.size() && in_moment_form(a) && in_moment_form(b) && a[10] == b[10] &&
         a.substr(MOMENT_FORM.size()) == b.substr(MOMENT_FORM.size());
}

}  // namespace store
