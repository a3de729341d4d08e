/*
 * Reads the daemon's JSON-lines log from outside. ParseLog turns each line into a record,
 * CheckDaemonLog checks every line against the line format and returns one text per fault, and
 * Find looks up a record by message. CheckDaemonLog makes one pass over the lines, collecting the
 * instance ids each component wrote under and every parent reference. It checks the references
 * against those ids only after the last line, so a parent may write after the line that names it.
 */
#include "tests/harness/daemon_log.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

namespace quorix::harness {

// Splits on '\n' only. A text that ends in a line end yields no empty record after it, but an
// empty line inside the text still yields a record, so index i is always line i + 1.
std::vector<nlohmann::json> ParseLog(std::string_view text) {
  std::vector<nlohmann::json> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // With exceptions off, a line that is not JSON becomes a discarded value instead of throwing,
    // and it still takes its place in the result.
    out.push_back(nlohmann::json::parse(text.substr(pos, end - pos), nullptr, false));
    pos = end + 1;
  }
  return out;
}

namespace {

// No white space between the tokens of a JSON text.
bool compact(std::string_view line) {
  // Tracks whether the scan is inside a string, where blanks are content; a backslash skips the
  // next character, so an escaped quote does not end the string. Line ends never reach this scan,
  // since CheckDaemonLog splits on them.
  bool inString = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      return false;
    }
  }
  return true;
}

// "2006-01-02T15:04:05" with an optional fraction of 1 to 9 digits not ending in 0, then "Z" or
// "+hh:mm" / "-hh:mm".
bool rfc3339Nano(std::string_view t) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > t.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  if (!(digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) && t[10] == 'T' && digits(11, 2) &&
        t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2))) {
    return false;
  }
  // After the 19 fixed characters of date and time, i is where the optional fraction would start.
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    size_t n = 0;
    while (digits(i + 1 + n, 1)) ++n;
    // Here i is the dot, so t[i + n] is the last fraction digit: ".120Z" has n = 3 and ends in 0,
    // so it is refused, while ".12Z" passes.
    if (n == 0 || n > 9 || t[i + n] == '0') return false;
    i += 1 + n;
  }
  const std::string_view zone = t.substr(i);
  if (zone == "Z") return true;
  // An offset is exactly six characters, e.g. "+02:00". Its digits are checked in t at i + 1 and i
  // + 4, which are zone[1] and zone[4].
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(i + 1, 2) && zone[3] == ':' && digits(i + 4, 2);
}

}  // namespace

std::vector<std::string> CheckDaemonLog(std::string_view text) {
  static const std::set<std::string> kLevels = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  std::vector<std::string> faults;
  std::map<std::string, std::set<std::string>> instances;  // component -> instance ids
  struct parentRef {
    std::string parent, id, line;
    int n;
  };
  std::vector<parentRef> parents;
  size_t pos = 0;
  int n = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      faults.push_back("the last line has no line end");
      end = text.size();
    }
    const std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    ++n;
    auto fault = [&](const std::string& what) { faults.push_back(fmt::format("line {}: {}: {}", n, what, line)); };
    // ordered_json keeps the members in the order of the line, which the key-order check below
    // needs; plain json would hand them back already sorted.
    nlohmann::ordered_json rec = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!rec.is_object()) {
      fault("not a JSON object");
      continue;
    }
    if (!compact(line)) {
      fault("blank outside a string");
    }
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    // Equal neighbouring keys fail too, so the order has to be strictly ascending.
    if (!std::is_sorted(keys.begin(), keys.end()) || std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
      fault("members not in ascending byte order of their keys");
    }
    if (!rec.contains("time") || !rec["time"].is_string() || !rfc3339Nano(rec["time"].get<std::string>())) {
      fault("bad \"time\"");
    }
    if (!rec.contains("level") || !rec["level"].is_string() || !kLevels.contains(rec["level"].get<std::string>())) {
      fault("bad \"level\"");
    }
    if (!rec.contains("msg") || !rec["msg"].is_string()) {
      fault("no \"msg\"");
    }
    // Filled from every line, so the parent check after the loop sees ids written both before and
    // after a reference.
    if (rec.contains("component") && rec.contains("instance_id")) {
      instances[rec["component"].get<std::string>()].insert(rec["instance_id"].get<std::string>());
    }
    if (rec.contains("parent_id")) {
      if (!rec.contains("parent") || !rec["parent"].is_string() || !rec["parent_id"].is_string()) {
        fault("\"parent_id\" without a \"parent\" text");
      } else {
        parents.push_back({rec["parent"].get<std::string>(), rec["parent_id"].get<std::string>(), line, n});
      }
    }
    // A "fields.time" member is allowed only beside a "time" of the record itself, and likewise
    // for "level" and "msg".
    for (const char* own : {"time", "level", "msg"}) {
      if (rec.contains(std::string("fields.") + own) && !rec.contains(own)) fault("a \"fields.\" member without its own");
    }
  }
  for (const auto& p : parents) {
    // A parent that writes nothing of its own (one that only passes its identity on to what it
    // starts) cannot be checked; one that does must have written under that instance id.
    auto it = instances.find(p.parent);
    if (it != instances.end() && !it->second.contains(p.id)) {
      faults.push_back(fmt::format("line {}: parent {} {} has no record of its own: {}", p.n, p.parent, p.id, p.line));
    }
  }
  return faults;
}

int Find(const std::vector<nlohmann::json>& records, std::string_view msg, std::string_view component, int from) {
  // A negative `from` starts at the first record.
  for (int i = std::max(from, 0); i < static_cast<int>(records.size()); ++i) {
    const auto& r = records[i];
    // Records that are not objects, such as ParseLog's discarded values, are skipped.
    if (!r.is_object() || r.value("msg", "") != msg) continue;
    if (!component.empty() && r.value("component", "") != component) continue;
    return i;
  }
  return -1;
}

}  // namespace quorix::harness
