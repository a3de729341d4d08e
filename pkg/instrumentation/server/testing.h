// Test helpers of the metrics server: a loopback connection and a GET. They live in the library
// instrumentation_server_testing, which only test programs link.
#pragma once

#include <string>
#include <utility>

namespace quorix::instrumentation::server::testing {

// A connection to the loopback port; -1 when it cannot be made. The caller closes it.
int Dial(int port);

// The status code and body of a GET of the path on the loopback port, waiting at most 30 s for
// each part of the answer; code 0 when none came.
std::pair<int, std::string> Get(int port, const std::string& path);

}  // namespace quorix::instrumentation::server::testing
