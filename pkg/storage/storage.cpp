#include "pkg/storage/storage.h"

#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/strings.h"

namespace quorix::storage {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The pieces of s between runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Decodes the octal escapes that the mount table uses for blank, tab, line feed and backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view code = s.substr(i + 1, 3);
      char c = 0;
      if (code == "040") {
        c = ' ';
      } else if (code == "011") {
        c = '\t';
      } else if (code == "012") {
        c = '\n';
      } else if (code == "134") {
        c = '\\';
      }
      if (c != 0) {
        out += c;
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

base::Result<std::string> FindMountPoint(std::string_view cluster_name, const std::string& mount_table) {
  auto data = base::ReadFile(mount_table);
  if (!data) {
    return base::Fail(base::Errorf("failed to read /proc/mounts: {}", data.error()));
  }
  const std::string source = "fendrake://" + std::string(cluster_name);
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) {
      continue;
    }
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() != 6) {
      return base::Fail(base::Errorf("wrong number of fields in a /proc/mountsrecord (expected 6, got {}): {}",
                                     fields.size(), line));
    }
    if (Unescape(fields[0]) == source) {
      return Unescape(fields[1]);
    }
  }
  return base::Fail(base::Errorf("mountpoint for {} is not found in /proc/mounts", cluster_name));
}

base::Result<uint64_t> GetClientId(std::string_view mount_point) {
  std::string dir(mount_point);
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  std::string path = dir.empty() ? std::string(".kestrand.info/clientid")
                                 : (dir == "/" ? std::string() : dir) + "/.kestrand.info/clientid";
  auto data = base::ReadFile(path);
  if (!data) {
    return base::Fail(data.error());
  }
  return base::ParseUint(base::TrimSpace(*data), 64);
}

}  // namespace quorix::storage
