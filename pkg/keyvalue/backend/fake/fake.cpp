#include "pkg/keyvalue/backend/fake/fake.h"

#include <algorithm>

#include "pkg/base/select.h"

namespace quorix::keyvalue::fake {

struct KV::WatchState {
  std::string key;
  bool prefix = false;
  base::Chan<KeyWatchEvent> ch;
  // Changes up to this generation were in the store when the watch started; they are not
  // delivered as events.
  uint64_t from = 0;
  // Closed by Close, so that a writer waiting for room in ch gives up.
  base::Signal closed = base::Signal::Make();
  // Held while a change is handed to this watcher. Close takes it after closing `closed`, so a
  // hand-off in progress has ended when Close returns and no event follows.
  std::mutex deliverMu;
};

struct Infrastructure::MemberWatchState {
  base::Chan<MemberEvent> ch{kQueueCapacity};
  base::Signal closed = base::Signal::Make();
};

namespace {

// Puts the event into the queue, waiting for room unless the watcher is closed meanwhile.
template <class T>
void Deliver(const base::Chan<T>& ch, const base::Signal& closed, T value) {
  base::Select().Send<T>(ch, std::move(value)).OnSignal(closed).Wait();
}

class NopKeepalive : public keyvalue::Keepalive {
 public:
  base::Chan<base::Error> Error() override { return {}; }
  base::Error SetTTL(base::Duration) override { return {}; }
  void Stop() override {}
};

}  // namespace

// ---- watcher ----

class KeyWatcher : public keyvalue::Watcher {
 public:
  explicit KeyWatcher(std::shared_ptr<KV> kv) : kv_(std::move(kv)) {}
  ~KeyWatcher() override { Close(); }

  void Close() override {
    std::shared_ptr<KV::WatchState> w;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      w = state_;
    }
    if (w) {
      w->closed.Close();
      // Waits for a hand-off to this watcher in progress, which `closed` has woken, to end.
      { std::lock_guard dl(w->deliverMu); }
      kv_->Unregister(w);
    }
  }

  base::Result<Started> GetAndWatch(std::string_view key, const Options& opts) override {
    Started s;
    s.Events = Start(key, opts, &s.Range);
    return s;
  }

  base::Chan<KeyWatchEvent> Watch(std::string_view key, const Options& opts) override {
    return Start(key, opts, nullptr);
  }

 private:
  base::Chan<KeyWatchEvent> Start(std::string_view key, const Options& opts, RangeResult* read) {
    auto w = std::make_shared<KV::WatchState>();
    {
      std::lock_guard lk(mu_);
      if (state_) {
        base::Panic("key-value watcher started twice");
      }
      state_ = w;
      if (closed_) {
        w->closed.Close();
      }
    }
    return kv_->StartWatch(w, key, opts, read);
  }

  std::shared_ptr<KV> kv_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<KV::WatchState> state_;
};

// ---- store ----

std::shared_ptr<KV> KV::New() { return std::shared_ptr<KV>(new KV()); }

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
  std::lock_guard lk(storeLock_);
  return generation_;
}

base::Result<RangeResult> KV::Get(const base::Context& ctx, std::string_view key,
                                  const Options& opts) {
  if (base::Error e = ctx.Err()) {
    return base::Fail(e);
  }
  const KVOperation op = Apply(opts);
  RangeResult r;
  std::lock_guard lk(storeLock_);
  r.Generation = generation_;
  if (op.Prefix) {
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
  uint64_t gen = 0;
  Entry copy;
  std::string k(key);
  {
    std::lock_guard lk(storeLock_);
    auto it = store_.find(k);
    const bool live = it != store_.end() && it->second.status == entryOK;
    if (live) {
      if (op.Create) {
        return base::NewError("key already exists");
      }
      if (op.ItemGeneration != 0 && op.ItemGeneration != it->second.generation) {
        return base::Errorf("stored generation ({}) differs from the provided one ({})",
                            it->second.generation, op.ItemGeneration);
      }
    }
    gen = ++generation_;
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
    copy = e;
  }
  Notify(gen, k, copy);
  return {};
}

base::Error KV::Delete(const base::Context& ctx, std::string_view key, const Options& opts) {
  if (base::Error e = ctx.Err()) {
    return e;
  }
  const KVOperation op = Apply(opts);
  uint64_t gen = 0;
  Entry copy;
  std::string k(key);
  {
    std::lock_guard lk(storeLock_);
    auto it = store_.find(k);
    if (it == store_.end()) {
      return {};
    }
    Entry& e = it->second;
    if (e.status == entryOK && op.ItemGeneration != 0 && op.ItemGeneration != e.generation) {
      return base::Errorf("stored e generation ({}) differs from the provided one ({})",
                          e.generation, op.ItemGeneration);
    }
    gen = ++generation_;
    e.generation = gen;
    e.status = entryDeleted;
    ttl_.erase(k);
    copy = e;
  }
  Notify(gen, k, copy);
  return {};
}

void KV::Expire(std::string_view key) {
  uint64_t gen = 0;
  Entry copy;
  std::string k(key);
  {
    std::lock_guard lk(storeLock_);
    ttl_.erase(k);
    auto it = store_.find(k);
    if (it == store_.end()) {
      return;
    }
    gen = ++generation_;
    it->second.generation = gen;
    it->second.status = entryExpired;
    copy = it->second;
  }
  Notify(gen, k, copy);
}

void KV::Notify(uint64_t gen, const std::string& key, const Entry& copy) {
  // Every change raises the generation by exactly one and comes here once, so waiting for the
  // change before it hands the changes out in generation order.
  {
    std::unique_lock lk(notifyMu_);
    notifyCv_.wait(lk, [&] { return notified_ + 1 == gen; });
  }
  std::vector<std::shared_ptr<WatchState>> targets;
  {
    std::lock_guard lk(watchersLock_);
    for (const auto& w : watchers_) {
      if (gen > w->from && (w->key == key || (w->prefix && key.starts_with(w->key)))) {
        targets.push_back(w);
      }
    }
  }
  if (!targets.empty()) {
    const KeyWatchEvent ev = MakeEvent(key, copy);
    for (const auto& w : targets) {
      std::lock_guard dl(w->deliverMu);
      if (!w->closed.IsClosed()) {
        Deliver(w->ch, w->closed, ev);
      }
    }
  }
  {
    std::lock_guard lk(notifyMu_);
    notified_ = gen;
  }
  notifyCv_.notify_all();
}

base::Chan<KeyWatchEvent> KV::StartWatch(const std::shared_ptr<WatchState>& w,
                                         std::string_view key, const Options& opts,
                                         RangeResult* read) {
  const KVOperation op = Apply(opts);
  w->key.assign(key);
  w->prefix = op.Prefix;

  std::lock_guard lk(storeLock_);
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
    if (auto it = store_.find(key); it != store_.end()) {
      replay.push_back(MakeEvent(it->first, it->second));
    }
  }

  // The queue holds 32 events, or the whole replay when that is longer, so that the replay never
  // waits for a reader that does not have the queue yet.
  w->ch = base::Chan<KeyWatchEvent>(std::max(kQueueCapacity, replay.size()));
  for (auto& ev : replay) {
    w->ch.TrySend(std::move(ev));
  }
  w->from = generation_;
  {
    std::lock_guard wl(watchersLock_);
    if (!w->closed.IsClosed()) {
      watchers_.push_back(w);
    }
  }
  return w->ch;
}

void KV::Unregister(const std::shared_ptr<WatchState>& w) {
  std::lock_guard lk(watchersLock_);
  std::erase(watchers_, w);
}

std::unique_ptr<keyvalue::Watcher> KV::NewWatcher(const base::Context&) {
  return std::make_unique<KeyWatcher>(shared_from_this());
}

base::Result<std::unique_ptr<keyvalue::Keepalive>> KV::NewKeepalive(const base::Context& ctx,
                                                                    std::string_view,
                                                                    base::Duration) {
  if (base::Error e = ctx.Err()) {
    return base::Fail(e);
  }
  return std::unique_ptr<keyvalue::Keepalive>(std::make_unique<NopKeepalive>());
}

// ---- membership ----

class MembersWatcher : public keyvalue::MemberWatcher {
 public:
  explicit MembersWatcher(std::shared_ptr<Infrastructure> infra)
      : infra_(std::move(infra)), state_(std::make_shared<Infrastructure::MemberWatchState>()) {}
  ~MembersWatcher() override { Close(); }

  base::Chan<MemberEvent> Chan() override { return state_->ch; }
  base::Chan<base::Error> Error() override { return {}; }
  void Close() override {
    state_->closed.Close();
    infra_->Unregister(state_);
  }
  base::Error Watch() override {
    std::lock_guard lk(infra_->mu_);
    if (state_->closed.IsClosed()) {
      return {};
    }
    infra_->memberWatchers_.push_back(state_);
    Deliver(state_->ch, state_->closed, infra_->members_.Clone());
    return {};
  }

 private:
  std::shared_ptr<Infrastructure> infra_;
  std::shared_ptr<Infrastructure::MemberWatchState> state_;
};

std::shared_ptr<Infrastructure> Infrastructure::New(std::shared_ptr<KV> kv) {
  return std::shared_ptr<Infrastructure>(new Infrastructure(std::move(kv)));
}

base::Result<keyvalue::ClusterStatus> Infrastructure::ClusterStatus(const base::Context& ctx) {
  if (base::Error e = ctx.Err()) {
    return base::Fail(e);
  }
  std::lock_guard lk(mu_);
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
  std::lock_guard lk(mu_);
  return nodeId_;
}

std::string Infrastructure::GetNodeAddress() {
  std::lock_guard lk(mu_);
  return nodeAddress_;
}

void Infrastructure::SetNode(const std::string& id, const std::string& address) {
  std::lock_guard lk(mu_);
  nodeId_ = id;
  nodeAddress_ = address;
}

void Infrastructure::SetMembers(const std::vector<Member>& members) {
  std::lock_guard lk(mu_);
  const MemberEvent next{0, members};
  if (members_.Diff(next).LeaderChange().Changed) {
    epochGen_ = kv_->Generation();
    ++members_.Epoch;
  }
  members_.Members = members;
  SendAllLocked();
}

void Infrastructure::SetMembersAndEpoch(const std::vector<Member>& members) {
  std::lock_guard lk(mu_);
  ++members_.Epoch;
  epochGen_ = kv_->Generation();
  members_.Members = members;
  SendAllLocked();
}

void Infrastructure::SendAllLocked() {
  for (const auto& w : memberWatchers_) {
    Deliver(w->ch, w->closed, members_.Clone());
  }
}

void Infrastructure::Unregister(const std::shared_ptr<MemberWatchState>& w) {
  std::lock_guard lk(mu_);
  std::erase(memberWatchers_, w);
}

// ---- client ----

Client::Client() : kv_(fake::KV::New()), infra_(Infrastructure::New(kv_)) {}

config::Backend Client::Config() {
  config::Backend b;
  b.Fake = true;
  return b;
}

std::shared_ptr<Client> NewClient() { return std::make_shared<Client>(); }

}  // namespace quorix::keyvalue::fake
