// Test helpers of the tool's commands: clients of one shared in-memory store with failures
// injected per client, a fake master that consumes the requests written to the outboxes, and a
// check of the tool's errors. Linked only into test programs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::commandline::testing {

// The local node of every client: its id and address.
inline constexpr char kNodeId[] = "0000000000000001";
inline constexpr char kNodeAddress[] = "10.0.0.1";
// The cluster name that the clients' settings carry.
inline constexpr char kClusterName[] = "c1";

// Checks that err is a tool error with the given exit code and text.
inline void ExpectToolError(const base::Error& err, int code, const std::string& text) {
  ASSERT_TRUE(err) << "no error; want " << code << " " << text;
  const auto* e = err.As<clierror::Error>();
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->Code(), code) << err.text();
  EXPECT_EQ(e->text(), text);
}

// Failures to inject; each hook gets the number of the client (1 for the first one made) and
// returns an error to fail the call with. Set them before the clients are in use.
struct Hooks {
  std::function<base::Error(int client, const base::Context& ctx)> status;
  std::function<base::Error(int client, std::string_view key)> get, put, getAndWatch;
  // When set, watches take their events from here instead of the store.
  base::Chan<keyvalue::KeyWatchEvent> events;
};

// A client of the shared store. Close only counts; the store lives on.
class TestClient : public keyvalue::Interface {
 public:
  TestClient(std::shared_ptr<keyvalue::fake::Client> inner, std::shared_ptr<const Hooks> hooks, int n,
             std::atomic<int>* closed, std::atomic<int>* watchersClosed,
             keyvalue::config::Backend backend = keyvalue::config::NewFendrakeKVBackend(kClusterName))
      : inner_(std::move(inner)),
        hooks_(std::move(hooks)),
        n_(n),
        closed_(closed),
        watchersClosed_(watchersClosed),
        backend_(std::move(backend)) {}

  void Close() override { closed_->fetch_add(1); }
  // The settings the client was made with (made by the runner: those of its local configuration,
  // with the cluster of "--cluster"); storage-cluster settings naming kClusterName otherwise.
  keyvalue::config::Backend Config() override { return backend_; }
  std::string GetNodeAddress() override { return inner_->GetNodeAddress(); }
  std::string GetNodeId() override { return inner_->GetNodeId(); }
  // Answers whatever the context: only the status hook decides about failures.
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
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
                                          const keyvalue::Options& opts = {}) override;
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts = {}) override;
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override;

 private:
  class Watcher;

  std::shared_ptr<keyvalue::fake::Client> inner_;
  std::shared_ptr<const Hooks> hooks_;
  int n_;
  std::atomic<int>* closed_;
  std::atomic<int>* watchersClosed_;
  keyvalue::config::Backend backend_;
};

// One in-memory store, its local node (kNodeId at kNodeAddress) and the clients made of it.
struct Store {
  std::shared_ptr<keyvalue::fake::Client> fake = keyvalue::fake::NewClient();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  // Fails the n-th creation of a client (1 for the first) when it returns an error.
  std::function<base::Error(int n)> failCreate;
  std::atomic<int> made{0}, closed{0}, watchersClosed{0};

  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The client factory of the command runner.
  ClientFactory Factory();
  std::shared_ptr<TestClient> Client(int n = 1000);
  // The stored cluster state (an empty record when it cannot be read).
  proto::ClusterState State();
  void SetState(const proto::ClusterState& s);
  // The outbox keys present now.
  std::vector<std::string> OutboxKeys();
};

// Consumes the outbox requests of every node like the master does, by its mode:
//   Apply: a request that passes Validate and Require is applied with Process and the new state
//          stored; every request's key is then emptied and deleted (a refused one too);
//   Reject: the key is emptied and deleted and nothing else is written;
//   Withdraw: the key is deleted as it is, as somebody else than a master would withdraw it;
//   Ignore: the request stays where it is.
// It records every request it saw, in order.
class FakeMaster {
 public:
  enum class Mode { Apply, Reject, Withdraw, Ignore };

  struct Options {
    Mode mode = Mode::Apply;
    // Stamps the suspend tokens and broken marks that Process adds.
    base::Clock* clock = &base::RealClock();
    // In Apply mode, called with every request that Process applied and the state before it is
    // stored: the work of the master beyond Process (such as moving broken resources).
    std::function<void(const proto::OutboxMessage& msg, proto::ClusterState& state)> alsoApply;
  };

  struct Request {
    std::string Key;
    std::string Sender;
    proto::OutboxMessage Msg;
  };

  // Starts watching the outboxes; requests written before are not seen.
  explicit FakeMaster(Store& store, Mode mode = Mode::Apply);
  FakeMaster(Store& store, Options opts);
  ~FakeMaster();
  FakeMaster(const FakeMaster&) = delete;
  FakeMaster& operator=(const FakeMaster&) = delete;

  int seen() const { return seen_.load(); }
  // Closed once the master has handled its first request (applied it, deleted it or left it).
  base::Signal first() const { return first_; }
  // Blocks until n requests were seen (true) or the time has passed (false). A request counts as
  // seen, and is in Requests(), before the master changes anything for it.
  bool WaitForRequests(int n, base::Duration timeout = 10 * base::Second) const;
  std::vector<Request> Requests() const;

 private:
  void loop();
  void handle(const std::string& key, const std::string& value);

  Store& store_;
  const Options opts_;
  std::unique_ptr<keyvalue::Watcher> watcher_;
  base::Chan<keyvalue::KeyWatchEvent> events_;
  base::Signal stop_ = base::Signal::Make();
  base::Signal first_ = base::Signal::Make();
  std::atomic<int> seen_{0};
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::vector<Request> requests_ GUARDED_BY(mu_);
  base::Task task_;
};

}  // namespace quorix::commandline::testing
