// The package's own pieces: the request context, message building and decoding, the watch
// registry and the state operations of watches. Not for other packages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/tqs_io/rpc/mds_client.h"
#include "kestrand-core/tqs/tqs_io/rpc/rpc.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"

namespace quorix::kvstore::detail {

// Field offsets of the message header (from the first byte of the message).
inline constexpr size_t kHdrOp = 48;
inline constexpr size_t kHdrFlags = 52;
inline constexpr size_t kHdrStorageGeneration = 56;
inline constexpr size_t kHdrMaxSize = 96;
inline constexpr size_t kHdrSize = 100;
// Field offsets of an item header (from the first byte of the item).
inline constexpr size_t kItemGeneration = 0;
inline constexpr size_t kItemTTL = 8;
inline constexpr size_t kItemFlags = 32;
inline constexpr size_t kItemSize = 36;
inline constexpr size_t kItemKeySize = 40;
inline constexpr size_t kItemValueOffset = 44;
inline constexpr size_t kItemValueSize = 48;

// How long a closing watch offers its closing response.
inline constexpr base::Duration closeSendErrTimeout = 250 * base::Millisecond;
// The first and the longest wait after a failed watch iteration.
inline constexpr base::Duration kFirstBackoff = 10 * base::Millisecond;
inline constexpr base::Duration kMaxBackoff = 10 * base::Second;

// The request context built for every request.
struct opCtx {
  Op op = opGet;
  std::string key;
  std::string val;  // the value of a put; the end of the range of a ranged request
  bool multi = false;
  Flag msgFlags = 0;
  ItemFlag itemFlags = 0;
  uint64_t storGen = 0;
  uint64_t itemGen = 0;
  uint64_t ttl = 0;  // whole seconds
  bool rangeReq = false;
  std::optional<std::string> contKey;
  bool getRanged = false;
  ErrorHandler watchHandleErrorFn;
};

// Marks the request ranged; an opGet becomes opGetRange.
void setRange(opCtx& c);
// The exclusive end of the range of keys that begin with key; empty (no upper bound) for an
// empty key or one made only of 0xFF bytes.
std::string getPrefix(std::string_view key);
// A single-key read or watch becomes a range of exactly that key.
OpOpt withGetRanged();

// A fresh context with the operation, key and value, the options applied in order.
opCtx makeCtx(Op op, std::string_view key, std::string_view val, bool multi, const OpOpts& opts);
// The checks of a request context, in order; the first that fails panics. Then completes the
// context (continuation key, one-key range of reads and watches).
void prepare(opCtx& c);

// Little-endian (native) fields written and read with memcpy.
void put32(uint8_t* p, size_t off, uint32_t v);
void put64(uint8_t* p, size_t off, uint64_t v);
uint32_t get32(const uint8_t* p, size_t off);
uint64_t get64(const uint8_t* p, size_t off);

// Writes one item at p; returns the position of the next item.
uint8_t* kv2item(uint8_t* p, const KV& kv);
// The KV of one decoded item (bounds checked by onEachItem).
KV item2kv(const uint8_t* item);
// Calls fn for each item of a whole message of len bytes (header included), in message order.
// ErrProtocol when the message is shorter than its header, the items area runs past the message,
// or an item runs past the items area.
base::Error onEachItem(const uint8_t* msg, size_t len,
                       const std::function<void(const uint8_t*)>& fn);

// Drops an operation's reference to its request message on every way out.
class Releaser {
 public:
  explicit Releaser(std::shared_ptr<tqs_io::rpc::ClntReqMsg> m) : m_(std::move(m)) {}
  ~Releaser() { m_->Release(); }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

 private:
  std::shared_ptr<tqs_io::rpc::ClntReqMsg> m_;
};

// A built request: the message (one reference) and the request context.
struct Built {
  std::shared_ptr<tqs_io::rpc::ClntReqMsg> msg;
  opCtx ctx;
};
// A single-item request (Put, Create, Get, KeepAlive, Delete, watch iterations).
base::Result<Built> newMessage(tqs_io::rpc::MDSClient& mds, Op op, std::string_view key,
                               std::string_view val, const OpOpts& opts);
// A multi-item request (MultiPut, MultiDelete). ErrMsgTooBig() without allocating when the
// message would exceed the MDS client's largest message.
base::Result<Built> newMultiMessage(tqs_io::rpc::MDSClient& mds, Op op, const std::vector<KV>& kvs,
                                    const OpOpts& opts);

// Applies a KV to a key-sorted state: inserted in key order, or replacing the entry of the same
// key when that entry's generation is lower.
void update(GetResponse& state, const KV& kv);
// The changes from the old state to the new read, ascending by generation (see diff in the
// watch code). Null arguments mean "none".
std::vector<KV> diff(const GetResponse* old, const GetResponse* nw);

// The new state and the changes of one resynchronisation.
struct stateUpdate {
  GetResponse state;
  std::vector<KV> changes;
};
using stateUpdateFn = std::function<base::Result<stateUpdate>(const GetResponse* old)>;

// The registry entry of one running watch.
struct watchContext {
  base::CancelFunc cancel;
  base::Signal done;
};

// The state shared by a Client and its watch tasks.
struct Core {
  tqs_io::rpc::MDSClient* mds = nullptr;
  base::Clock* clock = nullptr;

  base::Mutex watchersLock;
  std::map<uint64_t, watchContext> watchers GUARDED_BY(watchersLock);
  uint64_t nextWatch GUARDED_BY(watchersLock) = 0;
  // Close has begun: a watch registered from now on starts cancelled.
  bool closing GUARDED_BY(watchersLock) = false;

  // The watch tasks; finished ones are joined when the next starts and all of them by JoinAll.
  struct TaskEntry {
    base::Task task;
    std::atomic<bool> finished{false};
  };
  base::Mutex tasksMu;
  std::list<std::unique_ptr<TaskEntry>> tasks GUARDED_BY(tasksMu);

  void Spawn(std::function<void()> fn);
  void JoinAll();
};

// One page of a read and its request context.
base::Result<std::pair<GetResponse, opCtx>> get(Core& core, const base::Context& ctx,
                                                std::string_view key, const OpOpts& opts);
// The paged full read, with a watch afterwards when watch is set.
base::Result<GetFullAndWatchResult> getFullAndWatch(const std::shared_ptr<Core>& core,
                                                    const base::Context& ctx, std::string_view key,
                                                    bool watch, const OpOpts& opts);
// The resynchronisation function of a watch: a full ranged read with ctx and the changes from
// the old state.
stateUpdateFn makeUpdate(const std::shared_ptr<Core>& core, const base::Context& ctx,
                         std::string_view key, const OpOpts& opts);
// Registers and starts a watch; returns once its start-up is complete.
WatchResult watch(const std::shared_ptr<Core>& core, const base::Context& pctx,
                  std::string_view key, uint64_t generation, std::optional<GetResponse> state,
                  stateUpdateFn update, const OpOpts& opts);

}  // namespace quorix::kvstore::detail
