// Splitting and joining "host:port" addresses, with brackets around IPv6 hosts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace quorix::base {

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host (without brackets) and port.
// Neither part is checked further; both may be empty. Errors read "address <addr>: <why>" with
// why one of "missing port in address", "missing ']' in address", "too many colons in address",
// "unexpected '[' in address", "unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when the host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quorix::base
