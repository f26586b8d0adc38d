/*
 * Reads a chat export text file line by line in two passes over the same Source. survey() finds
 * the first plausible header, fixes the layout from it and, when the date is not year-first, reads
 * the file under day-first and month-first orders at once, then picks one by counting fields over
 * 12 and checking whether dates keep their order. entries() takes the chosen Format and joins each
 * header line with its continuation lines into an Entry. classify() splits a header's text into
 * sender and notice, and finish() spots deleted, omitted and attached media. HeaderSearch gives
 * both passes the same error before the first header, and the helpers at the end read phone
 * numbers, chat names and media types from plain strings.
 */
#include "import/chat_export.h"

#include <initializer_list>
#include <unordered_set>

#include "import/export_header.h"
#include "import/export_lines.h"
#include "import/export_phrases.h"

namespace chat_export {
namespace {

// A sender longer than this is the start of a notice that happens to hold ": ".
constexpr size_t MAX_SENDER_BYTES = 100;
// How far into a header line a sender's ": " is looked for; beyond it the line is a notice.
constexpr size_t SENDER_SEARCH_BYTES = 400;

// Matches an ASCII double quote or the UTF-8 byte sequences of the quote marks named below;
// classify() treats a sender part holding any of them as a notice.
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
  // The search is capped at SENDER_SEARCH_BYTES, so a colon beyond that is never found and
  // classify() treats the line as a notice.
  const size_t limit = rest.size() < SENDER_SEARCH_BYTES ? rest.size() : SENDER_SEARCH_BYTES;
  for (size_t i = 0; i < limit; ++i) {
    if (rest[i] != ':') continue;
    // A colon at the very end counts, and so does one followed by a blank; a colon followed by
    // anything else is passed over, so in "at 10:30: hi" the first colon is skipped and the second
    // is returned.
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

// Takes caller-owned buffers, so nothing is allocated per line: sender is filled or cleared, and
// folded may hold the folded text afterwards. out.text points into h.rest and is only valid while
// that is.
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
  // Before cleaning, the raw part may run 32 bytes over the limit; the cleaned sender is held to
  // the exact limit on the next check.
  if (raw.size() > MAX_SENDER_BYTES + 32 || has_quote(raw)) return notice();
  clean_into(sender, raw);
  if (sender.empty() || sender.size() > MAX_SENDER_BYTES) return notice();
  string_view text = rest.substr(colon + 1);
  if (!text.empty()) text.remove_prefix(blank_len(text.data(), text.data() + text.size()));
  // Whether the text began with a mark is kept before strip_leading_marks() removes it, since the
  // iOS branch below depends on it.
  const bool marked = !text.empty() && mark_len(text.data(), text.data() + text.size()) != 0;
  out.text = strip_leading_marks(text);
  // Outside the iOS layout, a line with a sender is always a message.
  if (h.layout != Layout::ios) return out;

  // iOS names a sender for its notices too: the group itself, or the person a notice is about.
  const bool from_chat = !chat_name.empty() && sender == chat_name;
  // Under iOS a text longer than MAX_NOTICE_BYTES stays a message without any phrase matching.
  if (out.text.size() > MAX_NOTICE_BYTES) return out;
  if (marked) {
    // A true result from content_marker() keeps the line a message.
    if (content_marker(out.text, folded)) return out;
    // `folded` holds the text from content_marker().
    out.system = from_chat || any_matches(folded, GROUP_EVENTS) ||
                 any_matches(folded, CHAT_NOTICES) || any_matches(folded, CERTAIN_NOTICES) ||
                 any_matches(folded, CERTAIN_PHRASES);
    return out;
  }
  // Without the mark only a wording nobody types counts as a notice.
  bool certain = false;
  // A cheap prefix check before folding: patterns of How::starts must begin the text, and other
  // patterns only have their first 8 bytes checked here; any_matches() below makes the final
  // decision.
  for (const Pattern& p : CERTAIN_NOTICES) {
    if (p.how == How::starts ? istarts_with(out.text, p.text)
                             : istarts_with(out.text, p.text.substr(0, 8))) {
      certain = true;
      break;
    }
  }
  // Folding is done only for a candidate, so ordinary messages skip it; a sender equal to the chat
  // name also accepts CERTAIN_PHRASES.
  if (certain || from_chat) {
    fold_into(folded, out.text);
    out.system =
        any_matches(folded, CERTAIN_NOTICES) || (from_chat && any_matches(folded, CERTAIN_PHRASES));
  }
  return out;
}

// Drops an edited marker at the end of `text`, and the blanks and marks before it.
void remove_edited(std::string& text) {
  // Trailing units are peeled off, and a marker is looked for only when what is left ends in '>'.
  // Because t is a prefix of text, resize() keeps exactly that prefix. With no matching marker,
  // text is left untouched, trailing blanks included.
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
  // Notices keep their text as classify() left it.
  if (e.kind == Kind::system) return;
  // Only texts short enough to be a marker line are folded and checked for the deleted marker; a
  // deleted entry keeps its text.
  if (e.text.size() <= MAX_MARKER_LINE_BYTES) {
    fold_into(folded, e.text);
    if (is_deleted(folded)) {
      e.kind = Kind::deleted;
      return;
    }
  }
  // The edited marker goes first, so it is not part of the first line examined below.
  remove_edited(e.text);

  const size_t nl = e.text.find('\n');
  const string_view all = e.text;
  const string_view first = trim(all.substr(0, nl));
  const string_view rest = nl == string_view::npos ? string_view() : all.substr(nl + 1);
  // A first line over the limit is never a media marker, so the entry stays a plain message.
  if (first.size() > MAX_MARKER_LINE_BYTES) return;

  fold_into(folded, first);
  // For omitted media, the marker line is dropped and the lines after it stay; with no newline the
  // text becomes empty.
  if (auto type = omitted_type(folded)) {
    e.media = Media::omitted;
    e.media_type.assign(type->data(), type->size());
    e.text.erase(0, nl == string_view::npos ? e.text.size() : nl + 1);
    return;
  }
  string_view name, before;
  // An Android attachment line is dropped as well; the media type comes from the cleaned file
  // name's extension.
  if (android_attachment(first, name)) {
    e.media = Media::attached;
    clean_into(e.attached_name, name);
    e.media_type = media_type_for_name(e.attached_name);
    e.text.erase(0, nl == string_view::npos ? e.text.size() : nl + 1);
    return;
  }
  // Under iOS the text before the attachment stays, joined to the later lines by one newline only
  // when both exist. It is built in scratch and swapped in because before and rest point into
  // e.text, so e.text cannot be rewritten in place.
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
  // Set by any non-blank line before the first header, so at_end() can tell an empty file from an
  // unrecognised one.
  bool any_text = false;
  size_t dated_line = 0;  // the first line that starts with a date in no layout known
  std::string dated_text;

  // The failure for a line that is not yet the first header, if the search is over.
  std::optional<std::string> not_header(string_view line, size_t line_no) {
    // 0 in dated_line means none yet, so only the first dated line is kept, trimmed from its first
    // 60 bytes.
    if (!blank_line(line)) any_text = true;
    if (dated_line == 0 && starts_with_date(line)) {
      dated_line = line_no;
      dated_text = std::string(trim(line.substr(0, 60)));
    }
    // The search gives up once HEADER_SEARCH_LINES lines have passed without a header.
    if (line_no >= static_cast<size_t>(HEADER_SEARCH_LINES)) return no_header();
    return std::nullopt;
  }
  std::string at_end(const LineReader& reader) const {
    // A file of zero bytes or only blank lines is reported as empty rather than as lacking a
    // header.
    if (reader.bytes_read() == 0 || !any_text) return "the file is empty";
    return no_header();
  }
  // A file that looks like an export in a layout this reader does not know says where,
  // rather than being read under another layout.
  std::string no_header() const {
    // A line that began with a date takes priority, because it suggests an export in an unknown
    // layout.
    if (dated_line) {
      return "line " + std::to_string(dated_line) +
             ": a date and time layout the import does not know: \"" + dated_text + "\"";
    }
    return no_header_text();
  }
  static std::string no_header_text() {
    return "no chat export header in its first " + std::to_string(HEADER_SEARCH_LINES) + " lines";
  }
  // "D.M.Y", "[D/M/Y" and the like: digits, a separator, digits.
  static bool starts_with_date(string_view line) {
    // After any leading marks and an optional '[', this needs a number of up to 4 digits, one of
    // '/', '.' or '-', and another number: "[12/03/2024" passes, "12:30" does not.
    Scan s{line.data(), line.data() + line.size()};
    s.marks();
    s.ch('[');
    int v = 0;
    if (s.number(v, 4) == 0) return false;
    const char sep = s.peek();
    if (sep != '/' && sep != '.' && sep != '-') return false;
    ++s.p;
    return s.number(v, 4) > 0;
  }
};

// The file as read under one date order: where messages start, who wrote them, whether the
// dates keep their order.
struct Reading {
  // The date order this reading applies to every header.
  DateOrder order = DateOrder::day_month_year;
  // True once a header was accepted, so later lines count toward that message's size.
  bool in_message = false;
  bool any_header = false;
  size_t start_line = 0;
  MessageSize size;
  // The start line of the first message over the size limit, or 0.
  size_t oversize_line = 0;
  // The last header's date key; one key lower than the one before it clears monotonic for good.
  int prev_key = 0;
  bool monotonic = true;
  bool group_event = false;
  // Distinct senders in first-seen order, at most MAX_SENDERS; seen dedupes them and last_sender
  // skips the lookup for runs of one sender.
  std::vector<std::string> senders;
  std::unordered_set<std::string> seen;
  std::string last_sender;

  void start(size_t line_no, size_t bytes, const LocalTime& t) {
    in_message = true;
    any_header = true;
    start_line = line_no;
    size.start(bytes);
    // A header line that is over the limit by itself is recorded at its own line.
    if (size.over() && oversize_line == 0) oversize_line = line_no;
    const int key = date_key(t);
    if (key < prev_key) monotonic = false;
    prev_key = key;
  }
  void add_line(size_t bytes) {
    size.add(bytes);
    // Growth from a continuation line is charged to the message's start line, not to the line that
    // pushed it over.
    if (size.over() && oversize_line == 0) oversize_line = start_line;
  }
  void add_sender(const std::string& s) {
    if (s == last_sender) return;
    last_sender = s;
    // After the cap, new senders are added neither to the list nor to seen.
    if (senders.size() >= MAX_SENDERS || seen.find(s) != seen.end()) return;
    seen.insert(s);
    senders.push_back(s);
  }
};

}  // namespace

// The first pass: it reads the whole file to produce the Format that entries() requires.
sys::Expected<Survey> survey(const Source& source, std::string_view chat_name_in) {
  const string_view chat_name = trim(chat_name_in);
  LineReader reader(source);
  HeaderSearch search;
  std::optional<Style> style;
  // Up to two readings take in the same lines side by side, one per date order still possible.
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
    // An overlong line is reported at the start of the message it falls in (the first reading
    // inside a message), or otherwise at its own line.
    if (*status == ReadStatus::too_long) {
      size_t at = reader.line_no();
      for (int i = 0; i < n_readings; ++i)
        if (readings[i].in_message) {
          at = readings[i].start_line;
          break;
        }
      return sys::Unexpected{too_large(at)};
    }
    // Before the first header, lines that fail to parse or are implausible go to the header
    // search, which may end the pass.
    bool parsed = parse_header(line, h);
    if (!style) {
      if (!parsed || !plausible(h)) {
        if (auto failure = search.not_header(line, reader.line_no()))
          return sys::Unexpected{*failure};
        continue;
      }
      style = style_of(h);
      // A year-first header leaves a single reading; otherwise day-first and month-first compete.
      // The first header also fixes the style, and later headers in another style count as text
      // lines.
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
    // classify() runs at most once per line, however many readings accept its time.
    for (int i = 0; i < n_readings; ++i) {
      Reading& r = readings[i];
      LocalTime t;
      if (parsed && time_of(h, r.order, t)) {
        if (!classified) {
          said = classify(h, chat_name, sender, folded);
          classified = true;
        }
        r.start(reader.line_no(), line.size(), t);
        // A first field over 12 can only be a day: when the day-first reading accepts 25/03/24,
        // day_evidence goes up by one.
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
  // With no header found, the search's own failure describes the file.
  if (!style) return sys::Unexpected{search.at_end(reader)};

  Survey out;
  Reading* chosen = &readings[0];
  // More evidence wins, e.g. 3 against 0 picks day-first. On a tie, the only reading whose dates
  // stay in order wins; otherwise day-first is taken and order_assumed is set.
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
  // The chosen reading may have accepted no header's time at all.
  if (!chosen->any_header) return sys::Unexpected{HeaderSearch::no_header_text()};
  // Only the chosen reading's oversize counts; the other reading's is ignored.
  if (chosen->oversize_line) return sys::Unexpected{too_large(chosen->oversize_line)};
  out.format.layout = style->layout;
  out.format.order = chosen->order;
  out.senders = std::move(chosen->senders);
  out.group_event = chosen->group_event;
  return out;
}

// The second pass: on_entry gets each message in file order, and its first error stops the reading
// and is returned. cur is reused, so on_entry must not keep references into the Entry after it
// returns.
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

  // Finishes the open entry and passes it on; clearing in_message makes a second call do nothing.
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
      // The first header must match the surveyed layout and year order; otherwise it is handled
      // like any line before a header.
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
      // Every field of the reused cur is reset here; classify() fills the sender.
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
      // Blank lines are held back and written only once a non-empty line follows, so a message's
      // trailing blank lines are dropped: "a", "", "", "b" gives "a\n\n\nb".
      if (line.empty()) {
        ++pending_breaks;
      } else {
        cur.text.append(pending_breaks + 1, '\n');
        cur.text.append(line.data(), line.size());
        pending_breaks = 0;
      }
    }
  }
  // Errors are checked in this order: no header found during the search, then no header taken,
  // then the last message is flushed.
  if (!style) return sys::Unexpected{search.at_end(reader)};
  if (!any_header) return sys::Unexpected{HeaderSearch::no_header_text()};
  return flush();
}

// After leading marks it needs a '+', then digits, with '-', '(', ')', '.', blanks, U+2010 and
// U+2011 allowed between them: "+1 (555) 010-9999" gives "15550109999". More than 15 digits or
// fewer than 7 gives nullopt.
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

// Keeps what follows the last '/' or '\', and needs a ".txt" or ".zip" ending in any case, which
// is then cut off.
std::optional<std::string> chat_name_from_file_name(std::string_view file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  string_view name = slash == string_view::npos ? file_name : file_name.substr(slash + 1);
  if (!iends_with(name, ".txt") && !iends_with(name, ".zip")) return std::nullopt;
  name = trim(name.substr(0, name.size() - 4));
  // A browser's or a file manager's copy counter: "NAME (1)".
  if (!name.empty() && name.back() == ')') {
    const size_t open = name.rfind('(');
    // Only one to three digits in the parentheses count: "NAME (12)" becomes "NAME", while "NAME
    // (1234)" and "NAME ()" stay as they are.
    if (open != string_view::npos && open + 2 < name.size() && name.size() - open <= 5) {
      const string_view inside = name.substr(open + 1, name.size() - open - 2);
      bool digits = true;
      for (char c : inside)
        if (c < '0' || c > '9') digits = false;
      if (digits) name = trim(name.substr(0, open));
    }
  }
  // The first prefix that matches wins; a name with no known prefix, or with nothing after one,
  // gives nullopt.
  for (string_view prefix : FILE_NAME_PREFIXES) {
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
  // An extension longer than five characters, or none at all, makes a document; "photo.jpeg"
  // passes, since size minus dot is 5.
  if (dot == string_view::npos || name.size() - dot > 6) return "document";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  auto one_of = [&](std::initializer_list<string_view> list) {
    for (string_view x : list)
      if (ext == x) return true;
    return false;
  };
  // A webp counts as a sticker when the lowercased name starts with "stk-" or contains "sticker",
  // and as an image otherwise.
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
