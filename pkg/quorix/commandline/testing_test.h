// Test helpers of the command runner and the requests to the master: clients of one shared
// in-memory store with failures injected per client, and a master that consumes outbox requests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/chan.h"
#include "pkg/base/select.h"
#include "pkg/base/signal.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::commandline::testing {

inline constexpr char kNodeId[] = "0000000000000001";

// Failures to inject; each hook gets the number of the client (1 for the first one made) and
// returns an error to fail the call with. Set them before the clients are in use.
struct Hooks {
  std::function<base::Error(int client, const base::Context& ctx)> status;
  std::function<base::Error(int client, std::string_view key)> get, put, getAndWatch;
  // When set, watches take their events from here instead of the store.
  base::Chan<keyvalue::KeyWatchEvent> events;
};

// A client of the shared store.
class TestClient : public keyvalue::Interface {
 public:
  TestClient(std::shared_ptr<keyvalue::fake::Client> inner, std::shared_ptr<const Hooks> hooks, int n,
             std::atomic<int>* closed, std::atomic<int>* watchersClosed)
      : inner_(std::move(inner)), hooks_(std::move(hooks)), n_(n), closed_(closed), watchersClosed_(watchersClosed) {}

  void Close() override { closed_->fetch_add(1); }
  keyvalue::config::Backend Config() override {
    return keyvalue::config::NewFendrakeKVBackend("c1");
  }
  std::string GetNodeAddress() override { return inner_->GetNodeAddress(); }
  std::string GetNodeId() override { return inner_->GetNodeId(); }
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    if (hooks_->status) {
      if (base::Error e = hooks_->status(n_, ctx)) return base::Fail(e);
    }
    // The store answers whatever the context: only the hook decides about failures.
    return inner_->ClusterStatus(base::Context());
  }
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    return inner_->NewMemberWatcher(ctx);
  }
  base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx, std::string_view key,
                                                                  base::Duration ttl) override {
    return inner_->NewKeepalive(ctx, key, ttl);
  }
  base::Error Delete(const base::Context& ctx, std::string_view key, const keyvalue::Options& opts = {}) override {
    return inner_->Delete(ctx, key, opts);
  }
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::Options& opts = {}) override {
    if (hooks_->get) {
      if (base::Error e = hooks_->get(n_, key)) return base::Fail(e);
    }
    return inner_->Get(ctx, key, opts);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts = {}) override {
    if (hooks_->put) {
      if (base::Error e = hooks_->put(n_, key)) return e;
    }
    return inner_->Put(ctx, key, value, opts);
  }
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override {
    return std::make_unique<Watcher>(this, inner_->NewWatcher(ctx));
  }

 private:
  class Watcher : public keyvalue::Watcher {
   public:
    Watcher(TestClient* owner, std::unique_ptr<keyvalue::Watcher> inner) : owner_(owner), inner_(std::move(inner)) {}
    void Close() override {
      if (!closed_) owner_->watchersClosed_->fetch_add(1);
      closed_ = true;
      inner_->Close();
    }
    base::Result<Started> GetAndWatch(std::string_view key, const keyvalue::Options& opts = {}) override {
      if (owner_->hooks_->getAndWatch) {
        if (base::Error e = owner_->hooks_->getAndWatch(owner_->n_, key)) return base::Fail(e);
      }
      base::Result<Started> s = inner_->GetAndWatch(key, opts);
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

  std::shared_ptr<keyvalue::fake::Client> inner_;
  std::shared_ptr<const Hooks> hooks_;
  int n_;
  std::atomic<int>* closed_;
  std::atomic<int>* watchersClosed_;
};

// One in-memory store and the clients made of it.
struct Store {
  std::shared_ptr<keyvalue::fake::Client> fake = keyvalue::fake::NewClient();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  // Fails the n-th creation of a client (1 for the first) when it returns an error.
  std::function<base::Error(int n)> failCreate;
  std::atomic<int> made{0}, closed{0}, watchersClosed{0};

  Store() { fake->SetNode(kNodeId, "10.0.0.1"); }

  ClientFactory Factory() {
    return [this](const base::Context&, const keyvalue::config::Backend&)
               -> base::Result<std::shared_ptr<keyvalue::Interface>> {
      const int n = ++made;
      if (failCreate) {
        if (base::Error e = failCreate(n)) return base::Fail(e);
      }
      return std::make_shared<TestClient>(fake, hooks, n, &closed, &watchersClosed);
    };
  }
  std::shared_ptr<TestClient> Client(int n = 1000) {
    return std::make_shared<TestClient>(fake, hooks, n, &closed, &watchersClosed);
  }
  proto::ClusterState State() {
    base::Result<proto::ClusterState> s = kvclient::cluster::LoadState(base::Context(), *fake);
    return s ? *s : proto::ClusterState{};
  }
  void SetState(const proto::ClusterState& s) { (void)kvclient::cluster::StoreState(base::Context(), *fake, s); }
  // The outbox keys present now.
  std::vector<std::string> OutboxKeys() {
    std::vector<std::string> keys;
    base::Result<keyvalue::RangeResult> r =
        fake->Get(base::Context(), kvclient::OutboxPrefix, {keyvalue::WithPrefix()});
    if (r) {
      for (const auto& kv : r->Kvs) keys.push_back(kv.Key);
    }
    return keys;
  }
};

// Consumes outbox requests like the master: applies those that pass the request rules (unless
// told to refuse everything), then deletes the key. Counts the requests it saw.
class FakeMaster {
 public:
  explicit FakeMaster(Store& store, bool apply = true)
      : store_(store), apply_(apply), watcher_(store.fake->NewWatcher(base::Context())), stop_(base::Signal::Make()) {
    events_ = watcher_->Watch(kvclient::OutboxPrefix, {keyvalue::WithPrefix()});
    task_.Start([this] { loop(); });
  }
  ~FakeMaster() {
    stop_.Close();
    task_.Join();
    watcher_->Close();
  }
  int seen() const { return seen_.load(); }
  // Closed once the master has handled its first request.
  base::Signal first() const { return first_; }

 private:
  void loop() {
    for (;;) {
      std::optional<keyvalue::KeyWatchEvent> ev;
      bool stop = false;
      base::Select()
          .Recv<keyvalue::KeyWatchEvent>(events_, [&](std::optional<keyvalue::KeyWatchEvent> e) { ev = std::move(e); })
          .OnSignal(stop_, [&] { stop = true; })
          .Wait();
      if (stop || !ev) return;
      if (ev->Type != keyvalue::KeyPut || !ev->KV || ev->KV->Value.empty()) continue;
      handle(ev->KV->Key, ev->KV->Value);
    }
  }
  void handle(const std::string& key, const std::string& value) {
    const std::vector<std::string> parts = base::Split(key, "/");
    const std::string sender = parts.size() >= 2 ? parts[parts.size() - 2] : "";
    proto::OutboxMessage msg;
    if (!kvclient::Unmarshal(value, msg) && apply_) {
      proto::ClusterState state = store_.State();
      if (!proto::outbox::Require(msg, sender, state)) {
        (void)proto::outbox::Process(msg, sender, state, logging::Entry());
        store_.SetState(state);
      }
    }
    (void)store_.fake->Delete(base::Context(), key);
    ++seen_;
    first_.Close();
  }

  Store& store_;
  bool apply_;
  std::unique_ptr<keyvalue::Watcher> watcher_;
  base::Chan<keyvalue::KeyWatchEvent> events_;
  base::Signal stop_;
  base::Signal first_ = base::Signal::Make();
  std::atomic<int> seen_{0};
  base::Task task_;
};

}  // namespace quorix::commandline::testing
