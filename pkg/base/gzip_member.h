// A test helper: gzip-compressed data. It lives in the library base_testing, which only test
// programs link.
#pragma once

#include <string>

namespace quorix::base::testing {

// One gzip member holding the data; a failure of the compressor fails the test.
std::string Gzip(const std::string& data);

}  // namespace quorix::base::testing
