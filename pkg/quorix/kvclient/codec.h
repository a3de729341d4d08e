// The value codec of every record stored under "/ha/quorix/": the record's compact JSON text and
// a newline, compressed as one zlib stream (RFC 1950) at level 9. No encoded record is empty; the
// mailboxes use the empty value to mark a processed message.
//
// Marshal compresses the JSON text while it is written, in pieces, and keeps its buffers and its
// compressor between calls (one set per thread): the master rewrites the whole cluster state on
// every request, and its cost is then that of the level 9 compression alone. The stored bytes are
// those of compressing the whole text at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/json_read.h"
#include "pkg/base/json_writer.h"

namespace quorix::kvclient {

namespace detail {

// text followed by tail, compressed as one zlib stream at level 9.
base::Result<std::string> Deflate(std::string_view text, std::string_view tail = {});

// Writes records as JSON and compresses the text as it is written. Keeps its buffers and its
// compressor from one record to the next. Not for concurrent use.
class Encoder {
 public:
  // chunk: how much text is written before it goes to the compressor.
  explicit Encoder(size_t chunk = 64 * 1024);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  template <class T>
  base::Result<std::string> Encode(const T& record) {
    begin();
    record.WriteJSON(writer_);
    return finish();
  }

  // Whether an Encode is in progress (a record's WriteJSON that encodes another record).
  bool busy() const { return busy_; }

 private:
  void begin();
  // Compresses the text (flush: Z_NO_FLUSH or Z_FINISH) into out_.
  void feed(std::string_view text, int flush);
  base::Result<std::string> finish();

  struct Stream;
  std::unique_ptr<Stream> z_;
  base::json::Writer writer_;
  std::string out_;  // the compressed bytes so far; its buffer is kept
  size_t produced_ = 0;
  base::Error err_;
  bool busy_ = false;
};

// The calling thread's encoder.
Encoder& ThreadEncoder();

// Inflates data as one zlib stream and parses the first JSON value of the inflated text; what
// follows that value, and any bytes after the end of the stream, are not looked at. Stream
// failures: "EOF" (empty value), "unexpected EOF" (cut short), "zlib: invalid header",
// "zlib: invalid checksum", "zlib: invalid dictionary", "flate: corrupt input: <detail>".
// A text that is not JSON fails with the parser's error.
base::Result<nlohmann::json> InflateFirstValue(std::string_view data);

}  // namespace detail

// The stored form of a record that writes itself as JSON.
template <class T>
  requires requires(const T& t, base::json::Writer& w) { t.WriteJSON(w); }
base::Result<std::string> Marshal(const T& record) {
  detail::Encoder& e = detail::ThreadEncoder();
  if (e.busy()) {
    return detail::Encoder().Encode(record);
  }
  return e.Encode(record);
}

// Fills record from a stored value, by the decoding rules of base::json::Decode (a negative
// number for an unsigned field fails, unknown members are ignored, ...). Only the first JSON
// value of the inflated text is decoded. On failure the record may be partly filled.
template <class T>
base::Error Unmarshal(std::string_view data, T& record) {
  base::Result<nlohmann::json> value = detail::InflateFirstValue(data);
  if (!value) {
    return value.error();
  }
  return base::json::Decode(*value, record);
}

}  // namespace quorix::kvclient
