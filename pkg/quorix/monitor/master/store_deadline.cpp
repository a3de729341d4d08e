/*
 * Puts a deadline on each store request of the master loop and tracks how long its main task has
 * gone without waiting for work. Call and Bound record each request with its deadline and cancel
 * function under mu_, wake the watch, run the call, then remove the entry and swap in a deadline
 * error if the watch marked it expired. Run is the watch: on each wake or timer firing it cancels
 * the requests past their deadline, sets the stall gauge, warns once per busy spell and arms one
 * timer for the earliest deadline still pending. Only Run marks or cancels requests, so deadlines
 * take effect only while it runs. DeadlineClient passes each client operation through Call, and
 * deadlineWatcher puts only the first read of a watch under Bound.
 */
#include "pkg/quorix/monitor/master/store_deadline.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/select.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/client/client.h"

namespace quorix::monitor::master {

namespace {

// How often the stall gauge is refreshed while the main task is busy.
constexpr base::Duration kStallRefresh = base::Second;

// Fractional seconds for the gauge, e.g. 1500 ms gives 1.5.
double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// "get of "/ha/x"", or for a batch "put multiple of "/ha/x" and 2 more".
std::string describe(std::string_view op, const std::vector<keyvalue::KeyValue>& kvs) {
  // With no items only the operation name is left, e.g. "put multiple"; three items add " and 2
  // more".
  if (kvs.empty()) return std::string(op);
  std::string out = fmt::format("{} of \"{}\"", op, kvs.front().Key);
  if (kvs.size() > 1) out += fmt::format(" and {} more", kvs.size() - 1);
  return out;
}

std::string describe(std::string_view op, std::string_view key) { return fmt::format("{} of \"{}\"", op, key); }

}  // namespace

// busySince_ starts at construction, so the loop counts as busy until its first Waiting.
StoreDeadlines::StoreDeadlines(base::Clock& clock, base::Duration timeout, logging::Entry log)
    : clock_(clock), timeout_(timeout), log_(std::move(log)), busySince_(clock.Monotonic()) {}

// The watch rereads every request and busySince_ on each pass, so one wake covers any number of
// changes.
void StoreDeadlines::wake() { wake_.TrySend(true); }

void StoreDeadlines::Busy() {
  {
    base::MutexLock lk(mu_);
    busySince_ = clock_.Monotonic();
    // Clearing warned_ lets each new busy spell warn once.
    warned_ = false;
  }
  wake();
}

void StoreDeadlines::Waiting() {
  {
    base::MutexLock lk(mu_);
    // With busySince_ empty the next pass sets the gauge to 0 and drops the stall deadline from
    // the timer.
    busySince_.reset();
  }
  wake();
}

base::Error StoreDeadlines::Call(const base::Context& ctx, std::string_view what,
                                 const std::function<base::Error(const base::Context&)>& call) {
  // rctx ends with ctx or when cancel is called; the watch calls cancel at the deadline.
  auto [rctx, cancel] = base::WithCancel(ctx);
  // Bound gets the outer ctx so it can tell an ending of ctx from an expiry.
  base::Error err = Bound(ctx, cancel, what, [&, rctx = rctx] { return call(rctx); });
  // Called after the call returns, whatever its result, to release the child context.
  cancel();
  return err;
}

base::Error StoreDeadlines::Bound(const base::Context& ctx, const base::CancelFunc& cancel, std::string_view what,
                                  const std::function<base::Error()>& call) {
  uint64_t id;
  {
    base::MutexLock lk(mu_);
    // Ids rise from 1, so no two requests share a map key.
    id = ++next_;
    // Deadline is now plus timeout, e.g. 100 s plus 30 s gives 130 s.
    requests_.emplace(id, request{clock_.Monotonic() + timeout_, cancel, std::string(what)});
  }
  // The watch must see the new entry to arm its timer for it.
  wake();
  base::Error err = call();
  bool expired;
  {
    base::MutexLock lk(mu_);
    // Only Bound erases entries, so the entry is still there.
    auto it = requests_.find(id);
    expired = it->second.expired;
    requests_.erase(it);
  }
  // The error is replaced only when the call failed after expiry; a success that came in late is
  // kept, and so is the call's own error once ctx has ended.
  if (expired && err && !ctx.IsDone()) {
    return base::Errorf("{}: no answer from the store within {}", what, base::FormatDuration(timeout_));
  }
  return err;
}

void StoreDeadlines::Run(const base::Context& ctx) {
  std::unique_ptr<base::Timer> deadline;  // on clock_: the next deadline of a request or the stall
  bool armed = false;
  // The absolute deadline the timer was last set for, compared with next to avoid resetting it
  // needlessly.
  base::Duration armedFor{0};
  std::unique_ptr<base::Timer> refresh;   // on the real clock: the gauge while the main task is busy
  for (;;) {
    std::vector<std::pair<std::string, base::CancelFunc>> expired;
    std::optional<base::Duration> next;
    double stall = 0;
    base::Duration busyFor{0};
    bool busy = false;
    bool warn = false;
    base::Duration now;
    {
      base::MutexLock lk(mu_);
      now = clock_.Monotonic();
      // Entries already marked are skipped, so each request is logged and cancelled at most once,
      // even while its call is still running.
      for (auto& [id, r] : requests_) {
        if (r.expired) continue;
        if (r.deadline <= now) {
          r.expired = true;
          expired.emplace_back(r.what, r.cancel);
        } else if (!next || r.deadline < *next) {
          next = r.deadline;
        }
      }
      if (busySince_) {
        busy = true;
        busyFor = now - *busySince_;
        stall = seconds(busyFor);
        // The stall deadline is busySince_ plus timeout, e.g. busy from 10 s with 30 s gives a
        // warning on the first pass at or after 40 s; after the warning it no longer competes for
        // next.
        if (!warned_) {
          if (busyFor >= timeout_) {
            warned_ = true;
            warn = true;
          } else if (const base::Duration at = *busySince_ + timeout_; !next || at < *next) {
            next = at;
          }
        }
      }
    }
    // The gauge and the warnings first: a request cut short may end the loop at once.
    instrumentation::SetMasterStallSeconds(stall);
    // Logging and cancelling happen after mu_ is released, using the copies gathered above.
    if (warn) {
      log_.WithFields({{"busy_for", busyFor}, {"deadline", timeout_}})
          .Warn("master loop has made no progress for longer than a store request may take");
    }
    for (const auto& [what, cancel] : expired) {
      log_.WithFields({{"request", what}, {"deadline", timeout_}}).Warn("store request of the master passed its deadline");
    }
    // Cancelling ends each expired call's context; its Bound then reports the deadline error.
    for (const auto& [what, cancel] : expired) {
      cancel();
    }
    // Armed again only when the next deadline moved, so that an expiry on its way is not lost.
    if (!next) {
      if (armed) deadline->Stop();
      armed = false;
    } else if (!armed || *next != armedFor) {
      const base::Duration wait = *next - now;  // above 0: what is due now was handled above
      if (deadline) {
        deadline->Reset(wait);
      } else {
        deadline = clock_.NewTimer(wait);
      }
      armed = true;
      armedFor = *next;
      if (clock_.Monotonic() >= *next) {
        continue;  // the clock passed the deadline before the timer was armed
      }
    }
    // While busy the refresh timer is reset on each pass, so the gauge is updated at least once a
    // second.
    if (busy) {
      if (refresh) {
        refresh->Reset(kStallRefresh);
      } else {
        refresh = base::RealClock().NewTimer(kStallRefresh);
      }
    } else if (refresh) {
      refresh->Stop();
    }
    bool fired = false;
    base::Select()
        .Recv<bool>(wake_, [](std::optional<bool>) {})
        .Recv<base::Time>(deadline ? deadline->C() : base::Chan<base::Time>(), [&](std::optional<base::Time>) { fired = true; })
        .Recv<base::Time>(refresh ? refresh->C() : base::Chan<base::Time>(), [](std::optional<base::Time>) {})
        .Done(ctx)
        .Wait();
    // Requests still in flight are left to end with their callers' contexts.
    if (ctx.IsDone()) {
      return;
    }
    if (fired) {
      // Clearing armed makes the next pass arm the timer again, even for an unchanged deadline.
      armed = false;  // the timer is spent
    }
  }
}

DeadlineClient::DeadlineClient(std::shared_ptr<keyvalue::Interface> inner, std::shared_ptr<StoreDeadlines> deadlines)
    : inner_(std::move(inner)), deadlines_(std::move(deadlines)) {}

base::Result<keyvalue::ClusterStatus> DeadlineClient::ClusterStatus(const base::Context& ctx) {
  base::Result<keyvalue::ClusterStatus> out = base::Fail(base::Canceled());
  base::Error err = deadlines_->Call(ctx, "cluster status", [&](const base::Context& c) {
    out = inner_->ClusterStatus(c);
    return out ? base::Error() : out.error();
  });
  // err may be the deadline error rather than the one in out, so it is checked first.
  if (err) return base::Fail(err);
  return out;
}

base::Error DeadlineClient::Delete(const base::Context& ctx, std::string_view key, const keyvalue::Options& opts) {
  return deadlines_->Call(ctx, describe("delete", key),
                          [&](const base::Context& c) { return inner_->Delete(c, key, opts); });
}

base::Result<keyvalue::RangeResult> DeadlineClient::Get(const base::Context& ctx, std::string_view key,
                                                        const keyvalue::Options& opts) {
  base::Result<keyvalue::RangeResult> out = base::Fail(base::Canceled());
  base::Error err = deadlines_->Call(ctx, describe("get", key), [&](const base::Context& c) {
    out = inner_->Get(c, key, opts);
    return out ? base::Error() : out.error();
  });
  if (err) return base::Fail(err);
  return out;
}

base::Error DeadlineClient::Put(const base::Context& ctx, std::string_view key, std::string_view value,
                                const keyvalue::Options& opts) {
  return deadlines_->Call(ctx, describe("put", key),
                          [&](const base::Context& c) { return inner_->Put(c, key, value, opts); });
}

base::Error DeadlineClient::DeleteMultiple(const base::Context& ctx, const std::vector<keyvalue::KeyValue>& kvs,
                                           const keyvalue::Options& opts) {
  return deadlines_->Call(ctx, describe("delete multiple", kvs), [&](const base::Context& c) {
    // With batch support the deletes go as one batch; otherwise item by item, stopping at the
    // first failure, all under one deadline.
    if (keyvalue::MultipleOps* batch = keyvalue::AsMultipleOps(inner_.get())) {
      return batch->DeleteMultiple(c, kvs, opts);
    }
    for (const keyvalue::KeyValue& kv : kvs) {
      keyvalue::Options one = opts;
      // The copy of opts gets WithItemGeneration only for this item, and only when its Generation
      // is nonzero.
      if (kv.Generation != 0) one.push_back(keyvalue::WithItemGeneration(kv.Generation));
      if (base::Error e = inner_->Delete(c, kv.Key, one)) return e;
    }
    return base::Error();
  });
}

base::Result<std::vector<uint64_t>> DeadlineClient::PutMultiple(const base::Context& ctx,
                                                                const std::vector<keyvalue::KeyValue>& kvs,
                                                                const keyvalue::Options&) {
  base::Result<std::vector<uint64_t>> out = base::Fail(base::Canceled());
  base::Error err = deadlines_->Call(ctx, describe("put multiple", kvs), [&](const base::Context& c) {
    // The call options are ignored; PutMultipleGenerations writes either as a batch or item by
    // item.
    out = keyvalue::client::PutMultipleGenerations(c, *inner_, kvs);
    return out ? base::Error() : out.error();
  });
  if (err) return base::Fail(err);
  return out;
}

keyvalue::BatchSize DeadlineClient::MeasureBatch(const std::vector<keyvalue::KeyValue>& kvs) {
  // Not passed through Call, so no deadline applies.
  return keyvalue::client::MeasurePutMultiple(*inner_, kvs);
}

namespace {

// A watch whose first read has the deadline: the inner watcher runs under a context of its own,
// which the deadline ends when that read does not come back in time.
class deadlineWatcher : public keyvalue::Watcher {
 public:
  deadlineWatcher(const base::Context& ctx, keyvalue::Interface& inner, std::shared_ptr<StoreDeadlines> deadlines)
      : ctx_(ctx), deadlines_(std::move(deadlines)) {
    // The inner watcher runs under wctx, so calling cancel_ ends the whole watcher.
    auto [wctx, cancel] = base::WithCancel(ctx);
    cancel_ = std::move(cancel);
    inner_ = inner.NewWatcher(wctx);
  }
  ~deadlineWatcher() override {
    // The inner watcher is destroyed before its context is cancelled.
    inner_.reset();
    cancel_();
  }

  void Close() override { inner_->Close(); }
  base::Result<Started> GetAndWatch(std::string_view key, const keyvalue::Options& opts) override {
    base::Result<Started> out = base::Fail(base::Canceled());
    // Expiry calls cancel_, which ends the whole watcher rather than just this read.
    base::Error err = deadlines_->Bound(ctx_, cancel_, describe("watch", key), [&] {
      out = inner_->GetAndWatch(key, opts);
      return out ? base::Error() : out.error();
    });
    if (err) {
      // Closed on any failure, whether from expiry or from the read itself.
      inner_->Close();
      return base::Fail(err);
    }
    return out;
  }
  base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view key, const keyvalue::Options& opts) override {
    // Events after the first read have no deadline.
    return inner_->Watch(key, opts);
  }

 private:
  const base::Context ctx_;
  const std::shared_ptr<StoreDeadlines> deadlines_;
  base::CancelFunc cancel_;
  std::unique_ptr<keyvalue::Watcher> inner_;
};

}  // namespace

std::unique_ptr<keyvalue::Watcher> DeadlineClient::NewWatcher(const base::Context& ctx) {
  return std::make_unique<deadlineWatcher>(ctx, *inner_, deadlines_);
}

}  // namespace quorix::monitor::master
