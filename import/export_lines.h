#pragma once
// Private to the export reader: the text of an export as bytes, lines and words. Invisible
// marks and the app's several blanks, case folding for the phrase tables, UTF-8 checks, and
// the line reader that cuts a Source into lines without holding more than one message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "import/chat_export.h"
#include "sys/expected.h"

namespace chat_export {

using std::string_view;
using uchar = unsigned char;

// What one read asks the Source for; lines are cut from these chunks in place.
inline constexpr size_t CHUNK_BYTES = 64 * 1024;
inline constexpr size_t MIN_READ_BYTES = 4 * 1024;
// A line may carry its CR on top of the largest message.
inline constexpr size_t MAX_LINE_BYTES = MAX_MESSAGE_BYTES + 1;

inline uchar byte_at(const char* p) { return static_cast<uchar>(*p); }

// Directional and other invisible marks the app sprinkles into headers, names and texts:
// U+200E, U+200F, U+061C, U+202A-U+202E, U+2066-U+2069 and a stray U+FEFF.
inline size_t mark_len(const char* p, const char* e) {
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
inline size_t blank_len(const char* p, const char* e) {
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
size_t trailing_unit(string_view s);
string_view strip_leading_marks(string_view s);
// Without blanks and marks at either end.
string_view trim(string_view s);
// `s` trimmed and without marks anywhere, into `out` (whose capacity is reused).
void clean_into(std::string& out, string_view s);

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Trimmed, without marks, ASCII letters in lower case and one final period dropped: the form
// the marker and notice tables are written in.
void fold_into(std::string& out, string_view s);

inline bool ends_with(string_view s, string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
inline bool starts_with(string_view s, string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// ASCII-case-insensitive, `lower` already in lower case.
inline bool iequals(string_view s, string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (ascii_lower(s[i]) != lower[i]) return false;
  return true;
}
inline bool iends_with(string_view s, string_view lower) {
  return s.size() >= lower.size() && iequals(s.substr(s.size() - lower.size()), lower);
}
inline bool istarts_with(string_view s, string_view lower) {
  return s.size() >= lower.size() && iequals(s.substr(0, lower.size()), lower);
}

bool blank_line(string_view line);

// "line N: a message larger than ..." for the message starting at line N.
std::string too_large(size_t line);

enum class TextCheck { ok, nul, not_utf8 };

// Whether `s` is UTF-8 without NUL; `partial` allows a sequence cut at the end.
TextCheck check_text(string_view s, bool partial);
sys::Unexpected text_failure(TextCheck c, size_t line);

enum class ReadStatus { line, end, too_long };

// Splits the Source's bytes at LF, one CR dropped from each line's end and a byte-order
// mark from the first. The buffer holds one chunk and the line being cut, never more.
class LineReader {
 public:
  explicit LineReader(const Source& source) : source_(source) {}

  // The next line, without its LF and CR; `line` points into the reader's buffer until the
  // next call.
  sys::Expected<ReadStatus> next(string_view& line);

  size_t line_no() const { return line_no_; }
  size_t bytes_read() const { return total_; }

 private:
  sys::Expected<void> fill();

  const Source& source_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  size_t line_no_ = 0;
  size_t total_ = 0;
};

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

}  // namespace chat_export
