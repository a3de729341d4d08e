#include "pkg/base/select.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"

namespace quorix::kvclient::mailbox {

ioWatcherOp WithAll() {
  return [](ioWatcherOps& o) { o.all = true; };
}
ioWatcherOp WithDeleteTrimmedMessages() {
  return [](ioWatcherOps& o) { o.deleteTrimmed = true; };
}
ioWatcherOp WithStreamInitialMessages() {
  return [](ioWatcherOps& o) { o.streamInitial = true; };
}

namespace {

bool IsNodeId(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

bool IsMessageId(std::string_view s) { return !s.empty() && s.find('/') == std::string_view::npos; }

// key = prefix + "/" + rest; gives rest.
bool CutPrefix(std::string_view key, std::string_view prefix, std::string_view* rest) {
  if (key.size() <= prefix.size() || !key.starts_with(prefix) || key[prefix.size()] != '/') {
    return false;
  }
  *rest = key.substr(prefix.size() + 1);
  return true;
}

// key = root + "/" + node id + "/" + message id.
bool IsNodeMessageKey(std::string_view key, std::string_view root) {
  std::string_view rest;
  if (!CutPrefix(key, root, &rest)) return false;
  const size_t slash = rest.find('/');
  return slash != std::string_view::npos && IsNodeId(rest.substr(0, slash)) &&
         IsMessageId(rest.substr(slash + 1));
}

// The last slash-separated element of the key, and the one before it.
void SplitKey(std::string_view key, std::string* id, std::string* node_id) {
  const size_t last = key.rfind('/');
  if (last == std::string_view::npos) {
    *id = std::string(key);
    return;
  }
  *id = std::string(key.substr(last + 1));
  if (node_id != nullptr) {
    const std::string_view head = key.substr(0, last);
    const size_t before = head.rfind('/');
    *node_id = std::string(before == std::string_view::npos ? head : head.substr(before + 1));
  }
}

// Offers the event until the consumer takes it or the watcher's context ends.
template <class E>
base::Error Deliver(const base::Chan<std::shared_ptr<const E>>& ch, const base::Context& ctx,
                    std::shared_ptr<const E> ev) {
  bool sent = false;
  base::Select()
      .Send<std::shared_ptr<const E>>(ch, std::move(ev), [&](bool ok) { sent = ok; })
      .Done(ctx)
      .Wait();
  if (sent) return {};
  base::Error e = ctx.Err();
  return e ? e : base::Canceled();
}

}  // namespace

// ---- outbox ----

OutboxWatcher::OutboxWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client)
    : client_(client), engine_(ctx, std::move(client), this, "outbox_watcher", this) {}

OutboxWatcher::~OutboxWatcher() { Close(); }

bool OutboxWatcher::validKey(std::string_view key) const { return IsNodeMessageKey(key, OutboxPrefix); }

OutboxWatcher::EventPtr OutboxWatcher::decode(const keyvalue::KeyValue& item) const {
  auto ev = std::make_shared<proto::OutboxEvent>();
  if (base::Error e = Unmarshal(item.Value, ev->Msg)) {
    engine_.log()
        .WithError(e)
        .WithField("key", logging::Value(item.Key))
        .Error("failed to unmarshal outbox message from key");
    return nullptr;
  }
  SplitKey(item.Key, &ev->Id, &ev->NodeId);
  return ev;
}

base::Error OutboxWatcher::sendEvent(const keyvalue::KeyValue* item) {
  EventPtr ev;
  if (item != nullptr) {
    ev = decode(*item);
    if (!ev) return {};
  }
  return Deliver(ch_, engine_.ctx(), std::move(ev));
}

base::Result<std::vector<OutboxWatcher::EventPtr>> OutboxWatcher::Watch(
    const std::vector<ioWatcherOp>& ops) {
  ioWatcherOps o;
  apply(o, ops);
  const std::string prefix = o.all ? std::string(OutboxPrefix) : KeyGen{client_->GetNodeId()}.OutboxKey();
  base::Result<keyvalue::RangeResult> r = engine_.watch(prefix, ops);
  if (!r) return base::Fail(r.error());
  std::vector<EventPtr> list;
  if (o.streamInitial) return list;
  for (const keyvalue::KeyValue& item : r->Kvs) {
    base::Error e = engine_.decorate(item, [&](const keyvalue::KeyValue& it) -> base::Error {
      if (EventPtr ev = decode(it)) list.push_back(std::move(ev));
      return {};
    });
    if (e) return base::Fail(e);
  }
  return list;
}

// ---- inbox ----

InboxWatcher::InboxWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client)
    : client_(client), engine_(ctx, std::move(client), this, "inbox_watcher", this) {}

InboxWatcher::~InboxWatcher() { Close(); }

bool InboxWatcher::validKey(std::string_view key) const {
  if (all_) return IsNodeMessageKey(key, InboxPrefix);
  std::string_view rest;
  return CutPrefix(key, prefix_, &rest) && IsMessageId(rest);
}

InboxWatcher::EventPtr InboxWatcher::decode(const keyvalue::KeyValue& item) const {
  auto ev = std::make_shared<proto::InboxEvent>();
  if (base::Error e = Unmarshal(item.Value, ev->Msg)) {
    engine_.log()
        .WithError(e)
        .WithField("key", logging::Value(item.Key))
        .Error("failed to unmarshal inbox event from key");
    return nullptr;
  }
  SplitKey(item.Key, &ev->Id, nullptr);
  ev->Generation = item.Generation;
  return ev;
}

base::Error InboxWatcher::sendEvent(const keyvalue::KeyValue* item) {
  EventPtr ev;
  if (item != nullptr) {
    ev = decode(*item);
    if (!ev) return {};
  }
  return Deliver(ch_, engine_.ctx(), std::move(ev));
}

base::Result<std::vector<InboxWatcher::EventPtr>> InboxWatcher::Watch(
    const std::vector<ioWatcherOp>& ops) {
  ioWatcherOps o;
  apply(o, ops);
  all_ = o.all;
  prefix_ = o.all ? std::string(InboxPrefix) : KeyGen{client_->GetNodeId()}.InboxKey();
  base::Result<keyvalue::RangeResult> r = engine_.watch(prefix_, ops);
  if (!r) return base::Fail(r.error());
  std::vector<EventPtr> list;
  if (o.streamInitial) return list;
  for (const keyvalue::KeyValue& item : r->Kvs) {
    base::Error e = engine_.decorate(item, [&](const keyvalue::KeyValue& it) -> base::Error {
      if (EventPtr ev = decode(it)) list.push_back(std::move(ev));
      return {};
    });
    if (e) return base::Fail(e);
  }
  return list;
}

std::unique_ptr<OutboxWatcher> NewOutboxWatcher(const base::Context& ctx,
                                                std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<OutboxWatcher>(ctx, std::move(client));
}

std::unique_ptr<InboxWatcher> NewInboxWatcher(const base::Context& ctx,
                                              std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<InboxWatcher>(ctx, std::move(client));
}

}  // namespace quorix::kvclient::mailbox
