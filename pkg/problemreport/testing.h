// Test helpers of problem reports: file times, compiled patterns. They live in the library
// problemreport_testing, which only test programs link.
#pragma once

#include <memory>
#include <string>

#include <re2/re2.h>

#include "pkg/base/time.h"

namespace quorix::problemreport::testing {

// Sets a file's access and modification times; a failure fails the test.
void SetTimes(const std::string& path, const base::Time& mtime, const base::Time& atime);
inline void SetMTime(const std::string& path, const base::Time& mtime) { SetTimes(path, mtime, mtime); }

// A compiled regular expression, as a pattern or a timestamp decoder holds one.
inline std::shared_ptr<const re2::RE2> re(const std::string& expr) { return std::make_shared<const re2::RE2>(expr); }

}  // namespace quorix::problemreport::testing
