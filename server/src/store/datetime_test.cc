/*
 * Tests the store's ISO 8601 reader and the text forms and moments derived from what it reads. Two
 * tables drive the reader: each accepted text must come back as a fixed bound value, and each
 * refused text must yield nothing. Further tests check that the wall-clock fields and offset are
 * kept as written, how isoformat and format_ymd_hms differ, and the message of
 * parse_stored_timestamp. The last tests check instant_us with the date bounds from from_text and
 * until_text, and that ordered_as_moments answers true only where byte order of the texts is
 * moment order.
 */
#include "store/datetime.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/error_of.h"

namespace store {
namespace {

// Accepted texts and the bound value each is written back as.
struct Accepted {
  const char* text;
  const char* bound;
};

// Week dates show the ISO week rule at work: 2024-W18 is Monday 2024-04-29, so day 3 is
// 2024-05-01. 2020-W53-7 lands in the next calendar year and 2025-W01-1 in the one before.
const Accepted ACCEPTED[] = {
    {"2024-05-01", "2024-05-01 00:00:00"},
    {"20240501", "2024-05-01 00:00:00"},
    {"2024-05-01T10:00:00", "2024-05-01 10:00:00"},
    {"2024-05-01 10:00:00", "2024-05-01 10:00:00"},
    {"2024-05-01x10:00", "2024-05-01 10:00:00"},
    {"2024-05-01\xC3\xA9"
     "10:00",
     "2024-05-01 10:00:00"},  // a two-byte separator
    {"2024-05-01T10", "2024-05-01 10:00:00"},
    {"2024-05-01T1030", "2024-05-01 10:30:00"},
    {"2024-05-01T103045", "2024-05-01 10:30:45"},
    {"20240501T103045+0200", "2024-05-01 10:30:45+02:00"},
    {"2024-05-01T10:30:45.5", "2024-05-01 10:30:45.500000"},
    {"2024-05-01T10:30:45,123", "2024-05-01 10:30:45.123000"},
    {"2024-05-01T10:30:45.123456789", "2024-05-01 10:30:45.123456"},
    {"2024-05-01T10:30:45.000000", "2024-05-01 10:30:45"},
    {"2024-05-01T10:30:45Z", "2024-05-01 10:30:45+00:00"},
    {"2024-05-01T10:30:45+02:00", "2024-05-01 10:30:45+02:00"},
    {"2024-05-01T10:30:45-0530", "2024-05-01 10:30:45-05:30"},
    {"2024-05-01T10:30:45+02", "2024-05-01 10:30:45+02:00"},
    {"2024-05-01T10:00+01", "2024-05-01 10:00:00+01:00"},
    {"2024-05-01T10:30:45+02:00:30", "2024-05-01 10:30:45+02:00:30"},
    {"2024-05-01T10:30:45-02:00:30.25", "2024-05-01 10:30:45-02:00:30.250000"},
    {"2024-05-01T00:00:00-00:00", "2024-05-01 00:00:00+00:00"},
    {"2024-05-01 10:00:00.1234567Z", "2024-05-01 10:00:00.123456+00:00"},
    {"2024-05-01T23:59:59.999999+23:59", "2024-05-01 23:59:59.999999+23:59"},
    {"2024-05-01 10:00:00+02:00", "2024-05-01 10:00:00+02:00"},
    {"2024-W18", "2024-04-29 00:00:00"},
    {"2024W18", "2024-04-29 00:00:00"},
    {"2024-W18-3", "2024-05-01 00:00:00"},
    {"2024W183", "2024-05-01 00:00:00"},
    {"2020-W53-7", "2021-01-03 00:00:00"},
    {"2025-W01-1", "2024-12-30 00:00:00"},
    {"2024-W18-3T10:00", "2024-05-01 10:00:00"},
    {"2024W01T10:00", "2024-01-01 10:00:00"},
    {"2024W0111000", "2024-01-01 10:00:00"},      // YYYYWww, separator "1", then 1000
    {"2024-W01-10:00", "2024-01-01 10:00:00"},    // YYYY-Www, separator "-", then 10:00
    {"2024-W01-1-10:00", "2024-01-01 10:00:00"},  // YYYY-Www-D, separator "-"
    {"2024-02-29", "2024-02-29 00:00:00"},
    {"0001-01-01", "0001-01-01 00:00:00"},
    {"9999-12-31T23:59:59", "9999-12-31 23:59:59"},
};

// Each text here must be refused whole: trailing spaces, a lowercase "z", a one-digit offset hour
// and offsets of a full day or more are all rejected, not trimmed or clamped.
const char* const REFUSED[] = {
    "",
    "yesterday",
    "2024",
    "2024-05",
    "2024-5-1",
    "2024-05-1",
    " 2024-05-01",
    "2024-13-01",
    "2024-00-10",
    "2024-02-30",
    "2023-02-29",
    "0000-01-01",
    "2024-0501",
    "202405-01",
    "2024-05-01T",
    "2024-05-01T25:00",
    "2024-05-01T24:00",
    "2024-05-01T10:60",
    "2024-05-01T10:00:60",
    "2024-05-01T10:0",
    "2024-05-01T10:00:",
    "2024-05-01T10:00:00.",
    "2024-05-01T10:00:00.12a",
    "2024-05-01T1000:00",
    "2024-05-01T10:0000",
    "2024-05-0110:00",
    "2024-05-01T10:00:00 ",
    "2024-05-01T10:00:00+02:00 ",
    "2024-05-01T10:00:00z",
    "2024-05-01T10:00:00+2",
    "2024-05-01T10:00:00+25:00",
    "2024-05-01T10:00:00+24:00",
    "2024-05-01T10:00:00Z+01:00",
    "2024-05-01T+02:00",
    "2024-W54",
    "2021-W53",
    "2024-W00",
    "2024-W18-8",
    "2024-W18-0",
    "2024-W1",
    // Forms some readers take but ISO 8601 gives another meaning (10.5 is half past ten),
    // or that are not ISO at all: refused rather than misread.
    "2024-05-01T10.5",
    "2024-05-01T10:00.5",
    "2024-05-01T10:00:00:5",
    "2024-05-01T10:00X+02:00",
    "2024-05-01T10:00:00+05:75",
    "2024-05-01T10:00:00.+02:00",
};

// The ASSERT ends the whole test at the first refused text, so later rows are not checked until it
// is accepted.
TEST(DateTimeTest, AcceptsTheIsoForms) {
  for (const Accepted& c : ACCEPTED) {
    std::optional<DateTime> t = parse_iso8601(c.text);
    ASSERT_TRUE(t.has_value()) << "refused: " << c.text;
    EXPECT_EQ(bound_value(*t), c.bound) << "input: " << c.text;
  }
}

// EXPECT rather than ASSERT, so every wrongly accepted text is reported in one run.
TEST(DateTimeTest, RefusesOtherTexts) {
  for (const char* text : REFUSED)
    EXPECT_FALSE(parse_iso8601(text).has_value()) << "accepted: '" << text << "'";
}

// +02:00 is kept as 2 × 3600 × 1000000 = 7,200,000,000 microseconds, and the wall-clock hour stays
// 10 rather than being moved to UTC.
TEST(DateTimeTest, KeepsWallClockAndOffset) {
  DateTime t = *parse_iso8601("2024-05-01T10:00:00+02:00");
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 5);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 10);
  EXPECT_EQ(t.minute, 0);
  ASSERT_TRUE(t.offset_us.has_value());
  EXPECT_EQ(*t.offset_us, 2LL * 3600 * 1000000);
  EXPECT_EQ(isoformat(t), "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(format_ymd_hms(t), "2024-05-01 10:00:00");
}

// Without an offset nothing is written after the seconds, unlike "Z", which reads as offset 0 and
// writes "+00:00".
TEST(DateTimeTest, NoOffsetStaysAbsent) {
  DateTime t = *parse_iso8601("2024-05-01 10:00:00");
  EXPECT_FALSE(t.offset_us.has_value());
  EXPECT_EQ(isoformat(t), "2024-05-01T10:00:00");
}

// ".0" reads as zero microseconds, so no fraction is written at all.
TEST(DateTimeTest, IsoformatShowsMicrosecondsOnlyWhenNonZero) {
  EXPECT_EQ(isoformat(*parse_iso8601("2024-05-01 10:00:00.000001")), "2024-05-01T10:00:00.000001");
  EXPECT_EQ(isoformat(*parse_iso8601("2024-05-01 10:00:00.0")), "2024-05-01T10:00:00");
}

// The fraction is dropped, not rounded: .999999 still renders as second 09.
TEST(DateTimeTest, RenderingDropsFractionAndOffset) {
  EXPECT_EQ(format_ymd_hms(*parse_iso8601("2024-05-01T07:08:09.999999-05:00")),
            "2024-05-01 07:08:09");
}

TEST(DateTimeTest, StoredTimestampErrorNamesTheText) {
  EXPECT_EQ(test_support::error_of<std::runtime_error>(
                [] { (void)parse_stored_timestamp("not a time"); }),
            "Invalid isoformat string: 'not a time'");
}

// The moment a text names, in microseconds since 1970 UTC, and the whole dates that bound the
// stored texts of the moments after and before it.
TEST(DateTimeTest, MomentsAndTheirDateBounds) {
  // Worked case: "2024-02-29T23:59:59.999999-23:59" is its wall clock plus 23:59, 2024-03-01
  // 23:58:59.999999 UTC. from_text is the date one day before that moment, and until_text is two
  // days after, because a stored text of it may show any time up to a day later. "0000-12-31" is a
  // bound the reader itself would refuse.
  const struct {
    const char* text;
    std::int64_t us;
    const char* from;
    const char* until;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, "1969-12-31", "1970-01-03"},
      {"1970-01-01 00:00:00", 0, "1969-12-31", "1970-01-03"},
      {"1970-01-01T01:00:00+01:00", 0, "1969-12-31", "1970-01-03"},
      {"1969-12-31T23:59:59.999999", -1, "1969-12-30", "1970-01-02"},
      {"2026-12-17 16:43:08.000000+01:00", 1797522188000000, "2026-12-16", "2026-12-19"},
      {"2026-12-17T11:00:00-05:00", 1797523200000000, "2026-12-16", "2026-12-19"},
      {"2024-02-29T23:59:59.999999-23:59", 1709337539999999, "2024-02-29", "2024-03-03"},
      {"0001-01-01T00:00:00Z", -62135596800000000, "0000-12-31", "0001-01-03"},
      // past the last four-digit year: above every text of one
      {"9999-12-31T23:59:59.999999Z", 253402300799999999, "9999-12-30", "99999"},
  };
  for (const auto& c : cases) {
    // Every case text must be one the reader accepts, since the result is dereferenced unchecked.
    const std::int64_t us = instant_us(*parse_iso8601(c.text));
    EXPECT_EQ(us, c.us) << c.text;
    EXPECT_EQ(from_text(us), c.from) << c.text;
    EXPECT_EQ(until_text(us), c.until) << c.text;
  }
}

// Where ordered_as_moments answers true, the texts' order must be their moments' order; it
// must answer true for the store's own layouts and false wherever offsets, layouts or
// separators differ.
TEST(OrderedAsMoments, TextOrderIsMomentOrderWhereItSaysSo) {
  // The list mixes offsets, separators, fractions and layouts, and repeats its first text as its
  // last, so the equal case is met too.
  const char* texts[] = {
      "2026-12-17 16:43:08+01:00",   "2026-12-17 17:10:00+01:00",   "2026-12-17 16:10:00+00:00",
      "2026-12-17 15:50:00",         "2026-12-17 16:50:00",         "2026-12-17T16:20:00",
      "2026-12-17 16:43:08.5+01:00", "2026-12-17 16:43:09.5+01:00", "2026-12-18 00:30:00-05:00",
      "2026-12-17 23:30:00-05:00",   "20261217 16:43:08+01:00",     "2026-12-17 16:43:08Z",
      "2026-W51-4 16:43:08+01:00",   "2026-12-17 16:43:08+01:00",
  };
  // Every ordered pair is tried, each text with itself included; a pair the function rejects makes
  // no claim and is skipped.
  for (const char* a : texts) {
    for (const char* b : texts) {
      if (!ordered_as_moments(a, b)) continue;
      const std::int64_t ma = instant_us(*parse_iso8601(a)), mb = instant_us(*parse_iso8601(b));
      // Byte order, as a text comparison in the engine would give it.
      const int by_text = std::string_view(a).compare(b);
      EXPECT_EQ(by_text < 0, ma < mb) << a << " / " << b;
      EXPECT_EQ(by_text == 0, ma == mb) << a << " / " << b;
    }
  }
  // The false rows are pairs where byte order can mislead. "16:43:08+01:00" sorts after
  // "16:10:00+00:00", yet its moment, 15:43:08 UTC, is earlier. A fraction against none, or
  // date-only texts, fail the same-form rule.
  const struct {
    const char* a;
    const char* b;
    bool ordered;
  } cases[] = {
      {"2026-12-17 16:43:08+01:00", "2026-12-17 17:10:00+01:00", true},
      {"2026-12-17 15:50:00", "2026-12-17 16:50:00", true},
      {"2026-12-17 16:43:08.5+01:00", "2026-12-17 16:43:09.5+01:00", true},
      {"2026-12-17 16:43:08+01:00", "2026-12-17 16:10:00+00:00", false},  // offsets differ
      {"2026-12-17 15:50:00", "2026-12-17T16:20:00", false},              // separators differ
      {"2026-12-17 16:43:08+01:00", "2026-12-17 16:43:08.5+01:00", false},
      {"2026-12-17 16:43:08Z", "2026-12-17 16:43:08", false},
      {"20261217 16:43:08+01:00", "20261217 16:43:09+01:00", false},  // not the store's form
      {"2026-W51-4 16:43:08+01:00", "2026-W51-4 16:43:09+01:00", false},
      {"2026-12-17", "2026-12-18", false},
  };
  // Fixes the answers themselves, which the loop above cannot do, since it only checks pairs
  // answered true.
  for (const auto& c : cases)
    EXPECT_EQ(ordered_as_moments(c.a, c.b), c.ordered) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace store
