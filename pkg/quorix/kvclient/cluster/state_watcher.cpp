/*
 * Reads the cluster state key and hands its current value plus the watch's event stream to one
 * background task. Watch starts the read and the task; `run` decodes the first value and then each
 * event into records on the unbuffered `eventch_`. `stop` runs once, at the task's end: it cancels
 * `ctx_`, closes the queue, releases the store watcher and client, and closes `stoppedch_`.
 * `Close` cancels `ctx_` and joins the task, so it returns only after `stop` has run. Watch checks
 * `stoppedch_` to refuse to start again.
 */
#include "pkg/quorix/kvclient/cluster/state_watcher.h"

#include "pkg/base/select.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::kvclient::cluster {

StateWatcher::StateWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client)
    : client_(std::move(client)) {
  log_ = logging::NewComponentWithInitMsg("cluster_state_watcher", this, ctx);
  std::tie(ctx_, cancel_) = base::WithCancel(logging::NewChildContext(ctx, log_));
}

StateWatcher::~StateWatcher() { Close(); }

std::unique_ptr<StateWatcher> NewStateWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<StateWatcher>(ctx, std::move(client));
}

base::Error StateWatcher::Watch() {
  // A running task or a closed `stoppedch_` means this watcher has already run, and a second task
  // would share the same queue.
  if (task_.Running() || stoppedch_.IsClosed()) {
    log_.Panic("already started");
  }
  w_ = client_->NewWatcher(ctx_);
  base::Result<keyvalue::Watcher::Started> started = w_->GetAndWatch(StateKey, {keyvalue::WithPrefix()});
  if (!started) {
    // The failed watcher is closed here, and neither `task_` nor `stoppedch_` is touched, so the
    // queue stays open with nothing behind it.
    w_->Close();
    w_.reset();
    return started.error();
  }
  std::optional<std::string> initial;
  // Only the first key-value of the range is used. An empty range leaves `initial` absent, which
  // `process` decodes as no key.
  if (!started->Range.Kvs.empty()) {
    initial = std::move(started->Range.Kvs.front().Value);
  }
  log_.Debug("start");
  task_.Start([this, initial = std::move(initial), events = started->Events]() mutable {
    run(std::move(initial), std::move(events));
  });
  return {};
}

void StateWatcher::Close() {
  // Cancelling first wakes a task blocked in `Send` or in the `Select`, so the `Join` that follows
  // cannot wait for a receiver.
  cancel_();
  task_.Join();
}

// On the unbuffered channel this blocks until a receiver takes the record, and gives false if
// `ctx_` ends first.
bool StateWatcher::sendEvent(StatePtr state) { return eventch_.Send(ctx_, std::move(state)); }

bool StateWatcher::process(const std::optional<std::string>& value) {
  base::Result<proto::ClusterState> state =
      unmarshalState(value ? std::optional<std::string_view>(*value) : std::nullopt, log_);
  if (!state) {
    return true;  // logged by unmarshalState
  }
  return sendEvent(std::make_shared<const proto::ClusterState>(std::move(*state)));
}

void StateWatcher::run(std::optional<std::string> initial, base::Chan<keyvalue::KeyWatchEvent> events) {
  if (!process(initial)) {
    stop();
    return;
  }
  for (;;) {
    std::optional<keyvalue::KeyWatchEvent> ev;
    bool done = false;
    base::Select()
        .Recv<keyvalue::KeyWatchEvent>(events, [&](std::optional<keyvalue::KeyWatchEvent> e) { ev = std::move(e); })
        .Done(ctx_, [&] { done = true; })
        .Wait();
    // An empty `ev` means the event channel was closed.
    if (done || !ev) {
      break;
    }
    bool sent = true;
    switch (ev->Type) {
      case keyvalue::KeyPut:
        // A put without a key-value is decoded as an absent value, which gives the same record as
        // no key.
        sent = process(ev->KV ? std::optional<std::string>(ev->KV->Value) : std::nullopt);
        break;
      case keyvalue::KeyDeleted:
        sent = sendEvent(std::make_shared<const proto::ClusterState>(proto::NewClusterState()));
        break;
      case keyvalue::WatchError:
        // A null record reports the failure. The loop ends whether or not it was taken.
        sendEvent(nullptr);
        sent = false;
        break;
      default:
        log_.WithFields({{"key", ev->KV ? ev->KV->Key : std::string()}, {"event", keyvalue::String(ev->Type)}})
            .Debug("received event for cluster state key");
        break;
    }
    if (!sent) {
      break;
    }
  }
  stop();
}

void StateWatcher::stop() {
  // `ctx_` is cancelled before the store watcher is closed; receivers see the queue closed before
  // `stoppedch_` closes.
  cancel_();
  eventch_.Close();
  w_->Close();
  w_.reset();
  client_.reset();
  log_.Debug("stop");
  stoppedch_.Close();
}

}  // namespace quorix::kvclient::cluster
