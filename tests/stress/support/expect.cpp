/*
 * Checks velkit's printed lines. MatchNumbers walks literal pieces and the decimal numbers between
 * them. LogPrefixAt renders the logger's time stamp for a second in the fixed test zone, and
 * TakeLogLine uses it to accept a stamped line only when it names a second inside the run's
 * window. BcryptMatches recomputes a stored hash with libxcrypt and compares the two.
 */
#include "tests/stress/support/expect.h"

#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>

namespace velkit::stress {

std::optional<std::vector<int64_t>> MatchNumbers(std::string_view text, const std::vector<std::string>& parts) {
  std::vector<int64_t> numbers;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Each piece must match at the current position; for example "Created org #3: Gamma\n" with
    // parts {"Created org #", ": Gamma\n"} yields {3}, and with no parts only an empty text
    // matches.
    if (text.substr(0, parts[i].size()) != parts[i]) return std::nullopt;
    text.remove_prefix(parts[i].size());
    if (i + 1 == parts.size()) break;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A missing number fails the match; at most 18 digits are taken, so std::stoll cannot overflow
    // an int64_t.
    if (digits == 0 || digits > 18) return std::nullopt;
    numbers.push_back(std::stoll(std::string(text.substr(0, digits))));
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return numbers;
}

std::string LogPrefixAt(std::time_t when) {
  // Adding the fixed offset and then formatting as UTC gives that zone's wall clock without
  // touching the process's TZ.
  const std::time_t shifted = when + kLogTimeZoneOffsetSeconds;
  std::tm fields{};
  gmtime_r(&shifted, &fields);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", fields.tm_year + 1900, fields.tm_mon + 1,
                fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return prefix;
}

std::optional<std::string> TakeLogLine(std::string& text, std::time_t earliest, std::time_t latest) {
  static const std::regex layout(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // "YYYY/MM/DD hh:mm:ss " is 4+1+2+1+2+1+2+1+2+1+2+1 = 20 characters.
  constexpr size_t kPrefixSize = 20;
  if (text.size() < kPrefixSize || !std::regex_search(text.substr(0, kPrefixSize), layout)) return std::nullopt;
  const std::string prefix = text.substr(0, kPrefixSize);
  bool in_time = false;
  // Each second of the window is rendered in turn; when latest is before earliest, no prefix can
  // fit.
  for (std::time_t when = earliest; when <= latest && !in_time; ++when) in_time = LogPrefixAt(when) == prefix;
  if (!in_time) return std::nullopt;
  const size_t end = text.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string message = text.substr(kPrefixSize, end + 1 - kPrefixSize);
  text.erase(0, end + 1);
  return message;
}

}  // namespace velkit::stress

namespace velkit::stress {

bool BcryptMatches(const std::string& password, const std::string& hash) {
  if (hash.size() != 60 || hash.compare(0, 7, "$2a$10$") != 0) return false;
  // libxcrypt's "$2b$" is the published algorithm; its "$2a$" adds a
  // countermeasure for an old implementation's bug. The label aside, the
  // published 2a and 2b compute the same hash for passwords of up to 72 bytes.
  std::string setting = hash;
  setting[2] = 'b';
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* computed = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // The labels now differ, so only the salt and hash after the 7-character setting are compared.
  return computed != nullptr && std::string(computed).substr(7) == hash.substr(7);
}

}  // namespace velkit::stress
