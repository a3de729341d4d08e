// Fuzz target: a response message of the MDS key-value service, decoded item by item as the
// client does. Decoding must stay inside the message (the input is copied into a buffer of its
// exact size, so a read past it is a sanitizer report), and a message that decodes must account
// for every byte of its items area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "kestrand-core/tqs/kvstore/internal.h"
#include "pkg/base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace detail = quorix::kvstore::detail;
  auto buf = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(buf.get(), data, size);
  uint64_t used = 0;
  quorix::base::Error err = detail::onEachItem(buf.get(), size, [&](const uint8_t* item) {
    quorix::kvstore::KV kv = detail::item2kv(item);
    used += quorix::kvstore::ItemHeaderSize + kv.Key.size() + kv.Value.size();
  });
  if (!err && used != detail::get32(buf.get(), detail::kHdrSize)) {
    quorix::base::Panic(fmt::format("decoded {} bytes of an items area of {}", used,
                                    detail::get32(buf.get(), detail::kHdrSize)));
  }
  return 0;
}
