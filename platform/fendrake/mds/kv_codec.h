// Encoding and decoding of key-value messages (type 576) as records.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fendrake/mds_kv_proto.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::platform::fendrake::mds {

struct KvItem {
  std::string key;
  std::string value;
  uint64_t generation = 0;
  uint64_t ttl = 0;
  uint32_t flags = 0;

  bool operator==(const KvItem&) const = default;
};

struct KvMessage {
  uint32_t op = 0;
  uint32_t flags = 0;
  uint64_t storage_generation = 0;
  uint32_t max_size = 0;
  std::vector<KvItem> items;
};

inline size_t KvItemsSize(const std::vector<KvItem>& items) {
  size_t n = 0;
  for (const auto& it : items) n += TQS_MDS_KVSTORE_ITEM_HDR_SIZE + it.key.size() + it.value.size();
  return n;
}

inline size_t KvEncodedSize(const KvMessage& m) {
  return TQS_MDS_KVSTORE_HDR_SIZE + KvItemsSize(m.items);
}

// Writes the key-value fields (op, flags, storage_generation, max_size, size) and the items into a
// message buffer of KvEncodedSize bytes; len, type, the request id and the MDS header fields are
// left as they are.
inline void EncodeKvInto(void* buf, const KvMessage& m) {
  auto* h = static_cast<tqs_mds_kvstore_msg_t*>(buf);
  h->op = m.op;
  h->flags = m.flags;
  h->storage_generation = m.storage_generation;
  h->max_size = m.max_size;
  h->size = static_cast<uint32_t>(KvItemsSize(m.items));
  char* p = static_cast<char*>(buf) + TQS_MDS_KVSTORE_HDR_SIZE;
  for (const auto& it : m.items) {
    tqs_mds_kvstore_msg_item_t ih{};
    ih.generation = it.generation;
    ih.ttl = it.ttl;
    ih.flags = it.flags;
    ih.size = static_cast<uint32_t>(TQS_MDS_KVSTORE_ITEM_HDR_SIZE + it.key.size() + it.value.size());
    ih.key_size = static_cast<uint32_t>(it.key.size());
    ih.value_offset = static_cast<uint32_t>(it.key.size());
    ih.value_size = static_cast<uint32_t>(it.value.size());
    std::memcpy(p, &ih, sizeof ih);
    p += sizeof ih;
    std::memcpy(p, it.key.data(), it.key.size());
    p += it.key.size();
    std::memcpy(p, it.value.data(), it.value.size());
    p += it.value.size();
  }
}

// Decodes a whole message. Returns 0, or TQS_ERR_PROTOCOL when the message is shorter than its
// header, its items area runs past the message, or an item runs past the items area.
inline uint32_t DecodeKv(std::string_view bytes, KvMessage* out,
                         tqs_mds_kvstore_msg_t* header = nullptr) {
  if (bytes.size() < TQS_MDS_KVSTORE_HDR_SIZE) return TQS_ERR_PROTOCOL;
  tqs_mds_kvstore_msg_t h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (header != nullptr) *header = h;
  out->op = h.op;
  out->flags = h.flags;
  out->storage_generation = h.storage_generation;
  out->max_size = h.max_size;
  out->items.clear();
  if (h.size > bytes.size() - TQS_MDS_KVSTORE_HDR_SIZE) return TQS_ERR_PROTOCOL;
  std::string_view area = bytes.substr(TQS_MDS_KVSTORE_HDR_SIZE, h.size);
  size_t off = 0;
  while (off < area.size()) {
    if (area.size() - off < TQS_MDS_KVSTORE_ITEM_HDR_SIZE) return TQS_ERR_PROTOCOL;
    tqs_mds_kvstore_msg_item_t ih;
    std::memcpy(&ih, area.data() + off, sizeof ih);
    if (ih.size > area.size() - off) return TQS_ERR_PROTOCOL;
    uint64_t body = static_cast<uint64_t>(ih.key_size) + ih.value_size;
    uint64_t value_end = static_cast<uint64_t>(ih.value_offset) + ih.value_size;
    uint64_t room = area.size() - off - TQS_MDS_KVSTORE_ITEM_HDR_SIZE;
    if (body > room || ih.key_size > room || value_end > room) return TQS_ERR_PROTOCOL;
    const char* k = area.data() + off + TQS_MDS_KVSTORE_ITEM_HDR_SIZE;
    KvItem it;
    it.key.assign(k, ih.key_size);
    it.value.assign(k + ih.value_offset, ih.value_size);
    it.generation = ih.generation;
    it.ttl = ih.ttl;
    it.flags = ih.flags;
    out->items.push_back(std::move(it));
    off += TQS_MDS_KVSTORE_ITEM_HDR_SIZE + body;
  }
  return 0;
}

}  // namespace quorix::platform::fendrake::mds
