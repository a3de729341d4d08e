// Block logs (".blog"): a log file made of blocks, each starting with a 24-byte little-endian
// header that dates the block and gives the distance to the next one.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/time.h"

namespace quorix::problemreport::blog {

inline constexpr int64_t LbhdrSize = 24;  // packed size of a block header
inline constexpr int64_t alignment = 4096;
inline constexpr uint16_t Ver0Magic = 0;      // the older header version; refused
inline constexpr uint16_t Ver1Magic = 48097;  // 0xBBE1

// "block header is invalid": a header whose magic is not Ver1Magic.
const base::Error& ErrInvalidBlockHeader();

// The end of a stream met while seeking forward ("EOF"). A seek that meets it is not a failure
// for the block reader.
const base::Error& ErrEndOfStream();

// A stream that reads and seeks (whence as lseek: SEEK_SET, SEEK_CUR, SEEK_END). Seek gives the
// new position.
class ReadSeeker : public base::Reader {
 public:
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// Microseconds since 1970-01-01 00:00:00 UTC.
struct BlockTimestamp {
  uint64_t us = 0;
  // The instant in UTC.
  base::Time Time() const;
};

// The block header, in file order.
struct Lbhdr {
  uint32_t Size = 0;  // the next block starts ((Size >> 12) + 1) * 4096 bytes after this one
  BlockTimestamp Ts;
  uint32_t Lost = 0;
  uint16_t Flags = 0;
  uint16_t VerMagic = 0;
  int32_t TsofMin = 0;

  // "size=%d, timestamp=%s, lost=%d, flags=0x%x ver_magic=0x%x, tsof_min=%d"; the timestamp
  // in UTC as "2006-01-02 15:04:05.999999999 +0000 UTC".
  std::string String() const;
  // The 24 packed little-endian bytes.
  std::string Encode() const;
  static Lbhdr Decode(const char (&b)[LbhdrSize]);
};

struct Block {
  Lbhdr Header;
  // Writes the header's 24 bytes to out.
  void Write(std::string& out) const;
};

// Walks the blocks of a stream positioned at a block header.
class Reader {
 public:
  explicit Reader(ReadSeeker& r) : r_(r) {}

  // Reads the next header and moves the stream to the header after it. A stream that ends
  // inside the header gives "EOF" (nothing read) or "unexpected EOF"; a wrong magic gives
  // ErrInvalidBlockHeader(); running past the end of the stream while seeking is not an error.
  base::Result<Block> NextBlock();

 private:
  ReadSeeker& r_;
};

// Makes a Reader over a stream positioned at a block header.
inline Reader NewReader(ReadSeeker& r) { return Reader(r); }

}  // namespace quorix::problemreport::blog
