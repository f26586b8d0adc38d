#include "tandrel-relay/chat_export.h"

#include <cstring>
#include <initializer_list>
#include <unordered_set>

#include "sys/text.h"

namespace chat_export {
namespace {

using std::string_view;
using uchar = unsigned char;

// What one read asks the Source for; lines are cut from these chunks in place.
constexpr size_t CHUNK_BYTES = 64 * 1024;
constexpr size_t MIN_READ_BYTES = 4 * 1024;
// A line may carry its CR on top of the largest message.
constexpr size_t MAX_LINE_BYTES = MAX_MESSAGE_BYTES + 1;
// A sender longer than this is the start of a notice that happens to hold ": ".
constexpr size_t MAX_SENDER_BYTES = 100;
// How far into a header line a sender's ": " is looked for; beyond it the line is a notice.
constexpr size_t SENDER_SEARCH_BYTES = 400;
// Notices and markers are short; longer texts are not compared against them.
constexpr size_t MAX_NOTICE_BYTES = 512;
constexpr size_t MAX_MARKER_LINE_BYTES = 1024;

inline uchar byte_at(const char* p) { return static_cast<uchar>(*p); }

// Directional and other invisible marks the app sprinkles into headers, names and texts:
// U+200E, U+200F, U+061C, U+202A-U+202E, U+2066-U+2069 and a stray U+FEFF.
size_t mark_len(const char* p, const char* e) {
  const uchar c = byte_at(p);
  if (c < 0xD8) return 0;
  const ptrdiff_t left = e - p;
  if (c == 0xE2 && left >= 3) {
    const uchar c1 = byte_at(p + 1), c2 = byte_at(p + 2);
    if (c1 == 0x80 && (c2 == 0x8E || c2 == 0x8F || (c2 >= 0xAA && c2 <= 0xAE))) return 3;
    if (c1 == 0x81 && c2 >= 0xA6 && c2 <= 0xA9) return 3;
    return 0;
  }
  if (c == 0xD8 && left >= 2 && byte_at(p + 1) == 0x9C) return 2;
  if (c == 0xEF && left >= 3 && byte_at(p + 1) == 0xBB && byte_at(p + 2) == 0xBF) return 3;
  return 0;
}

// A blank: space, tab, U+00A0, U+202F (the narrow one before "PM") or U+2009.
size_t blank_len(const char* p, const char* e) {
  const uchar c = byte_at(p);
  if (c == ' ' || c == '\t') return 1;
  const ptrdiff_t left = e - p;
  if (c == 0xC2 && left >= 2 && byte_at(p + 1) == 0xA0) return 2;
  if (c == 0xE2 && left >= 3 && byte_at(p + 1) == 0x80 &&
      (byte_at(p + 2) == 0xAF || byte_at(p + 2) == 0x89))
    return 3;
  return 0;
}

// The length of a blank or mark that ends `s`, or 0.
size_t trailing_unit(string_view s) {
  if (s.empty()) return 0;
  const uchar last = static_cast<uchar>(s.back());
  if (last == ' ' || last == '\t') return 1;
  if (last < 0x80) return 0;
  if (s.size() >= 2 && blank_len(s.data() + s.size() - 2, s.data() + s.size()) == 2) return 2;
  if (s.size() >= 2 && mark_len(s.data() + s.size() - 2, s.data() + s.size()) == 2) return 2;
  if (s.size() >= 3) {
    const char* p = s.data() + s.size() - 3;
    if (blank_len(p, p + 3) == 3 || mark_len(p, p + 3) == 3) return 3;
  }
  return 0;
}

string_view strip_leading_marks(string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  while (p < e) {
    const size_t n = mark_len(p, e);
    if (n == 0) break;
    p += n;
  }
  return string_view(p, e - p);
}

// Without blanks and marks at either end.
string_view trim(string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  while (p < e) {
    size_t n = mark_len(p, e);
    if (n == 0) n = blank_len(p, e);
    if (n == 0) break;
    p += n;
  }
  s = string_view(p, e - p);
  while (size_t n = trailing_unit(s)) s.remove_suffix(n);
  return s;
}

bool may_hold_marks(string_view s) {
  for (char ch : s) {
    const uchar c = static_cast<uchar>(ch);
    if (c == 0xE2 || c == 0xD8 || c == 0xEF) return true;
  }
  return false;
}

// `s` trimmed and without marks anywhere, into `out` (whose capacity is reused).
void clean_into(std::string& out, string_view s) {
  s = trim(s);
  if (!may_hold_marks(s)) {
    out.assign(s.data(), s.size());
    return;
  }
  out.clear();
  const char* p = s.data();
  const char* e = p + s.size();
  while (p < e) {
    if (const size_t n = mark_len(p, e)) {
      p += n;
    } else {
      out.push_back(*p++);
    }
  }
  // A mark between two blanks leaves them at an end only if it was there already.
  string_view t = trim(out);
  if (t.size() != out.size()) out = std::string(t);
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Trimmed, without marks, ASCII letters in lower case and one final period dropped: the form
// the marker and notice tables are written in.
void fold_into(std::string& out, string_view s) {
  clean_into(out, s);
  for (char& c : out) c = ascii_lower(c);
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
    string_view t = trim(out);
    if (t.size() != out.size()) out = std::string(t);
  }
}

bool ends_with(string_view s, string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(string_view s, string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// ASCII-case-insensitive, `lower` already in lower case.
bool iequals(string_view s, string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (ascii_lower(s[i]) != lower[i]) return false;
  return true;
}
bool iends_with(string_view s, string_view lower) {
  return s.size() >= lower.size() && iequals(s.substr(s.size() - lower.size()), lower);
}
bool istarts_with(string_view s, string_view lower) {
  return s.size() >= lower.size() && iequals(s.substr(0, lower.size()), lower);
}

// ---------------------------------------------------------------------------------------
// Lines out of the Source.

std::string too_large(size_t line) {
  return "line " + std::to_string(line) + ": a message larger than " +
         std::to_string(MAX_MESSAGE_BYTES) + " bytes";
}

enum class TextCheck { ok, nul, not_utf8 };

// Whether `s` is UTF-8 without NUL; `partial` allows a sequence cut at the end.
TextCheck check_text(string_view s, bool partial) {
  const uchar* p = reinterpret_cast<const uchar*>(s.data());
  const uchar* e = p + s.size();
  while (p < e) {
    while (e - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      if ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) return TextCheck::nul;
      p += 8;
    }
    if (p >= e) break;
    const uchar c = *p;
    if (c < 0x80) {
      if (c == 0) return TextCheck::nul;
      ++p;
      continue;
    }
    const sys::Utf8Lead lead = sys::utf8_lead(c);
    if (lead.length == 0) return TextCheck::not_utf8;
    const int n = static_cast<int>(lead.length) - 1;
    const ptrdiff_t have = e - p - 1;
    for (int i = 1; i <= n; ++i) {
      if (i > have) return partial ? TextCheck::ok : TextCheck::not_utf8;
      const uchar k = p[i];
      if (i == 1 ? (k < lead.lo || k > lead.hi) : (k < 0x80 || k > 0xBF)) {
        return TextCheck::not_utf8;
      }
    }
    p += n + 1;
  }
  return TextCheck::ok;
}

sys::Unexpected text_failure(TextCheck c, size_t line) {
  if (c == TextCheck::nul) return {"holds binary data (line " + std::to_string(line) + ")"};
  return {"not UTF-8 text (line " + std::to_string(line) + ")"};
}

enum class ReadStatus { line, end, too_long };

// Splits the Source's bytes at LF, one CR dropped from each line's end and a byte-order
// mark from the first. The buffer holds one chunk and the line being cut, never more.
class LineReader {
 public:
  explicit LineReader(const Source& source) : source_(source) {}

  sys::Expected<ReadStatus> next(string_view& line) {
    for (;;) {
      const char* base = buf_.data();
      const void* nl =
          scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
      size_t stop;
      if (nl) {
        stop = static_cast<const char*>(nl) - base;
      } else if (eof_) {
        if (begin_ == end_) return ReadStatus::end;
        stop = end_;
      } else {
        scanned_ = end_;
        if (end_ - begin_ > MAX_LINE_BYTES) {
          ++line_no_;
          // A file that is not text says so rather than being too large.
          const TextCheck c = check_text(string_view(base + begin_, end_ - begin_), true);
          if (c != TextCheck::ok) return text_failure(c, line_no_);
          return ReadStatus::too_long;
        }
        auto filled = fill();
        if (!filled) return sys::Unexpected{filled.error()};
        continue;
      }
      ++line_no_;
      line = string_view(base + begin_, stop - begin_);
      begin_ = scanned_ = nl ? stop + 1 : stop;
      if (line.size() > MAX_LINE_BYTES) {
        const TextCheck c = check_text(line, false);
        if (c != TextCheck::ok) return text_failure(c, line_no_);
        return ReadStatus::too_long;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line_no_ == 1 && starts_with(line, "\xEF\xBB\xBF")) line.remove_prefix(3);
      const TextCheck c = check_text(line, false);
      if (c != TextCheck::ok) return text_failure(c, line_no_);
      return ReadStatus::line;
    }
  }

  size_t line_no() const { return line_no_; }
  size_t bytes_read() const { return total_; }

 private:
  sys::Expected<void> fill() {
    // Small reads fill the free space first; the line being cut moves to the front only
    // when that is nearly used up, so a long line is not copied over and over.
    if (buf_.size() - end_ < MIN_READ_BYTES) {
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        begin_ = 0;
      }
      if (buf_.size() - end_ < CHUNK_BYTES) buf_.resize(end_ + CHUNK_BYTES);
    }
    const size_t room = buf_.size() - end_;
    auto n = source_(buf_.data() + end_, room);
    if (!n) return sys::Unexpected{n.error()};
    if (*n == 0) {
      eof_ = true;
    } else {
      const size_t got = *n < room ? *n : room;
      end_ += got;
      total_ += got;
    }
    return {};
  }

  const Source& source_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  size_t line_no_ = 0;
  size_t total_ = 0;
};

bool blank_line(string_view line) { return trim(line).empty(); }

// The bytes a message takes, counted as its lines are, trailing empty lines left out until
// something follows them.
struct MessageSize {
  size_t committed = 0;
  size_t pending = 0;
  void start(size_t header_bytes) {
    committed = header_bytes + 1;
    pending = 0;
  }
  void add(size_t line_bytes) {
    if (line_bytes == 0) {
      ++pending;
    } else {
      committed += pending + line_bytes + 1;
      pending = 0;
    }
  }
  bool over() const { return committed > MAX_MESSAGE_BYTES; }
};

// ---------------------------------------------------------------------------------------
// Header lines.

struct Header {
  Layout layout = Layout::android;
  bool year_first = false;
  int f1 = 0, f2 = 0, f3 = 0;  // the date's fields in the order written
  int year_digits = 0;
  char date_sep = 0;
  bool comma = false;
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
  char time_sep;
  bool seconds;
  bool twelve;
};

Style style_of(const Header& h) {
  return {h.layout, h.year_first, h.year_digits, h.date_sep,
          h.comma,  h.time_sep,   h.seconds,     h.twelve};
}

bool same_style(const Header& h, const Style& s) {
  return h.layout == s.layout && h.year_first == s.year_first && h.year_digits == s.year_digits &&
         h.date_sep == s.date_sep && h.comma == s.comma && h.time_sep == s.time_sep &&
         h.seconds == s.seconds && h.twelve == s.twelve;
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
  if (s.blanks() == 0 && !h.comma) return false;

  int hh, mm;
  if (s.number(hh, 2) == 0) return false;
  const char ts = s.peek();
  if (ts != ':' && ts != '.') return false;
  ++s.p;
  if (s.number(mm, 2) != 2) return false;
  int ss = 0;
  h.seconds = false;
  {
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

bool valid_date(int y, int m, int d) {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= (m == 2 && leap ? 29 : days[m - 1]);
}

// The header's time read under `order`; false when the date is not one under it.
bool time_of(const Header& h, DateOrder order, LocalTime& t) {
  int y, m, d;
  if (h.year_first) {
    if (order != DateOrder::year_month_day) return false;
    y = h.f1;
    m = h.f2;
    d = h.f3;
  } else {
    if (order == DateOrder::year_month_day) return false;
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

// Whether the first header may be one: its date is real under some order.
bool plausible(const Header& h) {
  LocalTime t;
  if (h.year_first) return time_of(h, DateOrder::year_month_day, t);
  return time_of(h, DateOrder::day_month_year, t) || time_of(h, DateOrder::month_day_year, t);
}

// ---------------------------------------------------------------------------------------
// Markers and notices. Tables are written folded (see fold_into).

enum class How { has, starts, ends, whole };
struct Pattern {
  How how;
  string_view text;
};

bool matches(string_view folded, const Pattern& p) {
  switch (p.how) {
    case How::has:
      return folded.find(p.text) != string_view::npos;
    case How::starts:
      return starts_with(folded, p.text);
    case How::ends:
      return ends_with(folded, p.text);
    case How::whole:
      return folded == p.text;
  }
  return false;
}

template <size_t N>
bool any_matches(string_view folded, const Pattern (&table)[N]) {
  for (const Pattern& p : table)
    if (matches(folded, p)) return true;
  return false;
}

// Group events: creation, members coming and going, the subject, icon and description, and
// joining by link, in the languages we know.
constexpr Pattern GROUP_EVENTS[] = {
    // English
    {How::has, "created group"},
    {How::has, "created this group"},
    {How::has, " added "},
    {How::has, " removed "},
    {How::ends, " left"},
    {How::has, "changed the subject"},
    {How::has, "changed this group"},
    {How::has, "changed the group description"},
    {How::has, "changed the group name"},
    {How::has, "deleted this group"},
    {How::has, "joined using this group"},
    {How::has, "now an admin"},
    // German
    {How::ends, " erstellt"},
    {How::ends, " hinzugefügt"},
    {How::ends, "gruppe verlassen"},
    {How::ends, " entfernt"},
    {How::has, "den betreff"},
    {How::has, "gruppennamen"},
    {How::has, "gruppenbild"},
    {How::has, "gruppenbeschreibung"},
    {How::has, "einladungslink"},
    {How::has, "jetzt admin"},
    // Spanish
    {How::has, "creó el grupo"},
    {How::has, "creaste el grupo"},
    {How::has, "añadió a "},
    {How::has, "añadiste a "},
    {How::has, "agregó a "},
    {How::has, "agregaste a "},
    {How::has, "salió del grupo"},
    {How::has, "saliste del grupo"},
    {How::ends, " salió"},
    {How::has, "eliminó a "},
    {How::has, "eliminaste a "},
    {How::has, "el asunto"},
    {How::has, "nombre del grupo"},
    {How::has, "de este grupo"},
    {How::has, "descripción del grupo"},
    {How::has, "enlace de invitación"},
    {How::has, "eres admin"},
    // French
    {How::has, "créé le groupe"},
    {How::has, " a ajouté "},
    {How::has, "avez ajouté "},
    {How::has, " est parti"},
    {How::has, " est sorti"},
    {How::has, "êtes parti"},
    {How::has, " a retiré "},
    {How::has, "avez retiré "},
    {How::has, "le sujet"},
    {How::has, "nom du groupe"},
    {How::has, "de ce groupe"},
    {How::has, "description du groupe"},
    {How::has, "via le lien d"},
    {How::has, "désormais admin"},
    // Portuguese
    {How::has, "criou o grupo"},
    {How::has, " adicionou "},
    {How::ends, " saiu"},
    {How::has, " removeu "},
    {How::has, "o assunto"},
    {How::has, "nome do grupo"},
    {How::has, "deste grupo"},
    {How::has, "descrição do grupo"},
    {How::has, "link de convite"},
    {How::has, "agora é admin"},
    // Italian
    {How::has, "creato il gruppo"},
    {How::has, " aggiunto "},
    {How::has, " è uscit"},
    {How::has, "sei uscit"},
    {How::has, " rimosso "},
    {How::has, "l'oggetto"},
    {How::has, "l’oggetto"},
    {How::has, "nome del gruppo"},
    {How::has, "di questo gruppo"},
    {How::has, "descrizione del gruppo"},
    {How::has, "link d'invito"},
    {How::has, "link di invito"},
    {How::has, "ora sei admin"},
};

// Notices of a chat of any kind: encryption, security codes, changed numbers.
constexpr Pattern CHAT_NOTICES[] = {
    {How::has, "end-to-end"},           {How::has, "ende-zu-ende"},
    {How::has, "de extremo a extremo"}, {How::has, "de bout en bout"},
    {How::has, "de ponta a ponta"},     {How::has, "security code"},
    {How::has, "sicherheitsnummer"},    {How::has, "código de seguridad"},
    {How::has, "code de sécurité"},     {How::has, "código de segurança"},
    {How::has, "codice di sicurezza"},  {How::has, "changed their phone number"},
    {How::has, "changed to +"},         {How::has, "telefonnummer"},
    {How::has, "número de teléfono"},   {How::has, "numéro de téléphone"},
    {How::has, "número de telefone"},   {How::has, "numero di telefono"},
};

// Notices worded so that nobody writes them: taken as such from any sender, with or
// without the mark the app puts before its notices.
constexpr Pattern CERTAIN_NOTICES[] = {
    {How::starts, "messages and calls are end-to-end encrypted"},
    {How::starts, "messages to this group are now secured with end-to-end encryption"},
    {How::starts, "messages you send to this chat and calls are now secured"},
    {How::starts, "nachrichten und anrufe sind ende-zu-ende-verschlüsselt"},
    {How::starts, "los mensajes y las llamadas están cifrados de extremo a extremo"},
    {How::starts, "les messages et les appels sont chiffrés de bout en bout"},
    {How::starts, "as mensagens e as chamadas são protegidas com a criptografia de ponta a ponta"},
    {How::starts, "i messaggi e le chiamate sono crittografati end-to-end"},
    {How::starts, "your security code with "},
    {How::starts, "deine sicherheitsnummer für "},
    {How::starts, "tu código de seguridad con "},
    {How::starts, "votre code de sécurité avec "},
    {How::starts, "seu código de segurança com "},
    {How::starts, "il tuo codice di sicurezza con "},
    {How::whole, "you're now an admin"},
    {How::whole, "you’re now an admin"},
    {How::whole, "du bist jetzt admin"},
    {How::whole, "ahora eres admin"},
};

// The same inside a text that starts with a name.
constexpr Pattern CERTAIN_PHRASES[] = {
    {How::has, "joined using this group's invite link"},
    {How::has, "joined using this group’s invite link"},
    {How::has, "changed their phone number to a new number"},
    {How::has, "über den einladungslink dieser gruppe beigetreten"},
    {How::has, "se unió usando el enlace de invitación de este grupo"},
};

// What the app marks as content though it starts with the notice mark: these stay messages.
constexpr Pattern CONTENT_PREFIXES[] = {
    {How::starts, "location:"},         {How::starts, "standort:"},
    {How::starts, "ubicación:"},        {How::starts, "localização:"},
    {How::starts, "posizione:"},        {How::starts, "poll:"},
    {How::starts, "umfrage:"},          {How::starts, "encuesta:"},
    {How::starts, "missed voice call"}, {How::starts, "missed video call"},
};

constexpr string_view DELETED[] = {
    "this message was deleted",
    "you deleted this message",
    "diese nachricht wurde gelöscht",
    "du hast diese nachricht gelöscht",
    "se eliminó este mensaje",
    "eliminaste este mensaje",
    "este mensaje fue eliminado",
    "ce message a été supprimé",
    "vous avez supprimé ce message",
    "esta mensagem foi apagada",
    "você apagou esta mensagem",
    "mensagem apagada",
    "questo messaggio è stato eliminato",
    "hai eliminato questo messaggio",
    "dit bericht is verwijderd",
    "je hebt dit bericht verwijderd",
};

constexpr string_view EDITED[] = {
    "<this message was edited>", "<diese nachricht wurde bearbeitet>",
    "<se editó este mensaje.>",  "<ce message a été modifié>",
    "<mensagem editada>",        "<questo messaggio è stato modificato>",
};

struct MediaMarker {
  How how;
  string_view text;
  string_view type;
};

constexpr MediaMarker OMITTED[] = {
    {How::whole, "<media omitted>", "media"},
    {How::whole, "image omitted", "image"},
    {How::whole, "video omitted", "video"},
    {How::whole, "audio omitted", "audio"},
    {How::whole, "sticker omitted", "sticker"},
    {How::whole, "gif omitted", "video"},
    {How::whole, "contact card omitted", "document"},
    {How::ends, "document omitted", "document"},
    {How::whole, "<medien ausgeschlossen>", "media"},
    {How::whole, "bild weggelassen", "image"},
    {How::whole, "video weggelassen", "video"},
    {How::whole, "audio weggelassen", "audio"},
    {How::whole, "sticker weggelassen", "sticker"},
    {How::whole, "gif weggelassen", "video"},
    {How::ends, "dokument weggelassen", "document"},
    {How::whole, "<multimedia omitido>", "media"},
    {How::whole, "imagen omitida", "image"},
    {How::whole, "video omitido", "video"},
    {How::whole, "vídeo omitido", "video"},
    {How::whole, "audio omitido", "audio"},
    {How::whole, "sticker omitido", "sticker"},
    {How::whole, "gif omitido", "video"},
    {How::ends, "documento omitido", "document"},
    {How::whole, "<médias omis>", "media"},
    {How::whole, "image omise", "image"},
    {How::whole, "vidéo omise", "video"},
    {How::whole, "audio omis", "audio"},
    {How::whole, "autocollant omis", "sticker"},
    {How::whole, "gif omis", "video"},
    {How::ends, "document omis", "document"},
    {How::whole, "<mídia oculta>", "media"},
    {How::whole, "<arquivo de mídia oculto>", "media"},
    {How::whole, "imagem ocultada", "image"},
    {How::whole, "vídeo ocultado", "video"},
    {How::whole, "áudio ocultado", "audio"},
    {How::whole, "figurinha omitida", "sticker"},
    {How::ends, "documento ocultado", "document"},
    {How::whole, "<media omessi>", "media"},
    {How::whole, "immagine omessa", "image"},
    {How::whole, "video omesso", "video"},
    {How::whole, "audio omesso", "audio"},
    {How::whole, "sticker omesso", "sticker"},
    {How::whole, "gif omessa", "video"},
    {How::ends, "documento omesso", "document"},
};

// Android: "NAME (file attached)".
constexpr string_view ATTACHED_SUFFIXES[] = {
    " (file attached)",   " (datei angehängt)", " (archivo adjunto)",    " (fichier joint)",
    " (arquivo anexado)", " (file allegato)",   " (bestand bijgevoegd)",
};

// iOS: "<attached: NAME>".
constexpr string_view ATTACHED_TAGS[] = {
    "attached", "anhang", "adjunto", "anexado", "anexo", "allegato", "pièce jointe", "bijlage",
};

std::optional<string_view> omitted_type(string_view folded) {
  for (const MediaMarker& m : OMITTED) {
    if (m.how == How::whole ? folded == m.text : ends_with(folded, m.text)) return m.type;
  }
  return std::nullopt;
}

bool is_deleted(string_view folded) {
  for (string_view d : DELETED)
    if (folded == d) return true;
  return false;
}

// An iOS "<attached: NAME>" at the end of `line` (trimmed): the name and what comes before.
bool ios_attachment(string_view line, string_view& before, string_view& name) {
  if (line.empty() || line.back() != '>') return false;
  const size_t lt = line.rfind('<');
  if (lt == string_view::npos) return false;
  const string_view inner = line.substr(lt + 1, line.size() - lt - 2);
  const size_t colon = inner.find(':');
  if (colon == string_view::npos) return false;
  const string_view tag = trim(inner.substr(0, colon));
  bool known = false;
  for (string_view t : ATTACHED_TAGS)
    if (iequals(tag, t)) known = true;
  if (!known) return false;
  name = trim(inner.substr(colon + 1));
  if (name.empty()) return false;
  before = trim(line.substr(0, lt));
  return true;
}

bool android_attachment(string_view line, string_view& name) {
  for (string_view suffix : ATTACHED_SUFFIXES) {
    if (iends_with(line, suffix)) {
      name = trim(line.substr(0, line.size() - suffix.size()));
      return !name.empty();
    }
  }
  return false;
}

// Whether the first line of a text is a marker of content: deleted, media omitted or
// attached, a location or poll.
bool content_marker(string_view first_line, std::string& folded) {
  if (first_line.size() > MAX_MARKER_LINE_BYTES) return false;
  fold_into(folded, first_line);
  if (is_deleted(folded) || omitted_type(folded) || any_matches(folded, CONTENT_PREFIXES))
    return true;
  const string_view t = trim(first_line);
  string_view before, name;
  return android_attachment(t, name) || ios_attachment(t, before, name);
}

bool is_group_event(string_view text, std::string& folded) {
  if (text.size() > MAX_NOTICE_BYTES) return false;
  fold_into(folded, text);
  if (any_matches(folded, CHAT_NOTICES)) return false;
  return any_matches(folded, GROUP_EVENTS);
}

bool has_quote(string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const uchar c = static_cast<uchar>(s[i]);
    if (c == '"') return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const uchar c1 = static_cast<uchar>(s[i + 1]);
      if (c1 == 0xAB || c1 == 0xBB) return true;  // « »
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<uchar>(s[i + 1]) == 0x80) {
      const uchar c2 = static_cast<uchar>(s[i + 2]);
      if (c2 == 0x9C || c2 == 0x9D || c2 == 0x9E) return true;  // “ ” „
    }
  }
  return false;
}

// Where "Sender" ends in "Sender: text" (the ':'), or npos.
size_t sender_end(string_view rest) {
  const size_t limit = rest.size() < SENDER_SEARCH_BYTES ? rest.size() : SENDER_SEARCH_BYTES;
  for (size_t i = 0; i < limit; ++i) {
    if (rest[i] != ':') continue;
    if (i + 1 == rest.size()) return i;
    if (blank_len(rest.data() + i + 1, rest.data() + rest.size())) return i;
  }
  return string_view::npos;
}

// What a header's line says: whether it is a notice of the app, who wrote it, and the first
// line of its text.
struct Said {
  bool system = false;
  string_view text;
};

Said classify(const Header& h, string_view chat_name, std::string& sender, std::string& folded) {
  Said out;
  const string_view rest = h.rest;
  const size_t colon = sender_end(rest);
  auto notice = [&]() {
    sender.clear();
    out.system = true;
    out.text = strip_leading_marks(rest);
    return out;
  };
  if (colon == string_view::npos) return notice();
  const string_view raw = rest.substr(0, colon);
  if (raw.size() > MAX_SENDER_BYTES + 32 || has_quote(raw)) return notice();
  clean_into(sender, raw);
  if (sender.empty() || sender.size() > MAX_SENDER_BYTES) return notice();
  string_view text = rest.substr(colon + 1);
  if (!text.empty()) text.remove_prefix(blank_len(text.data(), text.data() + text.size()));
  const bool marked = !text.empty() && mark_len(text.data(), text.data() + text.size()) != 0;
  out.text = strip_leading_marks(text);
  if (h.layout != Layout::ios) return out;

  // iOS names a sender for its notices too: the group itself, or the person a notice is about.
  const bool from_chat = !chat_name.empty() && sender == chat_name;
  if (out.text.size() > MAX_NOTICE_BYTES) return out;
  if (marked) {
    if (content_marker(out.text, folded)) return out;
    // `folded` holds the text from content_marker().
    out.system = from_chat || any_matches(folded, GROUP_EVENTS) ||
                 any_matches(folded, CHAT_NOTICES) || any_matches(folded, CERTAIN_NOTICES) ||
                 any_matches(folded, CERTAIN_PHRASES);
    return out;
  }
  // Without the mark only a wording nobody types counts as a notice.
  bool certain = false;
  for (const Pattern& p : CERTAIN_NOTICES) {
    if (p.how == How::starts ? istarts_with(out.text, p.text)
                             : istarts_with(out.text, p.text.substr(0, 8))) {
      certain = true;
      break;
    }
  }
  if (certain || from_chat) {
    fold_into(folded, out.text);
    out.system =
        any_matches(folded, CERTAIN_NOTICES) || (from_chat && any_matches(folded, CERTAIN_PHRASES));
  }
  return out;
}

// Drops an edited marker at the end of `text`, and the blanks and marks before it.
void remove_edited(std::string& text) {
  string_view t = text;
  while (size_t n = trailing_unit(t)) t.remove_suffix(n);
  if (t.empty() || t.back() != '>') return;
  for (string_view marker : EDITED) {
    if (iends_with(t, marker)) {
      t.remove_suffix(marker.size());
      while (size_t n = trailing_unit(t)) t.remove_suffix(n);
      text.resize(t.size());
      return;
    }
  }
}

// Decides what a finished message is: deleted marker, media, and the text that remains.
void finish(Entry& e, std::string& folded, std::string& scratch) {
  if (e.kind == Kind::system) return;
  if (e.text.size() <= MAX_MARKER_LINE_BYTES) {
    fold_into(folded, e.text);
    if (is_deleted(folded)) {
      e.kind = Kind::deleted;
      return;
    }
  }
  remove_edited(e.text);

  const size_t nl = e.text.find('\n');
  const string_view all = e.text;
  const string_view first = trim(all.substr(0, nl));
  const string_view rest = nl == string_view::npos ? string_view() : all.substr(nl + 1);
  if (first.size() > MAX_MARKER_LINE_BYTES) return;

  fold_into(folded, first);
  if (auto type = omitted_type(folded)) {
    e.media = Media::omitted;
    e.media_type.assign(type->data(), type->size());
    e.text.erase(0, nl == string_view::npos ? e.text.size() : nl + 1);
    return;
  }
  string_view name, before;
  if (android_attachment(first, name)) {
    e.media = Media::attached;
    clean_into(e.attached_name, name);
    e.media_type = media_type_for_name(e.attached_name);
    e.text.erase(0, nl == string_view::npos ? e.text.size() : nl + 1);
    return;
  }
  if (ios_attachment(first, before, name)) {
    e.media = Media::attached;
    clean_into(e.attached_name, name);
    e.media_type = media_type_for_name(e.attached_name);
    scratch.assign(before.data(), before.size());
    if (!scratch.empty() && !rest.empty()) scratch.push_back('\n');
    scratch.append(rest.data(), rest.size());
    e.text.swap(scratch);
  }
}

// A date as one comparable number.
int date_key(const LocalTime& t) { return t.year * 10000 + t.month * 100 + t.day; }

// The first header's search, shared by both passes.
struct HeaderSearch {
  bool any_text = false;

  // The failure for a line that is not yet the first header, if the search is over.
  std::optional<std::string> not_header(string_view line, size_t line_no) {
    if (!blank_line(line)) any_text = true;
    if (line_no >= static_cast<size_t>(HEADER_SEARCH_LINES)) return no_header();
    return std::nullopt;
  }
  std::string at_end(const LineReader& reader) const {
    if (reader.bytes_read() == 0 || !any_text) return "the file is empty";
    return no_header();
  }
  static std::string no_header() {
    return "no chat export header in its first " + std::to_string(HEADER_SEARCH_LINES) + " lines";
  }
};

// The file as read under one date order: where messages start, who wrote them, whether the
// dates keep their order.
struct Reading {
  DateOrder order = DateOrder::day_month_year;
  bool in_message = false;
  bool any_header = false;
  size_t start_line = 0;
  MessageSize size;
  size_t oversize_line = 0;
  int prev_key = 0;
  bool monotonic = true;
  bool group_event = false;
  std::vector<std::string> senders;
  std::unordered_set<std::string> seen;
  std::string last_sender;

  void start(size_t line_no, size_t bytes, const LocalTime& t) {
    in_message = true;
    any_header = true;
    start_line = line_no;
    size.start(bytes);
    if (size.over() && oversize_line == 0) oversize_line = line_no;
    const int key = date_key(t);
    if (key < prev_key) monotonic = false;
    prev_key = key;
  }
  void add_line(size_t bytes) {
    size.add(bytes);
    if (size.over() && oversize_line == 0) oversize_line = start_line;
  }
  void add_sender(const std::string& s) {
    if (s == last_sender) return;
    last_sender = s;
    if (senders.size() >= MAX_SENDERS || seen.find(s) != seen.end()) return;
    seen.insert(s);
    senders.push_back(s);
  }
};

}  // namespace

sys::Expected<Survey> survey(const Source& source, std::string_view chat_name_in) {
  const string_view chat_name = trim(chat_name_in);
  LineReader reader(source);
  HeaderSearch search;
  std::optional<Style> style;
  Reading readings[2];
  int n_readings = 0;
  size_t day_evidence = 0, month_evidence = 0;
  Header h;
  std::string sender, folded;
  string_view line;

  for (;;) {
    auto status = reader.next(line);
    if (!status) return sys::Unexpected{status.error()};
    if (*status == ReadStatus::end) break;
    if (*status == ReadStatus::too_long) {
      size_t at = reader.line_no();
      for (int i = 0; i < n_readings; ++i)
        if (readings[i].in_message) {
          at = readings[i].start_line;
          break;
        }
      return sys::Unexpected{too_large(at)};
    }
    bool parsed = parse_header(line, h);
    if (!style) {
      if (!parsed || !plausible(h)) {
        if (auto failure = search.not_header(line, reader.line_no()))
          return sys::Unexpected{*failure};
        continue;
      }
      style = style_of(h);
      if (h.year_first) {
        readings[0].order = DateOrder::year_month_day;
        n_readings = 1;
      } else {
        readings[0].order = DateOrder::day_month_year;
        readings[1].order = DateOrder::month_day_year;
        n_readings = 2;
      }
    } else if (parsed && !same_style(h, *style)) {
      parsed = false;
    }

    bool classified = false;
    Said said;
    for (int i = 0; i < n_readings; ++i) {
      Reading& r = readings[i];
      LocalTime t;
      if (parsed && time_of(h, r.order, t)) {
        if (!classified) {
          said = classify(h, chat_name, sender, folded);
          classified = true;
        }
        r.start(reader.line_no(), line.size(), t);
        if (r.order == DateOrder::day_month_year && h.f1 > 12) ++day_evidence;
        if (r.order == DateOrder::month_day_year && h.f2 > 12) ++month_evidence;
        if (!said.system) {
          r.add_sender(sender);
        } else if (!r.group_event && is_group_event(said.text, folded)) {
          r.group_event = true;
        }
      } else if (r.in_message) {
        r.add_line(line.size());
      }
    }
    // Too large under every reading: no need to read on.
    size_t first_over = 0;
    bool all_over = n_readings > 0;
    for (int i = 0; i < n_readings; ++i) {
      if (readings[i].oversize_line == 0) all_over = false;
      if (first_over == 0 || (readings[i].oversize_line && readings[i].oversize_line < first_over))
        first_over = readings[i].oversize_line;
    }
    if (all_over) return sys::Unexpected{too_large(first_over)};
  }
  if (!style) return sys::Unexpected{search.at_end(reader)};

  Survey out;
  Reading* chosen = &readings[0];
  if (n_readings == 2) {
    Reading& day = readings[0];
    Reading& month = readings[1];
    if (day_evidence > month_evidence) {
      chosen = &day;
    } else if (month_evidence > day_evidence) {
      chosen = &month;
    } else if (day.monotonic != month.monotonic) {
      chosen = day.monotonic ? &day : &month;
    } else {
      chosen = &day;
      out.format.order_assumed = true;
    }
  }
  if (!chosen->any_header) return sys::Unexpected{HeaderSearch::no_header()};
  if (chosen->oversize_line) return sys::Unexpected{too_large(chosen->oversize_line)};
  out.format.layout = style->layout;
  out.format.order = chosen->order;
  out.senders = std::move(chosen->senders);
  out.group_event = chosen->group_event;
  return out;
}

sys::Expected<void> entries(const Source& source, const Format& format,
                            std::string_view chat_name_in,
                            const std::function<sys::Expected<void>(const Entry&)>& on_entry) {
  const string_view chat_name = trim(chat_name_in);
  const bool year_first = format.order == DateOrder::year_month_day;
  LineReader reader(source);
  HeaderSearch search;
  std::optional<Style> style;
  Header h;
  Entry cur;
  bool in_message = false, any_header = false;
  MessageSize size;
  size_t pending_breaks = 0;
  std::string folded, scratch;
  string_view line;

  auto flush = [&]() -> sys::Expected<void> {
    if (!in_message) return {};
    in_message = false;
    finish(cur, folded, scratch);
    return on_entry(cur);
  };

  for (;;) {
    auto status = reader.next(line);
    if (!status) return sys::Unexpected{status.error()};
    if (*status == ReadStatus::end) break;
    if (*status == ReadStatus::too_long)
      return sys::Unexpected{too_large(in_message ? cur.line : reader.line_no())};
    bool parsed = parse_header(line, h);
    if (!style) {
      if (!parsed || !plausible(h) || h.layout != format.layout || h.year_first != year_first) {
        if (auto failure = search.not_header(line, reader.line_no()))
          return sys::Unexpected{*failure};
        continue;
      }
      style = style_of(h);
    } else if (parsed && !same_style(h, *style)) {
      parsed = false;
    }

    LocalTime t;
    if (parsed && time_of(h, format.order, t)) {
      auto done = flush();
      if (!done) return done;
      in_message = any_header = true;
      cur.line = reader.line_no();
      cur.time = t;
      const Said said = classify(h, chat_name, cur.sender, folded);
      cur.kind = said.system ? Kind::system : Kind::message;
      cur.text.assign(said.text.data(), said.text.size());
      cur.media = Media::none;
      cur.media_type.clear();
      cur.attached_name.clear();
      size.start(line.size());
      pending_breaks = 0;
      if (size.over()) return sys::Unexpected{too_large(cur.line)};
    } else if (in_message) {
      size.add(line.size());
      if (size.over()) return sys::Unexpected{too_large(cur.line)};
      if (line.empty()) {
        ++pending_breaks;
      } else {
        cur.text.append(pending_breaks + 1, '\n');
        cur.text.append(line.data(), line.size());
        pending_breaks = 0;
      }
    }
  }
  if (!style) return sys::Unexpected{search.at_end(reader)};
  if (!any_header) return sys::Unexpected{HeaderSearch::no_header()};
  return flush();
}

std::optional<std::string> phone_digits(std::string_view sender) {
  const string_view s = trim(sender);
  const char* p = s.data();
  const char* e = p + s.size();
  while (p < e && mark_len(p, e)) p += mark_len(p, e);
  if (p >= e || *p != '+') return std::nullopt;
  ++p;
  std::string digits;
  Scan scan{p, e};
  while (scan.p < scan.e) {
    int d;
    if (scan.digit(d)) {
      if (digits.size() == 15) return std::nullopt;
      digits.push_back(static_cast<char>('0' + d));
      continue;
    }
    if (scan.p >= scan.e) break;
    const char c = *scan.p;
    if (c == '-' || c == '(' || c == ')' || c == '.') {
      ++scan.p;
    } else if (const size_t n = blank_len(scan.p, scan.e)) {
      scan.p += n;
    } else if (scan.e - scan.p >= 3 && byte_at(scan.p) == 0xE2 && byte_at(scan.p + 1) == 0x80 &&
               (byte_at(scan.p + 2) == 0x91 || byte_at(scan.p + 2) == 0x90)) {  // U+2011, U+2010
      scan.p += 3;
    } else {
      return std::nullopt;
    }
  }
  if (digits.size() < 7) return std::nullopt;
  return digits;
}

std::optional<std::string> chat_name_from_file_name(std::string_view file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  string_view name = slash == string_view::npos ? file_name : file_name.substr(slash + 1);
  if (!iends_with(name, ".txt") && !iends_with(name, ".zip")) return std::nullopt;
  name = trim(name.substr(0, name.size() - 4));
  // A browser's or a file manager's copy counter: "NAME (1)".
  if (!name.empty() && name.back() == ')') {
    const size_t open = name.rfind('(');
    if (open != string_view::npos && open + 2 < name.size() && name.size() - open <= 5) {
      const string_view inside = name.substr(open + 1, name.size() - open - 2);
      bool digits = true;
      for (char c : inside)
        if (c < '0' || c > '9') digits = false;
      if (digits) name = trim(name.substr(0, open));
    }
  }
  static constexpr string_view PREFIXES[] = {
      "whatsapp chat with ",       "whatsapp chat - ",      "whatsapp-chat mit ",
      "whatsapp-chat - ",          "chat de whatsapp con ", "discussion whatsapp avec ",
      "conversa do whatsapp com ", "chat whatsapp con ",    "whatsapp-chat met ",
  };
  for (string_view prefix : PREFIXES) {
    if (istarts_with(name, prefix)) {
      const string_view chat = trim(name.substr(prefix.size()));
      if (chat.empty()) return std::nullopt;
      return std::string(chat);
    }
  }
  return std::nullopt;
}

std::string media_type_for_name(std::string_view file_name) {
  const string_view name = trim(file_name);
  const size_t dot = name.rfind('.');
  if (dot == string_view::npos || name.size() - dot > 6) return "document";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  auto one_of = [&](std::initializer_list<string_view> list) {
    for (string_view x : list)
      if (ext == x) return true;
    return false;
  };
  if (ext == "webp") {
    std::string lower(name);
    for (char& c : lower) c = ascii_lower(c);
    if (starts_with(lower, "stk-") || lower.find("sticker") != std::string::npos) return "sticker";
    return "image";
  }
  if (one_of({"jpg", "jpeg", "png", "gif", "heic", "heif"})) return "image";
  if (one_of({"mp4", "mov", "3gp", "mkv", "m4v", "webm"})) return "video";
  if (one_of({"opus", "ogg", "m4a", "mp3", "aac", "amr", "wav"})) return "audio";
  return "document";
}

}  // namespace chat_export
