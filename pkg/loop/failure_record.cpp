/*
 * Counts consecutive failures per cause; a record is due at a cause's first try or once interval
 * has passed.
 */
#include "pkg/loop/failure_record.h"

namespace quorix::loop {

bool FailureRecord::Count(const std::string& cause) {
  if (tries_ == 0 || cause != cause_) {
    cause_ = cause;
    tries_ = 0;
  }
  ++tries_;
  const base::Duration now = clock_->Monotonic();
  if (tries_ > 1 && now - recorded_ < interval_) {
    return false;
  }
  recorded_ = now;
  return true;
}

}  // namespace quorix::loop
