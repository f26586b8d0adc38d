#pragma once
// Private to the export reader: the grammar of a message's first line, "DATE, TIME - " and
// its iPhone and older forms, in every date and time layout the app writes.
#include <string_view>

#include "import/chat_export.h"
#include "import/export_lines.h"

namespace chat_export {

struct Header {
  Layout layout = Layout::android;
  bool year_first = false;
  int f1 = 0, f2 = 0, f3 = 0;  // the date's fields in the order written
  int year_digits = 0;
  char date_sep = 0;
  bool comma = false;
  bool klo = false;  // Finnish: "DATE klo TIME"
  char time_sep = 0;
  bool seconds = false;
  bool twelve = false;
  int hour = 0, minute = 0, second = 0;
  string_view rest;  // after the header: "Sender: text" or a notice
};

// How a file writes its headers, taken from its first: a line written otherwise is text.
struct Style {
  Layout layout;
  bool year_first;
  int year_digits;
  char date_sep;
  bool comma;
  bool klo;
  char time_sep;
  bool seconds;
  bool twelve;
};

inline Style style_of(const Header& h) {
  return {h.layout, h.year_first, h.year_digits, h.date_sep, h.comma,
          h.klo,    h.time_sep,   h.seconds,     h.twelve};
}

inline bool same_style(const Header& h, const Style& s) {
  return h.layout == s.layout && h.year_first == s.year_first && h.year_digits == s.year_digits &&
         h.date_sep == s.date_sep && h.comma == s.comma && h.klo == s.klo &&
         h.time_sep == s.time_sep && h.seconds == s.seconds && h.twelve == s.twelve;
}

// A cursor over a header that steps over invisible marks wherever they are.
struct Scan {
  const char* p;
  const char* e;

  void marks() {
    while (p < e) {
      const size_t n = mark_len(p, e);
      if (n == 0) return;
      p += n;
    }
  }
  bool digit(int& d) {
    marks();
    if (p >= e) return false;
    const uchar c = byte_at(p);
    if (c >= '0' && c <= '9') {
      d = c - '0';
      ++p;
      return true;
    }
    if ((c == 0xD9 || c == 0xDB) && e - p >= 2) {  // U+0660-0669, U+06F0-06F9
      const uchar base = c == 0xD9 ? 0xA0 : 0xB0;
      const uchar c1 = byte_at(p + 1);
      if (c1 >= base && c1 <= base + 9) {
        d = c1 - base;
        p += 2;
        return true;
      }
    }
    return false;
  }
  // Up to `max` digits; 0 when there are none or more.
  int number(int& v, int max) {
    v = 0;
    int n = 0, d = 0;
    while (digit(d)) {
      if (++n > max) return 0;
      v = v * 10 + d;
    }
    return n;
  }
  bool ch(char c) {
    marks();
    if (p < e && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  int blanks() {
    int n = 0;
    for (;;) {
      marks();
      if (p >= e) return n;
      const size_t k = blank_len(p, e);
      if (k == 0) return n;
      p += k;
      ++n;
    }
  }
  char peek() {
    marks();
    return p < e ? *p : '\0';
  }
};

// Whether `line` is a header of any layout, its fields in `h`. Dates are checked later,
// once the order is known; times here.
bool parse_header(string_view line, Header& h);

// The header's time read under `order`; false when the date is not one under it.
bool time_of(const Header& h, DateOrder order, LocalTime& t);

// Whether the first header may be one: its date is real under some order.
bool plausible(const Header& h);

}  // namespace chat_export
