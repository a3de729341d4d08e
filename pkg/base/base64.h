// Standard base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quorix::base {

std::string Base64Encode(std::string_view data);

// Decodes padded standard base64. Line feeds and carriage returns are skipped; any other byte
// outside the alphabet, missing or misplaced padding, and text after the padding are errors:
// "illegal base64 data at input byte N" (N counts from 0).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace quorix::base
