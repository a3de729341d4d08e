// The deadline of the master loop's store requests, and the watch over the loop's progress.
//
// Every request the master loop sends to the store goes through a DeadlineClient: its reads,
// writes and deletes, those of its watchers (the outbox watcher's deletes of emptied messages
// included) and the first read of each of its watches. A request without an answer at its
// deadline is cut short and fails with an error of its own, never the context's, so that it ends
// the loop like any other failure of the store and the loop's guard starts a new one. The store
// may still carry out a write cut short this way; that is why every write of the state is
// conditioned on the state's generation (cluster_state.h), so that such a write fails once the
// next loop has written.
//
// The same watch keeps the gauge of the time since the loop last made progress (its main task
// waited for work) and warns once when that passes the deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"

namespace quorix::monitor::master {

// How long the master loop waits for the store's answer to one request: what the tool waits for
// the master.
inline constexpr base::Duration kStoreRequestTimeout = 30 * base::Second;

// The deadlines of one master loop's requests in flight and the progress of its main task. Safe
// for concurrent use; Run runs in one task of the loop.
class StoreDeadlines {
 public:
  // clock measures the deadlines and the time without progress; the loop counts as busy from
  // here on until its main task first waits.
  StoreDeadlines(base::Clock& clock, base::Duration timeout, logging::Entry log);
  StoreDeadlines(const StoreDeadlines&) = delete;
  StoreDeadlines& operator=(const StoreDeadlines&) = delete;

  // The watch: cuts the requests short at their deadlines, keeps the stall gauge (refreshed
  // every second while the main task is busy) and warns when the main task has been busy longer
  // than the deadline. Blocks until ctx ends.
  void Run(const base::Context& ctx);

  // Runs call with a context of its own that ends with ctx or at the deadline. A call cut short
  // at its deadline gives the error "<what>: no answer from the store within <timeout>" instead
  // of its own (unless ctx has ended meanwhile). Blocks on the call.
  base::Error Call(const base::Context& ctx, std::string_view what,
                   const std::function<base::Error(const base::Context&)>& call);
  // The same for a call that ends when `cancel` is called; ctx is the context it runs under.
  base::Error Bound(const base::Context& ctx, const base::CancelFunc& cancel, std::string_view what,
                    const std::function<base::Error()>& call);

  // The main task takes up an event (Busy) or waits for the next one (Waiting).
  void Busy();
  void Waiting();

  base::Duration timeout() const { return timeout_; }

 private:
  struct request {
    base::Duration deadline;
    base::CancelFunc cancel;
    std::string what;
    bool expired = false;
  };
  // Wakes the watch to look at the requests and the main task again.
  void wake();

  base::Clock& clock_;
  const base::Duration timeout_;
  const logging::Entry log_;
  base::Chan<bool> wake_{1};

  base::Mutex mu_;
  std::map<uint64_t, request> requests_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
  // When the main task took up its work; empty while it waits.
  std::optional<base::Duration> busySince_ GUARDED_BY(mu_);
  // The warning on this busy spell is out.
  bool warned_ GUARDED_BY(mu_) = false;
};

// The master loop's client: the given one with every request under the deadlines. Batch writes
// go through keyvalue::client::PutMultipleGenerations, so a client without batch writes gets
// them item by item. Watches have the deadline on their first read only.
class DeadlineClient : public keyvalue::Interface, public keyvalue::MultipleOps {
 public:
  DeadlineClient(std::shared_ptr<keyvalue::Interface> inner, std::shared_ptr<StoreDeadlines> deadlines);

  void Close() override { inner_->Close(); }
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
  keyvalue::config::Backend Config() override { return inner_->Config(); }
  base::Error Delete(const base::Context& ctx, std::string_view key, const keyvalue::Options& opts = {}) override;
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::Options& opts = {}) override;
  std::string GetNodeAddress() override { return inner_->GetNodeAddress(); }
  std::string GetNodeId() override { return inner_->GetNodeId(); }
  base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx, std::string_view key,
                                                                  base::Duration ttl) override {
    return inner_->NewKeepalive(ctx, key, ttl);
  }
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    return inner_->NewMemberWatcher(ctx);
  }
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override;
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts = {}) override;

  base::Error DeleteMultiple(const base::Context& ctx, const std::vector<keyvalue::KeyValue>& kvs,
                             const keyvalue::Options& opts = {}) override;
  // The call options are not used.
  base::Result<std::vector<uint64_t>> PutMultiple(const base::Context& ctx, const std::vector<keyvalue::KeyValue>& kvs,
                                                  const keyvalue::Options& opts = {}) override;
  keyvalue::BatchSize MeasureBatch(const std::vector<keyvalue::KeyValue>& kvs) override;

 private:
  const std::shared_ptr<keyvalue::Interface> inner_;
  const std::shared_ptr<StoreDeadlines> deadlines_;
};

}  // namespace quorix::monitor::master
