// Constants of the problem-report format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorix::prformat {

// The version of the problem-report format, written into a request's annotations under
// "format_version".
using FormatVersion = std::string_view;
inline constexpr FormatVersion CurrentFormatVersion = "v1";

// The paths put into every crash report, in this order.
inline std::vector<std::string> CommonFiles() { return {"/etc/quorix/quorix.json", "/etc/ovk-release"}; }

}  // namespace quorix::prformat
