// Local times of a named zone: offsets as the zone files give them, the hour clocks skip and
// the hour they repeat (decided by the order times come in), and which names are zones.
#include "import/zone.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using zone::Civil;

zone::Zone named(const std::string& name) {
  auto z = zone::find(name);
  EXPECT_TRUE(z) << z.error();
  return z ? *z : zone::Zone{};
}

TEST(Zone, OffsetsAsTheZoneFilesGiveThem) {
  const struct {
    const char* zone;
    Civil at;
    const char* stamp;
    const char* why;
  } cases[] = {
      {"Europe/Berlin", {2024, 3, 31, 12, 0, 0}, "2024-03-31 12:00:00.000000+02:00", "summer"},
      {"Europe/Berlin", {2024, 1, 15, 12, 0, 0}, "2024-01-15 12:00:00.000000+01:00", "winter"},
      {"Asia/Kolkata", {2024, 1, 15, 12, 0, 0}, "2024-01-15 12:00:00.000000+05:30", "half hour"},
      {"UTC", {2024, 1, 15, 12, 0, 0}, "2024-01-15 12:00:00.000000+00:00", "UTC"},
      {"America/St_Johns",
       {2024, 1, 15, 12, 0, 0},
       "2024-01-15 12:00:00.000000-03:30",
       "negative half hour"},
      {"America/St_Johns",
       {2024, 7, 1, 12, 0, 0},
       "2024-07-01 12:00:00.000000-02:30",
       "negative half hour, summer"},
      {"Asia/Kathmandu",
       {2024, 7, 1, 12, 0, 0},
       "2024-07-01 12:00:00.000000+05:45",
       "quarter hour"},
      // Clocks go forward 02:00 -> 03:00: no such time, the offset after the gap.
      {"Europe/Berlin", {2024, 3, 31, 2, 30, 0}, "2024-03-31 02:30:00.000000+02:00", "gap"},
      {"America/St_Johns",
       {2024, 3, 10, 2, 30, 0},
       "2024-03-10 02:30:00.000000-02:30",
       "gap west of UTC"},
      {"Australia/Lord_Howe",
       {2024, 10, 6, 2, 15, 0},
       "2024-10-06 02:15:00.000000+11:00",
       "half-hour gap"},
      {"Pacific/Apia",
       {2011, 12, 30, 12, 0, 0},
       "2011-12-30 12:00:00.000000+14:00",
       "a whole day skipped"},
      // Clocks go back 03:00 -> 02:00: alone, a time that comes twice takes the first offset.
      {"Europe/Berlin", {2024, 10, 27, 2, 30, 0}, "2024-10-27 02:30:00.000000+02:00", "fold"},
      {"Europe/Berlin",
       {2024, 1, 15, 2, 30, 0},
       "2024-01-15 02:30:00.000000+01:00",
       "the fold's time of day, in winter"},
      {"America/St_Johns",
       {2024, 11, 3, 1, 30, 0},
       "2024-11-03 01:30:00.000000-02:30",
       "fold west of UTC"},
      {"Australia/Lord_Howe",
       {2024, 4, 7, 1, 45, 0},
       "2024-04-07 01:45:00.000000+11:00",
       "half-hour fold"},
      {"Europe/Berlin",
       {2024, 10, 27, 3, 0, 0},
       "2024-10-27 03:00:00.000000+01:00",
       "just after the fold"},
      // Local mean time ended at 12:03:58 by the old clock, which then read 12:00:00 again:
      // one minute with two offsets, told apart by the second.
      {"America/New_York",
       {1883, 11, 18, 12, 3, 30},
       "1883-11-18 12:03:30.000000-04:56:02",
       "local mean time"},
      {"America/New_York",
       {1883, 11, 18, 12, 3, 59},
       "1883-11-18 12:03:59.000000-05:00",
       "same minute, past the fold"},
      {"America/New_York",
       {1883, 11, 18, 12, 3, 57},
       "1883-11-18 12:03:57.000000-04:56:02",
       "same minute, back in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ", " + c.why);
    EXPECT_EQ(zone::local_stamp(named(c.zone), c.at), c.stamp);
  }
}

// In the hour that comes twice, what the file says later happened later: a time earlier on
// the clock than the one before it is its second reading, and so are the times after it in
// that hour.
TEST(Zone, TheRepeatedHourIsDecidedByOrder) {
  const struct {
    std::vector<Civil> times;
    std::vector<const char*> offsets;
  } cases[] = {
      {{{2024, 10, 27, 2, 30, 0},
        {2024, 10, 27, 2, 10, 0},
        {2024, 10, 27, 2, 40, 0},
        {2024, 10, 27, 3, 5, 0}},
       {"+02:00", "+01:00", "+01:00", "+01:00"}},
      // In order on the clock, the first reading throughout.
      {{{2024, 10, 27, 2, 10, 0}, {2024, 10, 27, 2, 30, 0}, {2024, 10, 27, 2, 30, 0}},
       {"+02:00", "+02:00", "+02:00"}},
      // From before the fold into its second reading.
      {{{2024, 10, 27, 2, 59, 0}, {2024, 10, 27, 2, 0, 0}}, {"+02:00", "+01:00"}},
      // A file whose times go back by days (a clock set back, chats pasted together) is no
      // second reading.
      {{{2024, 11, 5, 9, 0, 0}, {2024, 10, 27, 2, 30, 0}}, {"+01:00", "+02:00"}},
  };
  for (const auto& c : cases) {
    zone::Sequence seq(named("Europe/Berlin"));
    for (size_t i = 0; i < c.times.size(); ++i) {
      const std::string s = seq.stamp(c.times[i]);
      EXPECT_EQ(s.substr(s.size() - 6), c.offsets[i]) << s << " (time " << i << ")";
    }
  }
}

// A Sequence keeps what the rules said for a stretch of time: walked forward and back across
// years of changes (a half hour's summer time, a day skipped, summer time abolished), every
// time that comes only once gets the offset the rules give it.
TEST(Zone, ASequenceAgreesWithTheRulesAcrossTheirChanges) {
  using namespace std::chrono;
  for (const char* name : {"Europe/Berlin", "Australia/Lord_Howe", "Pacific/Apia",
                           "America/Sao_Paulo", "Asia/Kolkata", "UTC"}) {
    SCOPED_TRACE(name);
    const zone::Zone z = named(name);
    zone::Sequence seq(z);
    std::vector<Civil> times;
    const auto from = sys_days{year{2010} / 1 / 1};
    for (minutes m{0}; m < hours{24 * 365 * 4}; m += minutes{4111}) {
      const auto t = from + m;
      const auto day = floor<days>(t);
      const year_month_day ymd{day};
      const hh_mm_ss<minutes> hms{t - day};
      times.push_back({static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                       static_cast<int>(unsigned(ymd.day())), static_cast<int>(hms.hours().count()),
                       static_cast<int>(hms.minutes().count()), 0});
    }
    // Forward, then back, then jumping by years.
    std::vector<Civil> walk = times;
    walk.insert(walk.end(), times.rbegin(), times.rend());
    for (size_t i = 0; i < times.size(); i += 97) walk.push_back(times[(i * 7919) % times.size()]);
    for (const Civil& c : walk) {
      if (zone::offsets_at(z, c).kind == zone::Offsets::repeated) continue;
      EXPECT_EQ(seq.stamp(c), zone::local_stamp(z, c))
          << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
    }
  }
}

TEST(Zone, InstantsAsLived) {
  using namespace std::chrono;
  const auto t = sys_days{year{2024} / 10 / 27} + hours{0} + minutes{30} + microseconds{42};
  EXPECT_EQ(zone::instant_stamp(named("Europe/Berlin"), t), "2024-10-27 02:30:00.000042+02:00");
  EXPECT_EQ(zone::instant_stamp(named("Europe/Berlin"), t + hours{1}),
            "2024-10-27 02:30:00.000042+01:00");
  EXPECT_EQ(zone::instant_stamp(named("America/St_Johns"), t), "2024-10-26 22:00:00.000042-02:30");
}

// The offset of an instant, and wall-clock seconds both ways (the demo history's times).
TEST(Zone, OffsetsOfInstantsAndWallSeconds) {
  using namespace std::chrono;
  const auto fold = sys_days{year{2024} / 10 / 27} + minutes{30};  // 02:30 in Berlin, twice
  EXPECT_EQ(zone::offset_at(named("Europe/Berlin"), fold), 7200);
  EXPECT_EQ(zone::offset_at(named("Europe/Berlin"), fold + hours{1}), 3600);
  EXPECT_EQ(zone::offset_at(named("Asia/Kolkata"), fold), 19800);
  const struct {
    std::int64_t wall;
    Civil civil;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {1749844800, {2025, 6, 13, 20, 0, 0}},
      {951825600, {2000, 2, 29, 12, 0, 0}},
      {253402300799, {9999, 12, 31, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zone::civil_of(c.wall), c.civil) << c.wall;
    EXPECT_EQ(zone::wall_seconds(c.civil), c.wall) << c.wall;
  }
}

// The machine's zone from a value of TZ: a name, ":" and a name, or a path into the zone
// directory; anything else (a POSIX rule, a name that is no zone) leaves the machine's own.
TEST(Zone, TheMachinesZoneByNameOrPath) {
  const std::string machine = zone::machine(std::nullopt).name();
  ASSERT_TRUE(zone::find(machine)) << machine;
  const struct {
    std::optional<std::string> tz;
    std::string zone;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/Asia/Kolkata", "Asia/Kolkata"},
      {"CET-1CEST", machine},
      {"../etc/passwd", machine},
      {"Mars/Base", machine},
      {"", machine},
  };
  for (const auto& c : cases) EXPECT_EQ(zone::machine(c.tz).name(), c.zone) << *c.tz;
}

TEST(Zone, NamesThatAreNoZone) {
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"Mars/Base", "unknown time zone 'Mars/Base': no such zone file"},
      {"Europe", "unknown time zone 'Europe': no such zone file"},  // a directory
      {"../etc/passwd",
       "unknown time zone '../etc/passwd': not a zone name (such as Europe/Berlin)"},
      {"/usr/share/zoneinfo/UTC",
       "unknown time zone '/usr/share/zoneinfo/UTC': not a zone name (such as Europe/Berlin)"},
      {"", "unknown time zone '': not a zone name (such as Europe/Berlin)"},
      {"Europe//Berlin",
       "unknown time zone 'Europe//Berlin': not a zone name (such as Europe/Berlin)"},
      {"Europe/Ber lin",
       "unknown time zone 'Europe/Ber lin': not a zone name (such as Europe/Berlin)"},
      {std::string(256, 'A'), "unknown time zone '" + std::string(256, 'A') +
                                  "': not a zone name (such as Europe/Berlin)"},
  };
  for (const auto& c : cases) {
    auto z = zone::find(c.name);
    ASSERT_FALSE(z) << c.name;
    EXPECT_EQ(z.error(), c.error);
  }
  EXPECT_EQ(named("America/Argentina/Buenos_Aires").name(), "America/Argentina/Buenos_Aires");
}

TEST(Zone, StampLayoutAndValidTimes) {
  EXPECT_EQ(zone::stamp({987, 1, 2, 3, 4, 5}, 42, -12600), "0987-01-02 03:04:05.000042-03:30");
  const struct {
    int seconds;
    const char* text;
  } offsets[] = {{0, "+00:00"},     {50400, "+14:00"},     {-43200, "-12:00"},
                 {20700, "+05:45"}, {-17762, "-04:56:02"}, {-30, "-00:00:30"}};
  for (const auto& o : offsets) EXPECT_EQ(zone::offset_text(o.seconds), o.text) << o.seconds;
  const struct {
    Civil c;
    bool valid;
  } cases[] = {
      {{2024, 2, 29, 0, 0, 0}, true},  {{2023, 2, 29, 0, 0, 0}, false},
      {{1900, 2, 29, 0, 0, 0}, false}, {{2024, 4, 31, 0, 0, 0}, false},
      {{2024, 13, 1, 0, 0, 0}, false}, {{2024, 1, 1, 24, 0, 0}, false},
      {{2024, 1, 1, 0, 0, 60}, false}, {{0, 1, 1, 0, 0, 0}, false},
      {{2024, 3, 31, 2, 30, 0}, true},  // in a gap, but a time the clock face has
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zone::valid(c.c), c.valid)
        << c.c.year << "-" << c.c.month << "-" << c.c.day << " " << c.c.hour << ":" << c.c.second;
  }
}

}  // namespace
