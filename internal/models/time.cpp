/*
 * Converts between days since the Unix epoch and civil dates and renders a Time as text.
 * DaysFromCivil maps a year, month and day to a day count, CivilFromDays maps it back, and Format
 * prints the instant in its own offset, trimming trailing zeros from the fraction and writing "Z"
 * for a zero offset.
 */
#include "internal/models/time.h"

#include <cstdio>

namespace models {

// Howard Hinnant's days_from_civil, exact for every year an int64 holds here.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Counting years from March puts the leap day at each year's end, so January and February belong
  // to the year before.
  year -= month <= 2;
  // Eras are 400-year cycles of 146097 days; subtracting 399 first makes the division round down
  // for negative years.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // March is day 0 of the shifted year; January gives (153 * 10 + 2) / 5 = 306.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // The constant makes the epoch day 0: its inputs give era 4 and day_of_era 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

namespace {

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 fall in the next calendar year of the March-based count.
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, so one second before the epoch is
// day -1 at second_of_day 86399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string Time::Format() const {
  const int64_t local = unix_seconds + offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t second_of_day = local - days * 86400;
  const Civil civil = CivilFromDays(days);
  char buffer[96];
  int length = std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d",
                             static_cast<long long>(civil.year), civil.month, civil.day,
                             static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                             static_cast<int>(second_of_day % 60));
  std::string text(buffer, static_cast<size_t>(length));
  // Nine digits with trailing zeros dropped: 500000000 prints as ".5".
  if (nanos != 0) {
    (void)std::snprintf(buffer, sizeof buffer, ".%09d", nanos);
    std::string fraction(buffer);
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  if (offset_seconds == 0) {
    text += 'Z';
  } else {
    // An offset of -19800 gives magnitude 19800, printed as "-05:30"; leftover seconds of an
    // offset are not written.
    const int magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    (void)std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                        magnitude / 60 % 60);
    text += buffer;
  }
  return text;
}

}  // namespace models
