/*
 * Tests GzipReader over ChunkReader sources, reading back with a buffer of the same size, so
 * header, block and member boundaries fall at many offsets. Covers concatenated and empty members
 * and the exact error texts for empty, plain, truncated, damaged and trailing input.
 */
#include "pkg/base/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pkg/base/chunk_reader.h"
#include "pkg/base/gzip_member.h"

namespace quorix::base {
namespace {

using testing::ChunkReader;
using testing::Gzip;

// Everything the gzip reader gives for input, read chunk bytes at a time on both sides.
Result<std::string> Gunzip(const std::string& input, size_t chunk) {
  ChunkReader source(input, chunk);
  auto r = GzipReader::Open(source);
  if (!r) {
    return Fail(r.error());
  }
  std::string out;
  std::string buf(chunk, '\0');
  while (true) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n) {
      return Fail(n.error());
    }
    // Read gives 0 only at a clean end of the stream.
    if (*n == 0) {
      return out;
    }
    out.append(buf.data(), *n);
  }
}

std::string Sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  }
  s.resize(n);
  return s;
}

TEST(GzipReader, ReadsOneAndConcatenatedMembers) {
  const std::string a = Sample(200000), b = "second member\n";
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
    // With one-byte chunks only the short member is checked, which keeps the run short.
    if (chunk == 1) {
      EXPECT_EQ(Gunzip(Gzip(b), chunk).value(), b);
      continue;
    }
    EXPECT_EQ(Gunzip(Gzip(a), chunk).value(), a) << chunk;
    // The empty member in the middle adds no bytes but must still be crossed.
    EXPECT_EQ(Gunzip(Gzip(a) + Gzip(b) + Gzip("") + Gzip(b), chunk).value(), a + b + b) << chunk;
    EXPECT_EQ(Gunzip(Gzip(""), chunk).value(), "");
  }
}

TEST(GzipReader, RefusesBadInput) {
  const std::string good = Gzip(Sample(5000));
  std::string bad_crc = good;
  // A gzip member ends with a 4-byte CRC-32 and then a 4-byte length: size-8 flips a CRC byte,
  // size-1 a length byte; both read as an invalid checksum.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_size = good;
  bad_size[bad_size.size() - 1] ^= 0x01;
  std::string bad_data = good;
  bad_data[10] = static_cast<char>(0xff);  // first block header: reserved block type
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "EOF"},
      {"plain text, not compressed", "gzip: invalid header"},
      {good.substr(0, 5), "unexpected EOF"},
      {good.substr(0, good.size() / 2), "unexpected EOF"},
      {good.substr(0, good.size() - 1), "unexpected EOF"},
      {bad_crc, "gzip: invalid checksum"},
      {bad_size, "gzip: invalid checksum"},
      {bad_data, "flate: corrupt input: invalid block type"},
      {good + "trailing garbage", "gzip: invalid header"},
      {good + good.substr(0, 1), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{3}, size_t{65536}}) {
      auto r = Gunzip(c.in, chunk);
      ASSERT_FALSE(r.has_value()) << c.want << " chunk " << chunk;
      EXPECT_EQ(r.error().text(), c.want) << "chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace quorix::base
