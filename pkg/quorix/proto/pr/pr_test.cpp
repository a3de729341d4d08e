/*
 * Tests the check order of ToPolicy and the round trip of both group builders through JSON, the
 * form in which groups travel between nodes. toJSON writes a group, and fromJSON decodes it as a
 * receiving node would. The policy built from a decoded group is then inspected by downcasting to
 * its concrete problemreport class. One test writes files into a temporary directory to see what a
 * parser-less exact-content policy selects.
 */
#include "pkg/quorix/proto/pr/pr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/json_read.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/temp_dir.h"
#include "pkg/problemreport/collect.h"
#include "pkg/problemreport/testing.h"

namespace quorix::proto::pr {
namespace {

namespace sig = problemreport::signature;
using problemreport::ExactFileContentPolicy;
using problemreport::LatestFilenameDatePolicy;
using problemreport::LatestFilenameNumberPolicy;

std::string toJSON(const FileGroup& g) {
  base::json::Writer w;
  g.WriteJSON(w);
  return w.Take();
}

// A file group as a receiving node decodes it.
FileGroup fromJSON(const std::string& text) {
  // Parse and decode failures are recorded as test failures and tagged with the input text.
  auto j = base::json::ParseDocument(text);
  EXPECT_TRUE(j) << text;
  FileGroup g;
  base::Error e = DecodeJSON(j->root(), g);
  EXPECT_FALSE(e) << e.text();
  return g;
}

TEST(ProtoPR, ToPolicyChecksInOrder) {
  struct Case {
    std::string group;
    std::string err;
  };
  // Parser checks in ToPolicy run before the builder, so an invalid "(" regexp surfaces only in
  // the second case, after the parser record. Latest-filename needs a valid path regexp, so
  // leaving it out is refused. Exact content accepts an absent one, and the invalid glob "["
  // passes because ToPolicy never checks the glob.
  const Case cases[] = {
      {R"j({"glob_pattern":"/x*"})j", "policy is not specified"},
      {R"j({"policy":{}})j", "policy is not specified"},
      {R"j({"policy":{"latest_filename":{},"exact_content":{"timestamp":"2024-01-01T00:00:00Z"}}})j",
       "only one policy must be specified"},
      {R"j({"policy":{"exact_content":{"timestamp_parser":{},"timestamp":"2024-01-01T00:00:00Z"}}})j",
       "timestamp parser is not specified"},
      {R"j({"policy":{"exact_content":{"timestamp_parser":{"plain":{},"json":{}},"timestamp":"2024-01-01T00:00:00Z"}}})j",
       "only one timestamp parser must be specified"},
      {R"j({"path_regexp":"(","policy":{"exact_content":{"timestamp_parser":{"plain":{"timestamp_regexp":"(x)"}},"timestamp":"2024-01-01T00:00:00Z"}}})j",
       "plain text timestamp format is empty"},  // the builders' errors pass through
      {R"j({"path_regexp":"(","policy":{"exact_content":{"timestamp":"2024-01-01T00:00:00Z"}}})j", "path regexp is invalid"},
      {R"j({"path_regexp":"/L(\\d*)","policy":{"latest_filename":{"count":2}}})j", "filename comparator is not specified"},
      {R"j({"path_regexp":"/L(\\d*)","policy":{"latest_filename":{"comparator":{}}}})j",
       "filename comparator is not specified"},
      {R"j({"path_regexp":"/L(\\d*)","policy":{"latest_filename":{"comparator":{"number":true,"fixed_length_date":true}}}})j",
       "only one filename comparator must be specified"},
      {R"j({"policy":{"latest_filename":{"comparator":{"number":true}}}})j", "path regexp is invalid"},
      {R"j({"path_regexp":"/L(\\d*)","policy":{"latest_filename":{"comparator":{"fixed_length_date":true}}}})j", ""},
      {R"j({"glob_pattern":"[","policy":{"exact_content":{"timestamp":"2024-01-01T00:00:00Z"}}})j", ""},
  };
  for (const auto& c : cases) {
    FileGroup g = fromJSON(c.group);
    auto p = ToPolicy(&g);
    if (c.err.empty()) {
      // An empty expected text means the policy must be built. The message shows the unexpected
      // error.
      EXPECT_TRUE(p) << c.group << ": " << p.error().text();
    } else {
      ASSERT_FALSE(p) << c.group;
      EXPECT_EQ(p.error().text(), c.err) << c.group;
    }
  }
  // A null group is refused before anything else is read.
  auto none = ToPolicy(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "file group is empty");
}

TEST(ProtoPR, ExactContentGroupTravels) {
  // The third argument is the zone offset in seconds, written as +01:00. The 5 ns survive as the
  // ninth fractional digit.
  const base::Time t = base::Time::Unix(1715000000, 5, 3600);
  FileGroup g = ToExactContentGroup(sig::FendrakeMount("c1"), t, 600 * base::Second);
  const std::string text = toJSON(g);
  // The duration travels as nanoseconds: 600 s is written as 600000000000.
  EXPECT_EQ(text,
            R"j({"glob_pattern":"/var/log/fendrake/c1/fendrake-mount.*",)j"
            R"j("path_regexp":"/fendrake-mount(?:\\.(\\d+))?(?:\\.zst|\\.blog)$",)j"
            R"j("policy":{"exact_content":{"timestamp_parser":{"plain":{"timestamp_regexp":"^([0-9:\\- ]{19})",)j"
            R"j("format":"2006-01-02 15:04:05"}},"timestamp":"2024-05-06T13:53:20.000000005+01:00","before":600000000000}}})j");

  FileGroup back = fromJSON(text);
  auto p = ToPolicy(&back);
  ASSERT_TRUE(p) << p.error().text();
  // The downcast confirms that the exact-content builder was chosen and lets the test read its
  // timestamp, window, regexp and decoder.
  auto* w = dynamic_cast<ExactFileContentPolicy*>(p->get());
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->timestamp.Equal(t));
  EXPECT_EQ(w->before, 600 * base::Second);
  ASSERT_TRUE(w->regexp);
  EXPECT_EQ(w->regexp->pattern(), sig::FendrakeMount("c1").PathRegexp);
  EXPECT_TRUE(w->tsDecoder);

  // This signature dates its content through the JSON field "time", so the JSON branch of the
  // parser record is exercised.
  FileGroup json = fromJSON(toJSON(ToExactContentGroup(sig::QuorixMonitor(), t, base::Second)));
  ASSERT_TRUE(json.Policy->ExactContent->TimestampParser->JSON);
  EXPECT_EQ(json.Policy->ExactContent->TimestampParser->JSON->TimestampFieldName, "time");
  EXPECT_TRUE(ToPolicy(&json));

  // A signature without content goes out with an empty parser record, which is refused.
  sig::Signature bare = sig::FendrakeMDS("c1");
  bare.Content = {};
  FileGroup empty = fromJSON(toJSON(ToExactContentGroup(bare, t, base::Second)));
  EXPECT_THAT(toJSON(empty), ::testing::HasSubstr(R"("timestamp_parser":{})"));
  EXPECT_EQ(ToPolicy(&empty).error().text(), "timestamp parser is not specified");
}

TEST(ProtoPR, ExactContentGroupWithoutParserDatesOnlyBlockLogs) {
  base::testing::TempDir d;
  const base::Time t = base::Time::Unix(1715000000, 0);
  problemreport::blog::Lbhdr h;
  // The header's timestamp is in microseconds, 60 s before t, so it falls inside the 600 s window.
  h.Ts.us = static_cast<uint64_t>(t.UnixSeconds() - 60) * 1000000;
  h.VerMagic = problemreport::blog::Ver1Magic;
  d.Write("a.blog", h.Encode());
  d.Write("a.log", "2024-05-06 12:52:20 text\n");
  problemreport::testing::SetMTime(d / "a.blog", t);
  // Both files share the same modification time, so the dates inside them are what separate the
  // two files.
  problemreport::testing::SetMTime(d / "a.log", t);

  // Neither a path regexp nor a parser is given, so the policy can date only files with their own
  // header.
  FileGroup g = fromJSON(R"({"policy":{"exact_content":{"timestamp":"2024-05-06T12:53:20Z","before":600000000000}}})");
  auto p = ToPolicy(&g);
  ASSERT_TRUE(p) << p.error().text();
  auto* w = dynamic_cast<ExactFileContentPolicy*>(p->get());
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->regexp) << "an empty path regexp is no filter";
  // Only a.blog is selected. a.log has a plain-text timestamp, but with no parser it cannot be
  // dated.
  auto files = problemreport::CollectGroup(d / "*", **p);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Path, d / "a.blog");
}

TEST(ProtoPR, LatestFilenameGroupTravels) {
  FileGroup g = ToLatestFilenameGroup(sig::QuorixCLI(), 2);
  EXPECT_EQ(toJSON(g),
            R"j({"glob_pattern":"/var/log/quorix/quorix.log*","path_regexp":"/quorix\\.log(?:\\.(\\d+)(?:\\.gz)?)?$",)j"
            R"j("policy":{"latest_filename":{"comparator":{"number":true},"count":2}}})j");
  FileGroup back = fromJSON(toJSON(g));
  auto p = ToPolicy(&back);
  ASSERT_TRUE(p);
  // The number comparator with a count of 2 arrives as the number policy holding that same count.
  auto* n = dynamic_cast<LatestFilenameNumberPolicy*>(p->get());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->count, 2);

  // This signature's comparator is the fixed-length date, and a count of 0 is written as 0 and
  // then read back as 1 by ToPolicy.
  FileGroup zero = fromJSON(toJSON(ToLatestFilenameGroup(sig::VarLogMessages(), 0)));
  auto pz = ToPolicy(&zero);
  ASSERT_TRUE(pz);
  auto* dp = dynamic_cast<LatestFilenameDatePolicy*>(pz->get());
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(dp->count, 1) << "a count of 0 keeps one file on arrival";
}

}  // namespace
}  // namespace quorix::proto::pr
