// What the fuzz targets use to state their invariants: a failed CHECK prints
// where and why and aborts, which libFuzzer reports as a crash and keeps the
// input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velkit::fuzz {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", file, line, condition);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: ");
    for (const char c : detail) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7f) {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", byte);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

}  // namespace velkit::fuzz

#define CHECK(condition, detail)                                                           \
  do {                                                                                     \
    if (!(condition)) ::velkit::fuzz::CheckFailed(__FILE__, __LINE__, #condition, detail); \
  } while (false)
