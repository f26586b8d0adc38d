#pragma once
// Days of the calendar, the one way the generator counts them: days since 1970-01-01, as the
// history's wall-clock seconds divide into them, converted by std::chrono's calendar both
// ways.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace storegen {

inline constexpr std::int64_t DAY_SECONDS = 86400;

// The calendar date of a day number.
std::chrono::year_month_day date_of_day(std::int64_t day);

// The day "YYYY-MM-DD" names, or why it names none.
struct ParsedDay {
  std::optional<std::int64_t> day;  // days since 1970-01-01
  std::string error;                // when there is no day
};

// Refuses text of another shape ("needs a date YYYY-MM-DD") and a day the calendar does not
// have, such as 2025-02-31 or 2025-13-01 ("TEXT is not a day of the calendar").
ParsedDay parse_day(std::string_view text);

}  // namespace storegen
