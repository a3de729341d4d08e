// Reading the daemon's log from outside: its JSON lines, parsed, and the check of the line format
// that the problem reports and the tool's log viewer rely on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix::harness {

// The records of a log text, one per line (a line that does not parse is a discarded value).
std::vector<nlohmann::json> ParseLog(std::string_view text);

// The faults of the daemon's line format in a log text, one text per fault (none: the log is
// sound): every line a compact JSON object with its members in ascending byte order of their
// keys, "time" in RFC 3339 with up to nine fraction digits and no trailing zero, "level" one of
// the seven level names, a "msg", and every "parent_id" naming the "instance_id" of a record of
// the component that its "parent" names, whenever that component has records in the text.
std::vector<std::string> CheckDaemonLog(std::string_view text);

// The index of the first record with the message (and, when given, the component) at or after
// `from`; -1 when there is none.
int Find(const std::vector<nlohmann::json>& records, std::string_view msg, std::string_view component = {},
         int from = 0);

}  // namespace quorix::harness
