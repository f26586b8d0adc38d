// Reading chat export texts: header layouts and their variants, the date order decided for
// the whole file, what each line becomes, and the files refused. Files are fed through a
// Source that hands out a few bytes at a time, so multi-byte characters, CRLF and the
// byte-order mark arrive split across reads.
#include "import/chat_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace chat_export {
namespace {

// Builds a Source over an in-memory text that hands out at most `chunk` bytes per call, so a small
// chunk splits marks, multi-byte characters and CRLF across reads. For example, a 10-byte text
// with chunk 7 yields reads of 7, then 3, then 0, and 0 is the end.
Source source_over(std::string text, size_t chunk) {
  // The lambda is not mutable and std::function may copy it, so the read position lives behind a
  // shared pointer: every copy of the Source then advances the same position.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
  return [state, chunk](char* buf, size_t n) -> sys::Expected<size_t> {
    auto& [s, pos] = *state;
    // Once `pos` reaches the end, the remaining size is 0, so `k` is 0 and the reader reports the
    // end. `pos` never passes `s.size()` because `k` is capped by the remainder.
    const size_t k = std::min({n, chunk, s.size() - pos});
    // With `k` of 0 nothing is copied, so the call at the end leaves `buf` untouched.
    std::memcpy(buf, s.data() + pos, k);
    pos += k;
    return k;
  };
}

// Outcome of both passes together. An empty `error` means survey and walk both succeeded. After a
// failed walk, `survey` and the entries gathered before the failure are still kept.
struct Read {
  std::string error;
  Survey survey;
  std::vector<Entry> entries;
};

// Both passes, as the importer makes them.
Read read_export(const std::string& text, std::string_view chat_name = "", size_t chunk = 7) {
  // Default values stand for a file that failed before anything was read.
  Read r;
  // The survey runs first, because its Format is what the walk needs as its input.
  auto s = survey(source_over(text, chunk), chat_name);
  if (!s) {
    r.error = s.error();
    return r;
  }
  // The Survey is copied out before the walk, so the layout and senders can be checked even when
  // the walk fails.
  r.survey = *s;
  // A fresh Source over the same text, since the first one is spent at its end; the walk must read
  // the file from its first byte again.
  auto walked = entries(source_over(text, chunk), s->format, chat_name,
                        [&](const Entry& e) -> sys::Expected<void> {
                          // Entries are copied in the order the walk calls back, which is file
                          // order.
                          r.entries.push_back(e);
                          return {};
                        });
  // Entries pushed before a failure stay in `r.entries`, so a caller sees how far the walk got.
  if (!walked) r.error = walked.error();
  return r;
}

// Renders a LocalTime as "YYYY-MM-DD hh:mm:ss" so times compare as plain strings, for example
// "2023-12-31 21:05:00". The buffer is larger than the 19 characters plus NUL this needs.
std::string civil(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// The entries' texts in file order, for comparing a whole read in one expectation.
std::vector<std::string> texts(const Read& r) {
  std::vector<std::string> out;
  for (const Entry& e : r.entries) out.push_back(e.text);
  return out;
}

// Names for the layouts, so EXPECT_STREQ can compare them with the case tables and print them in a
// failure.
const char* layout_name(Layout l) {
  switch (l) {
    case Layout::android:
      return "android";
    case Layout::ios:
      return "ios";
    case Layout::older:
      return "older";
  }
  // Reached only for a value outside the three enumerators; the switch returns for each of them.
  return "?";
}

// Short names for the date orders, matching the "dmy", "mdy" and "ymd" spellings of the case
// tables.
const char* order_name(DateOrder o) {
  switch (o) {
    case DateOrder::day_month_year:
      return "dmy";
    case DateOrder::month_day_year:
      return "mdy";
    case DateOrder::year_month_day:
      return "ymd";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// Each case is a whole file of one header line. It pins the layout and date order the survey
// finds, and the time, sender and text the walk gives. The 12-hour cases fix the noon and midnight
// rule: "12:30 AM" is 00:30 and "12:30 PM" is 12:30. The localized "p. m." forms may carry
// no-break spaces between their letters.
TEST(ChatExportHeaders, EveryVariantGivesItsTimeAndSender) {
  const struct {
    const char* line;
    const char* layout;
    const char* order;
    const char* time;
    const char* sender;
    const char* text;
  } cases[] = {
      {"31/12/23, 21:05 - Anna: hi", "android", "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"12/31/23, 9:05 PM - Anna: hi", "android", "mdy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"31.12.2023 21:05 - Anna: hi", "android", "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"31-12-2023, 21:05 - Anna: hi", "android", "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"2023-12-31, 21:05 - Anna: hi", "android", "ymd", "2023-12-31 21:05:00", "Anna", "hi"},
      {"2023/12/31 21:05 - Anna: hi", "android", "ymd", "2023-12-31 21:05:00", "Anna", "hi"},
      {"31.12.23, 21.05 - Anna: hi", "android", "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"31/12/2023, 21:05:09 - Anna: hi", "android", "dmy", "2023-12-31 21:05:09", "Anna", "hi"},
      {"12/31/23, 9:05 pm - Anna: hi", "android", "mdy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"31/12/2023, 9:05 p.m. - Anna: hi", "android", "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"31/12/2023, 9:05\u00a0p.\u202fm. - Anna: hi", "android", "dmy", "2023-12-31 21:05:00",
       "Anna", "hi"},
      {"31/12/2023, 9:05\u202fa.\u00a0m. - Anna: hi", "android", "dmy", "2023-12-31 09:05:00",
       "Anna", "hi"},
      {"12/31/23, 9:05\u202fPM - Anna: hi", "android", "mdy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"12/31/23, 12:30 AM - Anna: hi", "android", "mdy", "2023-12-31 00:30:00", "Anna", "hi"},
      {"12/31/23, 12:30 PM - Anna: hi", "android", "mdy", "2023-12-31 12:30:00", "Anna", "hi"},
      {"[31/12/2023, 21:05:09] Anna: hi", "ios", "dmy", "2023-12-31 21:05:09", "Anna", "hi"},
      {"[12/31/23, 9:05:09\u202fPM] Anna: hi", "ios", "mdy", "2023-12-31 21:05:09", "Anna", "hi"},
      {"[2023-12-31 21:05:09] Anna: hi", "ios", "ymd", "2023-12-31 21:05:09", "Anna", "hi"},
      {"\u200e[31.12.23, 21:05:09] \u200eAnna\u200e: \u200ehi", "ios", "dmy", "2023-12-31 21:05:09",
       "Anna", "hi"},
      {"[31/12/2023, 21:05:09] \u202a+49 151 23456789\u202c: hi", "ios", "dmy",
       "2023-12-31 21:05:09", "+49 151 23456789", "hi"},
      {"31/12/2023, 21:05: Anna: hi", "older", "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"12/31/23 9:05:09 PM: Anna: hi", "older", "mdy", "2023-12-31 21:05:09", "Anna", "hi"},
      // Marks between the header's parts, and a BOM before it.
      {"31/12/23,\u200e 21:05\u200f - Anna: hi", "android", "dmy", "2023-12-31 21:05:00", "Anna",
       "hi"},
      {"\xEF\xBB\xBF"
       "31/12/23, 21:05 - Anna: hi",
       "android", "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      // Arabic-Indic digits with the Arabic comma, and their Persian forms.
      {"\u0663\u0661/\u0661\u0662/\u0662\u0660\u0662\u0663\u060c \u0662\u0661:\u0660\u0665 - "
       "Anna: hi",
       "android", "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"\u06f3\u06f1/\u06f1\u06f2/\u06f2\u06f3, \u06f2\u06f1:\u06f0\u06f5 - Anna: hi", "android",
       "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"31/12/23, 21:05 - Anna: hi\r", "android", "dmy", "2023-12-31 21:05:00", "Anna", "hi"},
      {"31/12/23, 21:05 - Anna: a: b", "android", "dmy", "2023-12-31 21:05:00", "Anna", "a: b"},
      // Finnish: "klo" between date and time, dots in the time.
      {"13.6.2018 klo 21.25.15 - Aino: Moi", "android", "dmy", "2018-06-13 21:25:15", "Aino",
       "Moi"},
      {"[13.3.2022 klo 14.08.18] Aino: Moi", "ios", "dmy", "2022-03-13 14:08:18", "Aino", "Moi"},
      {"13.6.2018 klo 21.25 - Aino: Moi", "android", "dmy", "2018-06-13 21:25:00", "Aino", "Moi"},
  };
  // A newline is appended so each case ends like a real export line. The CRLF case also shows that
  // a trailing "\r" is not part of the text.
  for (const auto& c : cases) {
    const Read r = read_export(std::string(c.line) + "\n");
    ASSERT_EQ(r.error, "") << c.line;
    EXPECT_STREQ(layout_name(r.survey.format.layout), c.layout) << c.line;
    EXPECT_STREQ(order_name(r.survey.format.order), c.order) << c.line;
    // Every case's date either has a field above 12 (31 or 13) or puts the year first, so no case
    // may leave the order assumed.
    EXPECT_FALSE(r.survey.format.order_assumed) << c.line;
    ASSERT_EQ(r.entries.size(), 1u) << c.line;
    EXPECT_EQ(civil(r.entries[0].time), c.time) << c.line;
    EXPECT_EQ(r.entries[0].sender, c.sender) << c.line;
    EXPECT_EQ(r.entries[0].text, c.text) << c.line;
    EXPECT_EQ(r.entries[0].kind, Kind::message) << c.line;
    // The sender list holds the name with invisible marks and embedding characters removed, so it
    // matches the entry's sender exactly.
    EXPECT_EQ(r.survey.senders, std::vector<std::string>{c.sender}) << c.line;
  }
}

// A line that starts with a date but is no header of a layout known is refused by its line,
// never read under another layout.
TEST(ChatExportHeaders, ImpossibleTimesAndShapesAreNoHeaders) {
  // Lines that begin like a date but break the header's rules. They include hour 24, a 12-hour "13
  // PM", minute 65, a one-digit minute, a three-digit year and day 32. Others lack the time, mix
  // separators, leave a bracket unclosed, join year and time, or drop the " - ". Two use an
  // unknown word "um" in place of "klo", or put no space after "klo".
  const char* lines[] = {
      "31/12/23, 24:05 - Anna: hi",    "31/12/23, 13:05 PM - Anna: hi",
      "31/12/23, 21:65 - Anna: hi",    "31/12/23, 21:5 - Anna: hi",
      "31/12/123, 21:05 - Anna: hi",   "31/12/23 - Anna: hi",
      "31/12-23, 21:05 - Anna: hi",    "32/12/23, 21:05 - Anna: hi",
      "[31/12/23, 21:05:09 Anna: hi",  "31/12/2321:05 - Anna: hi",
      "31/12/23, 21:05 Anna: hi",      "31.12.2023 um 21.05 - Anna: hi",
      "13.6.2018 klo21.25 - Aino: hi",
  };
  for (const char* line : lines) {
    const Read r = read_export("\n" + std::string(line) + "\n");
    EXPECT_EQ(r.error, "line 2: a date and time layout the import does not know: \"" +
                           std::string(line) + "\"");
  }
  // A date that does not start the line is no header at all. The search then runs out, and the
  // message names 32 even for a file of one line.
  EXPECT_EQ(read_export("hello 31/12/23, 21:05 - Anna: hi\n").error,
            "no chat export header in its first 32 lines");
}

// Dates whose fields are all 12 or below are decided across the whole file, by which reading keeps
// the dates in non-decreasing order. For example, 01/02, 03/02, 02/03 read day first as Feb 1, Feb
// 3, Mar 2, which rises. Read month first they are Jan 2, Mar 2, Feb 3, which does not. When both
// readings, or neither, keep the order, day first is taken and marked assumed.
TEST(ChatExportOrder, DecidedForTheWholeFile) {
  const struct {
    std::vector<const char*> dates;
    const char* order;
    bool assumed;
    const char* why;
  } cases[] = {
      {{"01/02/23", "13/02/23"}, "dmy", false, "a first field above 12"},
      {{"01/02/23", "02/13/23"}, "mdy", false, "a second field above 12"},
      {{"01/02/23", "03/02/23", "02/03/23"}, "dmy", false, "only day first keeps the order"},
      {{"02/01/23", "02/03/23", "03/02/23"}, "mdy", false, "only month first keeps the order"},
      {{"05/06/23"}, "dmy", true, "nothing decides"},
      {{"05/06/23", "06/06/23", "07/06/23"}, "dmy", true, "both keep the order"},
      {{"01/02/23", "02/01/23", "01/03/23", "03/01/23"}, "dmy", true, "neither keeps it"},
      {{"2023-02-01", "2023-01-13"}, "ymd", false, "year first, even out of order"},
  };
  for (const auto& c : cases) {
    std::string text;
    // Each date gets its own header at the same time, and its text repeats the date, so a case
    // reads as its list of dates.
    for (const char* d : c.dates) text += std::string(d) + ", 10:00 - Anna: on " + d + "\n";
    const Read r = read_export(text);
    ASSERT_EQ(r.error, "") << c.why;
    EXPECT_STREQ(order_name(r.survey.format.order), c.order) << c.why;
    EXPECT_EQ(r.survey.format.order_assumed, c.assumed) << c.why;
    // Every header must become an entry, so no date was rejected under the order the survey chose.
    EXPECT_EQ(r.entries.size(), c.dates.size()) << c.why;
  }
}

// Under day first, "01/13/23" has month 13 and "31/02/23" is February 31. Neither is a real date,
// so both lines join Anna's message as text. Bob still counts as a sender only through the fourth
// line, and that entry keeps its own time.
TEST(ChatExportOrder, ADateNotRealUnderTheOrderIsText) {
  // Day first is decided by the 13th; "01/13/23" and "31/02/23" are no dates then.
  const Read r = read_export(
      "13/01/23, 10:00 - Anna: first\n"
      "01/13/23, 10:01 - Bob: pasted\n"
      "31/02/23, 10:02 - Bob: never\n"
      "14/01/23, 10:03 - Bob: second\n");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.survey.format.order, DateOrder::day_month_year);
  EXPECT_EQ(r.survey.senders, (std::vector<std::string>{"Anna", "Bob"}));
  EXPECT_EQ(texts(r),
            (std::vector<std::string>{
                "first\n01/13/23, 10:01 - Bob: pasted\n31/02/23, 10:02 - Bob: never", "second"}));
  EXPECT_EQ(civil(r.entries[1].time), "2023-01-14 10:03:00");
}

// Under an Android file with two-digit years, commas and a 24-hour clock, headers that differ only
// in separator, year width, clock or comma are text too, not just those of other layouts. Only the
// ninth line starts a second entry.
TEST(ChatExportLines, OtherFormatsHeadersInsideAMessageAreText) {
  const Read android = read_export(
      "31/12/23, 21:05 - Anna: look at this\n"
      "[31/12/2023, 21:05:09] Bob: an iOS line\n"
      "31/12/23, 21:05: Bob: an older line\n"
      "2023-12-31, 21:05 - Bob: year first\n"
      "31.12.23, 21:05 - Bob: other separator\n"
      "31/12/2023, 21:05 - Bob: four-digit year\n"
      "31/12/23, 9:05 PM - Bob: twelve hours\n"
      "31/12/23 21:05 - Bob: no comma\n"
      "31/12/23, 21:06 - Bob: a real one\n");
  ASSERT_EQ(android.error, "");
  ASSERT_EQ(android.entries.size(), 2u);
  EXPECT_EQ(android.entries[0].text,
            "look at this\n[31/12/2023, 21:05:09] Bob: an iOS line\n"
            "31/12/23, 21:05: Bob: an older line\n2023-12-31, 21:05 - Bob: year first\n"
            "31.12.23, 21:05 - Bob: other separator\n"
            "31/12/2023, 21:05 - Bob: four-digit year\n31/12/23, 9:05 PM - Bob: twelve hours\n"
            "31/12/23 21:05 - Bob: no comma");
  // Each entry's `line` is its header's line, here the ninth line of the file.
  EXPECT_EQ(android.entries[1].line, 9u);
  // Senders come only from real headers. Names inside text lines never enter the list.
  EXPECT_EQ(android.survey.senders, (std::vector<std::string>{"Anna", "Bob"}));

  // In an iOS file, an Android-style line is a continuation of the bracketed message before it. So
  // Carl, who appears only in that line, is no sender.
  const Read ios = read_export(
      "[31/12/2023, 21:05:09] Anna: forwarded\n"
      "31/12/2023, 21:05 - Carl: Android line\n"
      "[31/12/2023, 21:05:10] Bob: next\n");
  ASSERT_EQ(ios.error, "");
  EXPECT_EQ(texts(ios), (std::vector<std::string>{
                            "forwarded\n31/12/2023, 21:05 - Carl: Android line", "next"}));
  EXPECT_EQ(ios.survey.senders, (std::vector<std::string>{"Anna", "Bob"}));
}

// Line handling: CRLF and LF both end a line, and a lone "\r" inside a line is kept. Empty lines
// inside a message stay, while empty lines after its last text are dropped. A header whose text is
// empty keeps that empty first line, so the text starts with "\n". The last line needs no break.
TEST(ChatExportLines, BreaksInsideAndBetweenMessages) {
  const Read r = read_export(
      "\r\n\r\n"
      "31/12/23, 21:05 - Anna: line one\nline two\r\n"
      "31/12/23, 21:06 - Bob: a\n\nb\r\n\r\n\r\n"
      "31/12/23, 21:07 - Anna: carriage\rinside\r\n"
      "31/12/23, 21:08 - Bob: \r\nbody on the next line\r\n"
      "31/12/23, 21:09 - Anna: last, without a break");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(texts(r),
            (std::vector<std::string>{"line one\nline two", "a\n\nb", "carriage\rinside",
                                      "\nbody on the next line", "last, without a break"}));
  std::vector<size_t> lines;
  for (const Entry& e : r.entries) lines.push_back(e.line);
  EXPECT_EQ(lines, (std::vector<size_t>{3, 5, 10, 11, 13}));
}

// One file mixing a BOM, directional marks, a name and text with an emoji, a localized 12-hour
// clock and CRLF. A read with a 64 KiB chunk is the reference, and every chunk size from 1 to 16
// must give the same entries.
TEST(ChatExportLines, ChunkBoundariesChangeNothing) {
  const std::string text =
      "\xEF\xBB\xBF\u200e[31.12.23, 9:05:09\u202fp.\u00a0m.] \u200eJos\u00e9 \U0001F600: "
      "\u00fcber \U0001F600\r\nzweite Zeile\r\n"
      "[31.12.23, 9:06:00\u202fp.\u00a0m.] Anna: \u200e<attached: 00000012-PHOTO.jpg>\r\n";
  const Read whole = read_export(text, "", 1 << 16);
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(whole.entries.size(), 2u);
  // The mark before the name is removed, but the emoji within the name stays, since only invisible
  // marks and blanks are trimmed.
  EXPECT_EQ(whole.entries[0].sender, "Jos\u00e9 \U0001F600");
  EXPECT_EQ(whole.entries[0].text, "\u00fcber \U0001F600\nzweite Zeile");
  // "9:05:09 p. m." is read as 21:05:09.
  EXPECT_EQ(civil(whole.entries[0].time), "2023-12-31 21:05:09");
  // The mark before "<attached: ...>" does not keep the marker from being recognized.
  EXPECT_EQ(whole.entries[1].attached_name, "00000012-PHOTO.jpg");
  for (size_t chunk = 1; chunk <= 16; ++chunk) {
    const Read r = read_export(text, "", chunk);
    ASSERT_EQ(r.error, "") << chunk;
    ASSERT_EQ(r.entries.size(), 2u) << chunk;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r.entries[i].sender, whole.entries[i].sender) << chunk;
      EXPECT_EQ(r.entries[i].text, whole.entries[i].text) << chunk;
      EXPECT_EQ(r.entries[i].time, whole.entries[i].time) << chunk;
      EXPECT_EQ(r.entries[i].media, whole.entries[i].media) << chunk;
    }
  }
}

// Android system lines have no "Sender:" part after " - ". A colon inside a quoted subject or
// group name does not make a sender, and neither does text of 101 characters before a colon. A
// leading mark is stripped from the notice's text. Subject, name and icon changes count as group
// events.
TEST(ChatExportKinds, AndroidSystemLines) {
  const Read r = read_export(
      "31/12/23, 21:00 - Messages and calls are end-to-end encrypted. No one outside of this "
      "chat, not even WhatsApp, can read or listen to them. Tap to learn more.\n"
      "31/12/23, 21:01 - Anna changed the subject from \"a\" to \"b: c\"\n"
      "31/12/23, 21:02 - Anna changed the group name from \u201cTeam\u201d to \u201cTeam: "
      "2024\u201d\n"
      "31/12/23, 21:03 - \u200eAnna changed this group's icon\n"
      "31/12/23, 21:04 - " +
      std::string(101, 'x') +
      ": a notice, not a sender\n"
      "31/12/23, 21:05 - Anna: a message\n");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.entries[i].kind, Kind::system) << i;
    // System lines in the Android layout carry no sender, so the survey's sender list stays at the
    // one real writer.
    EXPECT_EQ(r.entries[i].sender, "") << i;
  }
  EXPECT_EQ(r.entries[1].text, "Anna changed the subject from \"a\" to \"b: c\"");
  EXPECT_EQ(r.entries[3].text, "Anna changed this group's icon");
  EXPECT_EQ(r.entries[5].kind, Kind::message);
  EXPECT_EQ(r.survey.senders, std::vector<std::string>{"Anna"});
  EXPECT_TRUE(r.survey.group_event);
}

// Notice wordings in several languages, each as a system line followed by one message. `group`
// says whether that wording alone marks the chat as a group. Encryption, security-code,
// number-change and blocking notices are system lines but no group events.
TEST(ChatExportKinds, GroupEventsInTheLanguagesKnown) {
  const struct {
    const char* notice;
    bool group;
  } cases[] = {
      {"Anna created group \"Team\"", true},
      {"Anna added Bob", true},
      {"You added Bob", true},
      {"Bob left", true},
      {"Anna removed Bob", true},
      {"Anna changed the subject from \"a\" to \"b\"", true},
      {"Anna changed the group description", true},
      {"Bob joined using this group's invite link", true},
      {"Anna hat die Gruppe \u201eTeam\u201c erstellt", true},
      {"Anna hat Bob hinzugef\u00fcgt", true},
      {"Bob hat die Gruppe verlassen", true},
      {"Anna hat Bob entfernt", true},
      {"Anna hat das Gruppenbild ge\u00e4ndert", true},
      {"Anna cre\u00f3 el grupo \"Equipo\"", true},
      {"Anna a\u00f1adi\u00f3 a Bob", true},
      {"Bob sali\u00f3 del grupo", true},
      {"Anna elimin\u00f3 a Bob", true},
      {"Anna cambi\u00f3 el asunto de \"a\" a \"b\"", true},
      {"Anna a cr\u00e9\u00e9 le groupe \u00ab Equipe \u00bb", true},
      {"Anna a ajout\u00e9 Bob", true},
      {"Anna adicionou Bob", true},
      {"Anna ha aggiunto Bob", true},
      {"Messages and calls are end-to-end encrypted. No one outside of this chat, not even "
       "WhatsApp, can read or listen to them. Tap to learn more.",
       false},
      {"Nachrichten und Anrufe sind Ende-zu-Ende-verschl\u00fcsselt. Niemand au\u00dferhalb "
       "dieses Chats kann sie lesen.",
       false},
      {"Your security code with Anna changed. Tap to learn more.", false},
      {"Anna changed their phone number to a new number. Tap to message or add the new number.",
       false},
      {"You blocked this contact. Tap to unblock.", false},
  };
  for (const auto& c : cases) {
    // The following message gives the file a real sender, so two entries are expected from every
    // case.
    const Read r = read_export(std::string("31/12/23, 21:00 - ") + c.notice +
                               "\n31/12/23, 21:01 - Anna: hi\n");
    ASSERT_EQ(r.error, "") << c.notice;
    ASSERT_EQ(r.entries.size(), 2u) << c.notice;
    EXPECT_EQ(r.entries[0].kind, Kind::system) << c.notice;
    EXPECT_EQ(r.survey.group_event, c.group) << c.notice;
  }
}

// In an iOS export, notices arrive with the chat's name in the sender's place. When `chat_name`
// matches, they become system entries that keep that name as their sender, and the name is left
// out of the senders. Notices in Bob's name with known wording are system too. His media lines
// stay messages, including the document preamble with its name and page count.
TEST(ChatExportKinds, IosNoticesAttributedToTheGroup) {
  const Read r = read_export(
      "[31/12/2023, 21:00:00] Family: \u200eMessages and calls are end-to-end encrypted.\n"
      "[31/12/2023, 21:00:01] Family: \u200eAnna created group \u201cFamily\u201d\n"
      "[31/12/2023, 21:00:02] Family: \u200eAnna added Bob\n"
      "[31/12/2023, 21:00:03] Family: \u200eAnna hat Carl hinzugef\u00fcgt\n"
      "[31/12/2023, 21:00:04] Family: \u200eYou're now an admin\n"
      "[31/12/2023, 21:00:05] Bob: \u200eBob joined using this group's invite link\n"
      "[31/12/2023, 21:00:06] Bob: \u200eYour security code with Anna changed.\n"
      "[31/12/2023, 21:00:07] Anna: hi all\n"
      "[31/12/2023, 21:00:08] Bob: \u200eimage omitted\n"
      "[31/12/2023, 21:00:09] Bob: \u200eReport added notes.pdf \u2022 3 pages \u200edocument "
      "omitted\n",
      "Family");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 10u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(r.entries[i].kind, Kind::system) << i;
  EXPECT_EQ(r.entries[1].sender, "Family");
  EXPECT_EQ(r.entries[1].text, "Anna created group \u201cFamily\u201d");
  EXPECT_EQ(r.entries[7].kind, Kind::message);
  EXPECT_EQ(r.entries[8].media, Media::omitted);
  EXPECT_EQ(r.entries[9].media_type, "document");
  EXPECT_EQ(r.entries[9].kind, Kind::message);
  EXPECT_EQ(r.survey.senders, (std::vector<std::string>{"Anna", "Bob"}));
  EXPECT_TRUE(r.survey.group_event);

  // Without the chat's name only notices marked as such, or worded like nobody writes, count.
  const Read unnamed = read_export(
      "[31/12/2023, 21:00:00] Family: Messages and calls are end-to-end encrypted.\n"
      "[31/12/2023, 21:00:01] Family: \u200eAnna added Bob\n"
      "[31/12/2023, 21:00:02] Family: \u200eUnbekannte Sprache, unbekannter Hinweis\n");
  ASSERT_EQ(unnamed.error, "");
  ASSERT_EQ(unnamed.entries.size(), 3u);
  EXPECT_EQ(unnamed.entries[0].kind, Kind::system);
  EXPECT_EQ(unnamed.entries[1].kind, Kind::system);
  EXPECT_EQ(unnamed.entries[2].kind, Kind::message);
}

// Here the chat's name is a person who writes in it. Only known notice wordings become system
// entries. Her text, media, attachment and location lines stay messages, and her deletion marker
// stays a deleted entry. She remains in the senders, and no group event is seen.
TEST(ChatExportKinds, IosChatNamedAfterItsOtherPerson) {
  // An individual chat carries the other person's name: their content stays messages.
  const Read r = read_export(
      "[31/12/2023, 21:00:00] Anna: \u200eMessages and calls are end-to-end encrypted.\n"
      "[31/12/2023, 21:00:01] Anna: hi, I added you to my contacts\n"
      "[31/12/2023, 21:00:02] Anna: \u200eimage omitted\n"
      "[31/12/2023, 21:00:03] Anna: \u200eThis message was deleted.\n"
      "[31/12/2023, 21:00:04] Anna: \u200e<attached: 00000012-PHOTO-2023-12-31-21-00-04.jpg>\n"
      "[31/12/2023, 21:00:05] Anna: \u200eLocation: https://maps.google.com/?q=1,2\n"
      "[31/12/2023, 21:00:06] Me: fine\n"
      "[31/12/2023, 21:00:07] Anna: \u200eAnna changed their phone number.\n",
      "Anna");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 8u);
  const Kind kinds[] = {Kind::system,  Kind::message, Kind::message, Kind::deleted,
                        Kind::message, Kind::message, Kind::message, Kind::system};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.entries[i].kind, kinds[i]) << i;
  EXPECT_EQ(r.entries[2].media, Media::omitted);
  EXPECT_EQ(r.entries[4].media, Media::attached);
  EXPECT_EQ(r.survey.senders, (std::vector<std::string>{"Anna", "Me"}));
  EXPECT_FALSE(r.survey.group_event);
}

// Deletion markers in several languages, with or without a final period, a leading mark or a
// trailing space. Each gives a deleted entry that keeps its sender.
TEST(ChatExportKinds, DeletedMarkersInTheLanguagesKnown) {
  const char* markers[] = {
      "This message was deleted",
      "You deleted this message",
      "\u200eThis message was deleted.",
      "\u200eYou deleted this message. ",
      "Diese Nachricht wurde gel\u00f6scht.",
      "Du hast diese Nachricht gel\u00f6scht.",
      "Se elimin\u00f3 este mensaje.",
      "Eliminaste este mensaje.",
      "Ce message a \u00e9t\u00e9 supprim\u00e9",
      "Vous avez supprim\u00e9 ce message",
      "Esta mensagem foi apagada",
      "Voc\u00ea apagou esta mensagem",
      "Questo messaggio \u00e8 stato eliminato",
      "Hai eliminato questo messaggio",
  };
  for (const char* m : markers) {
    const Read r = read_export(std::string("31/12/23, 21:00 - Anna: ") + m + "\n");
    ASSERT_EQ(r.error, "") << m;
    ASSERT_EQ(r.entries.size(), 1u) << m;
    EXPECT_EQ(r.entries[0].kind, Kind::deleted) << m;
    EXPECT_EQ(r.entries[0].sender, "Anna") << m;
  }
  // Only the whole text is a marker.
  const Read quoted = read_export(
      "31/12/23, 21:00 - Anna: This message was deleted, he said\n"
      "31/12/23, 21:01 - Anna: This message was deleted\nand more\n");
  ASSERT_EQ(quoted.entries.size(), 2u);
  EXPECT_EQ(quoted.entries[0].kind, Kind::message);
  EXPECT_EQ(quoted.entries[1].kind, Kind::message);
}

// An edited marker is removed only at the end of the text, together with the blank, no-break space
// or mark before it. A marker in a language not known, or at the text's start, stays as written.
TEST(ChatExportKinds, EditedMarkersRemovedUnknownOnesKept) {
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {"see you <This message was edited>", "see you"},
      {"see you \u200e<This message was edited>", "see you"},
      {"two\nlines\u00a0<This message was edited>", "two\nlines"},
      {"bis gleich <Diese Nachricht wurde bearbeitet>", "bis gleich"},
      {"hasta luego <Se edit\u00f3 este mensaje.>", "hasta luego"},
      {"do zobaczenia <Ta wiadomo\u015b\u0107 zosta\u0142a edytowana>",
       "do zobaczenia <Ta wiadomo\u015b\u0107 zosta\u0142a edytowana>"},
      {"<This message was edited> at the start stays",
       "<This message was edited> at the start stays"},
  };
  for (const auto& c : cases) {
    const Read r = read_export(std::string("31/12/23, 21:00 - Anna: ") + c.body + "\n");
    ASSERT_EQ(r.error, "") << c.body;
    ASSERT_EQ(r.entries.size(), 1u) << c.body;
    EXPECT_EQ(r.entries[0].text, c.text) << c.body;
    EXPECT_EQ(r.entries[0].kind, Kind::message) << c.body;
  }
}

// Omitted-media markers in several languages. The type comes from the marker's word, with a GIF
// counted as video and the generic "<Media omitted>" forms as "media". A document marker may
// follow the file's name and page count. Each gives a message with empty text and no attached
// name.
TEST(ChatExportMedia, OmittedMarkers) {
  const struct {
    const char* body;
    const char* type;
  } cases[] = {
      {"<Media omitted>", "media"},
      {"\u200eimage omitted", "image"},
      {"\u200evideo omitted", "video"},
      {"\u200eaudio omitted", "audio"},
      {"\u200esticker omitted", "sticker"},
      {"\u200eGIF omitted", "video"},
      {"\u200eReport.pdf \u2022 3 pages \u200edocument omitted", "document"},
      {"<Medien ausgeschlossen>", "media"},
      {"\u200eBild weggelassen", "image"},
      {"\u200eVideo weggelassen", "video"},
      {"\u200eAudio weggelassen", "audio"},
      {"\u200eSticker weggelassen", "sticker"},
      {"<Multimedia omitido>", "media"},
      {"\u200eimagen omitida", "image"},
      {"\u200evideo omitido", "video"},
      {"\u200eaudio omitido", "audio"},
      {"\u200esticker omitido", "sticker"},
  };
  for (const auto& c : cases) {
    const Read r = read_export(std::string("[31/12/2023, 21:00:00] Anna: ") + c.body + "\n");
    ASSERT_EQ(r.error, "") << c.body;
    ASSERT_EQ(r.entries.size(), 1u) << c.body;
    const Entry& e = r.entries[0];
    EXPECT_EQ(e.kind, Kind::message) << c.body;
    EXPECT_EQ(e.media, Media::omitted) << c.body;
    EXPECT_EQ(e.media_type, c.type) << c.body;
    EXPECT_EQ(e.text, "") << c.body;
    EXPECT_EQ(e.attached_name, "") << c.body;
  }
  // The same words inside a sentence are no marker, so the message carries no media.
  const Read said = read_export("[31/12/2023, 21:00:00] Anna: the image omitted is mine\n");
  ASSERT_EQ(said.entries.size(), 1u);
  EXPECT_EQ(said.entries[0].media, Media::none);
}

// Attached-file forms. The Android form is "NAME (file attached)" in several languages. The iOS
// forms are "<attached: NAME>" with localized words and the older "NAME <attached>". Lines after
// the marker become the caption. Text before an iOS marker joins the caption with "\n", losing its
// trailing blank. The type comes from the file's name, so a name with a space or an unknown
// extension is a document.
TEST(ChatExportMedia, AttachedFiles) {
  const struct {
    const char* header;
    const char* body;
    const char* name;
    const char* type;
    const char* caption;
  } cases[] = {
      {"31/12/23, 21:00 - Anna: ", "\u200eIMG-20231231-WA0001.jpg (file attached)\nnice view",
       "IMG-20231231-WA0001.jpg", "image", "nice view"},
      {"31/12/23, 21:00 - Anna: ", "PTT-20231231-WA0002.opus (Datei angeh\u00e4ngt)",
       "PTT-20231231-WA0002.opus", "audio", ""},
      {"31/12/23, 21:00 - Anna: ", "STK-20231231-WA0003.webp (archivo adjunto)",
       "STK-20231231-WA0003.webp", "sticker", ""},
      {"31/12/23, 21:00 - Anna: ", "VID-20231231-WA0004.mp4 (fichier joint)\nline 1\nline 2",
       "VID-20231231-WA0004.mp4", "video", "line 1\nline 2"},
      {"31/12/23, 21:00 - Anna: ", "DOC-20231231-WA0005.pdf (arquivo anexado)",
       "DOC-20231231-WA0005.pdf", "document", ""},
      {"31/12/23, 21:00 - Anna: ", "IMG-20231231-WA0006.webp (file allegato)",
       "IMG-20231231-WA0006.webp", "image", ""},
      {"[31/12/2023, 21:00:00] Anna: ", "\u200e<attached: 00000012-PHOTO-2023-12-31-21-00-00.jpg>",
       "00000012-PHOTO-2023-12-31-21-00-00.jpg", "image", ""},
      {"[31/12/2023, 21:00:00] Anna: ",
       "\u200e<attached: 00000013-PHOTO-2023-12-31-21-00-00.jpg>\nthe caption",
       "00000013-PHOTO-2023-12-31-21-00-00.jpg", "image", "the caption"},
      {"[31/12/2023, 21:00:00] Anna: ", "look \u200e<attached: 00000014-VIDEO.mov>\nand more",
       "00000014-VIDEO.mov", "video", "look\nand more"},
      {"[31/12/2023, 21:00:00] Anna: ", "\u200e<Anhang: 00000015-AUDIO-2023.opus>",
       "00000015-AUDIO-2023.opus", "audio", ""},
      {"[31/12/2023, 21:00:00] Anna: ", "\u200e<adjunto: 00000016-STICKER-2023.webp>",
       "00000016-STICKER-2023.webp", "sticker", ""},
      {"[31/12/2023, 21:00:00] Anna: ", "\u200e<attached: 00000017-Plan Q1.xlsx>",
       "00000017-Plan Q1.xlsx", "document", ""},
      // The older iPhone form, the mark inside the bracket.
      {"[04/08/2015, 11:22:33] Anna: ", "2015-08-04-PHOTO-00004762.jpg <\u200eattached>",
       "2015-08-04-PHOTO-00004762.jpg", "image", ""},
      {"[04/08/2015, 11:22:33] Anna: ", "2015-08-04-AUDIO-00004763.opus <\u200eattached>\nlisten",
       "2015-08-04-AUDIO-00004763.opus", "audio", "listen"},
  };
  for (const auto& c : cases) {
    const Read r = read_export(std::string(c.header) + c.body + "\n");
    ASSERT_EQ(r.error, "") << c.body;
    ASSERT_EQ(r.entries.size(), 1u) << c.body;
    const Entry& e = r.entries[0];
    EXPECT_EQ(e.media, Media::attached) << c.body;
    EXPECT_EQ(e.attached_name, c.name) << c.body;
    EXPECT_EQ(e.media_type, c.type) << c.body;
    EXPECT_EQ(e.text, c.caption) << c.body;
  }
  // A bracketed word not known, "<attached>" with no file name before it, or a file name followed
  // by an unknown word is no marker. Such a text stays exactly as written.
  for (const char* text : {"<unknown: x.jpg>", "I have it <attached>", "x.jpg <unknown>"}) {
    const Read unknown = read_export(std::string("[31/12/2023, 21:00:00] Anna: ") + text + "\n");
    ASSERT_EQ(unknown.entries.size(), 1u);
    EXPECT_EQ(unknown.entries[0].media, Media::none) << text;
    EXPECT_EQ(unknown.entries[0].text, text);
  }
}

// Extensions are matched without regard to case, and only the last one counts, so "a.tar.gz" is a
// document. A ".webp" with a sticker prefix or "-STICKER-" in its name is a sticker. A sticker
// prefix on a ".jpg" still gives an image. An empty name or one without an extension is a
// document.
TEST(ChatExportMedia, TypeByName) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.jpg", "image"},        {"a.JPEG", "image"},
      {"a.png", "image"},        {"a.gif", "image"},
      {"a.heic", "image"},       {"a.webp", "image"},
      {"STK-1.webp", "sticker"}, {"0001-STICKER-2.webp", "sticker"},
      {"a.mp4", "video"},        {"a.MOV", "video"},
      {"a.3gp", "video"},        {"a.mkv", "video"},
      {"a.opus", "audio"},       {"a.ogg", "audio"},
      {"a.m4a", "audio"},        {"a.mp3", "audio"},
      {"a.aac", "audio"},        {"a.amr", "audio"},
      {"a.wav", "audio"},        {"a.pdf", "document"},
      {"STK-1.jpg", "image"},    {"noextension", "document"},
      {"a.tar.gz", "document"},  {"", "document"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for_name(c.name), c.type) << c.name;
}

// ---------------------------------------------------------------------------------------
// Files refused.

std::string survey_error(const std::string& text, size_t chunk = 7) {
  // The survey alone with no chat name; an empty string means success.
  auto s = survey(source_over(text, chunk), "");
  // Success maps to "" so an expectation can compare successes and refusals alike.
  return s ? "" : s.error();
}

// Runs only the walk, under a Format the caller chooses, with a callback that accepts everything.
// This checks that the walk refuses a file by itself, without a survey before it.
std::string entries_error(const std::string& text, const Format& format, size_t chunk = 7) {
  auto w = entries(source_over(text, chunk), format, "",
                   [](const Entry&) -> sys::Expected<void> { return {}; });
  return w ? "" : w.error();
}

TEST(ChatExportRefusals, NotAChatExport) {
  // A default Format is the Android layout, day first, not assumed.
  const Format android;
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "the file is empty"},
      {"\xEF\xBB\xBF", "the file is empty"},
      {"\r\n\n  \n", "the file is empty"},
      {"hello\nworld\n", "no chat export header in its first 32 lines"},
      {"31/12/23, 21:00 - Anna: hi\n31/12/23, 21:01 - Bob: a" + std::string(1, '\0') + "b\n",
       "holds binary data (line 2)"},
      {"31/12/23, 21:00 - Anna: hi\n\xff\xfe\n", "not UTF-8 text (line 2)"},
      {"31/12/23, 21:00 - Anna: \xC0\xAF\n", "not UTF-8 text (line 1)"},
      {"31/12/23, 21:00 - Anna: \xED\xA0\x80\n", "not UTF-8 text (line 1)"},
      {"31/12/23, 21:00 - Anna: hi\nhi\n\xE2\x82", "not UTF-8 text (line 3)"},
      {"PK\x03\x04" + std::string(300000, '\0'), "holds binary data (line 1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(survey_error(c.text), c.error) << c.text.substr(0, 40);
    EXPECT_EQ(entries_error(c.text, android), c.error) << c.text.substr(0, 40);
  }
}

TEST(ChatExportRefusals, HeaderWithinTheFirstLines) {
  std::string before;
  for (int i = 0; i < HEADER_SEARCH_LINES - 1; ++i) before += i % 2 ? "\n" : "junk\n";
  const std::string header = "31/12/23, 21:00 - Anna: hi\n";
  EXPECT_EQ(survey_error(before + header), "");
  EXPECT_EQ(survey_error(before + "one more\n" + header),
            "no chat export header in its first 32 lines");
  EXPECT_EQ(entries_error(before + "one more\n" + header, Format{}),
            "no chat export header in its first 32 lines");
  // A header of the layout the survey did not find is no start for the walk.
  Format ios;
  ios.layout = Layout::ios;
  EXPECT_EQ(entries_error(header, ios),
            "line 1: a date and time layout the import does not know: \"31/12/23, 21:00 - Anna: "
            "hi\"");
}

// 263168 is MAX_MESSAGE_BYTES, 256 * 1024 + 1024. `largest` is a single line of MAX_MESSAGE_BYTES
// - 1 bytes, so with its "\n" it is exactly the limit. One byte more is refused, and both passes
// name the header's line.
TEST(ChatExportRefusals, MessagesTooLarge) {
  const std::string header = "31/12/23, 21:00 - Anna: ";
  const std::string limit = "line 1: a message larger than 263168 bytes";
  // The message's bytes count its lines and their breaks: exactly the largest passes.
  const std::string largest = header + std::string(MAX_MESSAGE_BYTES - 1 - header.size(), 'x');
  EXPECT_EQ(survey_error(largest + "\n", 1 << 16), "");
  EXPECT_EQ(survey_error(largest + "x\n", 1 << 16), limit);
  EXPECT_EQ(entries_error(largest + "x\n", Format{}, 1 << 16), limit);
  // One line too long without any break, the whole file.
  EXPECT_EQ(survey_error(largest + std::string(100000, 'x'), 1 << 16), limit);
  // Many lines; the second message's header line is named.
  std::string lines = "31/12/23, 20:59 - Bob: before\n" + header + "\n";
  for (size_t i = 0; i * 100 < MAX_MESSAGE_BYTES; ++i) lines += std::string(99, 'y') + "\n";
  const std::string second = "line 2: a message larger than 263168 bytes";
  EXPECT_EQ(survey_error(lines, 4096), second);
  EXPECT_EQ(entries_error(lines, Format{}, 4096), second);
  // Empty lines after a message only count once something follows them.
  std::string trailing = header + "hi\n" + std::string(MAX_MESSAGE_BYTES, '\n');
  EXPECT_EQ(survey_error(trailing, 1 << 16), "");
  EXPECT_EQ(survey_error(trailing + "more\n", 1 << 16), limit);
}

// A Source that gives the first `after` bytes of `text`, five at a time, and then fails on every
// call. Its message must come back from both passes unchanged.
TEST(ChatExportRefusals, FailuresOfTheSourceAndTheCaller) {
  const std::string text = "31/12/23, 21:00 - Anna: hi\n31/12/23, 21:01 - Bob: hey\n";
  auto failing = [&](size_t after) -> Source {
    auto pos = std::make_shared<size_t>(0);
    return [text, after, pos](char* buf, size_t n) -> sys::Expected<size_t> {
      if (*pos >= after) return sys::Unexpected{"cannot read the entry: bad CRC"};
      // Capping at `after - *pos` delivers exactly `after` bytes before the first failure.
      const size_t k = std::min({n, size_t{5}, after - *pos});
      std::memcpy(buf, text.data() + *pos, k);
      *pos += k;
      return k;
    };
  };
  // The first line is 27 bytes, so a failure after 30 bytes falls inside the second line, before
  // the survey can finish.
  auto s = survey(failing(30), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "cannot read the entry: bad CRC");
  size_t calls = 0;
  // The whole text is delivered, but the read that should report the end fails instead.
  auto w = entries(failing(text.size()), Format{}, "", [&](const Entry&) -> sys::Expected<void> {
    ++calls;
    return {};
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "cannot read the entry: bad CRC");
  // Only the first message is delivered. It is complete once the second header appears, while the
  // second message would end only at the end of the file, which is never reached.
  EXPECT_EQ(calls, 1u);

  calls = 0;
  // The callback fails on its first entry.
  auto stopped =
      entries(source_over(text, 7), Format{}, "", [&](const Entry&) -> sys::Expected<void> {
        ++calls;
        return sys::Unexpected{"store full"};
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "store full");
  // The walk stops at the first failure and returns the callback's message as it is.
  EXPECT_EQ(calls, 1u);
}

TEST(ChatExportVolume, ManyMessagesAndSenders) {
  // Senders beyond the cap are dropped, the messages all read.
  std::string text;
  // 500 more distinct senders than the cap, one message each, with year-first dates so no order
  // question arises. The minutes cycle through 10 to 59, out of order, which year first allows.
  const size_t n = MAX_SENDERS + 500;
  for (size_t i = 0; i < n; ++i) {
    text += "2023-12-31, 21:" + std::to_string(10 + i % 50) + " - Person " + std::to_string(i) +
            ": message " + std::to_string(i) + "\n";
  }
  const Read r = read_export(text, "", 1 << 16);
  ASSERT_EQ(r.error, "");
  // The survey keeps the first MAX_SENDERS names by appearance and drops the rest. The walk still
  // delivers every message, the dropped senders included.
  ASSERT_EQ(r.survey.senders.size(), MAX_SENDERS);
  EXPECT_EQ(r.survey.senders.front(), "Person 0");
  EXPECT_EQ(r.survey.senders.back(), "Person " + std::to_string(MAX_SENDERS - 1));
  ASSERT_EQ(r.entries.size(), n);
  EXPECT_EQ(r.entries.back().text, "message " + std::to_string(n - 1));
  // One message per line, so the last entry's header is line `n`.
  EXPECT_EQ(r.entries.back().line, n);
}

// ---------------------------------------------------------------------------------------
// Names.

TEST(ChatExportNames, PhoneDigits) {
  // Phone numbers must start with "+" and may hold blanks, no-break spaces, dashes, non-breaking
  // hyphens, dots and parentheses. Surrounding blanks and marks are ignored. Seven to fifteen
  // digits pass, so six or sixteen fail. A number without "+", or followed by a name, is no
  // number.
  const struct {
    const char* sender;
    const char* digits;  // nullptr: not a number
  } cases[] = {
      {"+49 151 23456789", "4915123456789"},
      {"+49\u00a0151\u202f23456789", "4915123456789"},
      {"\u202a+1 (555) 123-4567\u202c", "15551234567"},
      {"\u200e+49\u2011151\u201123456789", "4915123456789"},
      {"+33 6.12.34.56.78", "33612345678"},
      {" +4915123456789 ", "4915123456789"},
      {"+1234567", "1234567"},
      {"+123456", nullptr},
      {"+1234567890123456", nullptr},
      {"49 151 23456789", nullptr},
      {"Anna", nullptr},
      {"+49 151 2345678 Anna", nullptr},
      {"+", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = phone_digits(c.sender);
    if (c.digits) {
      ASSERT_TRUE(got) << c.sender;
      EXPECT_EQ(*got, c.digits) << c.sender;
    } else {
      // Printing `value_or("")` shows which digits a wrongly accepted sender produced.
      EXPECT_FALSE(got) << c.sender << " gave " << got.value_or("");
    }
  }
}

TEST(ChatExportNames, ChatNameFromFileName) {
  // File-name forms in several languages, with ".txt" or ".zip" in any case, after directories
  // separated by "/" or "\". The copy suffix in "Family (1).zip" is dropped, while "Team (2024)"
  // keeps its parentheses. An empty name, another extension, no extension, or a further path after
  // the name gives nothing.
  const struct {
    const char* file;
    const char* chat;  // nullptr: the name does not say
  } cases[] = {
      {"WhatsApp Chat with Anna Schmidt.txt", "Anna Schmidt"},
      {"WhatsApp Chat - Family.zip", "Family"},
      {"WhatsApp Chat - Family.txt", "Family"},
      {"WhatsApp Chat - Family (1).zip", "Family"},
      {"WhatsApp Chat with Anna.TXT", "Anna"},
      {"exports/2024/WhatsApp Chat with Anna.txt", "Anna"},
      {"exports\\WhatsApp Chat with Anna.zip", "Anna"},
      {"WhatsApp-Chat mit Oma.txt", "Oma"},
      {"Chat de WhatsApp con Mam\u00e1.txt", "Mam\u00e1"},
      {"Discussion WhatsApp avec Pierre.txt", "Pierre"},
      {"Conversa do WhatsApp com Jo\u00e3o.txt", "Jo\u00e3o"},
      {"Chat WhatsApp con Giulia.txt", "Giulia"},
      {"WhatsApp Chat with +49 151 23456789.txt", "+49 151 23456789"},
      {"WhatsApp Chat with Team (2024).txt", "Team (2024)"},
      {"_chat.txt", nullptr},
      {"WhatsApp Chat with .txt", nullptr},
      {"WhatsApp Chat with Anna.pdf", nullptr},
      {"WhatsApp Chat with Anna", nullptr},
      {"WhatsApp Chat with Anna.txt/other.txt", nullptr},
      {"my export.txt", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = chat_name_from_file_name(c.file);
    if (c.chat) {
      ASSERT_TRUE(got) << c.file;
      EXPECT_EQ(*got, c.chat) << c.file;
    } else {
      EXPECT_FALSE(got) << c.file << " gave " << got.value_or("");
    }
  }
}

}  // namespace
}  // namespace chat_export
