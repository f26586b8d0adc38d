/*
 * Parses the first line of a message into a Header, recording both the values it holds and the way
 * it is written (separators, comma, "klo", seconds, 12-hour clock, layout). parse_header walks the
 * line with a Scan that steps over invisible marks and reads ASCII or Arabic-Indic digits. It
 * validates the time itself but leaves the day and month order open. time_of later maps f1..f3 to
 * a year, month and day under a chosen DateOrder and rejects impossible dates. plausible asks
 * whether any order that fits the header gives a real date.
 */
#include "import/export_header.h"

namespace chat_export {

bool parse_header(string_view line, Header& h) {
  Scan s{line.data(), line.data() + line.size()};
  s.marks();
  if (s.p >= s.e) return false;
  const uchar c0 = byte_at(s.p);
  bool ios = false;
  if (c0 == '[') {
    ios = true;
    ++s.p;
  } else if (!((c0 >= '0' && c0 <= '9') || c0 == 0xD9 || c0 == 0xDB)) {
    return false;
  }
  int a, b, c;
  const int na = s.number(a, 4);
  if (na == 0) return false;
  const char sep = s.peek();
  if (sep != '/' && sep != '.' && sep != '-') return false;
  ++s.p;
  if (s.number(b, 2) == 0) return false;
  if (!s.ch(sep)) return false;
  const int nc = s.number(c, 4);
  if (nc == 0) return false;
  // "2018-06-13" gives na=4 and nc=2, so the year comes first with four digits; "13/06/18" gives
  // na=2 and nc=2, so the year comes last with two digits; a three-digit final field is rejected
  // either way.
  if (na == 4) {
    if (nc > 2) return false;
    h.year_first = true;
    h.year_digits = 4;
  } else if (na <= 2 && (nc == 2 || nc == 4)) {
    h.year_first = false;
    h.year_digits = nc;
  } else {
    return false;
  }
  h.f1 = a;
  h.f2 = b;
  h.f3 = c;
  h.date_sep = sep;

  s.marks();
  h.comma = false;
  if (s.p < s.e && *s.p == ',') {
    h.comma = true;
    ++s.p;
  } else if (s.e - s.p >= 2 && byte_at(s.p) == 0xD8 && byte_at(s.p + 1) == 0x8C) {  // U+060C
    h.comma = true;
    s.p += 2;
  }
  // Date and time must be parted by a comma, a blank, or both.
  if (s.blanks() == 0 && !h.comma) return false;
  // Finnish phones put a word between date and time: "13.6.2018 klo 21.25.15".
  h.klo = false;
  // The trial copy is taken only when a blank follows "klo"; otherwise the cursor stays put and
  // the hour parse fails.
  if (s.e - s.p >= 4 && string_view(s.p, 3) == "klo") {
    Scan t = s;
    t.p += 3;
    if (t.blanks() > 0) {
      h.klo = true;
      s = t;
    }
  }

  int hh, mm;
  if (s.number(hh, 2) == 0) return false;
  const char ts = s.peek();
  if (ts != ':' && ts != '.') return false;
  ++s.p;
  // The hour may have one or two digits, but the minutes need exactly two.
  if (s.number(mm, 2) != 2) return false;
  int ss = 0;
  h.seconds = false;
  {
    // Seconds count only as a second two-digit group after the same separator as the minutes.
    Scan t = s;
    int v;
    if (t.ch(ts) && t.number(v, 2) == 2) {
      ss = v;
      h.seconds = true;
      s = t;
    }
  }
  h.twelve = false;
  bool pm = false;
  {
    // Accepts "am", "a.m." or "a m" in any case; with no 'm' after the letter, nothing is
    // consumed.
    Scan t = s;
    t.blanks();
    const char x = ascii_lower(t.peek());
    if (x == 'a' || x == 'p') {
      ++t.p;
      t.ch('.');
      t.blanks();
      if (ascii_lower(t.peek()) == 'm') {
        ++t.p;
        t.ch('.');
        h.twelve = true;
        pm = x == 'p';
        s = t;
      }
    }
  }
  if (h.twelve) {
    if (hh > 12) return false;
    // 12 AM becomes 0, 12 PM stays 12, and 3 PM becomes 15.
    h.hour = hh % 12 + (pm ? 12 : 0);
  } else {
    if (hh > 23) return false;
    h.hour = hh;
  }
  if (mm > 59 || ss > 59) return false;
  h.minute = mm;
  h.second = ss;
  h.time_sep = ts;

  if (ios) {
    s.blanks();
    if (!s.ch(']')) return false;
    s.blanks();
    h.layout = Layout::ios;
  } else {
    Scan t = s;
    const int before = t.blanks();
    // The Android form needs a blank before the dash and a blank or the end after it; failing
    // that, the older form needs ':' followed by a blank or the end.
    if (before > 0 && t.ch('-') && (t.blanks() > 0 || t.p >= t.e)) {
      h.layout = Layout::android;
      s = t;
    } else {
      t = s;
      if (!(t.ch(':') && (t.blanks() > 0 || t.p >= t.e))) return false;
      h.layout = Layout::older;
      s = t;
    }
  }
  h.rest = string_view(s.p, s.e - s.p);
  return true;
}

namespace {

// Gregorian leap rule: 2000 is a leap year and 1900 is not.
bool valid_date(int y, int m, int d) {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= (m == 2 && leap ? 29 : days[m - 1]);
}

}  // namespace

bool time_of(const Header& h, DateOrder order, LocalTime& t) {
  int y, m, d;
  if (h.year_first) {
    if (order != DateOrder::year_month_day) return false;
    y = h.f1;
    m = h.f2;
    d = h.f3;
  } else {
    if (order == DateOrder::year_month_day) return false;
    // A two-digit year is read as 20xx, so "13.6.18" gives 2018.
    y = h.year_digits == 2 ? 2000 + h.f3 : h.f3;
    if (order == DateOrder::day_month_year) {
      d = h.f1;
      m = h.f2;
    } else {
      m = h.f1;
      d = h.f2;
    }
  }
  if (!valid_date(y, m, d)) return false;
  t = LocalTime{y, m, d, h.hour, h.minute, h.second};
  return true;
}

bool plausible(const Header& h) {
  LocalTime t;
  if (h.year_first) return time_of(h, DateOrder::year_month_day, t);
  // A year-last date may be day-first or month-first: "13/06/18" fails as month-day (month 13) but
  // passes as day-month.
  return time_of(h, DateOrder::day_month_year, t) || time_of(h, DateOrder::month_day_year, t);
}

}  // namespace chat_export
