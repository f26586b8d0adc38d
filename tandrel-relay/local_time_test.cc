// The local-time layout: offsets as the zone files give them, the hour clocks skip and the
// hour they repeat, and which zone names the process may be switched to.
#include "tandrel-relay/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using test_support::ScopedZone;

namespace fs = std::filesystem;
using local_time::Civil;

TEST(LocalTime, OffsetsAndStampsAsTheZoneFilesGiveThem) {
  const struct {
    const char* zone;
    Civil at;
    const char* offset;
    const char* why;
  } cases[] = {
      {"Europe/Berlin", {2024, 3, 31, 12, 0, 0}, "+02:00", "summer time, the day it begins"},
      {"Europe/Berlin", {2024, 1, 15, 12, 0, 0}, "+01:00", "winter"},
      // The same minute in another zone right after: the cache must not answer for it.
      {"Asia/Kolkata", {2024, 1, 15, 12, 0, 0}, "+05:30", "half-hour offset"},
      {"UTC", {2024, 1, 15, 12, 0, 0}, "+00:00", "UTC"},
      {"America/St_Johns", {2024, 1, 15, 12, 0, 0}, "-03:30", "negative half hour, winter"},
      {"America/St_Johns", {2024, 7, 1, 12, 0, 0}, "-02:30", "negative half hour, summer"},
      {"Asia/Kathmandu", {2024, 7, 1, 12, 0, 0}, "+05:45", "quarter-hour offset"},
      // Clocks go forward 02:00 -> 03:00: no such time, the offset after the gap.
      {"Europe/Berlin", {2024, 3, 31, 2, 30, 0}, "+02:00", "gap"},
      {"America/St_Johns", {2024, 3, 10, 2, 30, 0}, "-02:30", "gap west of UTC"},
      {"Australia/Lord_Howe", {2024, 10, 6, 2, 15, 0}, "+11:00", "half-hour gap"},
      {"Pacific/Apia", {2011, 12, 30, 12, 0, 0}, "+14:00", "a whole day skipped"},
      // Clocks go back 03:00 -> 02:00: the time comes twice, the first one's offset. A winter
      // time asked just before leaves the C library guessing the later one.
      {"Europe/Berlin", {2024, 1, 15, 2, 30, 0}, "+01:00", "winter, before the fold"},
      {"Europe/Berlin", {2024, 10, 27, 2, 30, 0}, "+02:00", "fold"},
      {"America/St_Johns", {2024, 1, 15, 1, 30, 0}, "-03:30", "winter, before the fold"},
      {"America/St_Johns", {2024, 11, 3, 1, 30, 0}, "-02:30", "fold west of UTC"},
      {"Australia/Lord_Howe", {2024, 4, 7, 1, 45, 0}, "+11:00", "half-hour fold"},
      {"Europe/Berlin", {2024, 10, 27, 3, 0, 0}, "+01:00", "just after the fold"},
      // Local mean time ended at 12:03:58 by the old clock, which then read 12:00:00 again:
      // one minute with two offsets, told apart by the second.
      {"America/New_York", {1883, 11, 18, 12, 3, 30}, "-04:56:02", "fold inside a minute"},
      {"America/New_York", {1883, 11, 18, 12, 3, 59}, "-05:00", "same minute, past the fold"},
      {"America/New_York", {1883, 11, 18, 12, 3, 57}, "-04:56:02", "same minute, back in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ", " + c.why);
    ScopedZone zone(c.zone);
    EXPECT_EQ(local_time::offset_text(local_time::utc_offset_at(c.at)), c.offset);
  }
}

TEST(LocalTime, StampLayout) {
  ScopedZone zone("Europe/Berlin");
  EXPECT_EQ(local_time::stamp({2024, 3, 31, 12, 0, 0}), "2024-03-31 12:00:00.000000+02:00");
  EXPECT_EQ(local_time::stamp({2024, 10, 27, 2, 30, 0}), "2024-10-27 02:30:00.000000+02:00");
  EXPECT_EQ(local_time::stamp({987, 1, 2, 3, 4, 5}, 42, -12600),
            "0987-01-02 03:04:05.000042-03:30");
  EXPECT_EQ(local_time::stamp({2024, 12, 31, 23, 59, 59}, 999999, 0),
            "2024-12-31 23:59:59.999999+00:00");
  const struct {
    int seconds;
    const char* text;
  } offsets[] = {{0, "+00:00"},         {7200, "+02:00"},    {-12600, "-03:30"},
                 {50400, "+14:00"},     {-43200, "-12:00"},  {20700, "+05:45"},
                 {-17762, "-04:56:02"}, {1172, "+00:19:32"}, {-30, "-00:00:30"}};
  for (const auto& o : offsets) EXPECT_EQ(local_time::offset_text(o.seconds), o.text) << o.seconds;
}

// Seconds since 1970 of the wall-clock time a stamp starts with.
std::int64_t wall_of(const std::string& stamp) {
  std::tm tm{};
  if (!strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return -1;
  return timegm(&tm);
}

TEST(LocalTime, NowIsTheLocalWallClock) {
  ScopedZone zone("Asia/Kolkata");
  const std::time_t before = std::time(nullptr);
  const std::string stamp = local_time::now_stamp();
  const std::int64_t wall = local_time::now_wall_seconds();
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(
      std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\+05:30)")))
      << stamp;
  for (std::int64_t w : {wall, wall_of(stamp)}) {
    EXPECT_GE(w, before + 19800) << stamp;
    EXPECT_LE(w, after + 19800) << stamp;
  }
}

TEST(LocalTime, CivilFromWallSeconds) {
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
  for (const auto& c : cases)
    EXPECT_EQ(local_time::civil_from_wall_seconds(c.wall), c.civil) << c.wall;
}

TEST(LocalTime, ValidDatesAndTimes) {
  const struct {
    Civil c;
    bool valid;
  } cases[] = {
      {{2024, 2, 29, 0, 0, 0}, true},  {{2023, 2, 29, 0, 0, 0}, false},
      {{2000, 2, 29, 0, 0, 0}, true},  {{1900, 2, 29, 0, 0, 0}, false},
      {{2024, 4, 31, 0, 0, 0}, false}, {{2024, 12, 31, 23, 59, 59}, true},
      {{2024, 13, 1, 0, 0, 0}, false}, {{2024, 0, 1, 0, 0, 0}, false},
      {{2024, 1, 0, 0, 0, 0}, false},  {{2024, 1, 1, 24, 0, 0}, false},
      {{2024, 1, 1, 0, 60, 0}, false}, {{2024, 1, 1, 0, 0, 60}, false},
      {{2024, 1, 1, -1, 0, 0}, false}, {{0, 1, 1, 0, 0, 0}, false},
      {{2024, 3, 31, 2, 30, 0}, true},  // in a gap, but a time the clock face has
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_time::valid(c.c), c.valid)
        << c.c.year << "-" << c.c.month << "-" << c.c.day << " " << c.c.hour << ":" << c.c.minute
        << ":" << c.c.second;
  }
}

TEST(LocalTime, UseZoneTakesAZoneFileByName) {
  ScopedZone zone("UTC");
  const sys::Expected<void> used = local_time::use_zone("America/St_Johns");
  ASSERT_TRUE(used) << used.error();
  EXPECT_STREQ(std::getenv("TZ"), "America/St_Johns");
  EXPECT_EQ(local_time::utc_offset_at({2024, 1, 15, 12, 0, 0}), -12600);
  // localtime_r reads the zone as set, without another tzset.
  const std::time_t t = 1705320000;  // 2024-01-15 12:00 UTC
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_gmtoff, -12600);
}

TEST(LocalTime, UseZoneRefusesWhatIsNoZone) {
  test_support::TempDir tmp;
  fs::create_directories(tmp.path() / "Fake");
  std::ofstream(tmp.path() / "Fake" / "Text") << "not a zone file at all";
  fs::create_directories(tmp.path() / "Real");
  fs::copy_file("/usr/share/zoneinfo/Asia/Kolkata", tmp.path() / "Real" / "Zone");

  ScopedZone zone("UTC");
  test_support::ScopedEnv tzdir("TZDIR", tmp.path().string());
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"Mars/Base", "unknown time zone 'Mars/Base': no such zone file"},
      {"Fake/Text", "unknown time zone 'Fake/Text': no such zone file"},
      {"Fake", "unknown time zone 'Fake': no such zone file"},  // a directory
      // Only TZDIR counts once it is set.
      {"Europe/Berlin", "unknown time zone 'Europe/Berlin': no such zone file"},
      {"../etc/passwd",
       "unknown time zone '../etc/passwd': not a zone name (such as Europe/Berlin)"},
      {"Real/../Real/Zone",
       "unknown time zone 'Real/../Real/Zone': not a zone name (such as Europe/Berlin)"},
      {"./Real/Zone", "unknown time zone './Real/Zone': not a zone name (such as Europe/Berlin)"},
      {tmp.path().string() + "/Real/Zone",
       "unknown time zone '" + tmp.path().string() +
           "/Real/Zone': not a zone name (such as Europe/Berlin)"},
      {"", "unknown time zone '': not a zone name (such as Europe/Berlin)"},
      {"Real//Zone", "unknown time zone 'Real//Zone': not a zone name (such as Europe/Berlin)"},
      {"Real/Zone/", "unknown time zone 'Real/Zone/': not a zone name (such as Europe/Berlin)"},
      {"Real/Zo ne", "unknown time zone 'Real/Zo ne': not a zone name (such as Europe/Berlin)"},
      {":Real/Zone", "unknown time zone ':Real/Zone': not a zone name (such as Europe/Berlin)"},
      {std::string(256, 'A'), "unknown time zone '" + std::string(256, 'A') +
                                  "': not a zone name (such as Europe/Berlin)"},
  };
  for (const auto& c : cases) {
    const sys::Expected<void> used = local_time::use_zone(c.name);
    ASSERT_FALSE(used) << c.name;
    EXPECT_EQ(used.error(), c.error);
    EXPECT_STREQ(std::getenv("TZ"), "UTC") << c.name << ": a refusal leaves the zone alone";
  }
  EXPECT_EQ(local_time::utc_offset_at({2024, 1, 15, 12, 0, 0}), 0);

  const sys::Expected<void> used = local_time::use_zone("Real/Zone");
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(local_time::utc_offset_at({2024, 1, 15, 12, 0, 0}), 19800);
}

}  // namespace
