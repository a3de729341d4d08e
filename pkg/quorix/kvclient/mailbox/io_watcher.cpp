/*
 * Watches one key prefix for a mailbox handler. watch starts the task group, applies the options,
 * reads the prefix's current keys while opening a watch, and either returns them to the caller or,
 * with streamInitial, replays them on the background task before the live events. run passes each
 * key through step and decorate: keys of invalid format are skipped, empty (processed) values are
 * deleted when deleteTrimmed is set, and the rest go to the handler's sendEvent. A failure other
 * than cancellation ends the task with a null event to the handler; then the tasks are cancelled
 * and the watch is closed. watch may run only once per instance.
 */
#include "pkg/quorix/kvclient/mailbox/io_watcher.h"

namespace quorix::kvclient::mailbox {

// Options run in list order, so a later one overrides an earlier one; null entries are skipped.
void apply(ioWatcherOps& ops, const std::vector<ioWatcherOp>& list) {
  for (const ioWatcherOp& op : list) {
    if (op) op(ops);
  }
}

ioWatcher::ioWatcher(const base::Context& parent, std::shared_ptr<keyvalue::Interface> client,
                     ioHandler* h, std::string_view component, const void* instance)
    : client_(std::move(client)), h_(h) {
  log_ = logging::NewComponentWithInitMsg(component, instance, parent);
  parent_ = logging::NewChildContext(parent, log_);
}

ioWatcher::~ioWatcher() { Close(); }

base::Result<keyvalue::RangeResult> ioWatcher::watch(std::string_view prefix,
                                                     const std::vector<ioWatcherOp>& list) {
  // Start fails either because watch already ran, which panics, or because Close came first, which
  // returns a cancellation.
  if (!tasks_.Start(parent_)) {
    if (tasks_.Started()) {
      base::Panic("mailbox watcher started twice");
    }
    return base::Fail(base::Canceled());  // closed before it started
  }
  apply(ops_, list);
  std::shared_ptr<keyvalue::Watcher> w = client_->NewWatcher(ctx());
  log_ = log_.WithField("prefix", logging::Value(prefix));

  // The read and the watch are opened together, so events that follow the initial range are not
  // missed.
  base::Result<keyvalue::Watcher::Started> s = w->GetAndWatch(prefix, {keyvalue::WithPrefix()});
  if (!s) {
    log_.WithError(s.error()).Error("cannot get initial state");
    w->Close();
    return base::Fail(s.error());
  }
  // Sorting happens before the range is split, so returned and streamed items come in the same
  // order.
  s->Range.Sort();
  log_.Debug("start");

  keyvalue::RangeResult result;
  keyvalue::RangeResult initial;
  // With streamInitial the range moves to the task and the caller gets an empty result; otherwise
  // the caller gets it and the task streams nothing from it.
  if (ops_.streamInitial) {
    initial = std::move(s->Range);
  } else {
    result = s->Range;
  }
  // A Close that came meanwhile starts no task; the watch is dropped all the same.
  if (!tasks_.Go([this, w, initial = std::move(initial), events = s->Events]() mutable {
        run(std::move(w), std::move(initial), std::move(events));
      })) {
    w->Close();
  }
  return result;
}

base::Error ioWatcher::decorate(const keyvalue::KeyValue& item,
                                const std::function<base::Error(const keyvalue::KeyValue&)>& handler) {
  // An invalid key gives no error, so the task carries on with the next item.
  if (!h_->validKey(item.Key)) {
    log_.WithField("key", logging::Value(item.Key)).Warn("key has invalid format, ignoring it");
    return {};
  }
  if (!item.Value.empty()) {
    return handler(item);
  }
  // An empty value marks a processed message; it is dropped, and deleted from the store only with
  // deleteTrimmed.
  if (!ops_.deleteTrimmed) {
    return {};
  }
  log_.WithField("key", logging::Value(item.Key)).Debug("deleting trimmed message");
  // A failed delete returns its error, which ends the task in step.
  return client_->Delete(ctx(), item.Key);
}

bool ioWatcher::step(const keyvalue::KeyValue& item) {
  base::Error e = decorate(item, [this](const keyvalue::KeyValue& it) { return h_->sendEvent(&it); });
  if (!e) {
    return true;
  }
  // A context error means the watcher is closing, so the handler gets no null event.
  if (!base::IsContextError(e)) {
    // The end of the task all the same; a cut-short delivery of the null event changes nothing.
    (void)h_->sendEvent(nullptr);
  }
  return false;
}

void ioWatcher::run(std::shared_ptr<keyvalue::Watcher> w, keyvalue::RangeResult initial,
                    base::Chan<keyvalue::KeyWatchEvent> events) {
  const base::Context ctx = this->ctx();
  // Every exit of the loops returns from this lambda, so the cleanup below runs on every path.
  [&] {
    for (const keyvalue::KeyValue& item : initial.Kvs) {
      if (!step(item)) return;
    }
    for (;;) {
      base::Received<keyvalue::KeyWatchEvent> r = events.Receive(ctx);
      // done means the task's context ended, which is a cancellation rather than a failure, so no
      // null event is sent.
      if (r.done()) {
        return;
      }
      if (r.closed()) {
        // The queue ended without saying why: the watch is over all the same.
        (void)h_->sendEvent(nullptr);  // ends the task whether or not it was taken
        return;
      }
      const keyvalue::KeyWatchEvent& ev = *r.value;
      log_.WithFields({{"key", logging::Value(ev.KV ? ev.KV->Key : std::string())},
                       {"event", logging::Value(keyvalue::String(ev.Type))}})
          .Debug("received event for a key");
      switch (ev.Type) {
        case keyvalue::KeyPut:
          // A put event without a key-value is skipped.
          if (ev.KV && !step(*ev.KV)) return;
          break;
        case keyvalue::KeyDeleted:
        // Deletions are ignored; only puts carry messages to the handler.
        case keyvalue::KeyExpired:
          break;
        case keyvalue::WatchError:
          // A watch error holding no error ends the task quietly, without a null event.
          if (ev.Error.ok()) return;
          if (base::IsContextError(ev.Error)) {
            log_.Debug("exiting since backend watcher is cancelled");
            return;
          }
          (void)h_->sendEvent(nullptr);  // ends the task whether or not it was taken
          return;
        default:
          break;
      }
    }
  }();
  // The tasks are cancelled before the watch is closed, and reset drops the task's reference to
  // the watcher.
  tasks_.Cancel();
  w->Close();
  w.reset();
  log_.Debug("stop");
}

}  // namespace quorix::kvclient::mailbox
