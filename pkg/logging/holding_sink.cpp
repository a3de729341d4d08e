/*
 * Each HoldingSink operation runs under one mutex, so lines written meanwhile wait while Release
 * writes out the kept ones.
 */
#include "pkg/logging/holding_sink.h"

#include <utility>

namespace quorix::logging {

void HoldingSink::Write(std::string_view line) {
  base::MutexLock lk(mu_);
  if (!held_) {
    out_->Write(line);
    return;
  }
  // With limit 6, "ab\n" and "cd\n" fill the bound, so "e\n" is dropped; kept bytes never exceed
  // limit_, so the subtraction cannot wrap.
  if (dropped_ > 0 || line.size() > limit_ - keptBytes_) {
    ++dropped_;
    return;
  }
  kept_.emplace_back(line);
  keptBytes_ += line.size();
}

void HoldingSink::Hold() {
  base::MutexLock lk(mu_);
  held_ = true;
}

size_t HoldingSink::Release() {
  base::MutexLock lk(mu_);
  for (const std::string& line : kept_) {
    out_->Write(line);
  }
  std::vector<std::string>().swap(kept_);
  keptBytes_ = 0;
  held_ = false;
  return std::exchange(dropped_, 0);
}

}  // namespace quorix::logging
