/*
 * Tests the pax header writer. Each case builds the headers of one entry, then checks the extended
 * header block, its length-prefixed records and padding, and the entry's ustar header field by
 * field. Helpers read ustar fields at fixed offsets and recompute the checksum independently of
 * the writer. Separate tests cover clamping of the ustar mtime field and paxTime's sign handling
 * for negative seconds with fractions.
 */
#include "pkg/problemreport/pax.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorix::problemreport::detail {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

// A ustar field up to its first NUL.
std::string field(const std::string& block, size_t at, size_t width) {
  std::string s = block.substr(at, width);
  // A field with no NUL, such as a full 100-byte name, gives find npos and so keeps all width
  // bytes.
  return s.substr(0, s.find('\0'));
}

// Checks the block's checksum and the fields every header of the stream shares.
void expectCommonFields(const std::string& block, const std::string& what) {
  SCOPED_TRACE(what);
  unsigned sum = 0;
  // The checksum bytes 148 to 155 count as spaces, matching the sum the writer took before it
  // filled that field.
  for (size_t i = 0; i < kTarBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  // The writer stores six octal digits and a NUL, so the field reads back up to that NUL as an
  // octal number.
  EXPECT_EQ(std::stoul(field(block, 148, 8), nullptr, 8), sum) << "checksum";
  // Mode 0400 is written as seven zero-padded octal digits before the closing NUL; owner and group
  // follow as zeros.
  EXPECT_EQ(field(block, 100, 8), "0000400");
  EXPECT_EQ(field(block, 108, 8), "0000000");
  EXPECT_EQ(field(block, 116, 8), "0000000");
  EXPECT_EQ(block.substr(257, 8), std::string("ustar\0" "00", 8));
  // User name at 265 and group name at 297 are never written, so they stay all NUL.
  EXPECT_EQ(field(block, 265, 32), "") << "no user name";
  EXPECT_EQ(field(block, 297, 32), "") << "no group name";
}

// The records of an extended header's data, each checked for its length.
Records parseRecords(std::string data) {
  Records out;
  while (!data.empty()) {
    size_t len = 0;
    // Reads the decimal length prefix; p stops at the first non-digit, which must be the
    // separating space.
    auto [p, ec] = std::from_chars(data.data(), data.data() + data.size(), len);
    EXPECT_EQ(ec, std::errc());
    EXPECT_EQ(*p, ' ');
    // The length must fit in the remaining data and land on the newline, which catches a length
    // that miscounts its own digits.
    if (len == 0 || len > data.size() || data[len - 1] != '\n') {
      ADD_FAILURE() << "bad record length " << len << " in: " << data;
      break;
    }
    size_t digits = static_cast<size_t>(p - data.data());
    // Skips the digits and the space, and drops the newline: len minus the digits, the space and
    // the newline is the key=value body.
    std::string rec = data.substr(digits + 1, len - digits - 2);
    size_t eq = rec.find('=');
    out.emplace_back(rec.substr(0, eq), rec.substr(eq + 1));
    data.erase(0, len);
  }
  return out;
}

TEST(PaxHeader, Fields) {
  const base::Time mtime = base::Time::Unix(1700000000, 120000000);
  const base::Time atime = base::Time::Unix(1700000001, 0);
  const base::Time ctime = base::Time::Unix(-2, 750000000);
  // -2 s plus 0.75 s is -1.25 s. The writer emits mtime, atime and ctime in that order, after any
  // path or size record.
  const Records times = {{"mtime", "1700000000.12"}, {"atime", "1700000001"}, {"ctime", "-1.25"}};
  // The path is 127 bytes: too long for the name field, but its last slash lies at 121, within the
  // 155-byte prefix. That leaves "f.log" as the name and the leading slash in the prefix.
  const std::string deepDir = "/" + std::string(120, 'd');
  const std::string longLeaf(101, 'l');

  struct Case {
    std::string what, path;
    int64_t size;
    std::string name, prefix, sizeField;  // the ustar fields
    Records extra;                        // records before the times
  };
  // Record lengths, e.g. a 989-byte path: the body is 1+4+1+989+1 = 996, and three digits make
  // 999. A 990-byte path gives 997, and 1000 would need four digits, so the length is 1001. For
  // the 101-byte path, the search starts after byte 0, so its only slash is never a split point.
  const Case cases[] = {
      {"short", "etc/quorix.json", 7, "etc/quorix.json", "", "00000000007", {}},
      {"absolute", "/etc/quorix.json", 0, "/etc/quorix.json", "", "00000000000", {}},
      {"100 bytes fill the name", std::string(100, 'n'), 512, std::string(100, 'n'), "", "00000001000", {}},
      {"split keeps the leading slash", deepDir + "/f.log", 1, "f.log", deepDir, "00000000001", {}},
      {"leaf over 100 bytes", "/var/" + longLeaf, 1, ("/var/" + longLeaf).substr(0, 100), "", "00000000001",
       {{"path", "/var/" + longLeaf}}},
      {"101 bytes, the only slash leading", "/" + std::string(100, 's'), 1, "/" + std::string(99, 's'), "",
       "00000000001", {{"path", "/" + std::string(100, 's')}}},
      {"over 255 bytes", "/" + std::string(200, 'a') + "/" + std::string(99, 'b'), 1, "/" + std::string(99, 'a'), "",
       "00000000001", {{"path", "/" + std::string(200, 'a') + "/" + std::string(99, 'b')}}},
      {"not ASCII", "/var/log/\xc3\xbc.log", 1, "/var/log/\xc3\xbc.log", "", "00000000001",
       {{"path", "/var/log/\xc3\xbc.log"}}},
      // Record lengths of 999 and 1001 bytes: the length's own digits push it over.
      {"record of 999 bytes", std::string(989, 'r'), 1, std::string(100, 'r'), "", "00000000001",
       {{"path", std::string(989, 'r')}}},
      {"record of 1001 bytes", std::string(990, 'r'), 1, std::string(100, 'r'), "", "00000000001",
       {{"path", std::string(990, 'r')}}},
      {"largest size of the octal field", "big", 077777777777, "big", "", "77777777777", {}},
      {"size over the octal field", "big", int64_t{1} << 33, "big", "", "00000000000", {{"size", "8589934592"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string h = paxEntryHeader({.path = c.path, .size = c.size, .mtime = mtime, .atime = atime, .ctime = ctime});
    ASSERT_EQ(h.size() % kTarBlock, 0u);
    ASSERT_GE(h.size(), 3 * kTarBlock);

    // The extended header.
    std::string x = h.substr(0, kTarBlock);
    expectCommonFields(x, "extended header");
    EXPECT_EQ(x[156], 'x');
    // 1700000000 in octal. The .12 fraction appears only in the mtime record.
    EXPECT_EQ(field(x, 136, 12), "14524770400") << "the entry's whole seconds";
    size_t dataLen = std::stoul(field(x, 124, 12), nullptr, 8);
    // One header block, then the record data rounded up to whole blocks, then the entry's header
    // block.
    ASSERT_EQ(h.size(), kTarBlock + (dataLen + kTarBlock - 1) / kTarBlock * kTarBlock + kTarBlock);
    // Every byte between the end of the records and the entry's header block must be zero.
    EXPECT_EQ(h.substr(kTarBlock + dataLen, h.size() - 2 * kTarBlock - dataLen),
              std::string(h.size() - 2 * kTarBlock - dataLen, '\0'))
        << "padding";
    Records want = c.extra;
    want.insert(want.end(), times.begin(), times.end());
    EXPECT_EQ(parseRecords(h.substr(kTarBlock, dataLen)), want);

    // The entry's own header.
    std::string u = h.substr(h.size() - kTarBlock);
    expectCommonFields(u, "entry header");
    EXPECT_EQ(u[156], '0');
    EXPECT_EQ(field(u, 0, 100), c.name);
    EXPECT_EQ(field(u, 345, 155), c.prefix);
    EXPECT_EQ(field(u, 124, 12), c.sizeField);
    EXPECT_EQ(field(u, 136, 12), "14524770400");
  }
}

// -315619200 is clamped to 0, and 2^34 to 077777777777, the largest 11-digit value. The pax
// records still carry the exact times.
TEST(PaxHeader, EntryHeaderTimeFieldStaysInRange) {
  for (auto [t, want] : {std::pair{base::Time::Unix(-315619200, 0), "00000000000"},
                         std::pair{base::Time::Unix(int64_t{1} << 34, 0), "77777777777"}}) {
    std::string h = paxEntryHeader({.path = "f", .size = 0, .mtime = t, .atime = t, .ctime = t});
    EXPECT_EQ(field(h.substr(h.size() - kTarBlock), 136, 12), want) << paxTime(t);
    // h starts with the extended header, which is written with the same clamped mtime.
    EXPECT_EQ(field(h, 136, 12), want);
  }
}

TEST(PaxHeader, Times) {
  const std::pair<base::Time, std::string> cases[] = {
      {base::Time::Unix(1700000000, 0), "1700000000"},
      {base::Time::Unix(1700000000, 500000000), "1700000000.5"},
      {base::Time::Unix(1700000000, 123456789), "1700000000.123456789"},
      {base::Time::Unix(0, 1), "0.000000001"},
      {base::Time::Unix(0, 0), "0"},
      {base::Time::Unix(-1, 0), "-1"},
      {base::Time::Unix(-1, 500000000), "-0.5"},
      {base::Time::Unix(-2, 750000000), "-1.25"},
      {base::Time::Unix(-315619200, 1), "-315619199.999999999"},
  };
  // Negative seconds borrow one second. For (-1, 500000000), sec becomes 0 and nsec 500000000,
  // giving "-0.5". For (-315619200, 1), sec becomes 315619199 and nsec 999999999.
  for (const auto& [t, want] : cases) EXPECT_EQ(paxTime(t), want);
}

}  // namespace
}  // namespace quorix::problemreport::detail
