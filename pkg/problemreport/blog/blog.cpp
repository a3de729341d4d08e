/*
 * Encodes and decodes the 24-byte block header field by field in little-endian order, and walks a
 * stream of blocks. Reader::NextBlock reads a full header, checks its magic, then seeks over the
 * rest of the block using the header's Size. Timestamps are microsecond counts turned into
 * base::Time, and String prints them in UTC.
 */
#include "pkg/problemreport/blog/blog.h"

#include <cstdio>
#include <cstring>

#include <fmt/core.h>

namespace quorix::problemreport::blog {

namespace {

template <class T>
T load(const char* p) {
  // Byte i goes to bits 8*i, so the first byte is the least significant. Each byte is widened
  // through unsigned char so a negative char does not spread sign bits.
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i));
  }
  return v;
}

template <class T>
void store(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  // Shifting the unsigned form keeps a negative value's two's-complement bytes, as for TsofMin.
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
}

// "2006-01-02 15:04:05.999999999" of a UTC instant.
std::string formatUTC(const base::Time& t) {
  std::string rfc = t.UTC().FormatRFC3339Nano();  // 2006-01-02T15:04:05.999999999Z
  // Drops the trailing Z and turns the date-time separator into a space, giving the layout above.
  if (!rfc.empty() && rfc.back() == 'Z') rfc.pop_back();
  if (rfc.size() > 10 && rfc[10] == 'T') rfc[10] = ' ';
  return rfc;
}

}  // namespace

const base::Error& ErrInvalidBlockHeader() {
  static const base::Error e = base::NewError("block header is invalid");
  return e;
}

const base::Error& ErrEndOfStream() {
  static const base::Error e = base::NewError("EOF");
  return e;
}

base::Time BlockTimestamp::Time() const {
  // Example: 1500000us gives 1 s and 500000us, that is 500000000 ns.
  return base::Time::Unix(static_cast<int64_t>(us / 1000000), static_cast<int64_t>(us % 1000000) * 1000);
}

std::string Lbhdr::String() const {
  return fmt::format("size={}, timestamp={} +0000 UTC, lost={}, flags=0x{:x} ver_magic=0x{:x}, tsof_min={}",
                     Size, formatUTC(Ts.Time()), Lost, Flags, VerMagic, TsofMin);
}

std::string Lbhdr::Encode() const {
  std::string out;
  out.reserve(LbhdrSize);
  store(out, Size);
  store(out, Ts.us);
  store(out, Lost);
  store(out, Flags);
  store(out, VerMagic);
  store(out, TsofMin);
  return out;
}

Lbhdr Lbhdr::Decode(const char (&b)[LbhdrSize]) {
  Lbhdr h;
  h.Size = load<uint32_t>(b + 0);
  h.Ts.us = load<uint64_t>(b + 4);
  h.Lost = load<uint32_t>(b + 12);
  h.Flags = load<uint16_t>(b + 16);
  h.VerMagic = load<uint16_t>(b + 18);
  // Read as unsigned and cast, so stored two's-complement bytes come back negative.
  h.TsofMin = static_cast<int32_t>(load<uint32_t>(b + 20));
  return h;
}

void Block::Write(std::string& out) const { out += Header.Encode(); }

base::Result<Block> Reader::NextBlock() {
  char buf[LbhdrSize];
  size_t got = 0;
  // Read may return fewer bytes than asked, so this loops until all 24 are in.
  while (got < sizeof(buf)) {
    auto n = r_.Read(buf + got, sizeof(buf) - got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      return base::Fail(got == 0 ? ErrEndOfStream() : base::NewError("unexpected EOF"));
    }
    got += *n;
  }
  Block b;
  b.Header = Lbhdr::Decode(buf);
  if (b.Header.VerMagic != Ver1Magic) return base::Fail(ErrInvalidBlockHeader());
  // Example: Size 4096 gives ((4096 >> 12) + 1) * 4096 - 24 = 8168 bytes to skip, which puts the
  // next header 8192 bytes after this one.
  int64_t skip = ((static_cast<int64_t>(b.Header.Size) >> 12) + 1) * alignment - LbhdrSize;
  auto pos = r_.Seek(skip, SEEK_CUR);
  if (!pos && !pos.error().Is(ErrEndOfStream())) return base::Fail(pos.error());
  return b;
}

}  // namespace quorix::problemreport::blog
