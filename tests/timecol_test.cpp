/*
 * Table-driven tests of how stored time values are read. TimeFromText is checked for each accepted
 * text layout and for the ones it rejects, TimeFromInteger for whether an integer is taken as
 * seconds or milliseconds, and IsTimeColumnType for matching declared column types. Each case
 * compares the Format() text, so the expected strings also fix how an offset, a fraction and the
 * zero time are written.
 */
#include "internal/db/timecol.h"

#include <gtest/gtest.h>

namespace db {
namespace {

struct TextCase {
  std::string_view text;
  std::string_view formatted;  // the instant, in the offset it carries
};
// Makes a failing case show its input text rather than the struct's raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class TimeFromTextCases : public ::testing::TestWithParam<TextCase> {};

TEST_P(TimeFromTextCases, ReadsTheInstantAndOffset) {
  EXPECT_EQ(TimeFromText(GetParam().text).Format(), GetParam().formatted) << GetParam().text;
}

// The expectations encode the rules. A +00:00 offset formats as Z, a comma fraction as a dot,
// missing seconds as :00, and a date alone as midnight UTC. Impossible dates such as 2023-02-29,
// minutes-only times that carry an offset, and trailing dots or spaces are rejected like unmatched
// text.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TimeFromTextCases,
    ::testing::Values(
        // The form the schema's defaults write.
        TextCase{"2024-03-05 14:07:09", "2024-03-05T14:07:09Z"},
        TextCase{"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
        TextCase{"2024-03-05 14:07:09.25+02:00", "2024-03-05T14:07:09.25+02:00"},
        TextCase{"2024-03-05T14:07:09.25+02:00", "2024-03-05T14:07:09.25+02:00"},
        TextCase{"2024-03-05 14:07:09-05:30", "2024-03-05T14:07:09-05:30"},
        TextCase{"2024-03-05 14:07:09+00:00", "2024-03-05T14:07:09Z"},
        TextCase{"2024-03-05 14:07:09.25", "2024-03-05T14:07:09.25Z"},
        TextCase{"2024-03-05T14:07:09,5", "2024-03-05T14:07:09.5Z"},
        // Only the first nine digits of a fraction count.
        TextCase{"2024-03-05 14:07:09.1234567891", "2024-03-05T14:07:09.123456789Z"},
        TextCase{"2024-03-05T14:07:09", "2024-03-05T14:07:09Z"}, TextCase{"2024-03-05 14:07", "2024-03-05T14:07:00Z"},
        TextCase{"2024-03-05T14:07", "2024-03-05T14:07:00Z"}, TextCase{"2024-03-05 4:07:09", "2024-03-05T04:07:09Z"},
        TextCase{"2024-03-05", "2024-03-05T00:00:00Z"}, TextCase{"2024-03-05Z", "2024-03-05T00:00:00Z"},
        TextCase{"2024-02-29 23:59:59", "2024-02-29T23:59:59Z"},
        TextCase{"1969-12-31 23:59:59.5", "1969-12-31T23:59:59.5Z"},
        // Texts that fit no layout give the zero time.
        TextCase{"5 March 2024", "0001-01-01T00:00:00Z"}, TextCase{"", "0001-01-01T00:00:00Z"},
        TextCase{"2024-13-05", "0001-01-01T00:00:00Z"}, TextCase{"2023-02-29", "0001-01-01T00:00:00Z"},
        TextCase{"2024-03-00", "0001-01-01T00:00:00Z"}, TextCase{"2024-03-05 24:00:00", "0001-01-01T00:00:00Z"},
        TextCase{"2024-03-05 14:60", "0001-01-01T00:00:00Z"}, TextCase{"2024-03-05 14:07:60", "0001-01-01T00:00:00Z"},
        TextCase{"2024-03-05 14:07+02:00", "0001-01-01T00:00:00Z"},
        TextCase{"2024-03-05 14:07:09.", "0001-01-01T00:00:00Z"},
        TextCase{"2024-03-05 14:07:09 ", "0001-01-01T00:00:00Z"}, TextCase{"2024-3-05", "0001-01-01T00:00:00Z"},
        TextCase{"2024-03-05ZZ", "0001-01-01T00:00:00Z"}, TextCase{"2024-03-05 14:07:09+0200", "0001-01-01T00:00:00Z"},
        // Offsets reach 24 hours; their minutes end at 59.
        TextCase{"2024-03-05 14:07:09-24:59", "2024-03-05T14:07:09-24:59"},
        TextCase{"2024-03-05 14:07:09+24:60", "0001-01-01T00:00:00Z"},
        TextCase{"2024-03-05 14:07:09+00:60", "0001-01-01T00:00:00Z"},
        TextCase{"2024-03-05 14:07:09+25:00", "0001-01-01T00:00:00Z"}));

TEST(TimeFromText, OffsetTextGivesTheInstantInUtc) {
  // 14:07:09.25 at +02:00 is 12:07:09.25 UTC, so the two are the same instant while the first
  // keeps its offset of 7200 = 2 × 3600 seconds.
  const models::Time time = TimeFromText("2024-03-05 14:07:09.25+02:00");
  const models::Time utc = TimeFromText("2024-03-05 12:07:09.25");
  EXPECT_TRUE(time.SameInstant(utc));
  EXPECT_EQ(time.offset_seconds, 7200);
  // A fraction of .25 seconds is 250,000,000 nanoseconds.
  EXPECT_EQ(time.nanos, 250'000'000);
  EXPECT_TRUE(TimeFromText("5 March 2024").IsZero());
}

struct IntegerCase {
  int64_t value;
  std::string_view formatted;
};
// Makes a failing case show its integer.
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.value); }

class TimeFromIntegerCases : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(TimeFromIntegerCases, ReadsSecondsOrMilliseconds) {
  EXPECT_EQ(TimeFromInteger(GetParam().value).Format(), GetParam().formatted) << GetParam().value;
}

// The cases put the boundary at 1e12. 1,000,000,000,000 is read as seconds (year 33658) but one
// more is read as milliseconds (2001). 86,400,000 stays seconds: 1000 days, reaching 1972-09-27.
// The same boundary holds below zero.
INSTANTIATE_TEST_SUITE_P(Integers, TimeFromIntegerCases,
                         ::testing::Values(IntegerCase{0, "1970-01-01T00:00:00Z"},
                                           IntegerCase{86400, "1970-01-02T00:00:00Z"},
                                           IntegerCase{86400000, "1972-09-27T00:00:00Z"},
                                           IntegerCase{1'000'000'000'000, "33658-09-27T01:46:40Z"},
                                           IntegerCase{1'000'000'000'001, "2001-09-09T01:46:40.001Z"},
                                           IntegerCase{2'000'000'000'000, "2033-05-18T03:33:20Z"},
                                           IntegerCase{-1'000'000'000'000, "-29719-04-05T22:13:20Z"},
                                           IntegerCase{-1'000'000'000'001, "1938-04-24T22:13:19.999Z"},
                                           // Far beyond any real clock, still exact.
                                           IntegerCase{INT64_MAX, "292278994-08-17T07:12:55.807Z"}));

// Only whole names match, with case ignored; empty and null input both give false instead of
// failing.
TEST(IsTimeColumnType, MatchesWholeNamesIgnoringCase) {
  EXPECT_TRUE(IsTimeColumnType("DATETIME"));
  EXPECT_TRUE(IsTimeColumnType("date"));
  EXPECT_TRUE(IsTimeColumnType("TimeStamp"));
  EXPECT_FALSE(IsTimeColumnType("DATETIME2"));
  EXPECT_FALSE(IsTimeColumnType("TEXT"));
  EXPECT_FALSE(IsTimeColumnType(""));
  EXPECT_FALSE(IsTimeColumnType(nullptr));
}

}  // namespace
}  // namespace db
