/*
 * Checks the header's byte layout, its time and string forms, and the reader's walk and refusals
 * over an in-memory stream.
 */
#include "pkg/problemreport/blog/blog.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace quorix::problemreport::blog {
namespace {

// An in-memory stream that reads and seeks like a file.
class memFile : public ReadSeeker {
 public:
  explicit memFile(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // At or past the end, Read gives 0 bytes, which the reader takes as the end of the stream.
    if (pos_ >= data_.size()) return 0;
    size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  base::Result<int64_t> Seek(int64_t off, int whence) override {
    int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(pos_) : whence == SEEK_END ? static_cast<int64_t>(data_.size()) : 0;
    // Any position is accepted, including past the end, so Seek never fails here.
    pos_ = static_cast<size_t>(base + off);
    return static_cast<int64_t>(pos_);
  }
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

Lbhdr header(uint32_t size, uint64_t us, uint16_t magic = Ver1Magic) {
  Lbhdr h;
  h.Size = size;
  h.Ts.us = us;
  h.Lost = 7;
  h.Flags = 0x12;
  h.VerMagic = magic;
  // A negative TsofMin checks that the signed field survives encoding.
  h.TsofMin = -60;
  return h;
}

TEST(BlogHeader, PackedLittleEndianLayout) {
  Lbhdr h = header(0x01020304, 0x1112131415161718ULL);
  std::string b = h.Encode();
  // The expected bytes are each field in header order, least significant byte first.
  const std::string want(
      "\x04\x03\x02\x01"
      "\x18\x17\x16\x15\x14\x13\x12\x11"
      "\x07\x00\x00\x00"
      "\x12\x00"
      "\xe1\xbb"
      "\xc4\xff\xff\xff",
      24);
  EXPECT_EQ(b, want);
  char raw[LbhdrSize];
  b.copy(raw, sizeof(raw));
  Lbhdr back = Lbhdr::Decode(raw);
  // Decoding and encoding again gives the same 24 bytes.
  EXPECT_EQ(back.Encode(), b);
  EXPECT_EQ(back.TsofMin, -60);

  std::string viaBlock;
  Block{h}.Write(viaBlock);
  EXPECT_EQ(viaBlock, want);
}

TEST(BlogHeader, TimeAndString) {
  Lbhdr h = header(4096, 1700000000123456ULL);
  EXPECT_EQ(h.Ts.Time().FormatRFC3339Nano(), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(h.String(),
            "size=4096, timestamp=2023-11-14 22:13:20.123456 +0000 UTC, lost=7, flags=0x12 ver_magic=0xbbe1, "
            "tsof_min=-60");
}

TEST(BlogReader, WalksBlocksByTheirSize) {
  // Block 1 at 0 with Size 4096 (next block 8192 bytes on), block 2 at 8192 with Size 100 (next
  // 4096 bytes on), then the stream ends inside the skipped area of block 3.
  std::string data = header(4096, 1000000).Encode();
  data.resize(8192, 'x');
  data += header(100, 2000000).Encode();
  data.resize(8192 + 4096, 'y');
  // Size 1 << 20 skips (256 + 1) * 4096 - 24 bytes, far past the short tail.
  data += header(1 << 20, 3000000).Encode();
  data += "short tail";
  memFile f(data);
  Reader r = NewReader(f);

  auto b1 = r.NextBlock();
  ASSERT_TRUE(b1) << b1.error().text();
  EXPECT_EQ(b1->Header.Ts.Time().UnixSeconds(), 1);
  EXPECT_EQ(f.pos(), 8192u);
  auto b2 = r.NextBlock();
  ASSERT_TRUE(b2) << b2.error().text();
  EXPECT_EQ(b2->Header.Ts.Time().UnixSeconds(), 2);
  EXPECT_EQ(f.pos(), 8192u + 4096u);
  auto b3 = r.NextBlock();  // its skip runs past the end: not an error
  ASSERT_TRUE(b3) << b3.error().text();
  EXPECT_EQ(b3->Header.Ts.Time().UnixSeconds(), 3);
  auto end = r.NextBlock();
  // The third skip left the position past the end, so Read gives 0 bytes at once and NextBlock
  // fails with the end-of-stream error.
  ASSERT_FALSE(end);
}

TEST(BlogReader, RefusesShortAndForeignHeaders) {
  {
    // 23 of the 24 header bytes: some bytes were read before the end, hence "unexpected EOF".
    memFile f(header(0, 1).Encode().substr(0, 23));
    auto b = NewReader(f).NextBlock();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "unexpected EOF");
  }
  {
    // An empty stream ends before any header byte, giving ErrEndOfStream itself.
    memFile f("");
    auto b = NewReader(f).NextBlock();
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(ErrEndOfStream()));
  }
  // Ver0Magic and the value one above Ver1Magic both fail the magic check.
  for (uint16_t magic : {Ver0Magic, uint16_t{0xBBE2}}) {
    memFile f(header(0, 1, magic).Encode());
    auto b = NewReader(f).NextBlock();
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(ErrInvalidBlockHeader()));
    EXPECT_EQ(b.error().text(), "block header is invalid");
  }
}

}  // namespace
}  // namespace quorix::problemreport::blog
