// Checking velkit's output: lines with identifiers the database assigns, and
// the logger's lines, which begin with the local date and time.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkit::stress {

// When `text` is exactly parts[0], a decimal number, parts[1], a number, ...,
// parts[n-1] (n-1 numbers in all), the numbers; nullopt otherwise. The parts
// are compared byte for byte, never as patterns.
std::optional<std::vector<int64_t>> MatchNumbers(std::string_view text, const std::vector<std::string>& parts);

// The time zone in which velkit runs for log-line checks: a fixed offset of
// +05:45 from UTC, far from the test host's own, so that a line stamped in
// UTC, or in the host's zone, cannot pass.
inline constexpr const char* kLogTimeZone = "TZ=VKT-05:45";
inline constexpr long kLogTimeZoneOffsetSeconds = 5 * 3600 + 45 * 60;

// The logger's prefix for `when` in the zone of kLogTimeZone: "YYYY/MM/DD hh:mm:ss ".
std::string LogPrefixAt(std::time_t when);

// Splits a logger line "<prefix><message>\n" off the front of `text`. The
// prefix must have the layout of LogPrefixAt and name a second between
// `earliest` and `latest`; the message is returned with its newline, and
// `text` keeps what follows. nullopt (text unchanged) when it does not fit.
std::optional<std::string> TakeLogLine(std::string& text, std::time_t earliest, std::time_t latest);

// Whether `hash` is a bcrypt hash text of version 2a at cost 10 (60
// characters) that the published algorithm computes for `password`.
bool BcryptMatches(const std::string& password, const std::string& hash);

}  // namespace velkit::stress
