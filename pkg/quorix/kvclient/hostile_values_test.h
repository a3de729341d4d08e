// A test helper for the packages that decode stored values: the makings of values that anyone
// who can write to the store could put there to exhaust a decoder, and the errors they end with.
// Each decoding path keeps its own table of them, shaped like its record.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "pkg/base/json_read.h"
#include "pkg/base/time.h"
#include "pkg/quorix/kvclient/codec.h"

namespace quorix::kvclient::testing {

// One row of a table: a stored value and the error that decoding it ends with.
struct HostileValue {
  const char* name;
  std::string value;
  std::string error;
};

inline const std::string kInflateLimitError = "value inflates to more than 33554432 bytes";
inline const std::string kDepthError = "json: nested deeper than 64 levels";
inline const std::string kValuesError = "json: more than 2000000 values";
inline const std::string kAllowanceError = "json: decoded value takes more than 100663296 bytes";

// How long a test waits for a watcher to get past one of these values: decoding one takes seconds
// in a sanitizer build on a loaded machine, more than the usual guard of 10 s against a hang.
inline constexpr base::Duration kHostileWait = 60 * base::Second;

// text as one zlib stream, at level 1: hostile texts are long and repetitive.
inline std::string Stored(std::string_view text) {
  std::string out(compressBound(text.size()), '\0');
  uLongf n = out.size();
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                text.size(), 1) != Z_OK) {
    return {};
  }
  out.resize(n);
  return out;
}

// n copies of item, separated by commas.
inline std::string Repeat(std::string_view item, size_t n) {
  std::string out;
  out.reserve(n * (item.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

// n arrays, each inside the one before.
inline std::string Nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// A stored value of some ten kilobytes that inflates to one byte more than any value may: the
// record's text followed by blanks.
inline std::string Bomb(std::string_view text = "{}") {
  std::string inflated(text);
  inflated.resize(kMaxInflated + 1, ' ');
  return Stored(inflated);
}

// A JSON string just too long for any stored value.
inline std::string HugeString() { return '"' + std::string(kMaxInflated, 'x') + '"'; }

// So many members (each a key and an empty object) that the text holds more values than allowed.
inline std::string ManyMembers() { return '{' + Repeat(R"("k":{})", base::json::kMaxValues / 2) + '}'; }

// An object with one key repeated in many members whose values are numbers, which no text and no
// record takes.
inline std::string RepeatedKeys() { return '{' + Repeat(R"("k":1)", 300'000) + '}'; }

// A list of so many empty records of the given size that they take more memory than allowed.
inline std::string ManyRecords(size_t record_size) {
  return '[' + Repeat("{}", base::json::kMaxDecodedBytes / record_size + 1) + ']';
}

// A map from texts to so many empty records that its entries take more memory than allowed.
inline std::string ManyEntries(size_t entry_size) {
  return '{' + Repeat(R"("k":{})", base::json::kMaxDecodedBytes / entry_size + 1) + '}';
}

}  // namespace quorix::kvclient::testing
