// Test helpers shared by the tests of the daemon's loops: a background context, a bounded
// receive, an in-memory client whose member watches can be made to fail, this node's identity,
// recorder scripts, and readers of files, logs and keys.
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
#include "pkg/base/thread_count.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/backend/fake/scripted.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/fault_client_test.h"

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

// This node in the tests: the storage cluster's name, the node's id and its address.
inline constexpr char kCluster[] = "alpha";
inline constexpr char kNodeId[] = "00000000000000a1";
inline constexpr char kNodeAddress[] = "10.0.0.1";

// A hook that fails the first `times` calls for keys that begin with `prefix`.
kvclient::testing::FaultClient::Hook failFor(std::string prefix, int times = 1,
                                             base::Error err = base::NewError("injected failure"));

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

using base::testing::SettledThreadCount;
using base::testing::ThreadCount;

}  // namespace quorix::monitor::runtime::testing
