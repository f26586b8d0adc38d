#pragma once
// Timestamps of the store: an ISO 8601 reader, the text forms written back (bound values,
// JSON, the rendered "%Y-%m-%d %H:%M:%S"). Wall-clock fields and the offset are kept as
// written; nothing here converts between time zones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  // UTC offset in microseconds (east positive) when the text carried one; "Z" gives 0.
  std::optional<std::int64_t> offset_us;

  bool operator==(const DateTime&) const = default;
};

// Reads an ISO 8601 date or date-time:
//   date:   YYYY-MM-DD, YYYYMMDD, YYYY-Www, YYYYWww, YYYY-Www-D, YYYYWwwD
//   then optionally one separator character (T, a space or any other single character)
//   and a time: HH, HH:MM, HHMM, HH:MM:SS, HHMMSS, the seconds optionally followed by "."
//   or "," and digits (digits beyond the sixth are cut), then optionally "Z" or an offset
//   +HH, +HHMM, +HH:MM, +HH:MM:SS[.ffffff] (or with "-"), strictly within 24 hours.
// Returns nothing when the text is not such a form or names no real moment (month 13,
// 30 February, week 53 of a year that has 52, hour 24, year 0).
std::optional<DateTime> parse_iso8601(std::string_view text);

// parse_iso8601, throwing std::runtime_error("Invalid isoformat string: '<text>'") on
// refusal. Used for timestamps read from the store.
DateTime parse_stored_timestamp(std::string_view text);

// "YYYY-MM-DD<sep>HH:MM:SS", then ".ffffff" only when the microseconds are not zero, then
// the offset as "+HH:MM" only when there is one (":SS[.ffffff]" added only for offsets that
// are not whole minutes).
std::string isoformat(const DateTime& t, char sep = 'T');

// The text a date bound is compared with in SQL: isoformat with a space.
inline std::string bound_value(const DateTime& t) { return isoformat(t, ' '); }

// "%Y-%m-%d %H:%M:%S": whole seconds, no fraction, no offset.
std::string format_ymd_hms(const DateTime& t);

// The moment `t` names, in microseconds since 1970-01-01 00:00 UTC: its wall-clock time minus
// its offset, a time without an offset read as UTC (as the engine's date functions read it).
std::int64_t instant_us(const DateTime& t);

// Offsets are strictly within a day, so a stored time whose moment is m has a wall-clock
// time within a day of m. These are the texts that bound, by the engine's text comparison,
// every stored time whose moment is after `m` (text >= from_text(m)) or before it (text <
// until_text(m)): whole dates, so that the separator between date and time does not matter.
std::string from_text(std::int64_t m);
std::string until_text(std::int64_t m);

// Whether `t` begins "YYYY-MM-DD?HH:MM:SS" in digits, any one byte between date and time: the
// store's form, whose texts sort by their wall-clock fields.
bool in_moment_form(std::string_view t);

// Whether the engine's comparison of the two texts orders them as their moments: both are
// "YYYY-MM-DD?HH:MM:SS" in digits with the same separator, followed by the same bytes (the
// same fraction and offset, or none), so that only their wall-clock fields differ. A walk in
// the texts' order then passes over a text of the same form as the one it is compared with
// without reading it.
bool ordered_as_moments(std::string_view a, std::string_view b);

}  // namespace store
