#include "pkg/loop/failure_record.h"

#include <gtest/gtest.h>

#include "pkg/base/clock.h"

namespace quorix::loop {
namespace {

using base::Minute;

// A record is due at the first failure of a cause, then at most once per interval while it stays;
// another cause, or a success between, starts again.
TEST(FailureRecordTest, FirstOfACauseThenOncePerInterval) {
  base::FakeClock clock;
  FailureRecord r(clock, 60 * Minute);
  struct step {
    base::Duration wait;  // before the failure
    const char* cause;    // nullptr: a success
    bool recorded;
    int tries;
  };
  const step steps[] = {
      {{}, "a", true, 1},           {10 * Minute, "a", false, 2}, {49 * Minute, "a", false, 3},
      {Minute, "a", true, 4},       {Minute, "a", false, 5},      {Minute, "b", true, 1},
      {Minute, "a", true, 1},       {Minute, nullptr, false, 0},  {Minute, "a", true, 1},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const step& s = steps[i];
    clock.Advance(s.wait);
    if (s.cause == nullptr) {
      r.Clear();
    } else {
      EXPECT_EQ(r.Count(s.cause), s.recorded);
    }
    EXPECT_EQ(r.Tries(), s.tries);
  }
}

}  // namespace
}  // namespace quorix::loop
