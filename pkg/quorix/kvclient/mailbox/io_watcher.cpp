#include "pkg/quorix/kvclient/mailbox/io_watcher.h"

#include "pkg/base/select.h"

namespace quorix::kvclient::mailbox {

void apply(ioWatcherOps& ops, const std::vector<ioWatcherOp>& list) {
  for (const ioWatcherOp& op : list) {
    if (op) op(ops);
  }
}

namespace {

}  // namespace

ioWatcher::ioWatcher(const base::Context& parent, std::shared_ptr<keyvalue::Interface> client,
                     ioHandler* h, std::string_view component, const void* instance)
    : client_(std::move(client)), h_(h) {
  log_ = logging::NewComponentWithInitMsg(component, instance, parent);
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = logging::NewChildContext(ctx, log_);
  cancel_ = std::move(cancel);
}

ioWatcher::~ioWatcher() {
  Close();
  task_.Join();
}

void ioWatcher::Close() {
  cancel_();
  if (started_.load()) {
    stopped_.Wait();
  }
}

base::Result<keyvalue::RangeResult> ioWatcher::watch(std::string_view prefix,
                                                     const std::vector<ioWatcherOp>& list) {
  if (started_.exchange(true)) {
    base::Panic("mailbox watcher started twice");
  }
  apply(ops_, list);
  std::shared_ptr<keyvalue::Watcher> w = client_->NewWatcher(ctx_);
  log_ = log_.WithField("prefix", logging::Value(prefix));

  base::Result<keyvalue::Watcher::Started> s = w->GetAndWatch(prefix, {keyvalue::WithPrefix()});
  if (!s) {
    log_.WithError(s.error()).Error("cannot get initial state");
    w->Close();
    stopped_.Close();  // no task: Close returns at once
    return base::Fail(s.error());
  }
  s->Range.Sort();
  log_.Debug("start");

  keyvalue::RangeResult result;
  if (ops_.streamInitial) {
    task_.Start([this, w, initial = std::move(s->Range), events = s->Events]() mutable {
      run(std::move(w), std::move(initial), std::move(events));
    });
    return result;
  }
  result = s->Range;
  task_.Start([this, w, events = s->Events]() mutable {
    run(std::move(w), keyvalue::RangeResult{}, std::move(events));
  });
  return result;
}

base::Error ioWatcher::decorate(const keyvalue::KeyValue& item,
                                const std::function<base::Error(const keyvalue::KeyValue&)>& handler) {
  if (!h_->validKey(item.Key)) {
    log_.WithField("key", logging::Value(item.Key)).Warn("key has invalid format, ignoring it");
    return {};
  }
  if (!item.Value.empty()) {
    return handler(item);
  }
  if (!ops_.deleteTrimmed) {
    return {};
  }
  log_.WithField("key", logging::Value(item.Key)).Debug("deleting trimmed message");
  return client_->Delete(ctx_, item.Key);
}

bool ioWatcher::step(const keyvalue::KeyValue& item) {
  base::Error e = decorate(item, [this](const keyvalue::KeyValue& it) { return h_->sendEvent(&it); });
  if (!e) {
    return true;
  }
  if (!base::IsContextError(e)) {
    h_->sendEvent(nullptr);
  }
  return false;
}

void ioWatcher::run(std::shared_ptr<keyvalue::Watcher> w, keyvalue::RangeResult initial,
                    base::Chan<keyvalue::KeyWatchEvent> events) {
  [&] {
    for (const keyvalue::KeyValue& item : initial.Kvs) {
      if (!step(item)) return;
    }
    for (;;) {
      std::optional<keyvalue::KeyWatchEvent> ev;
      bool ended = false;
      base::Select()
          .Recv<keyvalue::KeyWatchEvent>(
              events, [&](std::optional<keyvalue::KeyWatchEvent> v) { ev = std::move(v); })
          .Done(ctx_, [&] { ended = true; })
          .Wait();
      if (ended) {
        return;
      }
      if (!ev.has_value()) {
        // The queue ended without saying why: the watch is over all the same.
        h_->sendEvent(nullptr);
        return;
      }
      log_.WithFields({{"key", logging::Value(ev->KV ? ev->KV->Key : std::string())},
                       {"event", logging::Value(keyvalue::String(ev->Type))}})
          .Debug("received event for a key");
      switch (ev->Type) {
        case keyvalue::KeyPut:
          if (ev->KV && !step(*ev->KV)) return;
          break;
        case keyvalue::KeyDeleted:
        case keyvalue::KeyExpired:
          break;
        case keyvalue::WatchError:
          if (ev->Error.ok()) return;
          if (base::IsContextError(ev->Error)) {
            log_.Debug("exiting since backend watcher is cancelled");
            return;
          }
          h_->sendEvent(nullptr);
          return;
        default:
          break;
      }
    }
  }();
  cancel_();
  w->Close();
  w.reset();
  log_.Debug("stop");
  stopped_.Close();
}

}  // namespace quorix::kvclient::mailbox
