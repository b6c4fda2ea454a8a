// A point in time: an instant to the nanosecond, plus the offset from UTC under
// which it was read. The default value is the zero time, 0001-01-01 00:00:00 UTC.
#pragma once

#include <cstdint>
#include <string>

namespace models {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31).
int64_t DaysFromCivil(int64_t year, int month, int day);

struct Time {
  // Seconds since 1970-01-01 00:00:00 UTC of 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0 to 999,999,999
  int32_t offset_seconds = 0;  // east of UTC; 0 means UTC

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  bool SameInstant(const Time& other) const { return unix_seconds == other.unix_seconds && nanos == other.nanos; }
  bool operator==(const Time&) const = default;

  // RFC 3339 in the carried offset, with the shortest exact fraction:
  // "2024-03-05T14:07:09.25+02:00", "2024-03-05T14:07:09Z".
  std::string Format() const;
};

}  // namespace models
