/*
 * Wraps one shared fake key-value client so that each TestClient, numbered by the Store's factory,
 * can fail a call through the Store's hooks before passing it on, and counts client and watcher
 * closes in the Store's atomics. FakeMaster watches the outbox prefix from its constructor on and
 * runs loop on its own task. The loop hands every non-empty put to handle, which records the
 * request, then by mode applies it to the stored cluster state, empties or deletes the key, and
 * closes first_. The destructor stops and joins the loop before it closes the watcher the loop
 * reads from.
 */
#include "pkg/quorix/commandline/testing/testing.h"

#include <chrono>

#include "pkg/base/select.h"
#include "pkg/base/strings.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::commandline::testing {

// ---- TestClient ----

class TestClient::Watcher : public keyvalue::Watcher {
 public:
  Watcher(TestClient* owner, std::unique_ptr<keyvalue::Watcher> inner) : owner_(owner), inner_(std::move(inner)) {}
  void Close() override {
    // The flag makes repeated Close calls count once, while the inner watcher is still closed on
    // every call.
    if (!closed_) owner_->watchersClosed_->fetch_add(1);
    closed_ = true;
    inner_->Close();
  }
  base::Result<Started> GetAndWatch(std::string_view key, const keyvalue::Options& opts = {}) override {
    if (owner_->hooks_->getAndWatch) {
      if (base::Error e = owner_->hooks_->getAndWatch(owner_->n_, key)) return base::Fail(e);
    }
    base::Result<Started> s = inner_->GetAndWatch(key, opts);
    // Only a successful start is changed: the initial values still come from the store, but later
    // events come from the hooks' channel.
    if (s && !owner_->hooks_->events.IsNull()) s->Events = owner_->hooks_->events;
    return s;
  }
  base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view key, const keyvalue::Options& opts = {}) override {
    return inner_->Watch(key, opts);
  }

 private:
  TestClient* owner_;
  std::unique_ptr<keyvalue::Watcher> inner_;
  bool closed_ = false;
};

base::Result<keyvalue::ClusterStatus> TestClient::ClusterStatus(const base::Context& ctx) {
  if (hooks_->status) {
    if (base::Error e = hooks_->status(n_, ctx)) return base::Fail(e);
  }
  return inner_->ClusterStatus(base::Context());
}

base::Result<keyvalue::RangeResult> TestClient::Get(const base::Context& ctx, std::string_view key,
                                                    const keyvalue::Options& opts) {
  if (hooks_->get) {
    if (base::Error e = hooks_->get(n_, key)) return base::Fail(e);
  }
  return inner_->Get(ctx, key, opts);
}

base::Error TestClient::Put(const base::Context& ctx, std::string_view key, std::string_view value,
                            const keyvalue::Options& opts) {
  if (hooks_->put) {
    // A hook error is returned as is and the key is not written.
    if (base::Error e = hooks_->put(n_, key)) return e;
  }
  return inner_->Put(ctx, key, value, opts);
}

std::unique_ptr<keyvalue::Watcher> TestClient::NewWatcher(const base::Context& ctx) {
  // The watcher keeps a raw pointer to this client, so the client must outlive every watcher it
  // made.
  return std::make_unique<Watcher>(this, inner_->NewWatcher(ctx));
}

// ---- Store ----

Store::Store() { fake->SetNode(kNodeId, kNodeAddress); }

ClientFactory Store::Factory() {
  return [this](const base::Context&,
                const keyvalue::config::Backend& backend) -> base::Result<std::shared_ptr<keyvalue::Interface>> {
    // The count grows before failCreate runs, so failed attempts use up numbers too: if creation 1
    // fails, the next attempt is 2.
    const int n = ++made;
    if (failCreate) {
      if (base::Error e = failCreate(n)) return base::Fail(e);
    }
    // The runner's backend is kept so that Config returns the settings the client was asked for.
    return std::make_shared<TestClient>(fake, hooks, n, &closed, &watchersClosed, backend);
  };
}

std::shared_ptr<TestClient> Store::Client(int n) {
  // Made outside the factory, so made does not grow; the hooks see n, 1000 unless given.
  return std::make_shared<TestClient>(fake, hooks, n, &closed, &watchersClosed);
}

proto::ClusterState Store::State() {
  base::Result<proto::ClusterState> s = kvclient::cluster::LoadState(base::Context(), *fake);
  return s ? *s : proto::ClusterState{};
}

void Store::SetState(const proto::ClusterState& s) {
  (void)kvclient::cluster::StoreState(base::Context(), *fake, s);
}

std::vector<std::string> Store::OutboxKeys() {
  std::vector<std::string> keys;
  // A failed read yields an empty list, not an error.
  base::Result<keyvalue::RangeResult> r = fake->Get(base::Context(), kvclient::OutboxPrefix, {keyvalue::WithPrefix()});
  if (r) {
    for (const auto& kv : r->Kvs) keys.push_back(kv.Key);
  }
  return keys;
}

// ---- FakeMaster ----

FakeMaster::FakeMaster(Store& store, Mode mode) : FakeMaster(store, [mode] {
  Options o;
  o.mode = mode;
  return o;
}()) {}

FakeMaster::FakeMaster(Store& store, Options opts)
    : store_(store), opts_(std::move(opts)), watcher_(store.fake->NewWatcher(base::Context())) {
  // The watch is open before the loop starts, so every put written after construction reaches the
  // loop.
  events_ = watcher_->Watch(kvclient::OutboxPrefix, {keyvalue::WithPrefix()});
  task_.Start([this] { loop(); });
}

FakeMaster::~FakeMaster() {
  // Stop and join first, so the loop no longer reads events_ when the watcher closes.
  stop_.Close();
  task_.Join();
  watcher_->Close();
}

bool FakeMaster::WaitForRequests(int n, base::Duration timeout) const {
  const auto deadline = base::DeadlineAfter(timeout);
  base::MutexLock lk(mu_);
  // WaitUntil gives false once the deadline passes; the count is then checked once more, so
  // requests recorded just in time still return true.
  while (static_cast<int>(requests_.size()) < n && cv_.WaitUntil(mu_, deadline)) {
  }
  return static_cast<int>(requests_.size()) >= n;
}

std::vector<FakeMaster::Request> FakeMaster::Requests() const {
  base::MutexLock lk(mu_);
  return requests_;
}

void FakeMaster::loop() {
  for (;;) {
    std::optional<keyvalue::KeyWatchEvent> ev;
    bool stop = false;
    base::Select()
        .Recv<keyvalue::KeyWatchEvent>(events_, [&](std::optional<keyvalue::KeyWatchEvent> e) { ev = std::move(e); })
        .OnSignal(stop_, [&] { stop = true; })
        .Wait();
    // An empty event means the channel closed, which ends the loop like stop_.
    if (stop || !ev) return;
    // The master's own emptying of a key comes back as a put of an empty value.
    if (ev->Type != keyvalue::KeyPut || !ev->KV || ev->KV->Value.empty()) continue;
    handle(ev->KV->Key, ev->KV->Value);
  }
}

void FakeMaster::handle(const std::string& key, const std::string& value) {
  const std::vector<std::string> parts = base::Split(key, "/");
  // The sender is the second-to-last path segment: a key "x/s/k" gives "s"; a key without '/'
  // gives "".
  const std::string sender = parts.size() >= 2 ? parts[parts.size() - 2] : "";
  proto::OutboxMessage msg;
  // Unmarshal returns an error, so decoded is true on success; undecodable requests are still
  // recorded, with a default message.
  const bool decoded = !kvclient::Unmarshal(value, msg);
  // Recorded before the key goes, so that a tool that has seen the outcome finds it recorded.
  {
    base::MutexLock lk(mu_);
    requests_.push_back(Request{key, sender, msg});
  }
  cv_.NotifyAll();
  // seen_ grows after the request is recorded, so Requests() never holds fewer entries than
  // seen().
  ++seen_;
  if (opts_.mode == Mode::Apply && decoded) {
    proto::ClusterState state = store_.State();
    // Each step returns an error, so state is stored only when all three pass; a state partly
    // changed by a failed Process is dropped.
    if (!proto::outbox::Validate(msg) && !proto::outbox::Require(msg, sender, state) &&
        !proto::outbox::Process(msg, sender, state, logging::Entry(), *opts_.clock)) {
      if (opts_.alsoApply) opts_.alsoApply(msg, state);
      store_.SetState(state);
    }
  }
  if (opts_.mode == Mode::Apply || opts_.mode == Mode::Reject) {
    (void)store_.fake->Put(base::Context(), key, "");
  }
  if (opts_.mode != Mode::Ignore) {
    (void)store_.fake->Delete(base::Context(), key);
  }
  // Closed only after the key has been changed, so a waiter on first() sees the outcome in the
  // store.
  first_.Close();
}

}  // namespace quorix::commandline::testing
