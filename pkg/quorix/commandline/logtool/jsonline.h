// Reading one log line as a JSON object while keeping each member's value as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quorix::commandline::logtool::detail {

struct Member {
  std::string key;       // decoded
  std::string_view raw;  // the value's text exactly as in the line, without the white space around it
};

// Reads text as exactly one JSON value (RFC 8259; white space around it allowed; bytes that are
// not valid UTF-8 are taken inside strings) that must be an object, and gives its members in the
// order of the text. A key that comes again keeps its first place and takes the later value.
// Nesting is followed without recursion, at most 10000 levels deep. Failures read like
// "invalid character 'x' looking for beginning of value", "unexpected end of JSON input",
// "invalid character 'x' after top-level value", "exceeded max depth", or, for a valid value
// that is no object, "json: cannot unmarshal array into value of type map[string]json.RawMessage".
base::Result<std::vector<Member>> ScanObject(std::string_view text);

// The text of a JSON string literal (with its quotes) that ScanObject accepted. Escapes are
// resolved (a surrogate pair to its code point); lone surrogates and bytes that are not valid
// UTF-8 become U+FFFD.
std::string DecodeString(std::string_view raw);

// "string", "number", "bool", "array", "object" or "null" for the text of a valid JSON value.
std::string_view KindOf(std::string_view raw);

}  // namespace quorix::commandline::logtool::detail
