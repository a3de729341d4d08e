/*
 * Tests pattern matching, globbing and collection. A table drives Match, and Glob runs over a
 * temporary tree. CollectGroup is checked for links, a FIFO, file status and rewinding after a
 * greedy policy, and Collect for concatenating patterns and stopping at a malformed one. Further
 * tests cover the filename-number and filename-date policies, tie order in the ordered lists, and
 * the time-window content policy over plain, gzip, zstd and block-log files. Every test builds its
 * files in a TempDir and compares paths under it.
 */
#include "pkg/problemreport/collect.h"

#include <sys/stat.h>
#include <zstd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/gzip_member.h"
#include "pkg/base/io.h"
#include "pkg/base/temp_dir.h"
#include "pkg/logging/capture.h"
#include "pkg/problemreport/blog/blog.h"
#include "pkg/problemreport/layout.h"
#include "pkg/problemreport/signature/signature.h"
#include "pkg/problemreport/testing.h"

namespace quorix::problemreport {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::re;
using base::testing::TempDir;

std::vector<std::string> paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

// A failed CollectGroup is recorded as a non-fatal failure and gives an empty list, so the
// caller's matcher fails as well.
std::vector<std::string> collect(const std::string& pattern, Policy& p) {
  auto files = CollectGroup(pattern, p);
  EXPECT_TRUE(files) << files.error().text();
  return files ? paths(*files) : std::vector<std::string>{};
}

TEST(GlobMatch, ShellPatternRules) {
  struct Case {
    std::string_view pattern, name;
    bool match;
    bool bad = false;
  };
  // The bad rows expect the error whatever the name. "[]a]" and "[-]" fail because "]" or "-"
  // cannot start a class member, and "[x-]" because the range has no end before "]". "a[" is an
  // error although "a" already mismatched "x".
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*", ".hidden", true},  // a leading dot needs no explicit match
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},  // "*" does not cross "/"
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"?", "\xc3\xa9", true},  // one character, not one byte
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"[\\]a]", "]", true},
      {"messages*", "messages-20240101", true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"\\", "a", false, true},
      {"a[", "x", false, true},  // malformed even when the name fails earlier
      {"*x[", "y", false, true},
  };
  for (const auto& c : cases) {
    auto m = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(m) << c.pattern;
      EXPECT_EQ(m.error().text(), "syntax error in pattern");
      continue;
    }
    ASSERT_TRUE(m) << c.pattern << ": " << m.error().text();
    EXPECT_EQ(*m, c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(Glob, ByteOrderedPerDirectory) {
  TempDir d;
  for (auto n : {"b", "a", ".hidden", "B", "sub2/x", "sub1/x", "sub1/y"}) d.Write(n, "x");
  auto m = Glob(d / "*");
  ASSERT_TRUE(m);
  // Byte order puts "." (0x2E) before "B" (0x42) before "a" (0x61), and "*" matches the leading
  // dot.
  EXPECT_THAT(*m, ElementsAre(d / ".hidden", d / "B", d / "a", d / "b", d / "sub1", d / "sub2"));

  m = Glob(d / "sub*/?");
  ASSERT_TRUE(m);
  // The directory part "sub*" is globbed first, then "?" inside each match, so the results are
  // grouped by directory.
  EXPECT_THAT(*m, ElementsAre(d / "sub1/x", d / "sub1/y", d / "sub2/x"));

  m = Glob(d.path() + "//sub1/./x*");  // results are cleaned paths
  ASSERT_TRUE(m);
  EXPECT_THAT(*m, ElementsAre(d / "sub1/x"));

  m = Glob(d / "a");  // no special characters: the path itself when it exists
  ASSERT_TRUE(m);
  EXPECT_THAT(*m, ElementsAre(d / "a"));

  // A missing literal, a missing directory and a regular file used as a directory all give an
  // empty list, not an error.
  for (auto p : {d / "nothing*", d / "missing/*", d / "a"  + "/*"}) {
    m = Glob(p);
    ASSERT_TRUE(m);
    EXPECT_THAT(*m, IsEmpty()) << p;
  }
  // The pattern is malformed in its last element, in its directory part, and under a directory
  // that does not exist; it is rejected before any listing.
  for (auto p : {d / "[", d / "missing[/x", std::string("/no/such/dir/[")}) {
    m = Glob(p);
    ASSERT_FALSE(m) << p;
    EXPECT_TRUE(m.error().Is(ErrBadPattern()));
  }
}

TEST(CollectGroup, OpensRegularFilesWithTheirStatus) {
  TempDir d;
  std::string a = d.Write("log", "0123456789");
  d.Write("log.d/inner", "x");  // a directory matching the pattern is skipped
  // Links are not followed, not even to a file of the same directory.
  ASSERT_EQ(::symlink(a.c_str(), (d / "log.link").c_str()), 0);
  // A link leading out of the directory is refused the same way, and both links are expected in
  // the log in match order.
  ASSERT_EQ(::symlink("/etc/passwd", (d / "log.secret").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "log.fifo").c_str(), 0600), 0);  // never opened for good, never waited on
  // The nanoseconds check that times keep sub-second precision.
  const base::Time mtime = base::Time::Unix(1700000000, 123456789);
  const base::Time atime = base::Time::Unix(1700000100, 5);
  testing::SetTimes(a, mtime, atime);

  logging::CaptureLogs logs;
  auto files = CollectGroup(d / "log*", *newAllFilesPolicy());
  ASSERT_TRUE(files) << files.error().text();
  // Only the regular file is left: the directory, both links and the FIFO are dropped.
  ASSERT_THAT(paths(*files), ElementsAre(d / "log"));
  std::vector<std::string> refused;
  for (const auto& r : logs.Records()) {
    if (r["msg"] == "refuse to collect a symbolic link into a problem report" && r["level"] == "warning") {
      refused.push_back(r["path"]);
    }
  }
  EXPECT_THAT(refused, ElementsAre(d / "log.link", d / "log.secret"));
  File& f = (*files)[0];
  EXPECT_EQ(f.Size, 10);
  EXPECT_TRUE(f.ModTime.Equal(mtime));
  EXPECT_TRUE(f.AccessTime.Equal(atime));
  // The change time cannot be set, so the test only checks that it is present.
  EXPECT_FALSE(f.ChangeTime.IsZero());
  EXPECT_EQ(f.ModTime.Offset(), base::Time::Unix(1700000000, 0).Local().Offset()) << "in local time";
  base::Reader* r = f.content();
  ASSERT_NE(r, nullptr);
  auto content = base::ReadAll(*r);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "0123456789");
  // Close succeeds, and afterwards the file has no content reader.
  EXPECT_FALSE(f.Close());
  EXPECT_EQ(f.content(), nullptr);
}

// Reads every candidate to its end, so the chosen files show whether they were rewound.
class greedyPolicy : public Policy {
 public:
  // Every file is read to its end, so a chosen file would read empty unless CollectGroup rewinds
  // it.
  void Process(const std::string& path, base::Reader& r) override {
    (void)base::ReadAll(r);
    seen.push_back(path);
  }
  // The reversed list, b before a, shows that the output does not follow the policy's order.
  std::vector<std::string> Result() override { return {seen.rbegin(), seen.rend()}; }
  std::vector<std::string> seen;
};

TEST(CollectGroup, ChosenFilesRewoundInMatchOrder) {
  TempDir d;
  d.Write("b", "bee");
  d.Write("a", "ay");
  greedyPolicy p;
  auto files = CollectGroup(d / "*", p);
  ASSERT_TRUE(files);
  ASSERT_THAT(paths(*files), ElementsAre(d / "a", d / "b"));  // match order, not the policy's
  // Reading "ay" in full proves the rewind.
  EXPECT_EQ(*base::ReadAll(*(*files)[0].content()), "ay");
}

TEST(Collect, ConcatenatesPatternsAndStopsAtAMalformedOne) {
  TempDir d;
  d.Write("x/1", "1");
  d.Write("y/2", "2");
  // A literal pattern with no file behind it adds nothing and is not an error.
  auto files = Collect({d / "x/*", d / "y/*", d / "missing"});
  ASSERT_TRUE(files);
  EXPECT_THAT(paths(*files), ElementsAre(d / "x/1", d / "y/2"));

  // The second pattern is malformed, so the files of the first are discarded and only the error is
  // returned.
  auto bad = Collect({d / "x/*", d / "y/["});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "syntax error in pattern");
}

TEST(LatestFilenamePolicies, RotationNumbersAndDateMarks) {
  TempDir d;
  for (auto n : {"L", "L.1", "L.2", "L.10", "L.x", "L.99999999999", "other"}) d.Write(n, "x");
  auto rotations = re(R"(/L(?:\.(\w+))?$)");
  // rotations captures the suffix after "L." as group 1. With a count of 2, the unnumbered L and
  // L.1 are chosen.
  EXPECT_THAT(collect(d / "*", NewLatestFilenameNumberPolicy(rotations)->WithCount(2)), ElementsAre(d / "L", d / "L.1"));
  // L.10 sorts after L.2 by number; L.x and a number beyond 32 bits are left out.
  EXPECT_THAT(collect(d / "*", NewLatestFilenameNumberPolicy(rotations)->WithCount(10)),
              ElementsAre(d / "L", d / "L.1", d / "L.10", d / "L.2"));
  // Without WithCount, one file is chosen; a count of 0 chooses none, and a regexp without a group
  // chooses none either.
  EXPECT_THAT(collect(d / "*", *NewLatestFilenameNumberPolicy(rotations)), ElementsAre(d / "L"));
  EXPECT_THAT(collect(d / "*", NewLatestFilenameNumberPolicy(rotations)->WithCount(0)), IsEmpty());
  EXPECT_THAT(collect(d / "*", NewLatestFilenameNumberPolicy(re("/L"))->WithCount(5)), IsEmpty()) << "no group";
  {
    auto p = NewLatestFilenameNumberPolicy(rotations);
    p->WithCount(10);
    // The policy's own list is in numeric order, while CollectGroup returns byte order: L.10 comes
    // after L.2 here but before it in the output above.
    collect(d / "*", *p);
    std::vector<std::string> order;
    for (const auto& f : p->files.items) order.push_back(f.path);
    EXPECT_THAT(order, ElementsAre(d / "L", d / "L.1", d / "L.2", d / "L.10"));
  }

  TempDir m;
  for (auto n : {"messages-20240101", "messages", "messages-20240201", "messages.bak"}) m.Write(n, "x");
  auto dates = re(R"(/messages(?:-(\d{8}))?$)");
  // "messages.bak" does not match dates. The unmarked "messages" comes first, then the latest
  // date.
  EXPECT_THAT(collect(m / "messages*", NewLatestFilenameDatePolicy(dates)->WithCount(2)),
              ElementsAre(m / "messages", m / "messages-20240201"));
}

// The timestamped list is ascending by time, with equal times in insertion order. The marked list
// puts both "z" marks before "20240101", with x before w as inserted.
TEST(OrderedLists, TiesKeepArrivalOrder) {
  timestampedLogFiles t;
  const base::Time t1 = base::Time::Unix(100, 0), t0 = base::Time::Unix(50, 0);
  t.Insert({"a", t1, t1});
  t.Insert({"b", t1, t1});
  t.Insert({"c", t0, t0});
  ASSERT_EQ(t.items.size(), 3u);
  EXPECT_EQ(t.items[0].path, "c");
  EXPECT_EQ(t.items[1].path, "a");
  EXPECT_EQ(t.items[2].path, "b");

  markedLogFiles m;
  m.Insert({"x", "z"});
  m.Insert({"y", "20240101"});
  m.Insert({"w", "z"});
  EXPECT_EQ(m.items[0].path, "x");
  EXPECT_EQ(m.items[1].path, "w");
  EXPECT_EQ(m.items[2].path, "y");
}

// ---- the time window ----

std::string zstdOf(const std::string& data) {
  // The buffer is sized for the worst case, then cut to the compressed length at level 3.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

std::string blogOf(const base::Time& t) {
  blog::Lbhdr h;
  // Microseconds since the epoch are seconds times 1000000 plus nanoseconds / 1000, so
  // sub-microsecond parts are dropped: Unix(100, 2500) gives 100000002.
  h.Ts.us = static_cast<uint64_t>(t.UnixSeconds()) * 1000000 + static_cast<uint64_t>(t.Nanoseconds() / 1000);
  h.VerMagic = blog::Ver1Magic;
  return h.Encode() + std::string(100, '\0');
}

class TimeWindowTest : public ::testing::Test {
 protected:
  // The window covers the 600 seconds up to T.
  static constexpr base::Duration kBefore = 600 * base::Second;
  // The reference time, and a line of the storage logs dated t.
  const base::Time T = base::Time::Unix(1715000000, 0);
  static std::string line(const base::Time& t) {
    // The time is written in the local zone at the start of the line.
    return FormatTime(signature::StorageLogLayout, t.Local()) + " something happened\n";
  }
  // The decoder captures the first 19 characters when they are digits, colons, dashes or spaces,
  // and parses them with the storage layout.
  std::unique_ptr<ExactFileContentPolicy> policy() const {
    return NewExactFileContentPolicy(
        T, PlainTextDecoder(re(R"(^([0-9:\- ]{19}))"), std::string(signature::StorageLogLayout)));
  }
  // A file whose content begins at begin and whose modification time is end.
  std::string file(const std::string& name, const std::string& data, const base::Time& end) {
    std::string p = d.Write(name, data);
    testing::SetMTime(p, end);
    return p;
  }
  TempDir d;
};

TEST_F(TimeWindowTest, BothBoundsAreInclusive) {
  const base::Time S = T.Add(-kBefore);
  // S is the lower bound and T the upper one; exact touches both.
  file("exact.log", line(T), S);                                     // begins at T, last written at S
  file("late.log", line(T.Add(base::Second)), T);                    // begins a second after T
  file("stale.log", line(S.Add(-2 * base::Second)), S.Add(-base::Second));  // ended a second before S
  file("inside.log", line(S.Add(-base::Hour)), T.Add(base::Hour));  // began earlier, still written
  file("undated.log", "no timestamp\n", T);
  auto p = policy();
  p->WithBefore(kBefore);
  // late starts after T, stale ends before S and undated has no time, so only the two overlapping
  // files are chosen, in byte order.
  EXPECT_THAT(collect(d / "*", *p), ElementsAre(d / "exact.log", d / "inside.log"));
  // Every file except the undated one is in the policy's list.
  ASSERT_EQ(p->files.items.size(), 4u);
  EXPECT_EQ(p->files.items[0].path, d / "inside.log") << "ascending by first timestamp";
}

TEST_F(TimeWindowTest, DecompressesAndPicksTheDecoderByExtension) {
  const base::Time in = T.Add(-base::Minute);
  file("plain.zst", zstdOf(line(in)), T);                     // zstd, then the default decoder
  file("plain.gz", base::testing::Gzip(line(in)), T);                      // gzip, then the default decoder
  file("bad.gz", line(in), T);                                // not gzip: skipped
  file("block.blog", blogOf(in), T);                          // block header
  file("block.blog.zst", zstdOf(blogOf(in)), T);              // zstd, then the block header
  file("block.blog.gz", base::testing::Gzip(blogOf(in)), T);               // gzip, then the block header
  file("late.blog.zst", zstdOf(blogOf(T.Add(base::Second))), T);
  file("text.blog", line(in), T);                             // a ".blog" is never read as text
  auto p = policy();
  p->WithBefore(kBefore);
  // bad.gz does not decompress, late.blog.zst starts after T, and text.blog fails as a block log;
  // the rest come out in byte order.
  EXPECT_THAT(collect(d / "*", *p), ElementsAre(d / "block.blog", d / "block.blog.gz", d / "block.blog.zst",
                                               d / "plain.gz", d / "plain.zst"));

  // Without a default decoder only block logs can be dated; a path filter narrows the files.
  auto blogsOnly = NewExactFileContentPolicy(T, nullptr);
  // The regexp leaves out block.blog.gz and all the plain files; text.blog and late.blog.zst pass
  // it but are dropped as before.
  blogsOnly->WithBefore(kBefore).WithRegexp(re(R"(\.blog(\.zst)?$)"));
  EXPECT_THAT(collect(d / "*", *blogsOnly), ElementsAre(d / "block.blog", d / "block.blog.zst"));
}

}  // namespace
}  // namespace quorix::problemreport
