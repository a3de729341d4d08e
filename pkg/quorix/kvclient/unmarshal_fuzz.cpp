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
void Check(std::string_view stored, const quorix::base::Result<quorix::base::json::Document>& text_value) {
  T record;
  if (!kv::Unmarshal(stored, record)) RoundTrip(record);
  T from_text;
  if (text_value && !quorix::base::json::Decode(text_value->root(), from_text)) RoundTrip(from_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input as the text of a record: compressed and read back it must parse as it does plain.
  auto compressed = kv::detail::Deflate(input);
  if (!compressed) Panic("compressing failed: " + compressed.error().text());
  const auto plain = quorix::base::json::ParseFirst(input);
  const auto text_value = kv::detail::InflateFirstValue(*compressed);
  if (plain.has_value() != text_value.has_value() ||
      (plain ? *plain != quorix::base::json::ToJSON(text_value->root())
             : plain.error().text() != text_value.error().text())) {
    Panic("the codec changed what a text reads as: " + std::string(input));
  }
  Check<quorix::proto::ClusterState>(input, text_value);
  Check<quorix::proto::OutboxMessage>(input, text_value);
  Check<quorix::proto::InboxMessage>(input, text_value);
  return 0;
}
