// The backend's key watcher and keep-alive.
#include <utility>

#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/select.h"
#include "pkg/base/task_group.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"

namespace quorix::keyvalue::fendrake_kv {

namespace tqserr = tqs_io::tqserr;

namespace {

// ---- key watcher ----------------------------------------------------------------------------

// Its task runs in a task group of its own, whose context ends only with Close (the protocol
// watch runs under the watcher's context, whose end comes as the watch's last response).
class watcher final : public Watcher {
 public:
  watcher(const base::Context& ctx, std::shared_ptr<kvstore::Client> client)
      : ctx_(ctx),
        client_(std::move(client)),
        log_(logging::NewComponentWithInitMsg("fendrake_kv_watcher", this, ctx)) {}
  ~watcher() override { Close(); }

  void Close() override { tasks_.Stop(); }

  base::Chan<KeyWatchEvent> Watch(std::string_view key, const Options& opts) override {
    if (!client_) {
      base::Chan<KeyWatchEvent> closed(1);
      (void)closed.TrySend(KeyWatchEvent{WatchError, std::nullopt, ClientClosed()});  // room for it
      return closed;
    }
    auto [k, o] = convertGetOptions(key, opts);
    setKeyName(k);
    o.push_back(kvstore::WithErrorHandler(errorHandler()));
    auto w = client_->Watch(ctx_, k, o);
    w_ = std::move(w.Chan);
    stop_ = std::move(w.Stop);
    instrumentation::IncKVRequests("watch", base::Error());
    return startTask();
  }

  base::Result<Started> GetAndWatch(std::string_view key, const Options& opts) override {
    if (!client_) {
      return base::Fail(ClientClosed());
    }
    auto [k, o] = convertGetOptions(key, opts);
    setKeyName(k);
    o.push_back(kvstore::WithErrorHandler(errorHandler()));
    auto r = client_->GetFullAndWatch(ctx_, k, o);
    instrumentation::IncKVRequests("get", r.has_value() ? base::Error() : r.error());
    Started started;
    if (r.has_value()) {
      started.Range = makeRangeResult(std::move(r->Response));
      w_ = std::move(r->Chan);
      stop_ = std::move(r->Stop);
    } else if (tqserr::HasCode(r.error(), tqserr::ErrNotFound)) {
      auto w = client_->Watch(ctx_, k, o);
      w_ = std::move(w.Chan);
      stop_ = std::move(w.Stop);
    } else {
      log_.WithError(r.error()).WithField("key", std::string(key)).Error("GetAndWatch failed");
      return base::Fail(handleError(r.error()));
    }
    instrumentation::IncKVRequests("watch", base::Error());
    started.Events = startTask();
    return started;
  }

 private:
  void setKeyName(const std::string& k) { key_ = k == std::string(1, '\0') ? "<all>" : k; }

  // Logs each failed watch request and lets the protocol client retry it.
  kvstore::ErrorHandler errorHandler() const {
    return [log = log_, key = key_](const base::Error& err) {
      log.WithError(err).WithField("key", key).Error("error in key watcher");
      return base::Error();
    };
  }

  base::Chan<KeyWatchEvent> startTask() {
    base::Chan<KeyWatchEvent> events(0);
    // A watcher closed before it started runs no task: the protocol watch stops at once.
    if (!tasks_.Start(base::Context::Background()) ||
        !tasks_.Go([this, events] { watch(events); })) {
      if (stop_) {
        stop_();
      }
      w_ = kvstore::WatchChan();
    }
    return events;
  }

  void watch(const base::Chan<KeyWatchEvent>& events) {
    const base::Context done = tasks_.ctx();  // ends with Close
    logging::Entry log = log_.WithField("key", key_);
    log.Debug("start");
    for (;;) {
      base::Received<kvstore::WatchResponse> r = w_.Receive(done);
      if (r.done()) {
        break;
      }
      base::Error err;
      if (r.closed()) {
        err = base::NewError("received empty response from the watch channel");
      } else if (r.value->Error) {
        err = r.value->Error;
        if (!base::IsContextError(err)) {
          log.WithError(err).Error("");
        }
      }
      if (err) {
        // The last event; the task ends whether it was taken or Close came first.
        (void)events.Send(done, KeyWatchEvent{WatchError, std::nullopt, err});
        break;
      }
      bool delivered = true;
      for (auto& item : r.value->KVs) {
        KeyWatchEvent ev;
        ev.Type = eventType(item.Flags);
        KeyValue kv;
        kv.Generation = item.Generation;
        kv.Key = std::move(item.Key);
        kv.Value = std::move(item.Value);
        kv.TTL = item.TTL;
        log_.WithField("key", kv.Key).WithField("event", String(ev.Type)).Debug("watcher event");
        ev.KV = std::move(kv);
        if (!events.Send(done, std::move(ev))) {
          delivered = false;
          break;
        }
      }
      if (!delivered) {
        break;
      }
      if (r.value->Closed) {
        log.Warn("watcher tells us that the watch channel will be closed");
      }
    }
    if (stop_) {
      stop_();
    }
    w_ = kvstore::WatchChan();
    log.Debug("stop");
  }

  base::Context ctx_;
  std::shared_ptr<kvstore::Client> client_;  // null when the backend was closed
  kvstore::WatchChan w_;
  kvstore::StopFunc stop_;
  std::string key_;
  logging::Entry log_;
  base::TaskGroup tasks_;  // last: its task is joined before the other members go
};

// ---- keep-alive -----------------------------------------------------------------------------

class keepalive final : public Keepalive {
 public:
  keepalive(std::shared_ptr<kvstore::Client> client, std::string key, base::Duration ttl)
      : client_(std::move(client)),
        key_(std::move(key)),
        log_(logging::NewComponent("fendrake_kv_keepalive", this)
                 .WithField("key", key_)
                 .WithField("ttl", ttl)) {}
  ~keepalive() override { Stop(); }

  base::Chan<base::Error> Error() override { return errorch_; }

  base::Error SetTTL(base::Duration ttl) override {
    log_.Debug("set new TTL value");
    base::Select().Send(updateTTLch_, ttl).OnSignal(stoppedch_).Wait();
    return {};
  }

  void Stop() override { tasks_.Stop(); }

  base::Error init(const base::Context& ctx, base::Duration ttl, base::Clock& clock) {
    logging::ComponentInitMsg(log_, ctx);
    auto r = client_->Get(ctx, key_);
    if (r.has_value() && r->KVs.empty()) {
      r = base::Fail(tqserr::New(tqserr::ErrNotFound));
    }
    instrumentation::IncKVRequests("get", r.has_value() ? base::Error() : r.error());
    if (!r.has_value()) {
      log_.WithError(r.error()).Error("Get failed");
      return handleError(r.error());
    }
    // The value goes back with every TTL change, so that a change keeps the key's value.
    uint64_t generation = r->KVs[0].Generation;
    std::string value = std::move(r->KVs[0].Value);
    log_.Debug("start");
    tasks_.Start(base::Context::Background());  // its context ends only with Stop
    tasks_.Go([this, ctx, ttl, &clock, generation, value = std::move(value)] {
      refresh(ctx, ttl, clock, generation, value);
    });
    return {};
  }

 private:
  void refresh(const base::Context& ctx, base::Duration ttl, base::Clock& clock,
               uint64_t generation, const std::string& value) {
    const base::Context done = tasks_.ctx();  // ends with Stop
    // A third of the TTL; a second when that is not above zero (a TTL of 2ns refreshes every 1s).
    const base::Duration period = ttl / 3 > base::Duration::zero() ? ttl / 3 : base::Second;
    auto timer = clock.NewTimer(period);
    for (;;) {
      bool tick = false;
      bool stop = false;
      std::optional<base::Duration> newTTL;
      base::Select()
          .Recv<base::Time>(timer->C(), [&](std::optional<base::Time>) { tick = true; })
          .Recv<base::Duration>(updateTTLch_, [&](std::optional<base::Duration> d) { newTTL = d; })
          .Done(done, [&] { stop = true; })
          .Wait();
      if (stop) {
        break;
      }
      if (tick) {
        timer->Reset(period);
        auto r = client_->KeepAlive(ctx, key_, {kvstore::WithItemGeneration(generation)});
        if (!r.has_value()) {
          log_.WithError(r.error()).Error("failed to update TTL");
          report(done, r.error());
          break;
        }
        generation = r->Generation;
      } else if (newTTL.has_value()) {
        auto r = client_->Put(ctx, key_, value, {kvstore::WithTTL(*newTTL)});
        instrumentation::IncKVRequests("put", r.has_value() ? base::Error() : r.error());
        if (!r.has_value()) {
          log_.WithError(r.error()).Error("failed to set new TTL");
          report(done, r.error());
          break;
        }
        generation = r->Generation;
        timer->Reset(period);
      }
    }
    timer->Stop();
    log_.Debug("stop");
    stoppedch_.Close();
  }

  void report(const base::Context& done, const base::Error& err) {
    // Room for one error, and there is never more than one; a Stop meanwhile drops it.
    (void)errorch_.Send(done, handleError(err));
  }

  std::shared_ptr<kvstore::Client> client_;
  std::string key_;
  base::Signal stoppedch_ = base::Signal::Make();  // the refresher has ended: SetTTL gives up
  base::Chan<base::Duration> updateTTLch_{0};
  base::Chan<base::Error> errorch_{1};
  logging::Entry log_;
  base::TaskGroup tasks_;  // last: its task is joined before the other members go
};

}  // namespace

std::unique_ptr<Watcher> newWatcher(const base::Context& ctx,
                                    std::shared_ptr<kvstore::Client> client) {
  return std::make_unique<watcher>(ctx, std::move(client));
}

base::Result<std::unique_ptr<Keepalive>> newKeepalive(const base::Context& ctx,
                                                      std::shared_ptr<kvstore::Client> client,
                                                      std::string_view key, base::Duration ttl,
                                                      base::Clock& clock) {
  auto k = std::make_unique<keepalive>(std::move(client), std::string(key), ttl);
  if (base::Error err = k->init(ctx, ttl, clock)) {
    return base::Fail(err);
  }
  return std::unique_ptr<Keepalive>(std::move(k));
}

}  // namespace quorix::keyvalue::fendrake_kv
