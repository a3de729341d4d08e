// Fuzz target: boot timestamp records and keys as the agents and the master read them. Every
// input is tried as a stored record, as the text of one (compressed by the target) and as a key
// under "/ha/quorix/members/boot". A record that decodes reads back, once stored again, as the
// same text; a key that names a node is exactly the boot key of that node.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"

namespace {

namespace boot = quorix::kvclient::boot;
namespace kv = quorix::kvclient;
using quorix::base::Panic;

std::string Text(const boot::BootTimestamp& rec) {
  quorix::base::json::Writer w;
  rec.WriteJSON(w);
  return w.Take();
}

void CheckRecord(std::string_view stored) {
  boot::BootTimestamp rec;
  if (kv::Unmarshal(stored, rec)) return;
  const std::string text = Text(rec);
  auto again = kv::Marshal(rec);
  if (!again) Panic("decoded record does not encode: " + again.error().text());
  boot::BootTimestamp back;
  if (quorix::base::Error e = kv::Unmarshal(*again, back)) {
    Panic("written record does not decode: " + e.text() + ": " + text);
  }
  if (Text(back) != text) Panic("round trip changed: " + text);
}

void CheckKey(std::string_view key) {
  std::optional<std::string> node = boot::parseTimestampKey(key);
  if (!node) return;
  for (const char c : *node) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) Panic("node id with other characters than letters and digits: " + *node);
  }
  if (node->empty() || kv::KeyGen{*node}.BootKey() != key) {
    Panic("key does not name the node it gave: " + std::string(key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRecord(input);
  auto compressed = kv::detail::Deflate(input);
  if (!compressed) Panic("compressing failed: " + compressed.error().text());
  CheckRecord(*compressed);
  CheckKey(input);
  return 0;
}
