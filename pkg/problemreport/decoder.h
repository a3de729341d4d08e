// Reading the first timestamp of a log: plain text, JSON lines and block logs, and the
// decompressing streams that compressed logs are read through.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/time.h"
#include "pkg/problemreport/blog/blog.h"

namespace quorix::problemreport {

// The first valid timestamp of a stream, read from its start.
using TimestampDecoder = std::function<base::Result<base::Time>(base::Reader&)>;

// The line decoders give up after this many lines without a timestamp.
inline constexpr int DecodeLinesLimit = 1000;

const base::Error& errNotFound();   // "valid timestamp not found"
const base::Error& errLineLimit();  // "reached limit of invalid lines"

// Lines (split at "\n", one "\r" before it dropped, at most 64 KiB each): group 1 of the first
// line that re matches, read with layout (layout notation of layout.h; local time when the
// layout has no zone). A line of 64 KiB or more ends the search with the scanner's error.
TimestampDecoder PlainTextDecoder(std::shared_ptr<const re2::RE2> re, std::string layout);

// The same line loop over JSON lines: the member `field` of the first line that is one JSON
// object whose member is a string that layout reads. Other lines are skipped.
TimestampDecoder JSONDecoder(std::string field, std::string layout);

// The time of the first block header of a block log. A stream that cannot seek is read through
// a forward-seeking adapter.
base::Result<base::Time> BlogDecoder(base::Reader& r);

// Makes a read-only stream seekable forward: Seek accepts only offsets >= 0 from the current
// position ("can only seek forward from the current position") and reads and discards the bytes;
// running into the end of the stream gives blog::ErrEndOfStream(). Seek reports position 0.
class forwardSeeker : public blog::ReadSeeker {
 public:
  explicit forwardSeeker(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  base::Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  base::Reader& r_;
};

// Decompresses a zstd stream (one or more frames) read from another reader, which must outlive
// it. A stream cut inside a frame gives "unexpected EOF"; damaged data "zstd: <reason>", also a
// frame whose content is not as long as its header declares ("zstd: Data corruption detected").
class ZstdReader : public base::Reader {
 public:
  explicit ZstdReader(base::Reader& source);
  ~ZstdReader() override;
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct State;
  base::Reader& source_;
  std::unique_ptr<State> st_;
};

}  // namespace quorix::problemreport
