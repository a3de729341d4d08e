// Fuzz target: decoding stored cluster states and mailbox messages from arbitrary text, then
// writing what was decoded and reading it back, which must give the same text. The parsed
// Document must agree with nlohmann's parser on every input (accepted or not, the values, the
// error text), and a record must decode from it as from nlohmann's value (a raw value keeps its
// text, where nlohmann's value gives its parsed form).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json_read.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace {

namespace json = quorix::base::json;

// A raw value decoded from text keeps that text; one decoded from nlohmann's value holds what
// Writer writes for the parsed value. The record with its raw values written that way.
template <class T>
T Canonical(T record) {
  return record;
}

void CanonicalAnnotations(std::optional<quorix::proto::ProblemReportRequest>& pr) {
  if (!pr) return;
  for (auto& [key, raw] : pr->Annotations) {
    auto parsed = json::ParseFirst(raw.text);
    if (!parsed) quorix::base::Panic("a raw value does not parse: " + raw.text);
    json::Writer w;
    w.Value(*parsed);
    raw.text = w.Take();
  }
}

template <>
quorix::proto::InboxMessage Canonical(quorix::proto::InboxMessage m) {
  CanonicalAnnotations(m.Data.ProblemReportRequest);
  if (m.Data.RebootRequest) CanonicalAnnotations(m.Data.RebootRequest->ProblemReport);
  return m;
}

template <class T>
void RoundTrip(const json::Value& v, const nlohmann::json& j) {
  T record;
  T fromNlohmann;
  const quorix::base::Error err = quorix::proto::DecodeJSON(v, record);
  const quorix::base::Error errNlohmann = json::Decode(j, fromNlohmann);
  if (err.text() != errNlohmann.text()) {
    quorix::base::Panic("decoding differs from nlohmann's value: " + err.text() + " | " + errNlohmann.text());
  }
  if (err) return;
  const std::string text = quorix::proto::ToJSON(record);
  if (quorix::proto::ToJSON(fromNlohmann) != quorix::proto::ToJSON(Canonical(record))) {
    quorix::base::Panic("decoded record differs: " + text);
  }
  auto again = json::ParseDocument(text);
  if (!again) quorix::base::Panic("written record does not parse: " + text);
  T back;
  if (quorix::base::Error e = quorix::proto::DecodeJSON(again->root(), back)) {
    quorix::base::Panic("written record does not decode: " + e.text());
  }
  if (quorix::proto::ToJSON(back) != text) quorix::base::Panic("round trip changed: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = json::ParseFirst(text);
  auto doc = json::ParseFirstDocument(text);
  if (j.has_value() != doc.has_value() ||
      (j ? *j != json::ToJSON(doc->root()) : j.error().text() != doc.error().text())) {
    quorix::base::Panic("the document differs from nlohmann's parse: " + std::string(text));
  }
  if (!j) return 0;
  RoundTrip<quorix::proto::ClusterState>(doc->root(), *j);
  RoundTrip<quorix::proto::OutboxMessage>(doc->root(), *j);
  RoundTrip<quorix::proto::InboxMessage>(doc->root(), *j);
  return 0;
}
