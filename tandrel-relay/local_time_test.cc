// The local-time layout: offsets as the zone files give them, the hour clocks skip and the
// hour they repeat, in the process's zone.
#include "tandrel-relay/local_time.h"

#include <gtest/gtest.h>

#include <chrono>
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

// Seconds since 1970 of the wall-clock time a stamp starts with.
std::int64_t wall_of(const std::string& stamp) {
  std::tm tm{};
  if (!strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return -1;
  return timegm(&tm);
}

TEST(LocalTime, NowIsReadFromTheWallClockOfTheSeam) {
  ScopedZone zone("Asia/Kolkata");
  sys::Sys s = sys::real();
  // 2026-01-01T00:00:00.123456Z
  s.wall_now = [] {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(1767225600123456));
  };
  EXPECT_EQ(local_time::now_stamp(s), "2026-01-01 05:30:00.123456+05:30");
  EXPECT_EQ(local_time::now_wall_seconds(s), 1767225600 + 19800);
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

}  // namespace
