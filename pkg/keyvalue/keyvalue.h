// The key-value client: the abstract interface through which every part of the system reaches the
// cluster key-value store, the records that cross it, the per-call options and the key-value
// error that tells a caller to make a new client.
//
// Two backends implement Interface: the in-memory one (keyvalue/backend/fake), which also defines
// the reference semantics, and the storage-cluster one. The client factory (keyvalue/client)
// picks one from the backend settings (keyvalue/config).
//
// Rules every backend follows:
// - A read of a key that does not exist gives an empty Kvs list and no error.
// - A write with ItemGeneration set fails with an error (not a key-value Error) when the stored
//   live item has another generation.
// - An ended context makes an operation fail with the context's own error.
// - Key-value Errors reach callers unchanged through all layers; callers find them with
//   err.As<keyvalue::Error>() and read NeedsRestart.
//
// Ownership: clients are shared (std::shared_ptr<Interface>); watchers, member watchers and
// keepalives belong to whoever asked for them and may outlive the client's Close (they keep
// what they use alive). Destroying a watcher or member watcher closes it.
//
// After Close: every operation that can fail fails with ClientClosed(); running watches end with
// one WatchError event and member watchers with an error on Error() (the backend says which
// error), and new watches fail with ClientClosed() (GetAndWatch, member Watch) or deliver it as
// their only event (Watch).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/members.h"

namespace quorix::keyvalue {

// ---- options ----

struct KVOperation;
// A function that changes a KVOperation.
using KVOption = std::function<void(KVOperation&)>;
using Options = std::vector<KVOption>;

// The options of one call; every field starts empty.
struct KVOperation {
  bool Prefix = false;               // the key is a prefix (reads and watches)
  uint64_t StorageGeneration = 0;    // read or watch from this store generation on (0 = none)
  // Compare-and-set: write or delete only if the stored item has this generation (0 = no
  // condition); for a watch of one key, start from this item.
  uint64_t ItemGeneration = 0;
  base::Duration TTL{0};             // time to live of the written item (0 = none)
  bool NotStrictlyMaster = false;    // a metadata server that is not the master may answer
  bool ExpireOnMasterChange = false; // the written item is dropped when the master changes
  bool Create = false;               // write only if the key does not exist yet

  // Applies the options in order (a later one overrides an earlier one), then panics on the two
  // combinations that are programming errors: "both item and storage generation cannot be set
  // simultaneously" and "a key cannot be created along with ensuring its item generation".
  void ApplyOptions(const Options& opts);
};

// A zero KVOperation with the options applied (ApplyOptions).
KVOperation Apply(const Options& opts);

KVOption WithPrefix();
KVOption WithItemGeneration(uint64_t generation);
KVOption WithTTL(base::Duration ttl);
KVOption WithCreate();

// ---- records ----

// One stored item.
struct KeyValue {
  uint64_t Generation = 0;  // the store generation of the item's last write
  std::string Key;
  std::string Value;        // may be empty
  base::Duration TTL{0};    // 0 = no time to live
  Options Ops;              // extra options when the item is written in a batch
};

// The result of a read.
struct RangeResult {
  uint64_t Generation = 0;  // the store generation at the read
  std::vector<KeyValue> Kvs;

  // Stable sort of Kvs by Generation, ascending.
  void Sort();
};

enum KeyWatchEventType : uint32_t {
  KeyDeleted = 0,  // also the type of an all-zero event
  KeyPut = 1,
  KeyExpired = 2,
  WatchError = 3,  // the watch failed; the event carries the error
};

// "KeyDeleted", "KeyPut", "KeyExpired", "WatchError"; "Unknown" otherwise.
std::string_view String(KeyWatchEventType t);

// One change seen by a watch. A receive from a closed event queue gives an empty optional
// instead of an all-zero event.
struct KeyWatchEvent {
  KeyWatchEventType Type = KeyDeleted;
  std::optional<KeyValue> KV;  // the item as of the change; absent for WatchError
  base::Error Error;           // set for WatchError
};

struct ClusterStatus {
  std::string LeaderId;          // node id of the metadata-server master; empty when none
  uint64_t EpochGeneration = 0;  // the store generation at which the master's epoch began
};

// ---- the key-value error ----

// Wraps a store failure and says whether the client is unusable and must be closed and made
// again. Its text is the wrapped error's text.
class Error : public base::ErrorBase {
 public:
  Error(base::Error orig, bool restart) : orig_(std::move(orig)), restart_(restart) {}
  std::string text() const override { return orig_.text(); }
  const base::Error& OriginalError() const { return orig_; }
  bool NeedsRestart() const { return restart_; }

 private:
  base::Error orig_;
  bool restart_;
};

base::Error NewError(base::Error err, bool restart);

// Whether err is a key-value Error that says the client is unusable and must be made again.
inline bool NeedsNewClient(const base::Error& err) {
  const auto* kv = err.As<Error>();
  return kv != nullptr && kv->NeedsRestart();
}

// A client that cannot be made from its settings as they stand, such as the storage cluster's
// file of the cluster name being missing or unreadable: trying again fails the same way until
// the settings or that file change. Its text is the wrapped error's text.
class ConfigError : public base::ErrorBase {
 public:
  explicit ConfigError(base::Error orig) : orig_(std::move(orig)) {}
  std::string text() const override { return orig_.text(); }

 private:
  base::Error orig_;
};

base::Error NewConfigError(base::Error err);

// The error of every call made on a client after its Close: "key-value client closed", a key-value
// Error that asks for a new client. One object, so callers may test it with Is.
const base::Error& ClientClosed();

// ---- interfaces ----

// One watch of one key or one prefix. Each watcher serves one watch.
//
// The event queue: the changes in the order of their generations. A failed or ended watch gives
// one WatchError event carrying the error, and nothing after it. The queue is never closed, not
// even by Close, so a reader also waits for its own context; a receive never gives an empty
// (closed) value from a backend. How much the queue holds is the backend's business: the in-memory
// one never makes a writer wait for a watcher, the storage one hands events over one at a time.
class Watcher {
 public:
  struct Started {
    RangeResult Range;                  // the items read when the watch started
    base::Chan<KeyWatchEvent> Events;   // every later change
  };

  virtual ~Watcher() = default;
  // Ends the watch; no event follows. Idempotent.
  virtual void Close() = 0;
  // Reads the current items under the key and starts the watch from that read. When the read
  // fails, nothing is watched.
  virtual base::Result<Started> GetAndWatch(std::string_view key, const Options& opts = {}) = 0;
  // Starts the watch and gives its event queue.
  virtual base::Chan<KeyWatchEvent> Watch(std::string_view key, const Options& opts = {}) = 0;
};

// Follows the membership of the storage cluster.
//
// Queues: Chan delivers snapshots, each the receiver's own copy, the current membership first;
// Error reports a failure of the underlying watch, once per failure. Neither queue is ever closed
// and neither carries null values; ask for them after Watch. After an error the plain storage
// membership and a closed client deliver nothing more; the grace-period membership makes a new
// watch and goes on with its snapshots.
class MemberWatcher {
 public:
  virtual ~MemberWatcher() = default;
  // The queue of membership snapshots.
  virtual base::Chan<MemberEvent> Chan() = 0;
  // Ends the watch; nothing is queued after it returns. Idempotent.
  virtual void Close() = 0;
  // The failures of the underlying watch.
  virtual base::Chan<base::Error> Error() = 0;
  // Starts delivering.
  virtual base::Error Watch() = 0;
};

class Keepalive {
 public:
  virtual ~Keepalive() = default;
  virtual base::Chan<base::Error> Error() = 0;
  virtual base::Error SetTTL(base::Duration ttl) = 0;
  virtual void Stop() = 0;
};

// The store part of a client.
class KV {
 public:
  virtual ~KV() = default;
  virtual base::Error Delete(const base::Context& ctx, std::string_view key, const Options& opts = {}) = 0;
  virtual base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key,
                                        const Options& opts = {}) = 0;
  virtual base::Result<std::unique_ptr<Keepalive>> NewKeepalive(const base::Context& ctx,
                                                                std::string_view key,
                                                                base::Duration ttl) = 0;
  virtual std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx) = 0;
  virtual base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                          const Options& opts = {}) = 0;
};

// The membership part of a client.
class Membership {
 public:
  virtual ~Membership() = default;
  // The current master and the start of its epoch; also the liveness probe of the store.
  virtual base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) = 0;
  virtual std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) = 0;
};

// A client of the key-value store.
class Interface : public KV, public Membership {
 public:
  // Releases the client: operations that follow fail with ClientClosed() (see the top of this
  // file). Idempotent.
  virtual void Close() = 0;
  // The backend settings that describe this client (a copy).
  virtual config::Backend Config() = 0;
  // The address of the local node.
  virtual std::string GetNodeAddress() = 0;
  // The local node's id.
  virtual std::string GetNodeId() = 0;
};

// The size of the one request that carries a batch, in bytes, and the largest request the
// backend sends (0: no limit).
struct BatchSize {
  uint64_t Size = 0;
  uint64_t Limit = 0;

  bool Fits() const { return Limit == 0 || Size <= Limit; }
};

// Batch writes, offered by both backends beside Interface; found with
// dynamic_cast<MultipleOps*>(client) (see AsMultipleOps).
//
// A batch is applied whole or not at all: when the condition of one item fails (its Generation,
// or WithCreate among its own Ops), nothing of the batch is written and the call fails.
class MultipleOps {
 public:
  virtual ~MultipleOps() = default;
  // A batch that does not fit (see MeasureBatch) fails at once and nothing of it is sent.
  virtual base::Error DeleteMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                                     const Options& opts = {}) = 0;
  // Gives the generation each item got, in the order of the batch.
  virtual base::Result<std::vector<uint64_t>> PutMultiple(const base::Context& ctx,
                                                          const std::vector<KeyValue>& kvs,
                                                          const Options& opts = {}) = 0;
  // The batch measured as the two calls above measure it before they send it. A batch that does
  // not fit never will: the limit is fixed for the client's life. Sends nothing.
  virtual BatchSize MeasureBatch(const std::vector<KeyValue>& kvs) = 0;
};

// The client's batch interface, or null when it has none.
inline MultipleOps* AsMultipleOps(Interface* client) { return dynamic_cast<MultipleOps*>(client); }

}  // namespace quorix::keyvalue
