// The protocol client of the MDS key-value service of the storage cluster.
//
// A Client turns key-value operations into request messages of type 576, sends them through the
// MDS client of the library binding (which resubmits where the library allows it and waits for
// the answer) and decodes the responses into plain records. Single requests take one message
// each; GetFull reads a key or a range page by page; Watch and GetFullAndWatch follow a key or a
// range with long-poll watch iterations and deliver the changes on a channel.
//
// Misuse (an empty key, a range on a write, an item option on a batch, ...) is a programming
// error: the operation panics with a text beginning "kv: " before anything is allocated or sent.
// Operational failures are storage errors (tqserr), context errors or ErrMsgTooBig().
//
// Keys and values are byte strings (std::string may hold any byte). Every key and value in a
// result is a copy owned by the result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrand-core/tqs/tqs_io/rpc/mds_client.h"
#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quorix::kvstore {

// ---- message layout -------------------------------------------------------------------------

// The message type of key-value requests and responses.
inline constexpr uint32_t MsgType = 576;
// A message is a 104-byte header followed by `size` bytes of items; each item is a 56-byte item
// header followed by the key bytes and the value bytes, back to back without padding.
inline constexpr uint32_t MsgHeaderSize = 104;
inline constexpr uint32_t ItemHeaderSize = 56;

// The size of the message of a batch of n items whose keys and values hold `payload` bytes in
// all. MultiPut and MultiDelete send it only when it is not above the MDS client's MaxMsgSize.
inline constexpr uint64_t MultiMessageSize(uint64_t n, uint64_t payload) {
  return MsgHeaderSize + n * ItemHeaderSize + payload;
}

// Operation codes (header offset 48).
enum Op : uint32_t {
  opPut = 1,        // Put, Create, MultiPut
  opGet = 2,        // Get of one key
  opKeepAlive = 3,  // KeepAlive
  opGetRange = 4,   // Get with a range (an opGet becomes opGetRange when a range is set)
  opWatchRange = 5, // watch iterations
  opDelete = 6,     // Delete, MultiDelete
};

// Message flags (header offset 52), combined with OR.
using Flag = uint32_t;
inline constexpr Flag MoreData = 1;        // response: the ranged read was cut
inline constexpr Flag StrictlyMaster = 2;  // request: served strictly by the MDS master
inline constexpr Flag SkipEqual = 4;       // request: leave out the item whose key is the start
inline constexpr Flag NonBlocking = 8;     // request, watch: answer at once
inline constexpr Flag Transactional = 16;  // request: added to every Delete

// Item flags (item offset 32).
using ItemFlag = uint32_t;
inline constexpr ItemFlag Expired = 1;               // the item's TTL ran out
inline constexpr ItemFlag ExpireOnMasterChange = 2;  // the item expires when the master changes
inline constexpr ItemFlag Deleted = 4;               // the item was deleted

// ---- records --------------------------------------------------------------------------------

struct KV {
  std::string Key;
  std::string Value;
  uint64_t Generation = 0;
  ItemFlag Flags = 0;
  base::Duration TTL{0};  // whole seconds on the wire

  bool operator==(const KV&) const = default;
};

struct Item {
  std::string Key;
  uint64_t Generation = 0;

  bool operator==(const Item&) const = default;
};

struct GetResponse {
  uint64_t StorageGeneration = 0;
  std::vector<KV> KVs;  // in ascending byte order of Key for ranged reads
  bool More = false;    // the page was cut (MoreData)
};

struct PutResponse {
  uint64_t StorageGeneration = 0;
  uint64_t Generation = 0;  // the item generation of the first response item
};

struct DeleteResponse {
  uint64_t StorageGeneration = 0;
  uint64_t Generation = 0;
};

struct KeepAliveResponse {
  uint64_t StorageGeneration = 0;
  uint64_t Generation = 0;
};

struct MultiPutResponse {
  uint64_t StorageGeneration = 0;
  std::vector<Item> Items;  // one per response item, in response order
};

struct MultiDeleteResponse {
  uint64_t StorageGeneration = 0;
  std::vector<Item> Items;
};

// One delivery of a watch: a batch of changes, or (Closed) the last response of the watch, which
// carries the error that ended it, if any.
struct WatchResponse {
  uint64_t StorageGeneration = 0;
  std::vector<KV> KVs;  // in delivery order
  bool Closed = false;
  base::Error Error;
};

// Room for one response; the watch closes it after its closing response.
using WatchChan = base::Chan<WatchResponse>;
// Stops one watch; calling it again does nothing.
using StopFunc = std::function<void()>;
// Receives each failure of a watch iteration: no error retries it after the back-off wait, an
// error ends the watch with that error.
using ErrorHandler = std::function<base::Error(const base::Error&)>;

struct WatchResult {
  WatchChan Chan;
  StopFunc Stop;
};

struct GetFullAndWatchResult {
  GetResponse Response;
  WatchChan Chan;
  StopFunc Stop;
};

// ---- options --------------------------------------------------------------------------------

namespace detail {
struct opCtx;
}

// A change to the request context of one operation. Options are applied in the order given,
// after the operation has set its code, key and value.
using OpOpt = std::function<void(detail::opCtx&)>;
using OpOpts = std::vector<OpOpt>;

// Message flags OR f (cumulative).
OpOpt WithFlags(Flag f);
// Item flags = f.
OpOpt WithItemFlags(ItemFlag f);
// The storage generation of the request (0 = none).
OpOpt WithStorageGeneration(uint64_t g);
// The item generation the operation requires (0 = none; 1 = the key must not exist).
OpOpt WithItemGeneration(uint64_t g);
// Time to live, in whole seconds (truncated).
OpOpt WithTTL(base::Duration d);
// A range from the key to its prefix end (every key that begins with the key).
OpOpt WithPrefix();
// A range from the key up to, not including, end (empty: no upper bound).
OpOpt WithRange(std::string end);
// A range from the key to the end of the key space.
OpOpt WithFromKey();
// Continues a ranged read after the key k (the range end stays the one of the operation's key).
OpOpt WithContinue(std::string k);
// The handler of failed watch iterations (watches only).
OpOpt WithErrorHandler(ErrorHandler fn);

// "kv: max message size exceeded": a batch that does not fit into the largest message. One
// process-wide value, so callers may test it with Is.
const base::Error& ErrMsgTooBig();

// ---- client ---------------------------------------------------------------------------------

namespace detail {
struct Core;
}

class Client;

// A client over the MDS client (not owned). Panics with "kv: mds is nil" for a null one. The
// clock times the back-off of failed watch iterations and the offer of a closing response.
std::unique_ptr<Client> NewClient(tqs_io::rpc::MDSClient* mds,
                                  base::Clock& clock = base::RealClock());

// Safe for concurrent use by any number of tasks. The MDS client is not owned: it must outlive
// the Client and is closed by its owner after Close of the Client. Destroying the Client stops
// the watches still running and waits for their tasks.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The local address ("host:port") of the MDS connection, as the MDS client gives it.
  base::Result<std::string> GetLocalAddr() const;

  // Single requests: one message each. Errors of the binding (ErrUnavail, ErrNoMem, the
  // request's storage code, the context's own error) are returned unchanged.

  // Writes the key. A refusal reported in the response (generation 0) is
  // ErrMDSKVStoreGenOutdated (203).
  base::Result<PutResponse> Put(const base::Context& ctx, std::string_view key,
                                std::string_view val, const OpOpts& opts = {});
  // Put that requires the key not to exist: ErrExists (70) when it does.
  base::Result<PutResponse> Create(const base::Context& ctx, std::string_view key,
                                   std::string_view val, const OpOpts& opts = {});
  // One message: one key, or one page of a range (More tells that it was cut). A missing single
  // key is ErrNotFound (8).
  base::Result<GetResponse> Get(const base::Context& ctx, std::string_view key,
                                const OpOpts& opts = {});
  // Restarts the key's TTL; a response generation of 0 is returned as it is.
  base::Result<KeepAliveResponse> KeepAlive(const base::Context& ctx, std::string_view key,
                                            const OpOpts& opts = {});
  // Deletes the key (Transactional). A missing key is ErrNotFound (8).
  base::Result<DeleteResponse> Delete(const base::Context& ctx, std::string_view key,
                                      const OpOpts& opts = {});
  // One message with one item per KV (Key, Value, Generation, Flags, TTL of each; every key
  // non-empty). Only WithFlags and WithStorageGeneration may be given. ErrMsgTooBig() when the
  // batch exceeds the largest message; nothing is sent then. A refusal of any item reported in
  // the response (generation 0, or not one response item per request item) is
  // ErrMDSKVStoreGenOutdated (203).
  base::Result<MultiPutResponse> MultiPut(const base::Context& ctx, const std::vector<KV>& kvs,
                                          const OpOpts& opts = {});
  // As MultiPut for deletes; the response's item generations are not interpreted.
  base::Result<MultiDeleteResponse> MultiDelete(const base::Context& ctx,
                                                const std::vector<KV>& kvs,
                                                const OpOpts& opts = {});

  // Reads the key or range completely, page by page; the pages are made consistent with each
  // other up to the last page's storage generation (keys deleted meanwhile are in the result with
  // the Deleted flag). More is false.
  base::Result<GetResponse> GetFull(const base::Context& ctx, std::string_view key,
                                    const OpOpts& opts = {});
  // GetFull, and a watch that continues from the read's storage generation. On error no watch
  // runs.
  base::Result<GetFullAndWatchResult> GetFullAndWatch(const base::Context& ctx,
                                                      std::string_view key,
                                                      const OpOpts& opts = {});
  // Follows the key or range from now on. A failed start-up read is reported as the closing
  // response on the channel. Panics with "kv: can't use WithStorageGeneration with Watch()" when
  // the options set a storage generation.
  WatchResult Watch(const base::Context& ctx, std::string_view key, const OpOpts& opts = {});

  // Stops every running watch and waits until each has ended, or until ctx ends (then its error).
  // Does not close the MDS client; watches started afterwards work as before.
  base::Error Close(const base::Context& ctx);

 private:
  friend std::unique_ptr<Client> NewClient(tqs_io::rpc::MDSClient* mds, base::Clock& clock);
  explicit Client(std::shared_ptr<detail::Core> core);

  std::shared_ptr<detail::Core> core_;
};

}  // namespace quorix::kvstore
