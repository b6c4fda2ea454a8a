// Reading the values of time columns (declared DATE, DATETIME or TIMESTAMP)
// into points in time.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/models/time.h"

namespace db {

// Whether a column's declared type makes it a time column: "date", "datetime"
// or "timestamp", compared case-insensitively as a whole. Null is no type.
bool IsTimeColumnType(const char* declared_type);

// An integer counts as seconds since the Unix epoch when it lies within
// ±1,000,000,000,000, and as milliseconds otherwise. The result is in UTC.
models::Time TimeFromInteger(int64_t value);

// A text loses one trailing "Z", then must match one of the accepted layouts
// as a whole (date, "T" or blank, time, optional fraction and offset; or a
// date alone). Without an offset it is UTC. A text that matches none gives
// the zero time; this is not an error.
models::Time TimeFromText(std::string_view text);

}  // namespace db
