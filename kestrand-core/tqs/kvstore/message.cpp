// Request contexts, options and the layout of key-value messages.
#include <chrono>
#include <cstring>

#include "kestrand-core/tqs/kvstore/internal.h"
#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"

namespace quorix::kvstore {

// Flags are ORed into what is already there, so several WithFlags options add up. For example,
// StrictlyMaster followed by NonBlocking gives 2|8 = 10, whatever their order.
OpOpt WithFlags(Flag f) {
  return [f](detail::opCtx& c) { c.msgFlags |= f; };
}
// Unlike WithFlags, this replaces the item flags, so the last WithItemFlags given is the one that
// counts.
OpOpt WithItemFlags(ItemFlag f) {
  return [f](detail::opCtx& c) { c.itemFlags = f; };
}
OpOpt WithStorageGeneration(uint64_t g) {
  return [g](detail::opCtx& c) { c.storGen = g; };
}
OpOpt WithItemGeneration(uint64_t g) {
  return [g](detail::opCtx& c) { c.itemGen = g; };
}
// The conversion runs once, when the option is made, and duration_cast drops the fraction: 1900ms
// is sent as 1 and 500ms as 0, which is the same as no TTL.
OpOpt WithTTL(base::Duration d) {
  uint64_t s = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return [s](detail::opCtx& c) { c.ttl = s; };
}
// The end is computed from c.key at the moment the option runs, which is the operation's own key.
// A later WithContinue replaces the key only in prepare, so the end still belongs to the first
// key: "/ha/" gives "/ha0".
OpOpt WithPrefix() {
  return [](detail::opCtx& c) {
    c.val = detail::getPrefix(c.key);
    detail::setRange(c);
  };
}
OpOpt WithRange(std::string end) {
  return [end = std::move(end)](detail::opCtx& c) {
    c.val = end;
    detail::setRange(c);
  };
}
// An empty end is sent as the range end and means no upper bound.
OpOpt WithFromKey() { return WithRange(std::string()); }
OpOpt WithContinue(std::string k) {
  return [k = std::move(k)](detail::opCtx& c) { c.contKey = k; };
}
OpOpt WithErrorHandler(ErrorHandler fn) {
  return [fn = std::move(fn)](detail::opCtx& c) { c.watchHandleErrorFn = fn; };
}

// A function-local static is built once, on the first call, so every caller gets the same object.
const base::Error& ErrMsgTooBig() {
  static const base::Error err = base::NewError("kv: max message size exceeded");
  return err;
}

namespace detail {

namespace tqserr = tqs_io::tqserr;

// Only opGet changes its code. opWatchRange is already ranged, and Put, Delete and KeepAlive keep
// their codes, so prepare can reject them.
void setRange(opCtx& c) {
  c.rangeReq = true;
  if (c.op == opGet) {
    c.op = opGetRange;
  }
}

// Scans from the last byte towards the first. The first byte below 0xFF is incremented and every
// byte after it is dropped: "a\xFF\xFF" becomes "b" and "ab" becomes "ac". When there is no such
// byte, the loop ends and the empty result means no bound.
std::string getPrefix(std::string_view key) {
  std::string end(key);
  for (size_t i = end.size(); i > 0; i--) {
    auto b = static_cast<unsigned char>(end[i - 1]);
    if (b < 0xFF) {
      end[i - 1] = static_cast<char>(b + 1);
      end.resize(i);
      return end;
    }
  }
  return std::string();
}

// prepare reads this flag only for an opGet that no option has already made ranged.
OpOpt withGetRanged() {
  return [](opCtx& c) { c.getRanged = true; };
}

// Code, key and value are set before the options run, so an option such as WithPrefix sees the
// operation's key. A null option is skipped.
opCtx makeCtx(Op op, std::string_view key, std::string_view val, bool multi, const OpOpts& opts) {
  opCtx c;
  c.op = op;
  c.key = std::string(key);
  c.val = std::string(val);
  c.multi = multi;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
}

// The order of the checks decides which panic text a bad request gets. An empty key is reported
// before a range on a write, and a range on a batch is caught by the range check before any multi
// check.
void prepare(opCtx& c) {
  if (!c.multi && c.key.empty()) {
    base::Panic("kv: empty key");
  }
  if (c.rangeReq && c.op != opGetRange && c.op != opWatchRange) {
    base::Panic("kv: range requests can be used only with GET and WATCH");
  }
  if (c.storGen != 0 && c.itemGen > c.storGen) {
    base::Panic("kv: item generation can't be greater than storage generation");
  }
  if (c.contKey && !c.rangeReq) {
    base::Panic("kv: WithContinue can only be used with ranged requests");
  }
  if (c.multi) {
    if (c.op != opPut && c.op != opDelete) {
      base::Panic("kv: incorrect MULTI command, only PUT and DELETE supported");
    }
    if (!c.key.empty()) base::Panic("kv: non-empty key for multi command");
    if (!c.val.empty()) base::Panic("kv: non-empty val for multi command");
    if (c.itemFlags != 0) base::Panic("kv: non-empty item flags for multi command");
    if (c.itemGen != 0) base::Panic("kv: non-zero item generation for multi command");
    if (c.ttl != 0) base::Panic("kv: non-zero TTL for multi command");
    if (c.rangeReq) base::Panic("kv: range request for multi command");
  }

  // This runs after all checks, so the range end has already been taken from the first key.
  // SkipEqual keeps the continuation key itself, which the caller already has, out of the answer.
  if (c.contKey) {
    c.msgFlags |= SkipEqual;
    c.key = *c.contKey;
  }
  // Appending a zero byte gives the smallest key above the key, so the range [key, key+"\0") holds
  // that one key only. For example "k" becomes the range from "k" to "k\0".
  if (!c.rangeReq && (c.op == opWatchRange || (c.op == opGet && c.getRanged))) {
    c.val = c.key;
    c.val.push_back('\0');
    setRange(c);
  }
}

// memcpy avoids unaligned access, and the bytes are written in host order.
void put32(uint8_t* p, size_t off, uint32_t v) { std::memcpy(p + off, &v, sizeof v); }
void put64(uint8_t* p, size_t off, uint64_t v) { std::memcpy(p + off, &v, sizeof v); }
uint32_t get32(const uint8_t* p, size_t off) {
  uint32_t v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}
uint64_t get64(const uint8_t* p, size_t off) {
  uint64_t v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

// The caller must provide room for 56 + key + value bytes. The value offset is counted from the
// end of the item header, so it equals the key size. For example, "defgh"/"1234567" gives an item
// size of 56+5+7 = 68 and a value offset of 5.
uint8_t* kv2item(uint8_t* p, const KV& kv) {
  auto ks = static_cast<uint32_t>(kv.Key.size());
  auto vs = static_cast<uint32_t>(kv.Value.size());
  put64(p, kItemGeneration, kv.Generation);
  put64(p, kItemTTL, static_cast<uint64_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(kv.TTL).count()));
  put32(p, kItemFlags, kv.Flags);
  put32(p, kItemSize, ItemHeaderSize + ks + vs);
  put32(p, kItemKeySize, ks);
  put32(p, kItemValueOffset, ks);
  put32(p, kItemValueSize, vs);
  if (ks > 0) std::memcpy(p + ItemHeaderSize, kv.Key.data(), ks);
  if (vs > 0) std::memcpy(p + ItemHeaderSize + ks, kv.Value.data(), vs);
  return p + ItemHeaderSize + ks + vs;
}

// The value starts off bytes after the first key byte. Nothing is bounds-checked here, so callers
// must pass only items that onEachItem has accepted.
KV item2kv(const uint8_t* item) {
  KV kv;
  uint32_t ks = get32(item, kItemKeySize);
  uint32_t off = get32(item, kItemValueOffset);
  uint32_t vs = get32(item, kItemValueSize);
  const char* key = reinterpret_cast<const char*>(item + ItemHeaderSize);
  kv.Key.assign(key, ks);
  kv.Value.assign(key + off, vs);
  kv.Generation = get64(item, kItemGeneration);
  kv.Flags = get32(item, kItemFlags);
  // A TTL beyond what a duration holds (about 292 years) is held as the longest one.
  constexpr auto kMaxSeconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count());
  uint64_t ttl = get64(item, kItemTTL);
  kv.TTL = ttl > kMaxSeconds ? base::Duration::max() : base::Duration(std::chrono::seconds(ttl));
  return kv;
}

// The 32-bit fields are widened to 64 bits before they are added, so no sum can wrap around.
base::Error onEachItem(const uint8_t* msg, size_t len,
                       const std::function<void(const uint8_t*)>& fn) {
  if (len < MsgHeaderSize) {
    return tqserr::New(tqserr::ErrProtocol);
  }
  uint64_t size = get32(msg, kHdrSize);
  if (size > len - MsgHeaderSize) {
    return tqserr::New(tqserr::ErrProtocol);
  }
  const uint8_t* items = msg + MsgHeaderSize;
  uint64_t off = 0;
  // The loop advances by the header plus key and value, not by the declared item size. With items
  // of 59 and 68 bytes, off goes 0, 59, 127 and then stops.
  while (off < size) {
    uint64_t room = size - off;
    // The item header itself, the declared item size, and the key and value it describes must
    // all lie inside the items area.
    if (room < ItemHeaderSize) {
      return tqserr::New(tqserr::ErrProtocol);
    }
    const uint8_t* item = items + off;
    uint64_t ks = get32(item, kItemKeySize);
    uint64_t vo = get32(item, kItemValueOffset);
    uint64_t vs = get32(item, kItemValueSize);
    uint64_t body = room - ItemHeaderSize;
    // Each sum is compared with what is left of the items area (room minus the header), so a key,
    // a value or an offset can never reach into the next message.
    if (get32(item, kItemSize) > room || ks + vs > body || ks > body || vo + vs > body) {
      return tqserr::New(tqserr::ErrProtocol);
    }
    // Items are delivered before the next one is checked. When a later item overruns, the earlier
    // ones have already reached fn, and only then is the error returned.
    fn(item);
    off += ItemHeaderSize + ks + vs;
  }
  return {};
}

namespace {

// Writes the header fields the client owns.
void writeHeader(uint8_t* body, const opCtx& c, uint32_t maxSize, uint32_t itemsSize) {
  // Only these fields are written, and every other header byte stays as the allocation left it.
  put32(body, kHdrOp, c.op);
  put32(body, kHdrFlags, c.msgFlags);
  put64(body, kHdrStorageGeneration, c.storGen);
  put32(body, kHdrMaxSize, maxSize);
  put32(body, kHdrSize, itemsSize);
}

}  // namespace

// prepare runs before AllocMsg, so a misuse panics before any message exists. The single item
// carries the final key (the continuation key, if given) and the range end as its value. For
// example, a watch of "k" has the value "k\0", which gives 56+1+2 = 59 item bytes.
base::Result<Built> newMessage(tqs_io::rpc::MDSClient& mds, Op op, std::string_view key,
                               std::string_view val, const OpOpts& opts) {
  opCtx c = makeCtx(op, key, val, false, opts);
  prepare(c);
  KV kv;
  kv.Key = c.key;
  kv.Value = c.val;
  kv.Generation = c.itemGen;
  kv.Flags = c.itemFlags;
  kv.TTL = std::chrono::seconds(c.ttl);
  auto itemsSize = static_cast<uint32_t>(ItemHeaderSize + kv.Key.size() + kv.Value.size());
  auto m = mds.AllocMsg(MsgType, static_cast<int>(MsgHeaderSize + itemsSize));
  if (!m.has_value()) {
    return base::Fail(m.error());
  }
  uint8_t* body = (*m)->Body();
  writeHeader(body, c, static_cast<uint32_t>(mds.MaxMsgSize()), itemsSize);
  kv2item(body + MsgHeaderSize, kv);
  // The Built holds the message's one reference, and the caller must Release it on every path.
  return Built{std::move(*m), std::move(c)};
}

// The empty batch is rejected before the context is built. The size check comes before the
// allocation: two items with keys and values of 3 and 12 bytes give 104 + 2·56 + 15 = 231 bytes.
base::Result<Built> newMultiMessage(tqs_io::rpc::MDSClient& mds, Op op, const std::vector<KV>& kvs,
                                    const OpOpts& opts) {
  if (kvs.empty()) {
    base::Panic("kv: zero items in multi command");
  }
  opCtx c = makeCtx(op, {}, {}, true, opts);
  prepare(c);
  uint64_t payload = 0;
  for (const auto& kv : kvs) {
    payload += kv.Key.size() + kv.Value.size();
  }
  const uint64_t size = MultiMessageSize(kvs.size(), payload);
  const uint64_t itemsSize = size - MsgHeaderSize;
  int maxSize = mds.MaxMsgSize();
  // A negative largest size is treated as too small for any batch.
  if (maxSize < 0 || static_cast<uint64_t>(maxSize) < size) {
    return base::Fail(ErrMsgTooBig());
  }
  auto m = mds.AllocMsg(MsgType, static_cast<int>(size));
  if (!m.has_value()) {
    return base::Fail(m.error());
  }
  uint8_t* body = (*m)->Body();
  writeHeader(body, c, static_cast<uint32_t>(maxSize), static_cast<uint32_t>(itemsSize));
  uint8_t* p = body + MsgHeaderSize;
  // Each item takes its own Generation, Flags and TTL from its KV. prepare has already required
  // the option-level item fields to be zero.
  for (const auto& kv : kvs) {
    p = kv2item(p, kv);
  }
  return Built{std::move(*m), std::move(c)};
}

}  // namespace detail
}  // namespace quorix::kvstore
