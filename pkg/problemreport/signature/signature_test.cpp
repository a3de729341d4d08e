/*
 * Tests the built-in signatures and the two policy factories declared in signature.h. The first
 * test compares each built-in record field by field. The second applies each plain-text timestamp
 * expression to sample log lines and parses the capture with the signature's own layout. The third
 * feeds deliberately broken signatures to NewExactFileContentPolicy to pin which error wins when
 * several fields are bad. The last checks NewLatestFilenamePolicy's validation, then runs it over
 * real files in a temporary directory through CollectGroup.
 */
#include "pkg/problemreport/signature/signature.h"

#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/base/temp_dir.h"
#include "pkg/problemreport/collect.h"
#include "pkg/problemreport/layout.h"

namespace quorix::problemreport::signature {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty `field` in a case selects the plain-text branch below, so every JSON signature must
// give its field name here and every plain-text one must leave it empty.
TEST(Signature, BuiltIns) {
  struct Case {
    Signature s;
    std::string glob, pathRe, tsRe, layout, field;
    bool number, date;
  };
  const Case cases[] = {
      {VarLogMessages(), "/var/log/messages*", R"(/messages(?:-(\d{8}))?$)", "^([0-9A-Za-z: ]{15})",
       "Jan _2 15:04:05", "", false, true},
      {FendrakeMount("c1"), "/var/log/fendrake/c1/fendrake-mount.*", R"(/fendrake-mount(?:\.(\d+))?(?:\.zst|\.blog)$)",
       R"(^([0-9:\- ]{19}))", "2006-01-02 15:04:05", "", true, false},
      {FendrakeMDS("c1"), "/var/log/fendrake/c1/mds-*/mds.log.*", R"(/mds\.log(?:\.(\d+))?(?:\.zst|\.blog)$)",
       R"(^([0-9:\- ]{19}))", "2006-01-02 15:04:05", "", true, false},
      {QuorixMonitor(), "/var/log/quorix/quorix-monitor.log*", R"(/quorix-monitor\.log(?:\.(\d+)(?:\.gz)?)?$)", "",
       "2006-01-02T15:04:05.999999999Z07:00", "time", true, false},
      {QuorixCLI(), "/var/log/quorix/quorix.log*", R"(/quorix\.log(?:\.(\d+)(?:\.gz)?)?$)",
       R"(^([0-9T:\-\+\. ]{32}))", "2006-01-02T15:04:05.999999Z07:00", "", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.GlobPattern, c.glob);
    EXPECT_EQ(c.s.PathRegexp, c.pathRe);
    // Exactly one content kind is expected per built-in; the other must stay unset.
    if (c.field.empty()) {
      ASSERT_TRUE(c.s.Content.PlainText) << c.glob;
      EXPECT_FALSE(c.s.Content.JSON);
      EXPECT_EQ(c.s.Content.PlainText->TimestampRegexp, c.tsRe);
      EXPECT_EQ(c.s.Content.PlainText->TimestampFormat, c.layout);
    } else {
      ASSERT_TRUE(c.s.Content.JSON) << c.glob;
      EXPECT_FALSE(c.s.Content.PlainText);
      EXPECT_EQ(c.s.Content.JSON->TimestampFieldName, c.field);
      EXPECT_EQ(c.s.Content.JSON->TimestampFormat, c.layout);
    }
    EXPECT_EQ(c.s.Filename.Number, c.number);
    EXPECT_EQ(c.s.Filename.FixedDate, c.date);
  }
  // The cluster name is spliced into the glob unchanged, so an empty name leaves a doubled slash
  // rather than being rejected.
  EXPECT_EQ(FendrakeMount("").GlobPattern, "/var/log/fendrake//fendrake-mount.*") << "no separator is added";
}

// Each expression is one character class anchored at ^ and repeated exactly as many times as its
// layout's length, so the capture is a fixed width and any character outside the class stops the
// match.
TEST(Signature, BuiltInExpressionsCaptureTheLayoutsWidth) {
  ::setenv("TZ", "QRX-3", 1);
  ::tzset();
  struct Case {
    Signature s;
    std::string line;
    std::string want;  // the capture, or empty for no match
    bool parses;
  };
  // `parses` is separate from `want` because a line can match the class yet hold text that is not
  // a timestamp.
  const Case cases[] = {
      {VarLogMessages(), "May  6 14:53:20 host kernel: x", "May  6 14:53:20", true},
      {FendrakeMount("c"), "2024-05-06 14:53:20.123 INFO x", "2024-05-06 14:53:20", true},
      {QuorixCLI(), "2024-05-06T14:53:20.123456+02:00 level=info", "2024-05-06T14:53:20.123456+02:00", true},
      {QuorixCLI(), "2024-05-06T14:53:20.123456Z level=info", "", false},  // the class holds no Z
      {QuorixCLI(), "2024-05-06T14:53:20+02:00 level=info", "", false},  // fewer than 32 characters of the class
      {QuorixCLI(), "2024-05-06T14:53:20+02:00 1234567 x", "2024-05-06T14:53:20+02:00 123456", false},
  };
  for (const auto& c : cases) {
    re2::RE2 re(c.s.Content.PlainText->TimestampRegexp);
    std::string got;
    bool matched = re2::RE2::PartialMatch(c.line, re, &got);
    ASSERT_EQ(matched, !c.want.empty()) << c.line;
    // A line with no match has no capture to parse.
    if (!matched) continue;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(static_cast<bool>(ParseTime(c.s.Content.PlainText->TimestampFormat, got)), c.parses) << got;
  }
  // The JSON layout has no plain-text expression; this checks that its nine fractional digits and
  // offset round-trip exactly.
  auto daemon = ParseTime(QuorixMonitor().Content.JSON->TimestampFormat, "2024-05-06T14:53:20.000000001+02:00");
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->FormatRFC3339Nano(), "2024-05-06T14:53:20.000000001+02:00");
}

// Several cases break more than one field, so the expected error shows which check runs first:
// content before path regexp, and format before timestamp regexp.
TEST(Signature, ExactFileContentPolicyChecksInOrder) {
  const base::Time t = base::Time::Unix(1715000000, 0);
  auto make = [&](auto edit) {
    Signature s = FendrakeMount("c");
    edit(s);
    return s;
  };
  struct Case {
    std::string name;
    Signature s;
    std::string err;
  };
  // The last two cases succeed: neither content nor path regexp is required, and the filename
  // flags are not consulted by this policy.
  const Case cases[] = {
      {"both contents", make([](Signature& s) { s.Content.JSON = JSONContent{"time", "x"}; s.PathRegexp = "("; }),
       "content policy is invalid"},
      {"empty format", make([](Signature& s) { s.Content.PlainText->TimestampFormat = ""; s.Content.PlainText->TimestampRegexp = "("; }),
       "plain text timestamp format is empty"},
      {"empty regexp", make([](Signature& s) { s.Content.PlainText->TimestampRegexp = ""; }),
       "plain text timestamp regexp is invalid"},
      {"bad regexp", make([](Signature& s) { s.Content.PlainText->TimestampRegexp = "(\\1)"; }),
       "plain text timestamp regexp is invalid"},
      {"json without field", make([](Signature& s) { s.Content.PlainText.reset(); s.Content.JSON = JSONContent{"", "x"}; }),
       "JSON policy is invalid"},
      {"json without format", make([](Signature& s) { s.Content.PlainText.reset(); s.Content.JSON = JSONContent{"time", ""}; }),
       "JSON policy is invalid"},
      {"bad path regexp", make([](Signature& s) { s.PathRegexp = "(?<"; }), "path regexp is invalid"},
      {"no content, no path regexp", make([](Signature& s) { s.Content.PlainText.reset(); s.PathRegexp.clear(); }), ""},
      {"filename flags do not matter", make([](Signature& s) { s.Filename = {}; }), ""},
  };
  for (const auto& c : cases) {
    auto p = NewExactFileContentPolicy(&c.s, t, 600 * base::Second);
    if (c.err.empty()) {
      EXPECT_TRUE(p) << c.name << ": " << p.error().text();
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().text(), c.err) << c.name;
    }
  }
  // A null signature fails even with a zero window.
  auto none = NewExactFileContentPolicy(nullptr, t, base::Duration(0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "signature is empty");

  // The successful policy is downcast to check that the time, window, compiled path regexp and
  // timestamp decoder were all stored.
  Signature s = FendrakeMount("c");
  auto p = NewExactFileContentPolicy(&s, t, 600 * base::Second);
  ASSERT_TRUE(p);
  auto* w = dynamic_cast<ExactFileContentPolicy*>(p->get());
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->timestamp.Equal(t));
  EXPECT_EQ(w->before, 600 * base::Second);
  EXPECT_TRUE(w->regexp);
  EXPECT_TRUE(w->tsDecoder);
}

TEST(Signature, LatestFilenamePolicy) {
  struct Case {
    std::string name;
    Signature s;
    std::string err;
  };
  Signature noRe = QuorixMonitor();
  noRe.PathRegexp.clear();
  Signature badRe = QuorixMonitor();
  badRe.PathRegexp = "(";
  Signature both = QuorixMonitor();
  both.Filename.FixedDate = true;
  Signature neither = QuorixMonitor();
  neither.Filename.Number = false;
  // An empty path regexp counts as invalid here, unlike for the exact-content policy, and the two
  // Filename flags must be exclusive.
  const Case cases[] = {
      {"empty regexp", noRe, "path regexp is invalid"},
      {"bad regexp", badRe, "path regexp is invalid"},
      {"both flags", both, "filename policy is invalid"},
      {"no flag", neither, "filename policy is invalid"},
  };
  for (const auto& c : cases) {
    auto p = NewLatestFilenamePolicy(&c.s, 1);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().text(), c.err) << c.name;
  }
  EXPECT_EQ(NewLatestFilenamePolicy(nullptr, 1).error().text(), "signature is empty");

  // "quorix-monitor.log.old" does not match the path regexp, because `$` follows the optional
  // number and ".gz". It is never selected.
  base::testing::TempDir d;
  for (auto n : {"quorix-monitor.log", "quorix-monitor.log.1.gz", "quorix-monitor.log.2.gz", "quorix-monitor.log.old"}) {
    d.Write(n, "x");
  }
  Signature s = QuorixMonitor();
  // A count of 0 succeeds but selects nothing.
  for (auto [count, want] : {std::pair{int64_t{2}, 2u}, std::pair{int64_t{0}, 0u}}) {
    auto p = NewLatestFilenamePolicy(&s, count);
    ASSERT_TRUE(p);
    auto files = CollectGroup(d / "quorix-monitor.log*", **p);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), want) << "count " << count;
    // The live file, which has no rotation number, comes first, then the lowest number; ".2.gz" is
    // the oldest and is left out when count is 2.
    if (want == 2) {
      EXPECT_EQ((*files)[0].Path, d / "quorix-monitor.log");
      EXPECT_EQ((*files)[1].Path, d / "quorix-monitor.log.1.gz");
    }
  }
  // A FixedDate signature yields the date-ordered policy type rather than the number-ordered one.
  Signature m = VarLogMessages();
  auto p = NewLatestFilenamePolicy(&m, 1);
  ASSERT_TRUE(p);
  EXPECT_NE(dynamic_cast<LatestFilenameDatePolicy*>(p->get()), nullptr);
}

}  // namespace
}  // namespace quorix::problemreport::signature
