#include "storegen/calendar.h"

#include <cstdio>

namespace storegen {

std::chrono::year_month_day date_of_day(std::int64_t day) {
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{day}}};
}

ParsedDay parse_day(std::string_view text) {
  const std::string s(text);
  int y = 0, m = 0, d = 0;
  char extra = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3)
    return {std::nullopt, "needs a date YYYY-MM-DD"};
  const std::string no_such_day = s + " is not a day of the calendar";
  // Before the conversion to unsigned, which would turn a negative month or day into some
  // other number.
  if (m < 1 || d < 1) return {std::nullopt, no_such_day};
  const std::chrono::year_month_day date{std::chrono::year{y},
                                         std::chrono::month{static_cast<unsigned>(m)},
                                         std::chrono::day{static_cast<unsigned>(d)}};
  if (!date.ok()) return {std::nullopt, no_such_day};
  return {std::chrono::sys_days{date}.time_since_epoch().count(), ""};
}

}  // namespace storegen
