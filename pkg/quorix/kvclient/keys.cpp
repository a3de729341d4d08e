/*
 * Builds the per-node keys of keys.h by joining a fixed prefix, a slash and the node id.
 */
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::kvclient {

namespace {
// The reserve covers the prefix, the slash and the id exactly, so the key is built with one
// allocation.
std::string Join(std::string_view prefix, const std::string& id) {
  std::string key;
  key.reserve(prefix.size() + 1 + id.size());
  // The slash is always added, so an empty id gives a key that ends in "/".
  key.append(prefix).push_back('/');
  key.append(id);
  return key;
}
}  // namespace

std::string KeyGen::InboxKey() const { return Join(InboxPrefix, Id); }
std::string KeyGen::OutboxKey() const { return Join(OutboxPrefix, Id); }
std::string KeyGen::BootKey() const { return Join(BootPrefix, Id); }
std::string KeyGen::ClientKey() const { return Join(ClientPrefix, Id); }

}  // namespace quorix::kvclient
