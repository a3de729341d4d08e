/*
 * Splits and joins host:port addresses. SplitHostPort takes the port after the last colon, then
 * either requires a bracketed host whose first ']' stands just before that colon or a host with no
 * colon, and finally refuses brackets anywhere else. JoinHostPort brackets any host holding a
 * colon, so its result splits back into the same host and port.
 */
#include "pkg/base/hostport.h"

namespace quorix::base {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return NewError("address " + std::string(addr) + ": " + std::string(why));
}

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  // The port starts after the last colon.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    return Fail(AddrError(hostport, kMissingPort));
  }
  std::string_view host;
  // Both stay 0 for an unbracketed host, so any bracket in it is refused.
  size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  // hostport is not empty here, since rfind found a colon.
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Fail(AddrError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) {
      return Fail(AddrError(hostport, kMissingPort));
    }
    // "[::1]80": ']' at 4 but the last colon at 2, and '8' follows ']', so the port is missing; in
    // "[::1]:80:90" a ':' follows ']', so there are too many colons.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') {
        return Fail(AddrError(hostport, kTooManyColons));
      }
      return Fail(AddrError(hostport, kMissingPort));
    }
    // "[::1]:80": end is 4, so the host is the three bytes "::1".
    host = hostport.substr(1, end - 1);
    // The opening bracket and the one closing bracket are allowed; the checks below search only
    // past them.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return Fail(AddrError(hostport, kTooManyColons));
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Three extra bytes at most: two brackets and the colon.
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace quorix::base
