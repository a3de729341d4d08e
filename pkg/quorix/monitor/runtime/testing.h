// Test helpers shared by the tests of the daemon's loops: a background context, a bounded
// receive, an in-memory client whose member watches can be made to fail, a global configuration
// monitor whose values the test sets by hand, this node's identity, a script runner over the
// test's script directories, recorder scripts, and readers of files, logs and keys.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/select.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/backend/fake/scripted.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/fault_client_test.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::runtime::testing {

// The context of calls that nothing cancels.
inline const base::Context kBg;

// The next value of ch within d of real time; none when the channel is closed or nothing came.
template <class T>
std::optional<T> RecvWithin(const base::Chan<T>& ch, base::Duration d = 10 * base::Second) {
  std::optional<T> out;
  base::Select sel;
  sel.Recv<T>(ch, [&](std::optional<T> v) { out = std::move(v); });
  sel.Recv<base::Time>(base::RealClock().After(d), [](std::optional<base::Time>) {});
  sel.Wait();
  return out;
}

// A member watcher of the in-memory backend whose failures the test decides.
class FailingMemberWatcher : public keyvalue::MemberWatcher {
 public:
  FailingMemberWatcher(std::unique_ptr<keyvalue::MemberWatcher> inner, base::Error watch_err,
                       base::Chan<base::Error> errors, base::Chan<int> closed)
      : inner_(std::move(inner)), watchErr_(std::move(watch_err)), errors_(std::move(errors)),
        closed_(std::move(closed)) {}
  base::Chan<keyvalue::MemberEvent> Chan() override { return inner_->Chan(); }
  base::Chan<base::Error> Error() override { return errors_; }
  void Close() override {
    inner_->Close();
    closed_.TrySend(1);
  }
  base::Error Watch() override { return watchErr_ ? watchErr_ : inner_->Watch(); }

 private:
  std::unique_ptr<keyvalue::MemberWatcher> inner_;
  base::Error watchErr_;
  base::Chan<base::Error> errors_;
  base::Chan<int> closed_;
};

// The scripted in-memory client (key watches deliver what the test sends on `events`) whose member
// watchers follow SetMembers and can be made to fail: an error sent on memberErrors reaches the
// watcher that reads it, and Watch of the next watchers fails with the queued errors.
class MembersClient : public keyvalue::fake::ScriptedClient {
 public:
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    base::MutexLock lk(mu_);
    ++made_;
    base::Error err;
    if (!watchErrors_.empty()) {
      err = watchErrors_.front();
      watchErrors_.erase(watchErrors_.begin());
    }
    return std::make_unique<FailingMemberWatcher>(keyvalue::fake::Client::NewMemberWatcher(ctx), err,
                                                  memberErrors, memberWatchersClosed);
  }
  // Watch of the next member watchers returns these, in order (an empty error: success).
  void FailNextWatches(std::vector<base::Error> errs) {
    base::MutexLock lk(mu_);
    watchErrors_ = std::move(errs);
  }
  int MemberWatchersMade() const {
    base::MutexLock lk(mu_);
    return made_;
  }

  base::Chan<base::Error> memberErrors{1};
  base::Chan<int> memberWatchersClosed{64};  // one value per closed member watcher

 private:
  mutable base::Mutex mu_;
  int made_ GUARDED_BY(mu_) = 0;
  std::vector<base::Error> watchErrors_ GUARDED_BY(mu_);
};

// Holds the defaults until the test changes a value; every change goes to the subscribers of
// its parameter at once (their queues hold a few changes, so the test never waits for them).
class FakeConfigMonitor : public config::global::Monitor {
 public:
  FakeConfigMonitor() : config_(config::global::NewConfig()) {}

  base::Error Start(const base::Context&, std::shared_ptr<keyvalue::Interface>) override { return {}; }
  void Stop() override {}

  base::Chan<config::global::Event> Subscribe(std::vector<config::global::Param> params) override {
    base::MutexLock lk(mu_);
    base::Chan<config::global::Event> ch(16);
    subs_.push_back({std::move(params), ch});
    return ch;
  }
  void Unsubscribe(const base::Chan<config::global::Event>& ch) override {
    base::MutexLock lk(mu_);
    std::erase_if(subs_, [&](const Sub& s) { return s.ch == ch; });
    ch.Close();
  }
  config::global::Value Value(config::global::Param p) override {
    base::MutexLock lk(mu_);
    ++reads_;
    config::global::Value v = config::global::makeValue(config_, p);
    // A change that lands right after this read.
    if (auto it = afterRead_.find(p); it != afterRead_.end() && !it->second.empty()) {
      uint64_t next = it->second.front();
      it->second.erase(it->second.begin());
      setLocked(p, next);
    }
    return v;
  }

  // Changes an unsigned parameter and tells its subscribers.
  void Set(config::global::Param p, uint64_t v) {
    base::MutexLock lk(mu_);
    setLocked(p, v);
  }
  // Sets COLLECT_PROBLEM_REPORT_ON_NODE_CRASH without telling anybody.
  void SetCollectProblemReports(bool v) {
    base::MutexLock lk(mu_);
    config_.CollectProblemReportOnNodeCrash = v;
  }
  // Sets the value without telling anybody (the value before any subscriber exists).
  void SetQuietly(config::global::Param p, uint64_t v) {
    base::MutexLock lk(mu_);
    field(p) = v;
  }
  // Each of the next reads of p still gives the value of the moment; right after it p changes to
  // the next of these values.
  void SetAfterReads(config::global::Param p, std::vector<uint64_t> values) {
    base::MutexLock lk(mu_);
    afterRead_[p] = std::move(values);
  }
  size_t Subscribers() const {
    base::MutexLock lk(mu_);
    return subs_.size();
  }
  // How many values were read so far.
  size_t Reads() const {
    base::MutexLock lk(mu_);
    return reads_;
  }

 private:
  struct Sub {
    std::vector<config::global::Param> params;
    base::Chan<config::global::Event> ch;
  };

  uint64_t& field(config::global::Param p) REQUIRES(mu_) {
    switch (p) {
      case config::global::ParamLockoutThreshold:
        return config_.LockoutThreshold;
      case config::global::ParamSoftLockoutPeriod:
        return config_.SoftLockoutPeriod;
      case config::global::ParamWatchdogTimeout:
        return config_.WatchdogTimeout;
      case config::global::ParamResourceSyncPeriod:
        return config_.ResourceSyncPeriod;
      default:
        return config_.ProblemReportLocalStoreSizeLimit;
    }
  }
  void setLocked(config::global::Param p, uint64_t v) REQUIRES(mu_) {
    field(p) = v;
    for (const Sub& s : subs_) {
      if (s.params.empty() || std::find(s.params.begin(), s.params.end(), p) != s.params.end()) {
        s.ch.TrySend(config::global::Event{{p, config::global::Value::OfUint(v)}});
      }
    }
  }

  mutable base::Mutex mu_;
  config::global::Config config_ GUARDED_BY(mu_);
  std::map<config::global::Param, std::vector<uint64_t>> afterRead_ GUARDED_BY(mu_);
  std::vector<Sub> subs_ GUARDED_BY(mu_);
  size_t reads_ GUARDED_BY(mu_) = 0;
};

// This node in the tests: the storage cluster's name, the node's id and its address.
inline constexpr char kCluster[] = "alpha";
inline constexpr char kNodeId[] = "00000000000000a1";
inline constexpr char kNodeAddress[] = "10.0.0.1";

// A hook that fails the first `times` calls for keys that begin with `prefix`.
kvclient::testing::FaultClient::Hook failFor(std::string prefix, int times = 1,
                                             base::Error err = base::NewError("injected failure"));

// Runs scripts from the test's directories: the default directory maps to `scripts`, the
// cluster-wide one to `clusterWide`.
class dirRunner : public scripting::Interface {
 public:
  dirRunner(std::string scripts, std::string clusterWide)
      : scripts_(std::move(scripts)), clusterWide_(std::move(clusterWide)) {}
  base::Error RunAll(const base::Context& ctx, std::string_view name,
                     const std::vector<scripting::Op>& ops) override;

 private:
  std::string scripts_, clusterWide_;
};

// The names in a directory that begin with the prefix, sorted.
std::vector<std::string> listDir(const std::string& dir, const std::string& prefix = "");

std::string readFile(const std::string& path);

// Writes an executable script (making its directory) and returns its path.
std::string writeScript(const std::string& path, const std::string& body);

// A script that records its environment (one line per entry, sorted) in a new file
// <dir>/<tag>.<random>, then ends with the status.
std::string recorder(const std::string& dir, const std::string& tag, int status = 0);

// The records of a tag, each the recorded environment.
std::vector<std::string> records(const std::string& dir, const std::string& tag);

// The log records with this message.
std::vector<nlohmann::json> withMsg(const std::vector<nlohmann::json>& records, const std::string& msg);

// Waits until the key does not exist (true) or 30 s have passed.
bool waitGone(keyvalue::Interface& client, const std::string& key);

bool exists(keyvalue::Interface& client, const std::string& key);

// The number of threads of this process. The process-wide timer thread (started by the first
// timer or deadline) is started first, so that it counts before and after the code under test.
size_t threadCount();

}  // namespace quorix::monitor::runtime::testing
