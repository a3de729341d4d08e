// The value codec of every record stored under "/ha/quorix/": the record's compact JSON text and
// a newline, compressed as one zlib stream (RFC 1950) at level 9. No encoded record is empty; the
// mailboxes use the empty value to mark a processed message.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"

namespace quorix::kvclient {

namespace detail {

// text followed by tail, compressed as one zlib stream at level 9.
base::Result<std::string> Deflate(std::string_view text, std::string_view tail = {});

// Decodes a parsed value into the record at `record` (the record's DecodeJSON).
using DecodeFn = base::Error (*)(const base::json::Value& j, void* record);

// Inflates data as one zlib stream, parses the first JSON value of the inflated text and, unless
// it is null, decodes it with decode; what follows that value, and any bytes after the end of the
// stream, are not looked at. Stream failures: "EOF" (empty value), "unexpected EOF" (cut short),
// "zlib: invalid header", "zlib: invalid checksum", "zlib: invalid dictionary",
// "flate: corrupt input: <detail>". A text that is not JSON fails with the parser's error.
base::Error Unmarshal(std::string_view data, DecodeFn decode, void* record);

}  // namespace detail

// The stored form of a record that writes itself as JSON.
template <class T>
  requires requires(const T& t, base::json::Writer& w) { t.WriteJSON(w); }
base::Result<std::string> Marshal(const T& record) {
  base::json::Writer w;
  record.WriteJSON(w);
  return detail::Deflate(w.str(), "\n");
}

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
