/*
 * Provides an in-memory key-value store with cluster membership behind the backend interfaces. KV
 * maps keys to entries and raises one global generation on each put, delete or expiry. Deleted and
 * expired keys stay as entries with that status, and every change is published under the store
 * lock to a fan-out whose subscriptions filter by key or prefix. KeyWatcher starts one
 * subscription, reading the range and choosing replayed events under the same lock. Infrastructure
 * holds the member list and epoch and publishes snapshots to MembersWatcher subscriptions. Client
 * builds a KV and an Infrastructure that shares it.
 */
#include "pkg/keyvalue/backend/fake/fake.h"

#include <algorithm>
#include <set>

#include "pkg/base/mutex.h"

namespace quorix::keyvalue::fake {

namespace {

// Accepts any TTL and ignores it; Error returns a default-constructed channel.
class NopKeepalive : public keyvalue::Keepalive {
 public:
  base::Chan<base::Error> Error() override { return {}; }
  base::Error SetTTL(base::Duration) override { return {}; }
  void Stop() override {}
};

// Carries no KV, so the subscription filters let it through to every watcher.
KeyWatchEvent ClosedEvent() {
  KeyWatchEvent ev;
  ev.Type = WatchError;
  ev.Error = ClientClosed();
  return ev;
}

}  // namespace

// ---- watcher ----

class KeyWatcher : public keyvalue::Watcher {
 public:
  // The shared pointer keeps the store alive while the watcher exists.
  explicit KeyWatcher(std::shared_ptr<KV> kv) : kv_(std::move(kv)) {}
  ~KeyWatcher() override { Close(); }

  // closed_ tells a later Start to stop its new subscription at once; resetting id_ makes repeated
  // calls harmless.
  void Close() override {
    base::MutexLock lk(mu_);
    closed_ = true;
    if (id_ != 0) {
      kv_->StopWatch(id_);
      id_ = 0;
    }
  }

  // On a closed store the events channel is dropped and only the error is returned.
  base::Result<Started> GetAndWatch(std::string_view key, const Options& opts) override {
    Started s;
    base::Error err;
    s.Events = Start(key, opts, &s.Range, &err);
    if (err) {
      return base::Fail(err);
    }
    return s;
  }

  // Watch cannot return an error, so a closed store is reported through the ClosedEvent that
  // StartWatch queues.
  base::Chan<KeyWatchEvent> Watch(std::string_view key, const Options& opts) override {
    base::Error err;  // a closed store leaves its error in the queue
    return Start(key, opts, nullptr, &err);
  }

 private:
  base::Chan<KeyWatchEvent> Start(std::string_view key, const Options& opts, RangeResult* read,
                                  base::Error* err) {
    // Held across the start, so that a concurrent Close either comes first (nothing is
    // registered) or finds the subscription to end.
    base::MutexLock lk(mu_);
    // GetAndWatch and Watch share this flag, so starting either after the other panics.
    if (started_) {
      base::Panic("key-value watcher started twice");
    }
    started_ = true;
    // StartWatch takes the store lock while mu_ is held, matching Close, which calls StopWatch
    // under mu_.
    auto sub = kv_->StartWatch(key, opts, read, err);
    if (closed_) {
      // id_ stays 0, so a later Close does not stop it again.
      kv_->StopWatch(sub.id);
    } else {
      id_ = sub.id;
    }
    return sub.events;
  }

  const std::shared_ptr<KV> kv_;
  base::Mutex mu_;  // before the store's locks
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t id_ GUARDED_BY(mu_) = 0;  // the subscription while the watch runs
};

// ---- store ----

std::shared_ptr<KV> KV::New() { return std::shared_ptr<KV>(new KV()); }

// The event's KeyValue carries the entry's generation, value and TTL, whatever its status.
KeyWatchEvent KV::MakeEvent(const std::string& key, const Entry& e) {
  KeyWatchEvent ev;
  switch (e.status) {
    case entryOK:
      ev.Type = KeyPut;
      break;
    case entryDeleted:
      ev.Type = KeyDeleted;
      break;
    case entryExpired:
      ev.Type = KeyExpired;
      break;
  }
  ev.KV = KeyValue{e.generation, key, e.value, e.ttl, {}};
  return ev;
}

uint64_t KV::Generation() {
  base::MutexLock lk(storeLock_);
  return generation_;
}

void KV::Close() {
  base::MutexLock lk(storeLock_);
  if (closed_) {
    return;
  }
  closed_ = true;
  watchers_.Publish(ClosedEvent());
  watchers_.Close();
}

base::Result<RangeResult> KV::Get(const base::Context& ctx, std::string_view key,
                                  const Options& opts) {
  // The context is checked only here; expiring later does not stop the call.
  if (base::Error e = ctx.Err()) {
    return base::Fail(e);
  }
  const KVOperation op = Apply(opts);
  RangeResult r;
  base::MutexLock lk(storeLock_);
  if (closed_) {
    return base::Fail(ClientClosed());
  }
  // This is the store's generation at the read, not that of the newest key returned.
  r.Generation = generation_;
  if (op.Prefix) {
    // Keys are ordered, so those with the prefix are contiguous; prefix "a/" visits "a/1" and
    // "a/2" and stops at "b". Deleted and expired entries are skipped.
    for (auto it = store_.lower_bound(key); it != store_.end() && it->first.starts_with(key); ++it) {
      if (it->second.status == entryOK) {
        r.Kvs.push_back(*MakeEvent(it->first, it->second).KV);
      }
    }
  } else if (auto it = store_.find(key); it != store_.end() && it->second.status == entryOK) {
    r.Kvs.push_back(*MakeEvent(it->first, it->second).KV);
  }
  return r;
}

base::Error KV::Put(const base::Context& ctx, std::string_view key, std::string_view value,
                    const Options& opts) {
  if (base::Error e = ctx.Err()) {
    return e;
  }
  const KVOperation op = Apply(opts);
  std::string k(key);
  base::MutexLock lk(storeLock_);
  if (closed_) {
    return ClientClosed();
  }
  auto it = store_.find(k);
  // A deleted or expired entry counts as absent, so Create succeeds over it and any generation
  // condition is skipped.
  const bool live = it != store_.end() && it->second.status == entryOK;
  if (base::Error e = CheckPut(op, live, live ? it->second.generation : 0)) {
    return e;
  }
  PutLocked(k, value, op);
  return {};
}

// Conditions apply only to a live key. Create fails on it, and a nonzero ItemGeneration must
// match: stored 7 with given 5 fails, while given 0 means no condition.
base::Error KV::CheckPut(const KVOperation& op, bool live, uint64_t generation) {
  if (!live) {
    return {};
  }
  if (op.Create) {
    return base::NewError("key already exists");
  }
  if (op.ItemGeneration != 0 && op.ItemGeneration != generation) {
    return base::Errorf("stored generation ({}) differs from the provided one ({})", generation,
                        op.ItemGeneration);
  }
  return {};
}

// A live entry is updated in place and keeps its TTL when op gives none; a deleted or expired one
// is replaced by a default Entry, dropping its old status and TTL.
uint64_t KV::PutLocked(const std::string& k, std::string_view value, const KVOperation& op) {
  auto it = store_.find(k);
  const bool live = it != store_.end() && it->second.status == entryOK;
  // Each put takes the next store generation, and that number is returned.
  const uint64_t gen = ++generation_;
  if (it == store_.end()) {
    it = store_.emplace(k, Entry{}).first;
  } else if (!live) {
    it->second = Entry{};
  }
  Entry& e = it->second;
  e.generation = gen;
  e.value.assign(value);
  if (op.TTL != base::Duration(0)) {
    ttl_[k] = op.TTL;
    e.ttl = op.TTL;
  }
  // The event is published while the lock is still held, so watchers get changes in generation
  // order.
  NotifyLocked(k, e);
  return gen;
}

// An item's Generation becomes a match condition unless its own options ask for Create. For
// example, Generation 4 without Create requires the stored generation to be 4, while with Create
// the item only requires the key to be absent.
KVOperation KV::BatchItemOptions(const KeyValue& kv) {
  Options opts;
  // As the storage cluster takes it: a create-only item has no other condition.
  if (kv.Generation != 0 && !Apply(kv.Ops).Create) {
    opts.push_back(WithItemGeneration(kv.Generation));
  }
  if (kv.TTL != base::Duration(0)) {
    opts.push_back(WithTTL(kv.TTL));
  }
  opts.insert(opts.end(), kv.Ops.begin(), kv.Ops.end());
  return Apply(opts);
}

base::Result<std::vector<uint64_t>> KV::PutMultiple(const base::Context& ctx,
                                                    const std::vector<KeyValue>& kvs) {
  if (base::Error e = ctx.Err()) {
    return base::Fail(e);
  }
  // Options are built before the lock is taken.
  std::vector<KVOperation> ops;
  ops.reserve(kvs.size());
  for (const KeyValue& kv : kvs) {
    ops.push_back(BatchItemOptions(kv));
  }
  base::MutexLock lk(storeLock_);
  if (closed_) {
    return base::Fail(ClientClosed());
  }
  // Every condition is checked against the store as the items before it leave it, before
  // anything is written.
  std::map<std::string_view, uint64_t> written;  // key -> the generation the batch gives it
  // A failing item returns before any write, so a batch applies wholly or not at all.
  for (size_t i = 0; i < kvs.size(); ++i) {
    const std::string& k = kvs[i].Key;
    bool live = false;
    uint64_t generation = 0;
    // A key repeated in the batch is checked against what the earlier item will leave, so two
    // Create items on one key fail.
    if (auto w = written.find(k); w != written.end()) {
      live = true;
      generation = w->second;
    } else if (auto it = store_.find(k); it != store_.end() && it->second.status == entryOK) {
      live = true;
      generation = it->second.generation;
    }
    if (base::Error e = CheckPut(ops[i], live, generation)) {
      return base::Fail(e);
    }
    // The second loop raises generation_ once per item in order. With generation_ at 10, three
    // items get 11, 12 and 13, so a later item on the first key may give 11.
    written[k] = generation_ + i + 1;
  }
  std::vector<uint64_t> generations;
  generations.reserve(kvs.size());
  for (size_t i = 0; i < kvs.size(); ++i) {
    // Each item publishes its own event.
    generations.push_back(PutLocked(kvs[i].Key, kvs[i].Value, ops[i]));
  }
  return generations;
}

base::Error KV::DeleteMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs) {
  if (base::Error e = ctx.Err()) {
    return e;
  }
  base::MutexLock lk(storeLock_);
  if (closed_) {
    return ClientClosed();
  }
  // Keys already deleted earlier in the batch count as not live, so a repeat of one skips the
  // generation check.
  std::set<std::string_view> gone;
  for (const KeyValue& kv : kvs) {
    auto it = store_.find(kv.Key);
    const bool live = it != store_.end() && it->second.status == entryOK && !gone.contains(kv.Key);
    // Only a live key with a nonzero Generation is compared.
    if (live && kv.Generation != 0 && kv.Generation != it->second.generation) {
      return base::Errorf("stored e generation ({}) differs from the provided one ({})", it->second.generation,
                          kv.Generation);
    }
    gone.insert(kv.Key);
  }
  // Every listed key present in the store gets a new generation and a deletion event, even if it
  // was already deleted or expired and even if it is listed more than once. Absent keys are
  // skipped.
  for (const KeyValue& kv : kvs) {
    auto it = store_.find(kv.Key);
    if (it == store_.end()) {
      continue;
    }
    Entry& e = it->second;
    e.generation = ++generation_;
    e.status = entryDeleted;
    ttl_.erase(kv.Key);
    NotifyLocked(kv.Key, e);
  }
  return {};
}

base::Error KV::Delete(const base::Context& ctx, std::string_view key, const Options& opts) {
  if (base::Error e = ctx.Err()) {
    return e;
  }
  const KVOperation op = Apply(opts);
  std::string k(key);
  base::MutexLock lk(storeLock_);
  if (closed_) {
    return ClientClosed();
  }
  auto it = store_.find(k);
  // Deleting an absent key succeeds without an event.
  if (it == store_.end()) {
    return {};
  }
  Entry& e = it->second;
  // A deleted or expired entry passes any generation, yet still gets a new generation and another
  // event below.
  if (e.status == entryOK && op.ItemGeneration != 0 && op.ItemGeneration != e.generation) {
    return base::Errorf("stored e generation ({}) differs from the provided one ({})", e.generation,
                        op.ItemGeneration);
  }
  e.generation = ++generation_;
  e.status = entryDeleted;
  ttl_.erase(k);
  NotifyLocked(k, e);
  return {};
}

// Marks a present key expired whatever its TTL or status, with a new generation and an event;
// absent keys and a closed store are left alone.
void KV::Expire(std::string_view key) {
  std::string k(key);
  base::MutexLock lk(storeLock_);
  if (closed_) {
    return;
  }
  ttl_.erase(k);
  auto it = store_.find(k);
  if (it == store_.end()) {
    return;
  }
  it->second.generation = ++generation_;
  it->second.status = entryExpired;
  NotifyLocked(k, it->second);
}

void KV::NotifyLocked(const std::string& key, const Entry& e) {
  // Publishing never waits for a reader, so it may happen under the store lock, which keeps the
  // queues in generation order.
  watchers_.Publish(MakeEvent(key, e));
}

// The range read, the replay and the subscription all happen under one store lock, so no change
// can fall between them.
base::Fanout<KeyWatchEvent>::Subscription KV::StartWatch(std::string_view key, const Options& opts,
                                                         RangeResult* read, base::Error* err) {
  const KVOperation op = Apply(opts);
  base::MutexLock lk(storeLock_);
  if (closed_) {
    *err = ClientClosed();
    // err is set and the subscriber gets the ClosedEvent as its only replay.
    return watchers_.Subscribe({ClosedEvent()});  // the store's fan-out is closed: never registered
  }
  if (read != nullptr) {
    read->Generation = generation_;
    read->Kvs.clear();
    if (op.Prefix) {
      for (auto it = store_.lower_bound(key); it != store_.end() && it->first.starts_with(key);
           ++it) {
        if (it->second.status == entryOK) {
          read->Kvs.push_back(*MakeEvent(it->first, it->second).KV);
        }
      }
    } else if (auto it = store_.find(key); it != store_.end() && it->second.status == entryOK) {
      read->Kvs.push_back(*MakeEvent(it->first, it->second).KV);
    }
  }

  std::vector<KeyWatchEvent> replay;
  // Replays every key under the prefix changed after StorageGeneration, including deletions. The
  // sort puts them in generation order rather than key order: with StorageGeneration 5, "a/x" at 9
  // and "a/y" at 7 replay as a/y and then a/x.
  if (op.Prefix && op.StorageGeneration != 0) {
    for (auto it = store_.lower_bound(key); it != store_.end() && it->first.starts_with(key); ++it) {
      if (it->second.generation > op.StorageGeneration) {
        replay.push_back(MakeEvent(it->first, it->second));
      }
    }
    std::sort(replay.begin(), replay.end(), [](const KeyWatchEvent& a, const KeyWatchEvent& b) {
      return a.KV->Generation < b.KV->Generation;
    });
  } else if (!op.Prefix && op.ItemGeneration != 0) {
    // With any nonzero ItemGeneration the key's current entry is replayed, whatever its status,
    // without comparing the numbers.
    if (auto it = store_.find(key); it != store_.end()) {
      replay.push_back(MakeEvent(it->first, it->second));
    }
  }

  // The end of the store (a WatchError) reaches every watcher; a change only those of its key.
  return watchers_.Subscribe(std::move(replay),
                             [k = std::string(key), prefix = op.Prefix](const KeyWatchEvent& ev) {
                               // Events without a KV, such as the store's close, pass every
                               // filter.
                               if (!ev.KV) {
                                 return true;
                               }
                               const std::string& changed = ev.KV->Key;
                               // A prefix watch on "a" sees "ab"; an exact watch on "a" sees only
                               // "a".
                               return changed == k || (prefix && changed.starts_with(k));
                             });
}

std::unique_ptr<keyvalue::Watcher> KV::NewWatcher(const base::Context&) {
  // shared_from_this needs the KV to be owned by a shared_ptr, which KV::New provides.
  return std::make_unique<KeyWatcher>(shared_from_this());
}

// The key and TTL are ignored; only the context and a closed store can make this fail.
base::Result<std::unique_ptr<keyvalue::Keepalive>> KV::NewKeepalive(const base::Context& ctx,
                                                                    std::string_view,
                                                                    base::Duration) {
  if (base::Error e = ctx.Err()) {
    return base::Fail(e);
  }
  {
    base::MutexLock lk(storeLock_);
    if (closed_) {
      return base::Fail(ClientClosed());
    }
  }
  return std::unique_ptr<keyvalue::Keepalive>(std::make_unique<NopKeepalive>());
}

// ---- membership ----

class MembersWatcher : public keyvalue::MemberWatcher {
 public:
  explicit MembersWatcher(std::shared_ptr<Infrastructure> infra) : infra_(std::move(infra)) {}
  ~MembersWatcher() override { Close(); }

  // Before Watch this is the default subscription's channel.
  base::Chan<MemberEvent> Chan() override {
    base::MutexLock lk(mu_);
    return snapshots_.events;
  }
  base::Chan<base::Error> Error() override {
    base::MutexLock lk(mu_);
    return errors_.events;
  }
  // The ids are reset to 0 and closed_ makes any later Watch a no-op.
  void Close() override {
    base::MutexLock lk(mu_);
    closed_ = true;
    infra_->snapshots_.Unsubscribe(snapshots_.id);
    infra_->errors_.Unsubscribe(errors_.id);
    snapshots_.id = errors_.id = 0;
  }
  base::Error Watch() override {
    base::MutexLock lk(mu_);
    if (closed_) {
      return {};
    }
    // The watcher lock is taken before the membership lock.
    base::MutexLock il(infra_->mu_);
    if (infra_->closed_) {
      return ClientClosed();
    }
    // The first event each watcher gets is a copy of the current members.
    snapshots_ = infra_->snapshots_.Subscribe({infra_->members_.Clone()});
    errors_ = infra_->errors_.Subscribe();
    return {};
  }

 private:
  const std::shared_ptr<Infrastructure> infra_;
  base::Mutex mu_;  // before the membership lock
  bool closed_ GUARDED_BY(mu_) = false;
  base::Fanout<MemberEvent>::Subscription snapshots_ GUARDED_BY(mu_);
  base::Fanout<base::Error>::Subscription errors_ GUARDED_BY(mu_);
};

std::shared_ptr<Infrastructure> Infrastructure::New(std::shared_ptr<KV> kv) {
  return std::shared_ptr<Infrastructure>(new Infrastructure(std::move(kv)));
}

// The leader and epoch generation are filled in only when a leader exists; otherwise the status
// stays default.
base::Result<keyvalue::ClusterStatus> Infrastructure::ClusterStatus(const base::Context& ctx) {
  if (base::Error e = ctx.Err()) {
    return base::Fail(e);
  }
  base::MutexLock lk(mu_);
  if (closed_) {
    return base::Fail(ClientClosed());
  }
  keyvalue::ClusterStatus st;
  if (const Member* leader = members_.GetLeader()) {
    st.LeaderId = leader->NodeId;
    st.EpochGeneration = epochGen_;
  }
  return st;
}

std::unique_ptr<keyvalue::MemberWatcher> Infrastructure::NewMemberWatcher(const base::Context&) {
  return std::make_unique<MembersWatcher>(shared_from_this());
}

std::string Infrastructure::GetNodeId() {
  base::MutexLock lk(mu_);
  return nodeId_;
}

std::string Infrastructure::GetNodeAddress() {
  base::MutexLock lk(mu_);
  return nodeAddress_;
}

void Infrastructure::SetNode(const std::string& id, const std::string& address) {
  base::MutexLock lk(mu_);
  nodeId_ = id;
  nodeAddress_ = address;
}

void Infrastructure::SetMembers(const std::vector<Member>& members) {
  base::MutexLock lk(mu_);
  const MemberEvent next{0, members};
  // The epoch rises only when the leader changes. It records the store generation at that moment,
  // for example 42 if the store last gave out 42. Generation takes the store lock while mu_ is
  // held.
  if (members_.Diff(next).LeaderChange().Changed) {
    epochGen_ = kv_->Generation();
    ++members_.Epoch;
  }
  members_.Members = members;
  snapshots_.Publish(members_);  // each watcher gets its own copy, in order, without waiting
}

// Unlike SetMembers, this raises the epoch on every call.
void Infrastructure::SetMembersAndEpoch(const std::vector<Member>& members) {
  base::MutexLock lk(mu_);
  ++members_.Epoch;
  epochGen_ = kv_->Generation();
  members_.Members = members;
  snapshots_.Publish(members_);
}

// The error is published before the fan-outs close, so member watchers receive it as their last
// error.
void Infrastructure::Close() {
  base::MutexLock lk(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  errors_.Publish(ClientClosed());
  snapshots_.Close();
  errors_.Close();
}

// ---- client ----

Client::Client() : kv_(fake::KV::New()), infra_(Infrastructure::New(kv_)) {}

config::Backend Client::Config() {
  config::Backend b;
  b.Fake = true;
  return b;
}

// Only key and value bytes are counted: key "ab" with value "xyz" adds 5.
BatchSize Client::MeasureBatch(const std::vector<KeyValue>& kvs) {
  BatchSize b;
  for (const KeyValue& kv : kvs) {
    b.Size += kv.Key.size() + kv.Value.size();
  }
  return b;
}

std::shared_ptr<Client> NewClient() { return std::make_shared<Client>(); }

}  // namespace quorix::keyvalue::fake
