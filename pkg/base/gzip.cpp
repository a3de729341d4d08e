/*
 * Decompresses gzip with zlib's inflate in gzip-only mode. Open starts the stream and inflates
 * with Z_BLOCK until zlib marks the header done, keeping any output in pending; Read hands out
 * pending first, then inflates straight into the caller's buffer, refilling input from the source
 * through Fill. After a member ends, further input restarts inflate for another member. The first
 * failure is kept in err and returned by every later Read once pending is empty.
 */
#include "pkg/base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorix::base {
namespace {

// Size of the input buffer, and so the most asked of the source in one Fill.
constexpr size_t kInputSize = 64 * 1024;

Error UnexpectedEOF() { return NewError("unexpected EOF"); }

}  // namespace

// header is filled in by zlib once registered with inflateGetHeader; its done field turns nonzero
// when the header has been read. initialized tells the destructor whether inflateEnd is due.
struct GzipReader::State {
  z_stream strm{};
  gz_header header{};
  bool initialized = false;
  std::string input = std::string(kInputSize, '\0');
  std::string pending;      // output produced while the header was read
  size_t pending_pos = 0;
  bool source_eof = false;
  bool member_end = false;  // the last member ended; more input must start another one
  bool done = false;
  // The first failure; later Reads return it after pending is drained.
  Error err;
};

GzipReader::GzipReader(Reader& source) : source_(source), state_(std::make_unique<State>()) {}

GzipReader::~GzipReader() {
  // inflateEnd only after a successful inflateInit2, so a reader whose start failed frees nothing
  // from zlib.
  if (state_->initialized) {
    inflateEnd(&state_->strm);
  }
}

// Reads up to 64 KiB into input. A zero-byte read marks the source's end and still sets avail_in,
// to 0; a failed read returns the source's error and leaves the input as it was.
Error GzipReader::Fill() {
  State& s = *state_;
  auto got = source_.Read(s.input.data(), s.input.size());
  if (!got) {
    return got.error();
  }
  if (*got == 0) {
    s.source_eof = true;
  }
  s.strm.next_in = reinterpret_cast<Bytef*>(s.input.data());
  s.strm.avail_in = static_cast<uInt>(*got);
  return {};
}

// Turns zlib's result and message into the reader's texts: out of memory first whatever the
// message, then header faults, then trailer checks, and otherwise zlib's message after "flate:
// corrupt input", or that prefix alone.
Error GzipReader::InflateError(int code) {
  const State& s = *state_;
  const std::string_view msg = s.strm.msg != nullptr ? s.strm.msg : "";
  if (code == Z_MEM_ERROR) {
    return NewError("gzip: out of memory");
  }
  if (msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "unknown header flags set" || msg == "header crc mismatch") {
    return NewError("gzip: invalid header");
  }
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return NewError("gzip: invalid checksum");
  }
  if (msg.empty()) {
    return NewError("flate: corrupt input");
  }
  return NewError("flate: corrupt input: " + std::string(msg));
}

Result<std::unique_ptr<GzipReader>> GzipReader::Open(Reader& source) {
  std::unique_ptr<GzipReader> r(new GzipReader(source));
  State& s = *r->state_;
  // 16 + MAX_WBITS accepts only a gzip wrapper around the deflate data.
  if (inflateInit2(&s.strm, 16 + MAX_WBITS) != Z_OK) {
    return Fail(NewError("gzip: cannot start inflating"));
  }
  s.initialized = true;
  inflateGetHeader(&s.strm, &s.header);

  // Inflate with Z_BLOCK until the header is through; anything inflated meanwhile is kept.
  std::string out(16 * 1024, '\0');
  // Tells an empty source, which gives "EOF", from one cut off inside the header, which gives
  // "unexpected EOF".
  bool any_input = false;
  while (s.header.done == 0) {
    if (s.strm.avail_in == 0) {
      if (s.source_eof) {
        return Fail(any_input ? UnexpectedEOF() : NewError("EOF"));
      }
      if (Error e = r->Fill()) {
        return Fail(e);
      }
      any_input = any_input || s.strm.avail_in > 0;
      continue;
    }
    s.strm.next_out = reinterpret_cast<Bytef*>(out.data());
    s.strm.avail_out = static_cast<uInt>(out.size());
    // Z_BLOCK makes inflate return right after the header, and at block boundaries, so little
    // output accumulates before the loop sees header.done.
    const int ret = inflate(&s.strm, Z_BLOCK);
    // Output from this step, possibly a whole small member, waits in pending for the first Reads.
    s.pending.append(out.data(), out.size() - s.strm.avail_out);
    if (ret == Z_STREAM_END) {
      s.member_end = true;
      break;
    }
    // Z_BUF_ERROR means no progress was possible; the loop fetches more input and tries again.
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return Fail(r->InflateError(ret));
    }
  }
  return r;
}

Result<size_t> GzipReader::Read(char* buf, size_t n) {
  State& s = *state_;
  if (s.pending_pos < s.pending.size()) {
    const size_t count = std::min(n, s.pending.size() - s.pending_pos);
    std::memcpy(buf, s.pending.data() + s.pending_pos, count);
    s.pending_pos += count;
    return count;
  }
  if (s.err) {
    return Fail(s.err);
  }
  if (s.done) {
    return 0;
  }
  // avail_out is 32 bits wide, so larger requests are cut to UINT32_MAX and get a short read.
  n = std::min<size_t>(n, UINT32_MAX);
  s.strm.next_out = reinterpret_cast<Bytef*>(buf);
  s.strm.avail_out = static_cast<uInt>(n);
  while (true) {
    // Input is refilled whenever it runs out before the source's end; continue re-checks the state
    // with the new bytes.
    if (s.strm.avail_in == 0 && !s.source_eof) {
      if (Error e = Fill()) {
        s.err = e;
        return Fail(e);
      }
      continue;
    }
    // Once a member has ended, no input left is a clean end. Otherwise inflateReset makes inflate
    // expect a fresh gzip header, so bytes that are not one fail as an invalid header.
    if (s.member_end) {
      if (s.strm.avail_in == 0) {
        s.done = true;  // the source ended right after a member
        return 0;
      }
      // More bytes follow: they must be another member.
      inflateReset(&s.strm);
      s.member_end = false;
    }
    const int ret = inflate(&s.strm, Z_NO_FLUSH);
    // avail_out is set once before the loop, so this counts everything written into buf during
    // this call.
    const size_t produced = static_cast<size_t>(n - s.strm.avail_out);
    if (ret == Z_STREAM_END) {
      s.member_end = true;
      // Data is returned before the member end is acted on; the next Read finds member_end set.
      if (produced > 0) {
        return produced;
      }
      continue;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      s.err = InflateError(ret);
      // The failure is deferred behind data already produced: the caller gets the bytes now and
      // the stored error on the next Read.
      if (produced > 0) {
        return produced;
      }
      return Fail(s.err);
    }
    if (produced > 0) {
      return produced;
    }
    // No output, no input left and the source finished without a member end: the stream was cut
    // short.
    if (s.strm.avail_in == 0 && s.source_eof) {
      s.err = UnexpectedEOF();
      return Fail(s.err);
    }
  }
}

}  // namespace quorix::base
