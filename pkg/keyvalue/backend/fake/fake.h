// The in-memory key-value backend: the whole store inside the process, for tests and for running
// without the storage cluster.
//
// Semantics: one store-wide generation, raised by 1 by every change; each item carries the
// generation of its last change. A deleted or expired key keeps its entry as a tombstone, which
// reads never return; entries are never removed. Compare-and-set and create look at live items
// only. A time to live is recorded but never fires by itself: Expire expires a key explicitly.
//
// Watches: one key, or a prefix. Every event queue holds 32 events; a writer waits while a
// watcher's queue is full, until the watcher takes an event or is closed. Each watcher receives
// the changes in the order of their generations, also with concurrent writers: a change is
// handed to the watchers only after every change with a lower generation has been handed out.
// Writers never hold the store lock while they wait for a watcher, so reads go on meanwhile.
// A watch sees exactly the changes made after its start (the replay it asked for stands for the
// ones before); GetAndWatch reads and starts the watch at one instant, so no change falls between
// the read and the watch. A replay comes in generation order; one longer than 32 events gets a
// queue that holds all of it, so that starting the watch never waits for its own reader.
//
// Locks: the store lock, then the watchers' list lock (when both are taken); the membership lock
// before the store lock. Nothing takes them in the other order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/signal.h"
#include "pkg/keyvalue/keyvalue.h"

namespace quorix::keyvalue::fake {

// Capacity of every watcher's and member watcher's event queue.
inline constexpr size_t kQueueCapacity = 32;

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

  // Expires the key: its time to live is forgotten and, when it has an entry (live or not), the
  // entry becomes an expiry tombstone with a new generation and watchers see KeyExpired.
  void Expire(std::string_view key);
  // The store generation now.
  uint64_t Generation();

  struct WatchState;  // one registered watch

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

  // Hands the change of generation gen to the watchers, after the change of gen-1 has been
  // handed out. Called without any lock held.
  void Notify(uint64_t gen, const std::string& key, const Entry& copy);
  // Starts a watch: replay, registration and (with read) the read, all under the store lock.
  base::Chan<KeyWatchEvent> StartWatch(const std::shared_ptr<WatchState>& w, std::string_view key,
                                       const Options& opts, RangeResult* read);
  void Unregister(const std::shared_ptr<WatchState>& w);

  std::mutex storeLock_;
  uint64_t generation_ = 0;
  std::map<std::string, Entry, std::less<>> store_;
  std::map<std::string, base::Duration, std::less<>> ttl_;  // kept for the record; read by nothing

  std::mutex watchersLock_;
  std::vector<std::shared_ptr<WatchState>> watchers_;  // in the order their watches started

  // Hand-out order: notified_ is the generation of the last change handed to the watchers.
  std::mutex notifyMu_;
  std::condition_variable notifyCv_;
  uint64_t notified_ = 0;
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

  struct MemberWatchState;

 private:
  explicit Infrastructure(std::shared_ptr<KV> kv) : kv_(std::move(kv)) {}
  friend class MembersWatcher;

  void SendAllLocked();
  void Unregister(const std::shared_ptr<MemberWatchState>& w);

  std::mutex mu_;
  std::string nodeId_;
  std::string nodeAddress_;
  MemberEvent members_;
  std::vector<std::shared_ptr<MemberWatchState>> memberWatchers_;
  uint64_t epochGen_ = 0;
  std::shared_ptr<KV> kv_;
};

// The in-memory client: a store and its membership.
class Client : public keyvalue::Interface {
 public:
  Client();

  void Close() override {}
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
