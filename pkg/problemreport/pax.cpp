#include "pkg/problemreport/pax.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/core.h>

namespace quorix::problemreport::detail {

namespace {

// Field offsets and widths of a ustar header.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kUid = 108, kGid = 116, kSmallNumLen = 8;
constexpr size_t kSize = 124, kMtime = 136, kBigNumLen = 12;
constexpr size_t kChksum = 148, kChksumLen = 8;
constexpr size_t kTypeflag = 156;
constexpr size_t kMagic = 257;  // "ustar\0" and the version "00"
constexpr size_t kDevMajor = 329, kDevMinor = 337;
constexpr size_t kPrefix = 345, kPrefixLen = 155;

// The largest value of a 12-byte octal field (11 digits and a NUL).
constexpr int64_t kBigNumMax = 077777777777;

void putString(std::string& h, size_t at, size_t width, std::string_view s) {
  s.copy(h.data() + at, std::min(width, s.size()));
}

// Zero-padded octal digits filling all of the field but its closing NUL.
void putOctal(std::string& h, size_t at, size_t width, int64_t v) {
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(h.data() + at, digits.data(), width - 1);
}

// A ustar header block with its checksum.
std::string ustarHeader(std::string_view name, std::string_view prefix, char type, int64_t size, int64_t mtime) {
  std::string h(kTarBlock, '\0');
  putString(h, kName, kNameLen, name);
  putOctal(h, kMode, kSmallNumLen, 0400);
  putOctal(h, kUid, kSmallNumLen, 0);
  putOctal(h, kGid, kSmallNumLen, 0);
  putOctal(h, kSize, kBigNumLen, size);
  putOctal(h, kMtime, kBigNumLen, std::clamp<int64_t>(mtime, 0, kBigNumMax));
  h[kTypeflag] = type;
  putString(h, kMagic, 8, std::string_view("ustar\0" "00", 8));
  putOctal(h, kDevMajor, kSmallNumLen, 0);
  putOctal(h, kDevMinor, kSmallNumLen, 0);
  putString(h, kPrefix, kPrefixLen, prefix);
  // The checksum counts its own field as eight spaces.
  std::memset(h.data() + kChksum, ' ', kChksumLen);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + kChksum, chk.data(), 6);
  h[kChksum + 6] = '\0';
  return h;
}

bool isPlainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
}

// Splits a path into the ustar name and prefix fields (prefix + "/" + name); false when it does
// not fit. A non-empty prefix is needed to keep a leading slash.
bool splitUstar(std::string_view path, std::string_view& name, std::string_view& prefix) {
  if (path.size() <= kNameLen) {
    name = path;
    prefix = {};
    return true;
  }
  for (size_t i = path.find('/', 1); i != std::string_view::npos && i <= kPrefixLen; i = path.find('/', i + 1)) {
    size_t rest = path.size() - i - 1;
    if (rest > 0 && rest <= kNameLen) {
      prefix = path.substr(0, i);
      name = path.substr(i + 1);
      return true;
    }
  }
  return false;
}

// "<length> <key>=<value>\n", the length counting the whole record with its own digits.
void appendRecord(std::string& out, std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + 1;
  // Only fmt's non-template entry points: the system library's template instances do not link
  // with every compiler's name mangling (clang, in the fuzz build).
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  out += fmt::format("{} {}={}\n", len, key, value);
}

}  // namespace

std::string paxTime(const base::Time& t) {
  int64_t sec = t.UnixSeconds();
  int64_t nsec = t.Nanoseconds();
  if (nsec == 0) return fmt::format("{}", sec);
  std::string sign;
  if (sec < 0) {  // sec + nsec/1e9 = -((-sec - 1) + (1e9 - nsec)/1e9)
    sign = "-";
    sec = -(sec + 1);
    nsec = 1000000000 - nsec;
  }
  std::string frac = fmt::format("{:09d}", nsec);
  frac.erase(frac.find_last_not_of('0') + 1);
  return fmt::format("{}{}.{}", sign, sec, frac);
}

std::string paxEntryHeader(const paxEntry& e) {
  std::string_view name, prefix;
  bool fits = splitUstar(e.path, name, prefix);
  std::string records;
  if (!fits || !isPlainASCII(e.path)) appendRecord(records, "path", e.path);
  if (!fits) {
    name = e.path.substr(0, kNameLen);
    prefix = {};
  }
  bool bigSize = e.size > kBigNumMax;
  if (bigSize) appendRecord(records, "size", fmt::format("{}", e.size));
  appendRecord(records, "mtime", paxTime(e.mtime));
  appendRecord(records, "atime", paxTime(e.atime));
  appendRecord(records, "ctime", paxTime(e.ctime));

  // The extended header is named after the entry's base name, as a reader that does not know
  // pax headers would extract it.
  std::string_view base = e.path.substr(e.path.rfind('/') + 1);
  std::string xName = "PaxHeaders/" + std::string(base.substr(0, kNameLen - 11));
  int64_t mtime = e.mtime.UnixSeconds();

  std::string out = ustarHeader(xName, {}, 'x', static_cast<int64_t>(records.size()), mtime);
  out += records;
  out.append(paxPadding(static_cast<int64_t>(records.size())), '\0');
  out += ustarHeader(name, prefix, '0', bigSize ? 0 : e.size, mtime);
  return out;
}

}  // namespace quorix::problemreport::detail
