/*
 * Tests of how contexts end and inherit. Cancellation reaches descendants but not ancestors, and
 * the first ending's error sticks. Deadlines and values come from the nearest context. Deriving
 * and cancelling from several tasks at once leaves every later child ended.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/chan.h"
#include "pkg/base/task.h"

namespace quorix::base {
namespace {

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  // The background context has no node, so its Done signal is null.
  EXPECT_TRUE(bg.Done().IsNull());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelFlowsDownNeverUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_TRUE(child.Err().Is(Canceled()));
  EXPECT_TRUE(grandchild.Err().Is(Canceled()));
  EXPECT_TRUE(grandchild.Done().IsClosed());
  EXPECT_TRUE(parent.Err().ok());

  cancel_parent();
  // Derived after the parent ended, so it starts already cancelled.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Err().Is(Canceled())) << "a child of an ended context starts ended";
  cancel_grandchild();
  cancel_late();
  cancel_parent();  // again: harmless
}

TEST(ContextTest, DeadlineEndsWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10 * Millisecond);
  // Blocks in real time until the 10 ms timer ends the context.
  ctx.Done().Wait();
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded())) << "the first ending sticks";

  // A deadline of now has already passed when WithDeadline compares it.
  auto [past, cancel_past] = WithDeadline(Context::Background(), std::chrono::steady_clock::now());
  EXPECT_TRUE(past.Err().Is(DeadlineExceeded()));
  cancel_past();

  // A child's later deadline does not extend its parent's.
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 1 * Hour);
  auto [inner, cancel_inner] = WithTimeout(outer, 2 * Hour);
  // Equal because WithDeadline falls back to WithCancel when the parent's deadline comes first.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  cancel_outer();
  EXPECT_TRUE(inner.Err().Is(Canceled()));
  cancel_inner();
}

TEST(ContextTest, ValuesComeFromTheNearestContext) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kOther;
  Context a = WithValue(Context::Background(), kName, std::string("outer"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kName, std::string("inner"));
  EXPECT_EQ(*a.Value(kName), "outer");
  // b is a cancel context with no value of its own, so the lookup reaches a.
  EXPECT_EQ(*b.Value(kName), "outer");
  EXPECT_EQ(*c.Value(kName), "inner");
  EXPECT_EQ(c.Value(kOther), nullptr);
  cancel();
  EXPECT_TRUE(c.Err().Is(Canceled())) << "value contexts end with their parent";
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    std::vector<Task> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.emplace_back([&, r = root] {
        for (int j = 0; j < 20; ++j) {
          auto [c, cancel] = WithCancel(r);
          // Half the children are cancelled by their own function, racing the root's cancel, which
          // may also reach them.
          if (j % 2 == 0) cancel();
        }
      });
    }
    cancel_root();
    for (auto& t : tasks) t.Join();
    // Once the root is cancelled, every later child starts ended.
    auto [after, cancel_after] = WithCancel(root);
    EXPECT_TRUE(after.IsDone());
    cancel_after();
  }
}

}  // namespace
}  // namespace quorix::base
