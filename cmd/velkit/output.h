// The process's two output streams. Standard output is buffered and written
// line by line when it is a terminal, in large blocks otherwise; standard
// error is written a whole message at a time, after whatever standard output
// holds, so the two keep their order. A non-blocking descriptor is waited on,
// never given up on.
#pragma once

#include <string_view>

namespace velkit {

// Appends to the standard output buffer, writing it out when it is large or,
// on a terminal, when `text` holds a line end.
void Out(std::string_view text);

// Writes `text` to standard error with one write, after flushing standard output.
void Err(std::string_view text);

// Flushes standard output; false (with errno set) when the write failed.
bool FlushOut();

// Flushes standard output and ends the process with `status`. When the
// output could not be written, says so on standard error and ends with 1.
[[noreturn]] void Exit(int status);

}  // namespace velkit
