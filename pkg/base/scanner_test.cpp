/*
 * Tests LineScanner on fixed inputs read through a ChunkReader. The cases cover line endings, the
 * line limit and a read failure partway through.
 */
#include "pkg/base/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/base/chunk_reader.h"

namespace quorix::base {
namespace {

using ::testing::ElementsAre;
using testing::ChunkReader;

std::vector<std::string> Lines(LineScanner& s) {
  std::vector<std::string> out;
  while (s.Scan()) {
    out.emplace_back(s.Text());
  }
  return out;
}

TEST(LineScanner, SplitsLinesLikeScanLines) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n\r\n", {"a", "b", ""}},
      {"a\r\r\nlast\r", {"a\r", "last"}},
      {"mid\rdle\n", {"mid\rdle"}},
      {"\n\nx", {"", "", "x"}},
  };
  for (const auto& c : cases) {
    // Each case runs with three chunk sizes, and the lines must come out the same for all of them.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      ChunkReader r(c.in, chunk);
      LineScanner s(r);
      EXPECT_EQ(Lines(s), c.want) << "chunk " << chunk;
      EXPECT_FALSE(s.Err());
    }
  }
}

TEST(LineScanner, LineLimit) {
  // 65535 bytes is one under kDefaultMaxLine, and 65536 bytes reaches it.
  const std::string ok(65535, 'x');
  const std::string too_long(65536, 'y');
  {
    ChunkReader r(ok + "\n" + ok, 10000);
    LineScanner s(r);
    EXPECT_EQ(Lines(s), (std::vector<std::string>{ok, ok}));
    EXPECT_FALSE(s.Err());
  }
  // The three inputs are a too-long line followed by more input, a too-long line at the end
  // without "\n", and an allowed line that the "\r" pushes to the limit. Each gives "a" and then
  // the error.
  for (const std::string& in : {"a\n" + too_long + "\nb\n", "a\n" + too_long, "a\n" + ok + "\r\n"}) {
    ChunkReader r(in, 10000);
    LineScanner s(r);
    EXPECT_THAT(Lines(s), ElementsAre("a"));
    EXPECT_EQ(s.Err().text(), "bufio.Scanner: token too long");
    // The scan stays ended after the error.
    EXPECT_FALSE(s.Scan());
  }
  // The limit is a parameter.
  ChunkReader r("abcd\nabcde\n", 2);
  LineScanner s(r, 5);
  // "abcd" has 4 bytes, under the limit of 5. "abcde" has 5 and stops the scan.
  EXPECT_THAT(Lines(s), ElementsAre("abcd"));
  EXPECT_EQ(s.Err().text(), "bufio.Scanner: token too long");
}

TEST(LineScanner, ReadFailureEndsAfterTheLinesBeforeIt) {
  const Error broken = NewError("read x: input/output error");
  ChunkReader r("one\ntwo\nthr", 4, broken);
  LineScanner s(r);
  // "thr" comes back even though the input ends with a failure and no "\n".
  EXPECT_THAT(Lines(s), ElementsAre("one", "two", "thr"));
  // Is confirms that Err returns the reader's own failure.
  EXPECT_TRUE(s.Err().Is(broken));
}

}  // namespace
}  // namespace quorix::base
