#include "pkg/quorix/commandline/outbox_sender.h"

#include <memory>
#include <optional>

#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/select.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::commandline {

namespace {

// The request that an attempt of the run wrote. The attempts of a run follow one another, each
// on its own task, so the lock only orders them.
struct RequestMemory {
  base::Mutex mu;
  std::optional<std::pair<std::string, proto::OutboxMessage>> written GUARDED_BY(mu);  // key and message
};

const base::ContextKey<std::shared_ptr<RequestMemory>> kRequestMemory;

RequestMemory* requestMemory(const base::Context& ctx) {
  const std::shared_ptr<RequestMemory>* m = ctx.Value(kRequestMemory);
  return m != nullptr ? m->get() : nullptr;
}

base::Error checkOutcome(const base::Context& ctx, keyvalue::Interface& c, const proto::OutboxMessage& msg) {
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx, c);
  if (!state) {
    return HandleKVError(state.error());
  }
  if (proto::outbox::Expect(msg, c.GetNodeId(), *state)) {
    return {};
  }
  return clierror::NewError(clierror::ErrRejected, "request was rejected by the master instance of quorix");
}

}  // namespace

base::Context WithRequestMemory(const base::Context& ctx) {
  return base::WithValue(ctx, kRequestMemory, std::make_shared<RequestMemory>());
}

base::Error OutboxSender::Do(const base::Context& ctx, int32_t timeout) {
  RequestMemory* memory = requestMemory(ctx);
  if (memory != nullptr) {
    std::optional<std::pair<std::string, proto::OutboxMessage>> written;
    {
      base::MutexLock lk(memory->mu);
      written = memory->written;
    }
    if (written) {
      logging::Entry().WithField("key", written->first).Info("waiting for the reply to the request already sent");
      msg_ = written->second;
      if (timeout < 0) {
        return {};
      }
      return WaitOutboxReply(ctx, client_, timeout, written->first, msg_, *clock_);
    }
  }

  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx, client_);
  if (!state) {
    return HandleKVError(state.error());
  }
  if (filler_) {
    if (base::Error e = filler_(msg_, *state)) {
      return e;
    }
  }
  msg_.Capabilities = proto::CurrentCapabilities().Intersection(state->Capabilities);
  if (base::Error e = proto::outbox::Require(msg_, client_.GetNodeId(), *state)) {
    const auto* refusal = e.As<proto::outbox::Error>();
    if (refusal == nullptr) {
      return e;
    }
    switch (refusal->Code()) {
      case proto::outbox::ErrNodeNotRegistered:
        return clierror::NewError(clierror::ErrNotRegistered, e.text());
      case proto::outbox::ErrNodeAlreadyRegistered:
        return clierror::NewErrorf(clierror::ErrAlreadyInCluster, "this node is already registered in cluster {}",
                                   base::Quote(client_.Config().ClusterId()));
      default:
        return clierror::NewError(clierror::ErrSystem, e.text());
    }
  }
  auto [key, err] = kvclient::mailbox::PutOutbox(ctx, client_, msg_);
  if (err) {
    return HandleKVError(err);
  }
  if (memory != nullptr) {
    base::MutexLock lk(memory->mu);
    memory->written.emplace(key, msg_);
  }
  if (timeout < 0) {
    return {};
  }
  return WaitOutboxReply(ctx, client_, timeout, key, msg_, *clock_);
}

base::Error WaitOutboxReply(const base::Context& ctx, keyvalue::Interface& c, int32_t timeout,
                            const std::string& key, const proto::OutboxMessage& msg, base::Clock& clock) {
  std::unique_ptr<keyvalue::Watcher> watcher = c.NewWatcher(ctx);
  struct Closer {
    keyvalue::Watcher& w;
    ~Closer() { w.Close(); }
  } closer{*watcher};
  base::Result<keyvalue::Watcher::Started> started = watcher->GetAndWatch(key);
  if (!started) {
    return HandleKVError(started.error());
  }
  if (started->Range.Kvs.empty()) {
    return checkOutcome(ctx, c, msg);  // consumed before the watch started
  }
  std::unique_ptr<base::Timer> timer;
  base::Chan<base::Time> expired;  // never ready without a limit
  if (timeout > 0) {
    timer = clock.NewTimer(base::Duration(static_cast<int64_t>(timeout) * base::Second.count()));
    expired = timer->C();
  }
  for (;;) {
    enum { kEvent, kTimeout, kDone } what = kEvent;
    std::optional<keyvalue::KeyWatchEvent> ev;
    base::Select()
        .Recv<keyvalue::KeyWatchEvent>(started->Events, [&](std::optional<keyvalue::KeyWatchEvent> e) { ev = std::move(e); })
        .Recv<base::Time>(expired, [&](std::optional<base::Time>) { what = kTimeout; })
        .Done(ctx, [&] { what = kDone; })
        .Wait();
    if (what == kTimeout) {
      return clierror::NewErrorf(clierror::ErrInterrupted,
                                 "{}s timeout elapsed while waiting for a response from the quorix master instance",
                                 timeout);
    }
    if (what == kDone) {
      return ctx.Err();
    }
    // A closed event stream counts as the empty event, whose type is KeyDeleted.
    const keyvalue::KeyWatchEventType type = ev ? ev->Type : keyvalue::KeyDeleted;
    if (type == keyvalue::KeyDeleted) {
      return checkOutcome(ctx, c, msg);
    }
    if (type == keyvalue::WatchError) {
      return clierror::NewErrorf(clierror::ErrTqs, "failed to watch key {}: {}", base::Quote(key), ev->Error);
    }
    // KeyPut (the master emptied the key) and KeyExpired: keep waiting.
  }
}

}  // namespace quorix::commandline
