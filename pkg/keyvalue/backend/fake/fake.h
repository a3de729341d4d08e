// The in-memory key-value backend: the whole store inside the process, for tests and for running
// without the storage cluster.
//
// Semantics: one store-wide generation, raised by 1 by every change; each item carries the
// generation of its last change. A deleted or expired key keeps its entry as a tombstone, which
// reads never return; entries are never removed. Compare-and-set and create look at live items
// only. A time to live is recorded but never fires by itself: Expire expires a key explicitly.
// A batch (PutMultiple) is applied at one instant, whole or not at all, as the storage cluster
// applies it.
//
// Watches: one key, or a prefix. A writer never waits for a watcher: every watcher has its own
// queue without a bound, so a watcher that does not read delays only itself, and a watcher's own
// task may write to the store however far behind it is. Each watcher receives the changes in the
// order of their generations, also with concurrent writers (a change is queued under the store
// lock that gave it its generation). A watch sees exactly the changes made after its start (the
// replay it asked for stands for the ones before, in generation order); GetAndWatch reads and
// starts the watch at one instant, so no change falls between the read and the watch. Close of a
// watcher stops its deliveries at once; its queue is never closed.
//
// Membership: a member watcher gets the current snapshot first and then every later one, in order,
// on a queue without a bound; the membership lock is never held while anybody waits.
//
// Close of the client: every later operation fails with keyvalue::ClientClosed(); running
// watches get one WatchError event carrying it and member watchers get it on Error(), and
// nothing after. Reads of the node identity and the test hooks (Expire, SetMembers...) go on.
//
// Locks: the membership lock before the store lock; each fan-out's lock after both. Nothing takes
// them in the other order, and none of them is held while anybody waits.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/fanout.h"
#include "pkg/base/mutex.h"
#include "pkg/keyvalue/keyvalue.h"

namespace quorix::keyvalue::fake {

// The store.
class KV : public keyvalue::KV, public std::enable_shared_from_this<KV> {
 public:
  static std::shared_ptr<KV> New();

  base::Error Delete(const base::Context& ctx, std::string_view key, const Options& opts = {}) override;
  base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key,
                                const Options& opts = {}) override;
  base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx,
                                                                  std::string_view key,
                                                                  base::Duration ttl) override;
  // The context is not used.
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override;
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const Options& opts = {}) override;
  // A batch, applied at one instant and whole or not at all. Each item is written as Put writes
  // it with WithItemGeneration (when its Generation is not 0 and its own Ops do not hold
  // WithCreate), WithTTL (when its TTL is not 0) and then its own Ops; its condition is checked
  // against the store as the items before it leave it, and the first that fails fails the batch
  // with Put's error and writes nothing. Each item is a change of its own (consecutive
  // generations). Gives the items' generations in order.
  base::Result<std::vector<uint64_t>> PutMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs);
  // Deletes as Delete does, each with the item's Generation as its condition; whole or not at
  // all.
  base::Error DeleteMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs);

  // Expires the key: its time to live is forgotten and, when it has an entry (live or not), the
  // entry becomes an expiry tombstone with a new generation and watchers see KeyExpired.
  void Expire(std::string_view key);
  // The store generation now.
  uint64_t Generation();
  // Ends the store (see the top of this file). Idempotent.
  void Close();

 private:
  KV() = default;
  friend class KeyWatcher;

  enum EntryStatus { entryOK = 0, entryDeleted = 1, entryExpired = 2 };
  struct Entry {
    EntryStatus status = entryOK;
    std::string value;
    base::Duration ttl{0};
    uint64_t generation = 0;
  };
  static KeyWatchEvent MakeEvent(const std::string& key, const Entry& e);

  // Put's conditions against an item that is live with the generation, or not live.
  static base::Error CheckPut(const KVOperation& op, bool live, uint64_t generation);
  // Writes the item as Put does once its conditions hold; gives its generation.
  uint64_t PutLocked(const std::string& key, std::string_view value, const KVOperation& op)
      REQUIRES(storeLock_);
  // The options of a batch item, as a Put of it would apply them.
  static KVOperation BatchItemOptions(const KeyValue& kv);
  // Queues the change for the watchers of the key.
  void NotifyLocked(const std::string& key, const Entry& e) REQUIRES(storeLock_);
  // Starts a watch: the read (when asked for), the replay and the subscription, all at one
  // instant under the store lock. Gives the subscription, or ClientClosed() with a queue holding
  // only the WatchError event.
  base::Fanout<KeyWatchEvent>::Subscription StartWatch(std::string_view key, const Options& opts,
                                                       RangeResult* read, base::Error* err);
  void StopWatch(uint64_t id) { watchers_.Unsubscribe(id); }

  base::Mutex storeLock_;  // changes are published to the watchers under it
  bool closed_ GUARDED_BY(storeLock_) = false;
  uint64_t generation_ GUARDED_BY(storeLock_) = 0;
  std::map<std::string, Entry, std::less<>> store_ GUARDED_BY(storeLock_);
  // Kept for the record; read by nothing.
  std::map<std::string, base::Duration, std::less<>> ttl_ GUARDED_BY(storeLock_);
  base::Fanout<KeyWatchEvent> watchers_{base::Fanout<KeyWatchEvent>::Ending::kKeepOpen};
};

// Membership and node identity, bound to a store whose generation marks the epochs.
class Infrastructure : public keyvalue::Membership,
                       public std::enable_shared_from_this<Infrastructure> {
 public:
  static std::shared_ptr<Infrastructure> New(std::shared_ptr<KV> kv);

  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override;

  std::string GetNodeId();
  std::string GetNodeAddress();
  void SetNode(const std::string& id, const std::string& address);
  // Replaces the members. The epoch goes up by one (and the epoch generation becomes the store's
  // generation) when the leader change between the current snapshot and {0, members} reports a
  // change, which is always the case once the epoch is above 0.
  void SetMembers(const std::vector<Member>& members);
  // Replaces the members and always starts a new epoch.
  void SetMembersAndEpoch(const std::vector<Member>& members);
  // Ends the member watches (see the top of this file). Idempotent.
  void Close();

 private:
  explicit Infrastructure(std::shared_ptr<KV> kv) : kv_(std::move(kv)) {}
  friend class MembersWatcher;

  base::Mutex mu_;  // snapshots are published under it
  bool closed_ GUARDED_BY(mu_) = false;
  std::string nodeId_ GUARDED_BY(mu_);
  std::string nodeAddress_ GUARDED_BY(mu_);
  MemberEvent members_ GUARDED_BY(mu_);
  uint64_t epochGen_ GUARDED_BY(mu_) = 0;
  const std::shared_ptr<KV> kv_;
  base::Fanout<MemberEvent> snapshots_{base::Fanout<MemberEvent>::Ending::kKeepOpen};
  base::Fanout<base::Error> errors_{base::Fanout<base::Error>::Ending::kKeepOpen};
};

// The in-memory client: a store and its membership, with batch writes (KV::PutMultiple) that no
// limit of size bounds.
class Client : public keyvalue::Interface, public keyvalue::MultipleOps {
 public:
  Client();

  // Ends the store and its membership (see the top of this file). Idempotent.
  void Close() override {
    kv_->Close();
    infra_->Close();
  }
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    return infra_->ClusterStatus(ctx);
  }
  // Settings with only Fake set.
  config::Backend Config() override;
  base::Error Delete(const base::Context& ctx, std::string_view key, const Options& opts = {}) override {
    return kv_->Delete(ctx, key, opts);
  }
  base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key,
                                const Options& opts = {}) override {
    return kv_->Get(ctx, key, opts);
  }
  std::string GetNodeAddress() override { return infra_->GetNodeAddress(); }
  std::string GetNodeId() override { return infra_->GetNodeId(); }
  base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx,
                                                                  std::string_view key,
                                                                  base::Duration ttl) override {
    return kv_->NewKeepalive(ctx, key, ttl);
  }
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    return infra_->NewMemberWatcher(ctx);
  }
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override {
    return kv_->NewWatcher(ctx);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const Options& opts = {}) override {
    return kv_->Put(ctx, key, value, opts);
  }
  // The call options are not used.
  base::Error DeleteMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                             const Options& = {}) override {
    return kv_->DeleteMultiple(ctx, kvs);
  }
  base::Result<std::vector<uint64_t>> PutMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                                                  const Options& = {}) override {
    return kv_->PutMultiple(ctx, kvs);
  }
  // The bytes of the keys and values; no limit.
  BatchSize MeasureBatch(const std::vector<KeyValue>& kvs) override;

  void Expire(std::string_view key) { kv_->Expire(key); }
  void SetMembers(const std::vector<Member>& members) { infra_->SetMembers(members); }
  void SetMembersAndEpoch(const std::vector<Member>& members) { infra_->SetMembersAndEpoch(members); }
  void SetNode(const std::string& id, const std::string& address) { infra_->SetNode(id, address); }

 private:
  std::shared_ptr<fake::KV> kv_;
  std::shared_ptr<Infrastructure> infra_;
};

// A new, empty in-memory backend.
std::shared_ptr<Client> NewClient();

}  // namespace quorix::keyvalue::fake
