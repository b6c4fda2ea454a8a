#include "internal/db/timecol.h"

#include <strings.h>

#include <optional>

namespace db {

bool IsTimeColumnType(const char* declared_type) {
  if (declared_type == nullptr) return false;
  return strcasecmp(declared_type, "date") == 0 || strcasecmp(declared_type, "datetime") == 0 ||
         strcasecmp(declared_type, "timestamp") == 0;
}

models::Time TimeFromInteger(int64_t value) {
  constexpr int64_t kSecondsLimit = 1'000'000'000'000;
  models::Time time;
  if (value >= -kSecondsLimit && value <= kSecondsLimit) {
    time.unix_seconds = value;
    time.nanos = 0;
  } else {
    // Floor division keeps the nanoseconds non-negative for instants before 1970.
    int64_t seconds = value / 1000;
    int64_t millis = value % 1000;
    if (millis < 0) {
      millis += 1000;
      seconds -= 1;
    }
    time.unix_seconds = seconds;
    time.nanos = static_cast<int32_t>(millis * 1'000'000);
  }
  time.offset_seconds = 0;
  return time;
}

namespace {

// A cursor over the text with the few matchers the layouts need.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return position_ == text_.size(); }
  bool Peek(char c) const { return position_ < text_.size() && text_[position_] == c; }
  bool PeekDigit(size_t ahead = 0) const {
    return position_ + ahead < text_.size() && IsDigit(text_[position_ + ahead]);
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++position_;
    return true;
  }
  // Exactly `count` digits.
  std::optional<int> Digits(size_t count) {
    if (text_.size() - position_ < count) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[position_ + i];
      if (!IsDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    position_ += count;
    return value;
  }
  // One or two digits, as many as there are.
  std::optional<int> OneOrTwoDigits() {
    if (!PeekDigit()) return std::nullopt;
    return PeekDigit(1) ? Digits(2) : Digits(1);
  }
  // A period or comma and at least one digit; any number of digits may
  // follow, and the first nine give the nanoseconds.
  std::optional<int32_t> Fraction() {
    if (!(Peek('.') || Peek(',')) || !PeekDigit(1)) return std::nullopt;
    ++position_;
    int32_t nanos = 0;
    int used = 0;
    while (PeekDigit()) {
      if (used < 9) {
        nanos = nanos * 10 + (text_[position_] - '0');
        ++used;
      }
      ++position_;
    }
    for (; used < 9; ++used) nanos *= 10;
    return nanos;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  std::string_view text_;
  size_t position_ = 0;
};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Matches the layouts in their order. Layouts with and without seconds,
// fraction and offset share their prefixes, so one pass that takes each
// optional piece when present accepts exactly what the first matching layout
// would, with the same result.
std::optional<models::Time> ParseLayouts(std::string_view text) {
  Scanner scan(text);
  const auto year = scan.Digits(4);
  if (!year || !scan.Take('-')) return std::nullopt;
  const auto month = scan.Digits(2);
  if (!month || !scan.Take('-')) return std::nullopt;
  const auto day = scan.Digits(2);
  if (!day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) {
    return std::nullopt;
  }

  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;
  if (!scan.AtEnd()) {
    if (!scan.Take(' ') && !scan.Take('T')) return std::nullopt;
    const auto hours = scan.OneOrTwoDigits();
    if (!hours || !scan.Take(':')) return std::nullopt;
    const auto minutes = scan.Digits(2);
    if (!minutes) return std::nullopt;
    hour = *hours;
    minute = *minutes;
    if (!scan.AtEnd()) {
      // Only the layouts with seconds continue past the minutes.
      if (!scan.Take(':')) return std::nullopt;
      const auto seconds = scan.Digits(2);
      if (!seconds) return std::nullopt;
      second = *seconds;
      if (const auto fraction = scan.Fraction()) nanos = *fraction;
      if (!scan.AtEnd()) {
        const bool negative = scan.Peek('-');
        if (!scan.Take('+') && !scan.Take('-')) return std::nullopt;
        const auto offset_hours = scan.Digits(2);
        if (!offset_hours || !scan.Take(':')) return std::nullopt;
        const auto offset_minutes = scan.Digits(2);
        if (!offset_minutes || !scan.AtEnd()) return std::nullopt;
        // An offset of 24 hours is written by some; minutes end at 59, as in the
        // time itself, so that every offset read writes back as it was read
        // (+24:60 would come out as +25:00).
        if (*offset_hours > 24 || *offset_minutes > 59) return std::nullopt;
        offset_seconds = (*offset_hours * 3600 + *offset_minutes * 60) * (negative ? -1 : 1);
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }

  models::Time time;
  const int64_t local_seconds = models::DaysFromCivil(*year, *month, *day) * 86400 + int64_t{hour} * 3600 +
                                int64_t{minute} * 60 + second;
  time.unix_seconds = local_seconds - offset_seconds;
  time.nanos = nanos;
  time.offset_seconds = offset_seconds;
  return time;
}

}  // namespace

models::Time TimeFromText(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  if (auto time = ParseLayouts(text)) return *time;
  return models::Time{};
}

}  // namespace db
