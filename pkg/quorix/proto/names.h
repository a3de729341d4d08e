// The names that requests bring into the cluster state: resource ids and paths, node ids and
// addresses, role lists, host names and suspend token ids and descriptions. The master hands
// several of them to the "schedule" script as lines of text, and the tool's views show them on
// terminals, so none of them may hold a control character.
#pragma once

#include <string_view>

namespace quorix::proto {

// True when s holds a control character: a byte below 0x20, DEL (0x7F), or a code point from
// U+0080 to U+009F. Bytes that are not valid UTF-8 are no control characters here.
bool HasControlCharacter(std::string_view s);

}  // namespace quorix::proto
