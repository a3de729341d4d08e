#include "pkg/logging/holding_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorix::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct LinesSink : Sink {
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(HoldingSink, KeepsLinesWhileHeldAndWritesThemInOrderOnRelease) {
  auto out = std::make_shared<LinesSink>();
  HoldingSink s(out, 1024);
  EXPECT_EQ(s.Release(), 0u);  // not held: nothing to do
  s.Write("a\n");
  s.Hold();
  s.Hold();
  s.Write("b\n");
  s.Write("c\n");
  EXPECT_THAT(out->lines, ElementsAre("a\n"));
  EXPECT_EQ(s.Release(), 0u);
  EXPECT_THAT(out->lines, ElementsAre("a\n", "b\n", "c\n"));
  s.Write("d\n");
  EXPECT_EQ(s.Release(), 0u);
  EXPECT_THAT(out->lines, ElementsAre("a\n", "b\n", "c\n", "d\n"));
}

TEST(HoldingSink, KeepsTheFirstLinesUpToTheBoundAndCountsTheRest) {
  auto out = std::make_shared<LinesSink>();
  HoldingSink s(out, 6);
  s.Hold();
  for (const char* line : {"ab\n", "cd\n", "e\n", "f\n"}) s.Write(line);
  EXPECT_THAT(out->lines, IsEmpty());
  EXPECT_EQ(s.Release(), 2u);
  EXPECT_THAT(out->lines, ElementsAre("ab\n", "cd\n"));

  // Each hold starts afresh. A line beyond the bound is dropped, and with it every later one, so
  // that what is written is the beginning without gaps.
  out->lines.clear();
  s.Hold();
  for (const char* line : {"0123456\n", "x\n", "y\n"}) s.Write(line);
  EXPECT_EQ(s.Release(), 3u);
  EXPECT_THAT(out->lines, IsEmpty());
  s.Write("z\n");
  EXPECT_THAT(out->lines, ElementsAre("z\n"));
}

}  // namespace
}  // namespace quorix::logging
