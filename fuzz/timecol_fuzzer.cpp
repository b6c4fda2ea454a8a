// Fuzzes the reading of time-column values: texts (TimeFromText) and integers
// (TimeFromInteger).
//
// Input: the whole input is a column text. When it is a decimal integer
// (optional sign, digits) that fits 64 bits it is also read as an integer
// column value, and its first eight bytes, when there are eight, are read as
// one too, so both the readable seeds and raw bit patterns reach the integer
// rule.
//
// A text is compared with a model that tries the nine layouts one by one, in
// their order, as written independently below; a point in time read from a
// text must format as RFC 3339 and read back as the same instant with the same
// offset. An integer is compared with seconds or milliseconds by the ±10^12
// rule, computed here with 128-bit arithmetic.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/db/timecol.h"
#include "internal/models/time.h"

namespace {

// 0001-01-01T00:00:00Z, the zero time.
constexpr int64_t kZeroSeconds = -62135596800;
// The instants that four-digit years span: 0000-01-01T00:00:00Z up to, not
// including, 10000-01-01T00:00:00Z.
constexpr int64_t kYear0Seconds = -62167219200;
constexpr int64_t kYear10000Seconds = 253402300800;

std::string Describe(const models::Time& t) {
  return std::to_string(t.unix_seconds) + "s " + std::to_string(t.nanos) + "ns offset " +
         std::to_string(t.offset_seconds) + "s";
}

// --- Model of the nine layouts -------------------------------------------------

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 0000-01-01 to the first day of year y (0 <= y <= 9999), counting
// the leap years before it; year 0 is one.
int64_t DaysBeforeYear(int64_t y) {
  if (y == 0) return 0;
  const int64_t leaps = (y - 1) / 4 + 1 - ((y - 1) / 100 + 1) + (y - 1) / 400 + 1;
  return 365 * y + leaps;
}

int64_t DaysSinceEpoch(int64_t y, int m, int d) {
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int64_t day_of_year = kBefore[m - 1] + (m > 2 && Leap(y) ? 1 : 0) + d - 1;
  constexpr int64_t kEpochFromYear0 = 719528;  // 1970-01-01
  return DaysBeforeYear(y) + day_of_year - kEpochFromYear0;
}

int MonthLength(int64_t y, int m) {
  if (m == 2) return Leap(y) ? 29 : 28;
  return (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
}

struct Fields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_hours = 0, offset_minutes = 0, offset_sign = 1;
};

// One layout: `separator` between date and time (' ' or 'T'; none for the
// date alone), and which of the time's parts it has.
struct Layout {
  char separator;  // '\0': the date alone
  bool seconds;
  bool fraction;
  bool offset;
};

constexpr Layout kLayouts[] = {
    {' ', true, true, true},    {'T', true, true, true},    {' ', true, true, false},
    {'T', true, true, false},   {' ', true, false, false},  {'T', true, false, false},
    {' ', false, false, false}, {'T', false, false, false}, {'\0', false, false, false},
};

// Exactly n digits at text[pos], as a number.
bool FixedDigits(std::string_view text, size_t& pos, size_t n, int64_t& out) {
  if (text.size() < pos + n) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!Digit(text[pos + k])) return false;
    out = out * 10 + (text[pos + k] - '0');
  }
  pos += n;
  return true;
}

bool Literal(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<Fields> MatchLayout(std::string_view text, const Layout& layout) {
  Fields f;
  size_t pos = 0;
  int64_t v = 0;
  if (!FixedDigits(text, pos, 4, f.year) || !Literal(text, pos, '-')) return std::nullopt;
  if (!FixedDigits(text, pos, 2, v) || !Literal(text, pos, '-')) return std::nullopt;
  f.month = static_cast<int>(v);
  if (!FixedDigits(text, pos, 2, v)) return std::nullopt;
  f.day = static_cast<int>(v);
  if (layout.separator != '\0') {
    if (!Literal(text, pos, layout.separator)) return std::nullopt;
    // The hour: two digits when there are two, else one.
    const size_t hour_digits = pos + 1 < text.size() && Digit(text[pos + 1]) ? 2 : 1;
    if (!FixedDigits(text, pos, hour_digits, v) || !Literal(text, pos, ':')) return std::nullopt;
    f.hour = static_cast<int>(v);
    if (!FixedDigits(text, pos, 2, v)) return std::nullopt;
    f.minute = static_cast<int>(v);
    if (layout.seconds) {
      if (!Literal(text, pos, ':') || !FixedDigits(text, pos, 2, v)) return std::nullopt;
      f.second = static_cast<int>(v);
    }
    if (layout.fraction && pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && Digit(text[pos + 1])) {
      ++pos;
      int used = 0;
      while (pos < text.size() && Digit(text[pos])) {
        if (used < 9) {
          f.nanos = f.nanos * 10 + (text[pos] - '0');
          ++used;
        }
        ++pos;
      }
      for (; used < 9; ++used) f.nanos *= 10;
    }
    if (layout.offset) {
      if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
      f.offset_sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      if (!FixedDigits(text, pos, 2, v) || !Literal(text, pos, ':')) return std::nullopt;
      f.offset_hours = static_cast<int>(v);
      if (!FixedDigits(text, pos, 2, v)) return std::nullopt;
      f.offset_minutes = static_cast<int>(v);
    }
  }
  if (pos != text.size()) return std::nullopt;
  // Values out of range fail the layout.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > MonthLength(f.year, f.month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  if (f.offset_hours > 24 || f.offset_minutes > 59) return std::nullopt;
  return f;
}

models::Time ReadTextModel(std::string_view text) {
  if (text.ends_with("Z")) text.remove_suffix(1);
  for (const Layout& layout : kLayouts) {
    if (const auto f = MatchLayout(text, layout)) {
      const int64_t offset = f->offset_sign * (f->offset_hours * 3600 + f->offset_minutes * 60);
      models::Time t;
      t.unix_seconds = DaysSinceEpoch(f->year, f->month, f->day) * 86400 + f->hour * 3600 + f->minute * 60 + f->second -
                       offset;
      t.nanos = static_cast<int32_t>(f->nanos);
      t.offset_seconds = static_cast<int32_t>(offset);
      return t;
    }
  }
  models::Time zero;
  zero.unix_seconds = kZeroSeconds;
  zero.nanos = 0;
  zero.offset_seconds = 0;
  return zero;
}

// --- Shape of the formatted text -------------------------------------------------

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of one to nine digits without
// trailing zeros, then "Z" or a non-zero offset "+HH:MM" / "-HH:MM".
bool LooksRfc3339(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kShape.size()) return false;
  for (size_t k = 0; k < kShape.size(); ++k) {
    if (kShape[k] == 'd' ? !Digit(s[k]) : s[k] != kShape[k]) return false;
  }
  std::string_view rest = s.substr(kShape.size());
  if (rest.starts_with(".")) {
    size_t n = 1;
    while (n < rest.size() && Digit(rest[n])) ++n;
    if (n == 1 || n > 10 || rest[n - 1] == '0') return false;
    rest.remove_prefix(n);
  }
  if (rest == "Z") return true;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !Digit(rest[1]) || !Digit(rest[2]) || rest[3] != ':' ||
      !Digit(rest[4]) || !Digit(rest[5])) {
    return false;
  }
  return rest.substr(1) != "00:00";
}

void CheckInvariants(const models::Time& t, const std::string& shown) {
  CHECK(t.nanos >= 0 && t.nanos <= 999'999'999, shown);
  CHECK(t.offset_seconds % 60 == 0, shown);
  CHECK(t.offset_seconds >= -(24 * 3600 + 59 * 60) && t.offset_seconds <= 24 * 3600 + 59 * 60, shown);
}

// A point in time in the four-digit years formats as RFC 3339, which reads
// back as the same instant with the same offset.
void CheckRoundTrip(const models::Time& t, const std::string& shown) {
  const std::string formatted = t.Format();
  const std::string about = shown + " formatted " + formatted;
  CHECK(LooksRfc3339(formatted), about);
  const models::Time back = db::TimeFromText(formatted);
  CHECK(back.SameInstant(t), about + " read back " + Describe(back));
  CHECK(back.offset_seconds == t.offset_seconds, about + " read back " + Describe(back));
  CHECK(back.Format() == formatted, about);
}

void CheckText(std::string_view text) {
  const models::Time t = db::TimeFromText(text);
  const std::string shown = "text [" + std::string(text) + "] -> " + Describe(t);
  CheckInvariants(t, shown);
  const models::Time model = ReadTextModel(text);
  CHECK(t == model, shown + " expected " + Describe(model));
  if (!t.IsZero()) CheckRoundTrip(t, shown);
}

void CheckInteger(int64_t value) {
  const models::Time t = db::TimeFromInteger(value);
  const std::string shown = "integer " + std::to_string(value) + " -> " + Describe(t);
  CheckInvariants(t, shown);
  CHECK(t.offset_seconds == 0, shown);
  constexpr int64_t kLimit = 1'000'000'000'000;
  if (value >= -kLimit && value <= kLimit) {
    CHECK(t.unix_seconds == value && t.nanos == 0, shown);
  } else {
    // Milliseconds, rounded down to the second; the rest is the fraction.
    const __int128 millis = value;
    __int128 seconds = millis / 1000;
    if (seconds * 1000 > millis) --seconds;
    const __int128 rest = millis - seconds * 1000;
    CHECK(rest >= 0 && rest < 1000, shown);
    CHECK(t.unix_seconds == seconds && t.nanos == rest * 1'000'000, shown);
  }
  if (t.unix_seconds >= kYear0Seconds && t.unix_seconds < kYear10000Seconds) CheckRoundTrip(t, shown);
}

std::optional<int64_t> DecimalInteger(std::string_view text) {
  bool negative = false;
  if (text.starts_with("-") || text.starts_with("+")) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 19) return std::nullopt;
  __int128 value = 0;
  for (const char c : text) {
    if (!Digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < INT64_MIN || value > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckText(text);
  if (const auto value = DecimalInteger(text)) CheckInteger(*value);
  if (size >= sizeof(int64_t)) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    CheckInteger(raw);
  }
  return 0;
}
