// Fuzz target: heartbeat keys read by the locators that tie them to nodes. A key that a locator
// takes is exactly "/ha/client/<node id>/<client id>/heartbeat" with two non-empty runs of ASCII
// letters and digits, and the node's own locator takes it with the same client id; a key that
// a locator does not take gives no ids.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/heartbeat/heartbeat.h"

namespace {

namespace hb = quorix::heartbeat;
using quorix::base::Panic;

bool Alnum(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

void CheckTaken(const hb::ParsedKey& p, std::string_view key) {
  if (!p.IsHeartbeat) {
    if (!p.NodeId.empty() || !p.ClientId.empty()) {
      Panic("a refused key gave ids: " + std::string(key));
    }
    return;
  }
  if (!Alnum(p.NodeId) || !Alnum(p.ClientId) ||
      key != "/ha/client/" + p.NodeId + "/" + p.ClientId + "/heartbeat") {
    Panic("a taken key is not the heartbeat key of its ids: " + std::string(key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  static const auto own = hb::newNodeLocator("00000000000000a1");

  const hb::ParsedKey any = hb::DefaultLocator()->Parse(key, "");
  CheckTaken(any, key);
  const hb::ParsedKey mine = own->Parse(key, "");
  CheckTaken(mine, key);
  if (mine.IsHeartbeat && mine.NodeId != "00000000000000a1") {
    Panic("the node's locator gave another node");
  }
  const bool ours = any.IsHeartbeat && any.NodeId == "00000000000000a1";
  if (mine.IsHeartbeat != ours || (ours && mine.ClientId != any.ClientId)) {
    Panic("the node's locator and the locator of all nodes disagree on: " + std::string(key));
  }
  if (any.IsHeartbeat) {
    const hb::ParsedKey theirs = hb::newNodeLocator(any.NodeId)->Parse(key, "");
    if (!theirs.IsHeartbeat || theirs.NodeId != any.NodeId || theirs.ClientId != any.ClientId) {
      Panic("the node's locator refuses its own key: " + std::string(key));
    }
  }
  return 0;
}
