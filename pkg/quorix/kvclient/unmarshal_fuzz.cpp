// Fuzz target: stored values under "/ha/quorix/" decoded as each record kind the masters and
// agents keep there. Every input is tried twice: as a stored value (a zlib stream), and as the
// text of a record, which the target compresses first: the codec must not change what a text
// parses as, nor the error it gives. A record that decodes must give a stored value that decodes
// to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json_read.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace {

namespace kv = quorix::kvclient;
using quorix::base::Error;
using quorix::base::Panic;

// A record that decoded is written and read back.
template <class T>
void RoundTrip(const T& record) {
  const std::string text = quorix::proto::ToJSON(record);
  auto stored = kv::Marshal(record);
  if (!stored) Panic("decoded record does not encode: " + stored.error().text());
  T back;
  if (Error e = kv::Unmarshal(*stored, back)) {
    Panic("written record does not decode: " + e.text() + ": " + text);
  }
  if (quorix::proto::ToJSON(back) != text) Panic("round trip changed: " + text);
}

template <class T>
void Check(std::string_view stored, const quorix::base::Result<quorix::base::json::Document>& text) {
  T record;
  if (!kv::Unmarshal(stored, record)) RoundTrip(record);
  T from_text;
  if (text && !quorix::base::json::Decode(text->root(), from_text)) RoundTrip(from_text);
}

// The first JSON value of a stored value as the codec reads it.
quorix::base::Result<nlohmann::json> CodecValue(std::string_view stored) {
  nlohmann::json value;  // stays null for a null value, which the codec does not decode
  Error e = kv::detail::Unmarshal(
      stored,
      [](const quorix::base::json::Value& j, void* out) {
        *static_cast<nlohmann::json*>(out) = quorix::base::json::ToJSON(j);
        return Error();
      },
      &value);
  if (e) return quorix::base::Fail(e);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input as the text of a record: compressed and read back it must parse as it does plain.
  auto compressed = kv::detail::Deflate(input);
  if (!compressed) Panic("compressing failed: " + compressed.error().text());
  const auto plain = quorix::base::json::ParseFirst(input);
  const auto text_value = CodecValue(*compressed);
  if (plain.has_value() != text_value.has_value() ||
      (plain ? *plain != *text_value : plain.error().text() != text_value.error().text())) {
    Panic("the codec changed what a text reads as: " + std::string(input));
  }
  const auto text_doc = quorix::base::json::ParseFirstDocument(input);
  Check<quorix::proto::ClusterState>(input, text_doc);
  Check<quorix::proto::OutboxMessage>(input, text_doc);
  Check<quorix::proto::InboxMessage>(input, text_doc);
  return 0;
}
