/*
 * Checks wall-clock time values as text and as numbers: formatting, parsing, arithmetic, and the
 * limits where results are clamped. Expected values are mostly written as RFC 3339 text in UTC, so
 * one comparison covers both the date and the fraction. A default Time is the start of year 1, not
 * the Unix epoch, and several cases depend on that distance.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(TimeTest, FormatsRFC3339WithTrimmedFraction) {
  EXPECT_EQ(Time().FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time::FromUnix(0).FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(1714557600, 500000000).FormatRFC3339Nano(), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(Time::FromUnix(1714557600, 123456789).FormatRFC3339Nano(),
            "2024-05-01T10:00:00.123456789Z");
  // 1000 ns is .000001000; the trailing zeros go but the leading ones stay.
  EXPECT_EQ(Time::FromUnix(1714557600, 1000).FormatRFC3339Nano(), "2024-05-01T10:00:00.000001Z");
  EXPECT_EQ(Time::FromCivil(9999, 12, 31, 23, 59, 59).FormatRFC3339(), "9999-12-31T23:59:59Z");
  EXPECT_EQ(Time::FromUnix(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59Z");
}

// An offset is subtracted to reach UTC: 12:00 at +02:00 and 05:30 at -04:30 both give 10:00.
TEST(TimeTest, ParsesOffsetsAndRejectsMalformed) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00.250+02:00", "2024-05-01T10:00:00.25Z"},
      {"2024-05-01T05:30:00-04:30", "2024-05-01T10:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-05-01 10:00:00Z", nullptr},
      {"2024-05-01T10:00:00", nullptr},
      {"2024-05-01T10:00:00.Z", nullptr},
      {"2024-05-01T10:00:00Zjunk", nullptr},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.in;
    } else {
      ASSERT_TRUE(t.has_value()) << c.in;
      EXPECT_EQ(t->FormatRFC3339Nano(), c.want);
    }
  }
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, ArithmeticAndTruncate) {
  Time t = Time::FromUnix(100, 999999999);
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(1)), Time::FromUnix(101));
  // 100.999999999 s less 101 s is -0.000000001 s, held as second -1 plus 999999999 ns: the seconds
  // round down and the nanoseconds stay positive.
  EXPECT_EQ(t.Add(-std::chrono::seconds(101)).Unix(), -1);  // 1ns before the epoch
  EXPECT_EQ(t.Add(-std::chrono::seconds(101)).Nanosecond(), 999999999);
  EXPECT_EQ(Time::FromUnix(101).Sub(Time::FromUnix(100)), std::chrono::seconds(1));
  // 3725 s is 1 h 2 min 5 s, so the cut to the hour leaves 3600 s and drops the 5 ns too.
  EXPECT_EQ(Time::FromUnix(3725, 5).Truncate(std::chrono::hours(1)), Time::FromUnix(3600));
  EXPECT_LT(Time(), Time::FromUnix(0));
}

TEST(TimeTest, ArithmeticSaturatesInsteadOfOverflowing) {
  Time now = Time::FromUnix(1714557600);
  // A Duration reaches about 292 years, far less than the span from year 1 to 2024.
  EXPECT_EQ(now.Sub(Time()), Duration::max());  // "since an unset time"
  EXPECT_EQ(Time().Sub(now), Duration::min());
  EXPECT_EQ(Time().UnixNano(), INT64_MIN);
  Time far = now;
  // About 28 steps cover the years from 2024 to 9999; the remaining ones must stay at the upper
  // limit.
  for (int i = 0; i < 40; i++) far = far.Add(Duration::max());  // 292 years a step
  EXPECT_EQ(far.FormatRFC3339Nano(), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time().Add(Duration::min()).FormatRFC3339Nano(), "0000-01-01T00:00:00Z");
  EXPECT_FALSE(Time::ParseRFC3339("0000-01-01T00:30:00+01:00"));  // year -1 once offset
  EXPECT_EQ(AddSat(MonoTime{}, Duration::max()), MonoTime::max());
}

}  // namespace
}  // namespace velto
