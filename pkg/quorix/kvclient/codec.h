// The value codec of every record stored under "/ha/quorix/": the record's compact JSON text and
// a newline, compressed as one zlib stream (RFC 1950) at level 9. No encoded record is empty; the
// mailboxes use the empty value to mark a processed message.
//
// Decoding is bounded whatever a value holds: a value inflates to at most kMaxInflated bytes and
// its JSON text is read within the limits of base/json_read.h (nesting, values, memory of lists
// and maps); beyond them it is refused with an error naming the limit. Any value that fits one
// store message then decodes within about 256 MiB of memory and a second of processor time.
//
// Marshal compresses the JSON text while it is written, in pieces, and keeps its buffers and its
// compressor between calls (one set per thread): the master rewrites the whole cluster state on
// every request, and its cost is then that of the level 9 compression alone. The stored bytes are
// those of compressing the whole text at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"

namespace quorix::kvclient {

// The most bytes a stored value may inflate to. With the bounds of base/json_read.h it is what
// every reader of the cluster state decodes, so the master stores no state beyond any of them (it
// checks with the readers' own decoding, cluster::CheckReadable) and takes requests only up to
// seven eighths of each, keeping the rest for crash handling (4 MiB of text: some 10,000
// resources broken with the master's longest message). A cluster of 10,000 nodes with 20
// resources each (bench/support) takes 25.0 MB of text (75 % of this bound), 1.38 million values
// (69 % of kMaxValues) and 62 MiB to decode (65 % of kMaxDecodedBytes): within seven eighths of
// each.
inline constexpr size_t kMaxInflated = 32 << 20;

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
  // The bytes of text the last Encode compressed, its newline included: what the value
  // inflates to.
  size_t text() const { return text_; }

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
  size_t text_ = 0;
  base::Error err_;
  bool busy_ = false;
};

// The calling thread's encoder.
Encoder& ThreadEncoder();

// Decodes a parsed value into the record at `record` (the record's DecodeJSON).
using DecodeFn = base::Error (*)(const base::json::Value& j, void* record);

// Inflates data as one zlib stream, parses the first JSON value of the inflated text and, unless
// it is null, decodes it with decode; what follows that value, and any bytes after the end of the
// stream, are not looked at. Stream failures: "EOF" (empty value), "unexpected EOF" (cut short),
// "zlib: invalid header", "zlib: invalid checksum", "zlib: invalid dictionary",
// "flate: corrupt input: <detail>", "value inflates to more than 33554432 bytes". A text that is
// not JSON fails with the parser's error.
base::Error Unmarshal(std::string_view data, DecodeFn decode, void* record);

// Inflates data as one zlib stream into out (at most kMaxInflated bytes), with the stream
// failures that Unmarshal gives.
base::Error Inflate(std::string_view data, std::string& out);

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

// A record's stored form and what it inflates to.
struct Encoded {
  std::string Bytes;
  size_t Inflated = 0;  // bytes of its text, the newline included
};

// Marshal, with the size of the text.
template <class T>
  requires requires(const T& t, base::json::Writer& w) { t.WriteJSON(w); }
base::Result<Encoded> MarshalSized(const T& record) {
  detail::Encoder& shared = detail::ThreadEncoder();
  std::optional<detail::Encoder> own;
  detail::Encoder& e = shared.busy() ? own.emplace() : shared;
  base::Result<std::string> bytes = e.Encode(record);
  if (!bytes) {
    return base::Fail(bytes.error());
  }
  return Encoded{std::move(*bytes), e.text()};
}

// The inflated bytes of a stored value read as one zlib stream, as text; nothing of the JSON
// inside is looked at. An empty or damaged value, or one that inflates to more than kMaxInflated
// bytes, gives the stream's failure (see detail::Unmarshal).
base::Result<std::string> DecodeToString(std::string_view data);

// The text's bytes as one zlib stream at level 9, with nothing added (unlike Marshal, no
// newline).
base::Result<std::string> EncodeFromString(std::string_view text);

// Fills a record (a type with a DecodeJSON, see base/json_read.h) from a stored value, by the
// decoding rules of base::json::Decode (a negative number for an unsigned field fails, unknown
// members are ignored, null leaves the record as it is, ...). Only the first JSON value of the
// inflated text is decoded. On failure the record may be partly filled.
template <class T>
  requires requires(const base::json::Value& j, T& t) {
    { DecodeJSON(j, t) } -> std::same_as<base::Error>;
  }
base::Error Unmarshal(std::string_view data, T& record) {
  return detail::Unmarshal(
      data,
      [](const base::json::Value& j, void* r) { return DecodeJSON(j, *static_cast<T*>(r)); },
      &record);
}

}  // namespace quorix::kvclient
