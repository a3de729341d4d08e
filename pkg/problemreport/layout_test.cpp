/*
 * Tests ParseTime and FormatTime on the four log layouts of the signature package. Texts that read
 * successfully are written back with one full layout, so the comparison shows every field that was
 * read. Refused texts must give the exact error text. One fixed instant is written with each
 * layout, measured against the layout's length, and read back. A fixture pins the process zone so
 * that zoneless layouts give a known offset.
 */
#include "pkg/problemreport/layout.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "pkg/problemreport/signature/signature.h"

namespace quorix::problemreport {
namespace {

namespace sig = signature;

// Local time is a fixed zone three hours east of UTC.
class LayoutTest : public ::testing::Test {
 protected:
  // The C library only rereads TZ when tzset is called, so both steps are needed before each test
  // for zoneless results to show +03:00.
  void SetUp() override {
    ::setenv("TZ", "QRX-3", 1);
    ::tzset();
  }
};

// Prints every field a read can yield: up to nine fraction digits with trailing zeros dropped, so
// a read of .25 shows as .25, plus the offset, or Z for UTC.
constexpr std::string_view kShow = "2006-01-02T15:04:05.999999999Z07:00";

TEST_F(LayoutTest, ParsesTheLogLayouts) {
  struct Case {
    std::string_view layout, value, want;
  };
  // Zoneless layouts take +03:00 from the fixture, while zoned layouts keep the offset written in
  // the text.
  const Case cases[] = {
      // no year, no zone: year 0, local time
      {sig::SyslogLayout, "Feb  3 04:05:06", "0000-02-03T04:05:06+03:00"},
      {sig::SyslogLayout, "Dec 13 23:59:59", "0000-12-13T23:59:59+03:00"},
      {sig::SyslogLayout, "feb 29 00:00:00", "0000-02-29T00:00:00+03:00"},  // year 0 is a leap year
      {sig::StorageLogLayout, "2024-05-06 07:08:09", "2024-05-06T07:08:09+03:00"},
      {sig::StorageLogLayout, "2024-05-06 07:08:09.25", "2024-05-06T07:08:09.25+03:00"},
      {sig::DaemonLogLayout, "2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {sig::DaemonLogLayout, "2024-05-06T07:08:09.123456789Z", "2024-05-06T07:08:09.123456789Z"},
      {sig::DaemonLogLayout, "2024-05-06T07:08:09.12-01:30", "2024-05-06T07:08:09.12-01:30"},
      {sig::ToolLogLayout, "2024-05-06T07:08:09.123456+02:00", "2024-05-06T07:08:09.123456+02:00"},
      {sig::ToolLogLayout, "2024-05-06T07:08:09+02:00", "2024-05-06T07:08:09+02:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.layout, c.value);
    ASSERT_TRUE(t) << c.value << ": " << t.error().text();
    EXPECT_EQ(FormatTime(kShow, *t), c.want) << c.value;
  }
}

TEST_F(LayoutTest, RefusesTextsTheLayoutDoesNotPrint) {
  struct Case {
    std::string_view layout, value, err;
  };
  // A failure inside an element names the unread rest of the value and that element. The daemon
  // case fails on an empty rest because its fraction is optional and its zone is not. Range errors
  // come only after every element matched, as 2024-02-30 does, since February 2024 has 29 days.
  const Case cases[] = {
      {sig::StorageLogLayout, "2024-05-06 07:08:0",
       R"(parsing time "2024-05-06 07:08:0" as "2006-01-02 15:04:05": cannot parse "0" as "05")"},
      {sig::StorageLogLayout, "2024-02-30 00:00:00", R"(parsing time "2024-02-30 00:00:00": day out of range)"},
      {sig::StorageLogLayout, "2024-13-01 00:00:00", R"(parsing time "2024-13-01 00:00:00": month out of range)"},
      {sig::StorageLogLayout, "2024-05-06 07:08:09 x", R"(parsing time "2024-05-06 07:08:09 x": extra text: " x")"},
      {sig::SyslogLayout, "Foo  3 04:05:06", R"(parsing time "Foo  3 04:05:06" as "Jan _2 15:04:05": cannot parse "Foo  3 04:05:06" as "Jan")"},
      {sig::DaemonLogLayout, "2024-05-06T07:08:09", R"(parsing time "2024-05-06T07:08:09" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "" as "Z07:00")"},
      {sig::ToolLogLayout, "2024-05-06 07:08:09+02:00", R"(parsing time "2024-05-06 07:08:09+02:00" as "2006-01-02T15:04:05.999999Z07:00": cannot parse " 07:08:09+02:00" as "T")"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.layout, c.value);
    ASSERT_FALSE(t) << c.value;
    EXPECT_EQ(t.error().text(), c.err);
  }
}

TEST_F(LayoutTest, PrintsWhatItParsesWithinTheLayoutsLength) {
  const base::Time t = base::Time::Unix(1715000000, 123456789, 2 * 3600);  // 2024-05-06T14:53:20.123456789+02:00
  struct Case {
    std::string_view layout, want;
  };
  const Case cases[] = {
      {sig::SyslogLayout, "May  6 14:53:20"},
      {sig::StorageLogLayout, "2024-05-06 14:53:20"},
      {sig::DaemonLogLayout, "2024-05-06T14:53:20.123456789+02:00"},
      {sig::ToolLogLayout, "2024-05-06T14:53:20.123456+02:00"},
  };
  for (const auto& c : cases) {
    std::string text = FormatTime(c.layout, t);
    EXPECT_EQ(text, c.want);
    // Day 6 is padded to " 6", and the daemon layout prints all nine digits of 123456789, so each
    // text reaches its layout's full length. The tool layout cuts the fraction to .123456.
    EXPECT_EQ(text.size(), c.layout.size()) << "the longest text is as long as the layout";
    auto back = ParseTime(c.layout, text);
    ASSERT_TRUE(back) << back.error().text();
    // Zoneless texts read back at +03:00 rather than +02:00, but those layouts print no offset, so
    // the text still matches.
    EXPECT_EQ(FormatTime(c.layout, *back), text);  // zoneless texts read back as local time
  }
  // Unix without an offset gives UTC, which Z07:00 writes as Z. With the .999 element, a zero
  // fraction prints nothing and 120000000 ns prints .12.
  EXPECT_EQ(FormatTime(sig::DaemonLogLayout, base::Time::Unix(1715000000, 0)), "2024-05-06T12:53:20Z");
  EXPECT_EQ(FormatTime(sig::DaemonLogLayout, base::Time::Unix(1715000000, 120000000)), "2024-05-06T12:53:20.12Z");
}

}  // namespace
}  // namespace quorix::problemreport
