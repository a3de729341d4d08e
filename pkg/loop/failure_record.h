// FailureRecord: when a failure that repeats is recorded. Failures in a row are counted per
// cause; a record is due at the first failure of a cause, then at most once per interval while
// that cause stays, so that a failure that lasts for days leaves a few records, each with the
// count of tries so far.
#pragma once

#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/time.h"

namespace quorix::loop {

// Kept as a plain value inside its owner and used by one task at a time.
class FailureRecord {
 public:
  FailureRecord(base::Clock& clock, base::Duration interval) : clock_(&clock), interval_(interval) {}

  // Counts a failure with this cause (another cause starts the count again); whether its record
  // is due now.
  bool Count(const std::string& cause);
  // The failures in a row with the last cause counted.
  int Tries() const { return tries_; }
  // A success: the next failure is recorded whatever its cause.
  void Clear() {
    cause_.clear();
    tries_ = 0;
  }

 private:
  base::Clock* clock_;
  base::Duration interval_;
  std::string cause_;
  int tries_ = 0;
  base::Duration recorded_{0};  // the clock's Monotonic at the last record
};

}  // namespace quorix::loop
