/*
 * Provides helpers for reading an export line by line. They trim blanks and invisible marks, clean
 * or fold text for comparison, and check that text is UTF-8 without NUL bytes. LineReader cuts a
 * byte source into lines using a buffer and three offsets: begin_ marks where the current line
 * starts, scanned_ how far a newline has been searched for, and end_ where the bytes read so far
 * stop. Each call to next returns one line, calling fill whenever no newline lies in the buffered
 * data, and checks the line's encoding before handing it out.
 */
#include "import/export_lines.h"

#include <cstring>

#include "sys/text.h"

namespace chat_export {

// Returns the byte length of one blank or mark that ends s, or 0 if there is none; trim calls it
// repeatedly to strip every such unit.
size_t trailing_unit(string_view s) {
  if (s.empty()) return 0;
  const uchar last = static_cast<uchar>(s.back());
  if (last == ' ' || last == '\t') return 1;
  // Any other ASCII byte cannot end a multi-byte blank or mark.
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

string_view trim(string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  // At each position, a mark is tried first and then a blank; the loop stops at the first unit
  // that is neither.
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

namespace {

// A quick test: when none of these bytes occur, clean_into copies s whole and skips the per-byte
// scan.
bool may_hold_marks(string_view s) {
  for (char ch : s) {
    const uchar c = static_cast<uchar>(ch);
    if (c == 0xE2 || c == 0xD8 || c == 0xEF) return true;
  }
  return false;
}

}  // namespace

// Trims s, then drops marks anywhere inside it; out is overwritten in both paths.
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

// Example: "Hello World. " is cleaned to "Hello World.", lowercased, loses its one final period,
// and ends as "hello world"; "ok ." is re-trimmed to "ok".
void fold_into(std::string& out, string_view s) {
  clean_into(out, s);
  for (char& c : out) c = ascii_lower(c);
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
    string_view t = trim(out);
    if (t.size() != out.size()) out = std::string(t);
  }
}

bool blank_line(string_view line) { return trim(line).empty(); }

std::string too_large(size_t line) {
  return "line " + std::to_string(line) + ": a message larger than " +
         std::to_string(MAX_MESSAGE_BYTES) + " bytes";
}

// With partial set, a sequence cut off by the end of s counts as ok, because its remaining bytes
// may not have been read yet.
TextCheck check_text(string_view s, bool partial) {
  const uchar* p = reinterpret_cast<const uchar*>(s.data());
  const uchar* e = p + s.size();
  while (p < e) {
    while (e - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      // Since no byte in w has its high bit set, this standard test is nonzero exactly when one of
      // the eight bytes is zero.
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
      // The second byte must fall within the lead's own lo..hi range; any later byte must be a
      // plain continuation byte, 0x80..0xBF.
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

sys::Expected<ReadStatus> LineReader::next(string_view& line) {
  for (;;) {
    const char* base = buf_.data();
    // The search resumes at scanned_, so bytes already searched after an earlier fill are not
    // searched again.
    const void* nl =
        scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
    size_t stop;
    if (nl) {
      stop = static_cast<const char*>(nl) - base;
    } else if (eof_) {
      // At end of file, a final line without a newline is still returned; end is reported only
      // once no bytes remain.
      if (begin_ == end_) return ReadStatus::end;
      stop = end_;
    } else {
      scanned_ = end_;
      // A line that still has no newline stops the reading once it passes the limit, so the buffer
      // does not keep growing. The check is partial because the buffer may end in the middle of a
      // character.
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
    // begin_ moves past the newline, so a too-long line is skipped and the next call continues
    // after it.
    begin_ = scanned_ = nl ? stop + 1 : stop;
    if (line.size() > MAX_LINE_BYTES) {
      const TextCheck c = check_text(line, false);
      if (c != TextCheck::ok) return text_failure(c, line_no_);
      return ReadStatus::too_long;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A UTF-8 byte-order mark is removed from the first line only.
    if (line_no_ == 1 && starts_with(line, "\xEF\xBB\xBF")) line.remove_prefix(3);
    const TextCheck c = check_text(line, false);
    if (c != TextCheck::ok) return text_failure(c, line_no_);
    return ReadStatus::line;
  }
}

sys::Expected<void> LineReader::fill() {
  // Small reads fill the free space first; the line being cut moves to the front only
  // when that is nearly used up, so a long line is not copied over and over.
  if (buf_.size() - end_ < MIN_READ_BYTES) {
    // Compaction shifts end_ and scanned_ by begin_, so all three offsets keep pointing at the
    // same bytes.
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
  // A read of zero marks end of file; next then returns whatever bytes remain as the last line.
  if (*n == 0) {
    eof_ = true;
  } else {
    // The count is clamped to room, so end_ never passes the size of the buffer.
    const size_t got = *n < room ? *n : room;
    end_ += got;
    total_ += got;
  }
  return {};
}

}  // namespace chat_export
