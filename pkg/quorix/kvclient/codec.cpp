/*
 * Compresses and decompresses stored values with zlib. Whole buffers go through `Inflate` and
 * `Deflate`, which feed zlib slices of at most `kMaxChunk` because its counters are `uInt`. Each
 * writes through a `pump` lambda inside `resize_and_overwrite`, so the string holds only bytes
 * zlib produced. `Encoder` keeps one deflate stream for reuse: `begin` resets it, the writer's
 * sink feeds text through `feed`, and `finish` ends the stream. `ThreadEncoder` gives each thread
 * its own. `Unmarshal` inflates, parses a JSON document and passes its root to the caller's decode
 * function.
 */
#include "pkg/quorix/kvclient/codec.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "pkg/base/json_read.h"

namespace quorix::kvclient {
namespace detail {

namespace {

// zlib takes sizes as uInt: larger inputs go in slices.
constexpr size_t kMaxChunk = UINT_MAX / 2;

// `initialized` is set only after `deflateInit` returns Z_OK, so the destructor ends only a stream
// that was started.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (initialized) deflateEnd(&strm);
  }
  z_stream strm{};
  bool initialized = false;
};

class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (initialized) inflateEnd(&strm);
  }
  z_stream strm{};
  bool initialized = false;
};

// Maps zlib's code and message to fixed texts for memory, dictionary, header and checksum
// failures. Any other failure reads "flate: corrupt input", with zlib's message appended when
// there is one.
base::Error StreamError(int code, const z_stream& strm) {
  const std::string_view msg = strm.msg != nullptr ? strm.msg : "";
  if (code == Z_MEM_ERROR) {
    return base::NewError("zlib: out of memory");
  }
  if (code == Z_NEED_DICT) {
    return base::NewError("zlib: invalid dictionary");
  }
  if (msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "invalid window size") {
    return base::NewError("zlib: invalid header");
  }
  if (msg == "incorrect data check") {
    return base::NewError("zlib: invalid checksum");
  }
  if (msg.empty()) {
    return base::NewError("flate: corrupt input");
  }
  return base::NewError("flate: corrupt input: " + std::string(msg));
}

}  // namespace

// Inflates the whole stream into out, up to kMaxInflated bytes; bytes after its end are ignored.
base::Error Inflate(std::string_view data, std::string& out) {
  // Empty input is an error, not an empty value.
  if (data.empty()) {
    return base::NewError("EOF");
  }
  Inflater z;
  if (inflateInit(&z.strm) != Z_OK) {
    return base::NewError("zlib: cannot start inflating");
  }
  z.initialized = true;

  bool finished = false;
  base::Error err;
  // Inflates into buf[produced, cap); gives the new end. Output space is never filled in
  // beforehand: the text is megabytes for a large cluster.
  auto pump = [&](char* buf, size_t cap, size_t produced) -> size_t {
    while (!finished && !err && produced < cap) {
      // A new slice is handed over only after zlib has consumed the last one; an input one byte
      // over `kMaxChunk` goes in two slices.
      if (z.strm.avail_in == 0 && !data.empty()) {
        const size_t n = std::min(kMaxChunk, data.size());
        z.strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.strm.avail_in = static_cast<uInt>(n);
        data.remove_prefix(n);
      }
      const size_t room = std::min(kMaxChunk, cap - produced);
      z.strm.next_out = reinterpret_cast<Bytef*>(buf + produced);
      z.strm.avail_out = static_cast<uInt>(room);
      const int ret = inflate(&z.strm, Z_NO_FLUSH);
      produced += room - z.strm.avail_out;
      if (ret == Z_STREAM_END) {
        finished = true;
      } else if (ret == Z_BUF_ERROR && z.strm.avail_in == 0 && data.empty()) {
        err = base::NewError("unexpected EOF");
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        err = StreamError(ret, z.strm);
      }
    }
    return produced;
  };
  // Records compress to about a quarter: start with room for eight times the input, and when
  // that is not enough, with room for the most a value may take (one byte more tells a stream
  // that goes beyond it). Memory is only taken where the text is written.
  constexpr size_t kRoom = kMaxInflated + 1;
  out.clear();
  // The first size is max(16 KiB, 8 × input), capped at `kRoom`. A 1,000-byte input gets 16,384
  // bytes, and a 4 KiB input gets 32 KiB.
  out.resize_and_overwrite(std::min(kRoom, std::max<size_t>(16 * 1024, data.size() * 8)),
                           [&](char* buf, size_t cap) { return pump(buf, cap, 0); });
  // The first pass filled its room without reaching the stream's end, so the room grows to the
  // limit and continues from `produced`.
  if (!finished && !err && out.size() < kRoom) {
    const size_t produced = out.size();
    out.resize_and_overwrite(kRoom, [&](char* buf, size_t cap) { return pump(buf, cap, produced); });
  }
  // After the second pass, an unfinished stream has filled all of `kRoom`. More than
  // `kMaxInflated` bytes therefore means the value goes beyond the limit.
  if (!err && out.size() > kMaxInflated) {
    out.clear();
    err = base::NewError("value inflates to more than " + std::to_string(kMaxInflated) + " bytes");
  }
  return err;
}

// Compresses `text` followed by `tail` as one stream.
base::Result<std::string> Deflate(std::string_view text, std::string_view tail) {
  Deflater z;
  if (deflateInit(&z.strm, Z_BEST_COMPRESSION) != Z_OK) {
    return base::Fail(base::NewError("zlib: cannot start compressing"));
  }
  z.initialized = true;

  std::string_view parts[2] = {text, tail};
  size_t part = 0;  // the first part not yet handed to zlib completely
  bool finished = false;
  base::Error err;
  // Deflates into buf[produced, cap); gives the new end.
  auto pump = [&](char* buf, size_t cap, size_t produced) -> size_t {
    while (!finished && !err && produced < cap) {
      // Empty parts are stepped over. `part` reaches 2 once every byte is handed over, and only
      // then does deflate get Z_FINISH.
      while (z.strm.avail_in == 0 && part < 2) {
        std::string_view& in = parts[part];
        const size_t n = std::min(kMaxChunk, in.size());
        z.strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.strm.avail_in = static_cast<uInt>(n);
        in.remove_prefix(n);
        if (in.empty()) ++part;
      }
      const size_t room = std::min(kMaxChunk, cap - produced);
      z.strm.next_out = reinterpret_cast<Bytef*>(buf + produced);
      z.strm.avail_out = static_cast<uInt>(room);
      const int ret = deflate(&z.strm, part == 2 ? Z_FINISH : Z_NO_FLUSH);
      produced += room - z.strm.avail_out;
      if (ret == Z_STREAM_END) {
        finished = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        err = base::NewError(std::string("zlib: ") +
                             (z.strm.msg != nullptr ? z.strm.msg : "compression failed"));
      }
    }
    return produced;
  };
  // deflateBound is enough for the whole stream; output space is never filled in beforehand.
  std::string out;
  // `deflateBound` for the combined length normally fits the whole stream in one pass; the loop
  // below grows the output if it does not.
  out.resize_and_overwrite(deflateBound(&z.strm, static_cast<uLong>(text.size() + tail.size())),
                           [&](char* buf, size_t cap) { return pump(buf, cap, 0); });
  while (!finished && !err) {
    const size_t produced = out.size();
    // Each retry doubles the written size and adds 64, so even an empty first pass makes progress.
    out.resize_and_overwrite(produced * 2 + 64,
                             [&](char* buf, size_t cap) { return pump(buf, cap, produced); });
  }
  if (err) {
    return base::Fail(err);
  }
  return out;
}

struct Encoder::Stream {
  z_stream strm{};
  bool initialized = false;
};

// A failed `deflateInit` is only recorded here; `begin` reports it as an error. The writer's
// chunks go to `feed` without a flush.
Encoder::Encoder(size_t chunk) : z_(std::make_unique<Stream>()) {
  z_->initialized = deflateInit(&z_->strm, Z_BEST_COMPRESSION) == Z_OK;
  writer_.SetSink([this](std::string_view text) { feed(text, Z_NO_FLUSH); }, chunk);
}

Encoder::~Encoder() {
  if (z_->initialized) deflateEnd(&z_->strm);
}

// Must precede each encoding. It clears the counters and resets the zlib stream, while `out_`
// keeps its allocation for the next value.
void Encoder::begin() {
  busy_ = true;
  writer_.Reset();
  produced_ = 0;
  text_ = 0;
  err_ = {};
  if (!z_->initialized || deflateReset(&z_->strm) != Z_OK) {
    err_ = base::NewError("zlib: cannot start compressing");
  }
}

void Encoder::feed(std::string_view text, int flush) {
  // After an error every later feed is ignored, and an empty feed without a flush does nothing.
  if (err_ || (text.empty() && flush == Z_NO_FLUSH)) {
    return;
  }
  text_ += text.size();
  z_stream& s = z_->strm;
  for (;;) {
    if (s.avail_in == 0 && !text.empty()) {
      const size_t n = std::min(kMaxChunk, text.size());
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      s.avail_in = static_cast<uInt>(n);
      text.remove_prefix(n);
    }
    // The final flush only once all the text is handed over.
    const int mode = text.empty() ? flush : Z_NO_FLUSH;
    // The output grows only when full: to at least 64 KiB, then by doubling.
    if (produced_ == out_.size()) {
      out_.resize(std::max<size_t>(64 * 1024, out_.size() * 2));
    }
    const size_t room = std::min(kMaxChunk, out_.size() - produced_);
    s.next_out = reinterpret_cast<Bytef*>(out_.data() + produced_);
    s.avail_out = static_cast<uInt>(room);
    const int ret = deflate(&s, mode);
    produced_ += room - s.avail_out;
    if (ret == Z_STREAM_END) {
      return;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      err_ = base::NewError(std::string("zlib: ") + (s.msg != nullptr ? s.msg : "compression failed"));
      return;
    }
    // Without a flush, the feed returns once all its text is consumed. With Z_FINISH it loops
    // until zlib reports the stream's end.
    if (mode == Z_NO_FLUSH && s.avail_in == 0 && text.empty()) {
      return;
    }
  }
}

base::Result<std::string> Encoder::finish() {
  writer_.Flush();
  // Pushes out the writer's buffered text, then ends the text with a newline and finishes the
  // stream.
  feed("\n", Z_FINISH);
  busy_ = false;
  if (err_) {
    return base::Fail(err_);
  }
  // Copies only the produced bytes; `out_` stays allocated for reuse.
  return std::string(out_.data(), produced_);
}

Encoder& ThreadEncoder() {
  // `thread_local` gives each thread its own encoder and buffers, so encoders are never shared
  // between threads.
  thread_local Encoder encoder;
  return encoder;
}

base::Error Unmarshal(std::string_view data, DecodeFn decode, void* record) {
  std::string text;
  if (base::Error e = Inflate(data, text)) {
    return e;
  }
  base::Result<base::json::Document> value = base::json::ParseFirstDocumentInPlace(std::move(text));
  if (!value) {
    return value.error();
  }
  // A JSON null is not an error and leaves `record` unchanged.
  if (value->root().is_null()) {
    return {};
  }
  return decode(value->root(), record);
}

}  // namespace detail

// Returns the inflated text unparsed, under the same size limit and errors as `Unmarshal`.
base::Result<std::string> DecodeToString(std::string_view data) {
  std::string text;
  if (base::Error e = detail::Inflate(data, text)) {
    return base::Fail(e);
  }
  return text;
}

base::Result<std::string> EncodeFromString(std::string_view text) { return detail::Deflate(text); }

}  // namespace quorix::kvclient
