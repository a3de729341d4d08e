/*
 * Checks duration formatting and parsing and the Time type's construction, formatting, parsing,
 * arithmetic and local zone, mostly as tables of cases run in a loop. Durations and times are also
 * fed back through their own parser to show that formatting loses nothing, the UTC offset
 * included. The LocalZoneTest fixture pins the local zone with a POSIX TZ rule so that Now and
 * Local give a known offset, and it restores the caller's zone afterwards.
 */
#include "pkg/base/time.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace quorix::base {
namespace {

// The cases cover each unit below a second, fractions with trailing zeros dropped, zero minutes
// and seconds kept once a larger unit appears ("1m0s", "2h0m0s"), negatives, and both ends of
// int64; the minimum ends in ...808, one more than the maximum's ...807.
TEST(FormatDuration, ShortestForms) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {Nanosecond, "1ns"},
      {999 * Nanosecond, "999ns"},
      {1500 * Nanosecond, "1.5\u00b5s"},
      {Microsecond, "1\u00b5s"},
      {10 * Millisecond, "10ms"},
      {1280 * Millisecond, "1.28s"},
      {3333333333 * Nanosecond, "3.333333333s"},
      {10240 * Millisecond, "10.24s"},
      {Second, "1s"},
      {90 * Second, "1m30s"},
      {Minute, "1m0s"},
      {2 * Hour, "2h0m0s"},
      {Hour + 500 * Millisecond, "1h0m0.5s"},
      {-1500 * Millisecond, "-1.5s"},
      {-Nanosecond, "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The raw nanosecond count is printed on failure, since the wanted text alone does not show
  // which value was formatted.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

// Besides each unit, the cases take a lone sign on zero, both micro spellings, an empty integer
// part (".5s") or fraction (".s" with a digit before it), and the exact int64 bounds;
// "0.3333333333333h" is 1199999999999.88 ns and must come out as 1199999999999.
TEST(ParseDuration, AcceptsGoGrammar) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"1h2m3.5s", Hour + 2 * Minute + 3500 * Millisecond},
      {"300ms", 300 * Millisecond},
      {"-1.5h", -90 * Minute},
      {"+5s", 5 * Second},
      {"1us", Microsecond},
      {"1\u00b5s", Microsecond},
      {"1\u03bcs", Microsecond},
      {"1ns", Nanosecond},
      {".5s", 500 * Millisecond},
      {"1.s", Second},
      {"0.3333333333333h", Duration(1199999999999)},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // ASSERT stops at the first text that fails to parse and shows its error, so a later EXPECT
    // never reads a missing value.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

// Each text fails in a different way: nothing to read, a sign or a point with no digits, a number
// left without a unit (even after a valid "1h"), a unit taken as all the rest up to the next digit
// (so " s" with its blank), and values past int64, one above the maximum or hours beyond about
// 2562047.
TEST(ParseDuration, RefusesWithGoTexts) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h2", "time: missing unit in duration \"1h2\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().text(), c.want);
  }
}

// Formatting and parsing again gives the same count, even for the int64 minimum, whose magnitude
// has no positive int64.
TEST(ParseDuration, RoundTripsFormattedDurations) {
  for (Duration d : {Duration(0), 1500 * Nanosecond, 1280 * Millisecond, 2 * Hour,
                     -(Hour + 500 * Millisecond), Duration(std::numeric_limits<int64_t>::min())}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

// A fixed instant shared by the Time tests below; the offsets in the cases are applied to it.
constexpr int64_t kNoon = 1797249600;  // 2026-12-14T12:00:00Z

// The cases cover fraction trimming, positive and negative offsets moving the wall clock, the zero
// value, the seconds before and after the epoch, a leap day, the last nanosecond of year 9999, and
// an offset that moves the date back a day.
TEST(Time, FormatsRFC3339Nano) {
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {Time::Unix(kNoon, 0), "2026-12-14T12:00:00Z"},
      {Time::Unix(kNoon, 120000000), "2026-12-14T12:00:00.12Z"},
      {Time::Unix(kNoon, 1), "2026-12-14T12:00:00.000000001Z"},
      {Time::Unix(kNoon, 120000000, 7200), "2026-12-14T14:00:00.12+02:00"},
      {Time::Unix(kNoon, 0, -(5 * 3600 + 30 * 60)), "2026-12-14T06:30:00-05:30"},
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Unix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::Unix(-1, 0), "1969-12-31T23:59:59Z"},
      {Time::Unix(951782400, 0), "2000-02-29T00:00:00Z"},
      {Time::Unix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
      // Day boundaries move with the offset.
      {Time::Unix(0, 0, -3600), "1969-12-31T23:00:00-01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.want);
  }
  // The fraction is dropped here but the +02:00 offset stays.
  EXPECT_EQ(Time::Unix(kNoon, 120000000, 7200).FormatRFC3339(), "2026-12-14T14:00:00+02:00");
  EXPECT_TRUE(Time().IsZero());
}

// Unlike RFC 3339, the stamp keeps trailing zeros up to the asked digits. Worked case: 951782400
// is 2000-02-29, plus three days and five seconds is 2000-03-03 00:00:05 UTC, which at +03:00
// reads "Mar  3 03:00:05".
TEST(Time, FormatStamp) {
  struct Case {
    Time t;
    int digits;
    std::string want;
  } cases[] = {
      {Time::Unix(kNoon, 120000000), 3, "Dec 14 12:00:00.120"},
      {Time::Unix(kNoon, 987654321), 6, "Dec 14 12:00:00.987654"},
      {Time::Unix(kNoon, 987654321), 0, "Dec 14 12:00:00"},
      {Time::Unix(kNoon, 987654321), 9, "Dec 14 12:00:00.987654321"},
      // The day is padded with a blank; the wall clock is that of the time's own offset.
      {Time::Unix(951782400 + 3 * 86400 + 5, 0, 3 * 3600), 3, "Mar  3 03:00:05.000"},
      {Time::Unix(0, 0, -3600), 6, "Dec 31 23:00:00.000000"},
      {Time(), 6, "Jan  1 00:00:00.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatStamp(c.digits), c.want);
  }
}

// The exact text comes back, so parsing keeps the offset and the fraction digits, and formatting
// prints them the same way.
TEST(Time, ParseKeepsOffsetAndRoundTrips) {
  const char* texts[] = {
      "2026-12-14T12:00:00Z",           "2026-12-14T12:00:00.12+02:00",
      "2026-12-14T12:00:00.123456789-05:30", "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z", "2024-02-29T00:00:00+14:00",
  };
  for (const char* text : texts) {
    auto t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().text();
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
  }
  // A time written at +02:00 is the same instant as noon UTC with the same fraction; only Offset
  // differs.
  auto t = Time::ParseRFC3339("2026-12-14T14:00:00.12+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Offset(), 7200);
  EXPECT_TRUE(t->Equal(Time::Unix(kNoon, 120000000)));
  EXPECT_EQ(t->UTC().FormatRFC3339Nano(), "2026-12-14T12:00:00.12Z");
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// A lower-case "z" counts as UTC, and a tenth fraction digit is dropped rather than refused.
TEST(Time, ParseAcceptsLowerZAndLongFractions) {
  auto t = Time::ParseRFC3339("2026-12-14T12:00:00z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->UnixSeconds(), kNoon);
  // Digits beyond the ninth are dropped.
  t = Time::ParseRFC3339("2026-12-14T12:00:00.1234567891Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Nanoseconds(), 123456789);
}

// Each text breaks one rule: no time part, a blank instead of 'T', a month, day, hour, minute or
// second out of range (2026 has no February 29), no offset, an offset without a colon or of 24
// hours, a point with no digits, trailing text, and a sign in the year.
TEST(Time, ParseRefusesBadText) {
  const char* texts[] = {
      "x",
      "2026-12-14",
      "2026-12-14 12:00:00Z",
      "2026-13-14T12:00:00Z",
      "2026-02-29T12:00:00Z",
      "2026-12-14T24:00:00Z",
      "2026-12-14T12:60:00Z",
      "2026-12-14T12:00:60Z",
      "2026-12-14T12:00:00",
      "2026-12-14T12:00:00+0200",
      "2026-12-14T12:00:00+24:00",
      "2026-12-14T12:00:00.Z",
      "2026-12-14T12:00:00Zjunk",
      "+026-12-14T12:00:00Z",
  };
  for (const char* text : texts) {
    auto t = Time::ParseRFC3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    // Only the shared prefix is pinned; the reason after it is free to vary.
    EXPECT_TRUE(t.error().text().starts_with("parsing time \"" + std::string(text) +
                                             "\" as RFC 3339: "))
        << t.error().text();
  }
}

// Adding 200 ms to .9 s carries into the seconds: 900000000 + 200000000 = 1100000000 ns gives
// kNoon + 1 and 100000000, with the offset kept.
TEST(Time, ArithmeticAndComparison) {
  const Time a = Time::Unix(kNoon, 900000000, 3600);
  const Time b = a.Add(200 * Millisecond);
  EXPECT_EQ(b.UnixSeconds(), kNoon + 1);
  EXPECT_EQ(b.Nanoseconds(), 100000000);
  EXPECT_EQ(b.Offset(), 3600);
  EXPECT_EQ(b.Sub(a), 200 * Millisecond);
  EXPECT_EQ(a.Sub(b), -200 * Millisecond);
  // a is 13:00:00.9 on the +01:00 clock, so an hour earlier reads 12:00:00.9 at the same offset.
  EXPECT_EQ(a.Add(-Hour).FormatRFC3339Nano(), "2026-12-14T12:00:00.9+01:00");
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // In changes only the shown offset, and Equal compares the instant alone.
  EXPECT_TRUE(a.Equal(a.In(-7200)));
  // A negative count lands in the previous second with a non-negative nanosecond part, 999999999.
  EXPECT_EQ(Time::UnixNano(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  // Far apart: the difference saturates.
  EXPECT_EQ(b.Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(b), Duration::min());
}

// Runs with the local zone set by a POSIX TZ rule, restoring the zone afterwards.
class LocalZoneTest : public ::testing::Test {
 protected:
  // The caller's TZ is saved before it is overwritten; an unset TZ leaves saved_ empty, so
  // TearDown unsets it rather than setting an empty zone.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      saved_ = tz;
    }
    // In POSIX rules a minus sign means east of UTC, so this zone gives 5 × 3600 + 30 × 60 = 19800
    // seconds; tzset makes the C library read the new TZ.
    setenv("TZ", "IST-5:30", 1);  // five and a half hours east of UTC, no summer time
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, NowAndLocalCarryTheLocalOffset) {
  const Time now = Time::Now();
  EXPECT_EQ(now.Offset(), 19800);
  EXPECT_GT(now.UnixSeconds(), 1577836800);  // after 2020-01-01
  EXPECT_EQ(now.UTC().Offset(), 0);
  EXPECT_TRUE(now.UTC().Equal(now));
  // Noon UTC shown in the fixed zone is 17:30 at +05:30, and UTC brings it back unchanged.
  const Time local = Time::Unix(kNoon, 0).Local();
  EXPECT_EQ(local.FormatRFC3339Nano(), "2026-12-14T17:30:00+05:30");
  EXPECT_EQ(local.UTC().FormatRFC3339Nano(), "2026-12-14T12:00:00Z");
}

}  // namespace
}  // namespace quorix::base
