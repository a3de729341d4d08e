// Fuzz target: decoding stored cluster states and mailbox messages from arbitrary text, then
// writing what was decoded and reading it back, which must give the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json_read.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace {

template <class T>
void RoundTrip(const nlohmann::json& j) {
  T record;
  if (quorix::proto::DecodeJSON(j, record)) return;
  const std::string text = quorix::proto::ToJSON(record);
  auto again = quorix::base::json::Parse(text);
  if (!again) quorix::base::Panic("written record does not parse: " + text);
  T back;
  if (quorix::base::Error e = quorix::proto::DecodeJSON(*again, back)) {
    quorix::base::Panic("written record does not decode: " + e.text());
  }
  if (quorix::proto::ToJSON(back) != text) quorix::base::Panic("round trip changed: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = quorix::base::json::ParseFirst(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  RoundTrip<quorix::proto::ClusterState>(*j);
  RoundTrip<quorix::proto::OutboxMessage>(*j);
  RoundTrip<quorix::proto::InboxMessage>(*j);
  return 0;
}
