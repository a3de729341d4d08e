/*
 * Tests the timestamp decoders, the forward seeker and the zstd reader on in-memory input. Each
 * test builds its input as a string, reads it through a StringReader and checks either the decoded
 * time or the exact error text. The fixture fixes the process's local zone before each test, so
 * plain-text layouts without a zone always resolve to +03:00. Helpers build real zstd frames with
 * the library's one-shot compressor and block headers through blog::Lbhdr.
 */
#include "pkg/problemreport/decoder.h"

#include <zstd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "pkg/problemreport/blog/blog.h"
#include "pkg/problemreport/layout.h"
#include "pkg/problemreport/signature/signature.h"
#include "pkg/problemreport/testing.h"

namespace quorix::problemreport {
namespace {

namespace sig = signature;

using testing::re;

// Wraps the string in a reader owned by this call, so each decoder run starts at byte 0 of fresh
// input.
base::Result<base::Time> decode(const TimestampDecoder& d, std::string data) {
  base::StringReader r(std::move(data));
  return d(r);
}

// Builds one complete frame at level 3. The bound sizes the buffer so the compressor has room for
// any input, and the string is then trimmed to the bytes actually written.
std::string zstdFrame(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  out.resize(n);
  return out;
}

// Builds an encoded header whose timestamp is us microseconds. Size is the block length that the
// decoder must seek past, and magic lets a test write a header with a wrong version.
std::string blogHeader(uint64_t us, uint32_t size = 0, uint16_t magic = blog::Ver1Magic) {
  blog::Lbhdr h;
  h.Size = size;
  h.Ts.us = us;
  h.VerMagic = magic;
  return h.Encode();
}

class DecoderTest : public ::testing::Test {
 protected:
  // TZ takes effect only after tzset. "QRX-3" is a POSIX zone three hours east of UTC with no
  // daylight rule, which is why every local expectation ends in +03:00.
  void SetUp() override {
    ::setenv("TZ", "QRX-3", 1);
    ::tzset();
  }
  // Group 1 is the first 19 characters, and only when all of them are digits, colons, dashes or
  // spaces. Other lines do not match and are skipped, not treated as fatal.
  TimestampDecoder storage = PlainTextDecoder(re(R"(^([0-9:\- ]{19}))"), std::string(sig::StorageLogLayout));
  // Group 1 is the whole line, so any byte left over after the date (such as an undropped \r)
  // would make the layout fail.
  TimestampDecoder wholeLine = PlainTextDecoder(re(R"(^(.*)$)"), std::string(sig::StorageLogLayout));
};

TEST_F(DecoderTest, PlainTextTakesTheFirstLineThatParses) {
  auto t = decode(storage, "no time here\n12:00:00 not a date either\n2024-05-06 07:08:09 first\n2024-05-06 08:00:00 second\n");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->FormatRFC3339(), "2024-05-06T07:08:09+03:00");

  // A carriage return before the line feed is not part of the line.
  t = decode(wholeLine, "garbage\r\n2024-05-06 07:08:09\r\n");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->FormatRFC3339(), "2024-05-06T07:08:09+03:00");

  // A last line without a line feed counts.
  t = decode(wholeLine, "x\n2024-05-06 07:08:09");
  ASSERT_TRUE(t) << t.error().text();

  // An expression without a group never dates a line.
  t = decode(PlainTextDecoder(re(R"(^[0-9:\- ]{19})"), std::string(sig::StorageLogLayout)), "2024-05-06 07:08:09\n");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(errNotFound()));
}

TEST_F(DecoderTest, LineLimits) {
  std::string noise;
  // 999 noise lines put the stamped line at position 1000, the last one the limit still reads.
  for (int i = 0; i < 999; ++i) noise += "no timestamp on this line\n";
  const std::string stamped = "2024-05-06 07:08:09 here\n";

  EXPECT_TRUE(decode(storage, noise + stamped)) << "the 1000th line is still read";

  auto t = decode(storage, noise + "one more\n" + stamped);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(errLineLimit()));
  EXPECT_EQ(t.error().text(), "reached limit of invalid lines");

  // Input that ends right after the thousandth line gives not-found, so the limit error needs a
  // 1001st line to exist.
  t = decode(storage, noise + "one more\n");  // exactly 1000 lines, then the end
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "valid timestamp not found");

  // The 64 KiB cap counts the line without its line feed. 65535 bytes pass, while 65536 end the
  // search with the scanner's error even though a stamped line follows.
  EXPECT_TRUE(decode(storage, std::string(65535, 'x') + "\n" + stamped)) << "a 65535-byte line fits";
  t = decode(storage, std::string(65536, 'x') + "\n" + stamped);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "bufio.Scanner: token too long");
}

TEST_F(DecoderTest, JSONLinesSkipWhatIsNotAStringMember) {
  auto d = JSONDecoder("time", std::string(sig::DaemonLogLayout));
  // Each line before the match breaks one rule: not JSON, an array, a null member, a number
  // member, a missing member, two objects on one line, or a string the layout cannot read. The
  // match also ends in \r, which is dropped.
  auto t = decode(d,
                  "not json\n"
                  "[\"time\"]\n"
                  "{\"time\":null}\n"
                  "{\"time\":5}\n"
                  "{\"other\":\"2024-05-06T07:08:09Z\"}\n"
                  "{\"time\":\"2024-05-06T07:08:09Z\"} {\"time\":\"2024-05-06T07:08:09Z\"}\n"
                  "{\"time\":\"yesterday\"}\n"
                  "{\"level\":\"info\",\"time\":\"2024-05-06T07:08:09.5+02:00\"}\r\n"
                  "{\"time\":\"2024-05-06T09:00:00Z\"}\n");
  ASSERT_TRUE(t) << t.error().text();
  // The offset written in the text is kept rather than converted to local time, and the half
  // second is preserved.
  EXPECT_EQ(t->FormatRFC3339Nano(), "2024-05-06T07:08:09.5+02:00");

  t = decode(d, "{\"time\":null}\n");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(errNotFound()));
}

TEST_F(DecoderTest, BlockLogFirstHeader) {
  // Not seekable: the forward seeker skips to the next block, and running out is fine.
  auto t = decode(BlogDecoder, blogHeader(1715000000123456ULL, 1 << 20) + "tail");
  ASSERT_TRUE(t) << t.error().text();
  // 1715000000 seconds is 2024-05-06 12:53:20 UTC. The remaining 123456 microseconds appear as
  // .123456, and the zone is UTC, not the fixture's local zone.
  EXPECT_EQ(t->FormatRFC3339Nano(), "2024-05-06T12:53:20.123456Z");

  // A header cut to its first 23 bytes does not decode; only the failure itself is checked.
  t = decode(BlogDecoder, blogHeader(1).substr(0, 23));
  EXPECT_FALSE(t);
  // Magic 0 is refused with the header error even though the timestamp field is filled.
  t = decode(BlogDecoder, blogHeader(1, 0, 0));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "block header is invalid");
}

TEST(ForwardSeeker, OnlyForward) {
  base::StringReader r(std::string(10000, 'a') + "b");
  forwardSeeker f(r);
  // Skipping 10000 bytes consumes every 'a'. The result is 0 because the seeker never reports a
  // real position.
  auto pos = f.Seek(10000, SEEK_CUR);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 0);
  char c = 0;
  ASSERT_EQ(*f.Read(&c, 1), 1u);
  EXPECT_EQ(c, 'b');
  // Backward, absolute and end-relative seeks are each refused, even with an offset of 0.
  for (auto [off, whence] : {std::pair{-1, SEEK_CUR}, std::pair{0, SEEK_SET}, std::pair{0, SEEK_END}}) {
    auto p = f.Seek(off, whence);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "can only seek forward from the current position");
  }
  // Only the 'b' was left and it has already been read, so skipping one more byte hits the end of
  // the stream.
  auto past = f.Seek(1, SEEK_CUR);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(blog::ErrEndOfStream()));
}

TEST(Zstd, ReadsFramesAndNoticesTruncation) {
  // Two frames placed back to back must decode as one continuous stream.
  std::string a(100000, 'a'), b = "second frame\n";
  base::StringReader src(zstdFrame(a) + zstdFrame(b));
  ZstdReader z(src);
  auto all = base::ReadAll(z);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, a + b);

  std::string frame = zstdFrame(a);
  // Dropping the last 3 bytes leaves the frame unfinished.
  base::StringReader cut(frame.substr(0, frame.size() - 3));
  ZstdReader z2(cut);
  auto part = base::ReadAll(z2);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().text(), "unexpected EOF");

  // Text that is not zstd fails with a message that starts with the zstd prefix.
  base::StringReader junk("this is not zstd");
  ZstdReader z3(junk);
  auto bad = base::ReadAll(z3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("zstd: ")) << bad.error().text();

  // A frame that declares 33,558,518 bytes of content and holds two empty blocks: the stream
  // decoder ends it without a word, one call of libzstd calls it corrupt.
  base::StringReader shorter(
      std::string("\x28\xb5\x2f\xfd\x90\x21\xf6\x0f\x00\x02\x00\x00\x00\x01\x00\x00", 16));
  // The reader must report this frame as corrupt rather than return its empty content as a normal
  // end.
  ZstdReader z5(shorter);
  auto lying = base::ReadAll(z5);
  ASSERT_FALSE(lying);
  EXPECT_EQ(lying.error().text(), "zstd: Data corruption detected");

  // Empty input holds zero frames, which gives an empty result rather than the truncation error.
  base::StringReader empty("");
  ZstdReader z4(empty);
  auto none = base::ReadAll(z4);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

}  // namespace
}  // namespace quorix::problemreport
