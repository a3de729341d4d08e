/*
 * Implements the outbox and inbox watchers on top of the shared ioWatcher engine, with the
 * mailbox-specific parts kept in kindRules: the logger component, the unmarshal log message, the
 * watched prefix, the key rule and how event fields come from the key. MessageWatcher is the
 * engine's ioHandler. Watch works out the prefix from the options and the own node id, then starts
 * the engine. In list mode it runs each initially read item through the engine's decorate step and
 * decodes it into the result. While the task runs, the engine calls sendEvent, which decodes the
 * item and hands it over on the capacity-0 channel. A value that does not decode gives no event.
 */
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"

namespace quorix::kvclient::mailbox {

// Each option is a closure that sets one flag; apply runs them in order, so repeating one is
// harmless.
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

// The explicit ASCII ranges do not depend on the locale: "N1" passes, "n-1" fails on the '-'.
bool IsNodeId(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Any non-empty text without a slash, so "r4/deeper" fails as a message id.
bool IsMessageId(std::string_view s) { return !s.empty() && s.find('/') == std::string_view::npos; }

// key = prefix + "/" + rest; gives rest.
bool CutPrefix(std::string_view key, std::string_view prefix, std::string_view* rest) {
  // The char after the prefix must be '/', so "/outboxfoo/..." does not match "/outbox". A key of
  // exactly prefix + "/" gives an empty rest, which the callers reject as an id.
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
  // The first slash ends the node id, and the message id may hold no slash. For "n1/m1/x" the node
  // id is "n1" and the message id is "m1/x", which is rejected, so keys one level too deep fail.
  const size_t slash = rest.find('/');
  return slash != std::string_view::npos && IsNodeId(rest.substr(0, slash)) &&
         IsMessageId(rest.substr(slash + 1));
}

// The last slash-separated element of the key, and the one before it.
void SplitKey(std::string_view key, std::string* id, std::string* node_id) {
  // For ".../outbox/abc/d" this gives id "d" and node id "abc". Without any slash the whole key is
  // the id and node_id is left untouched.
  const size_t last = key.rfind('/');
  if (last == std::string_view::npos) {
    *id = std::string(key);
    return;
  }
  *id = std::string(key.substr(last + 1));
  if (node_id != nullptr) {
    const std::string_view head = key.substr(0, last);
    // When the head has no slash, the whole head counts as the node id.
    const size_t before = head.rfind('/');
    *node_id = std::string(before == std::string_view::npos ? head : head.substr(before + 1));
  }
}

// What the two mailboxes differ in.
template <class Kind>
struct kindRules;

template <>
struct kindRules<OutboxKind> {
  static constexpr std::string_view component = "outbox_watcher";
  static constexpr std::string_view unmarshalFailed = "failed to unmarshal outbox message from key";
  static std::string prefix(bool all, const std::string& node_id) {
    return all ? std::string(OutboxPrefix) : KeyGen{node_id}.OutboxKey();
  }
  // The prefix is not consulted here: a key under the own prefix still has to pass the full
  // all-nodes rule. So a node whose id extends the own id passes, since the prefix has no trailing
  // '/'.
  static bool validKey(std::string_view key, bool /*all*/, std::string_view /*prefix*/) {
    return IsNodeMessageKey(key, OutboxPrefix);
  }
  static void fill(const keyvalue::KeyValue& item, proto::OutboxEvent& ev) {
    SplitKey(item.Key, &ev.Id, &ev.NodeId);
  }
};

template <>
struct kindRules<InboxKind> {
  static constexpr std::string_view component = "inbox_watcher";
  static constexpr std::string_view unmarshalFailed = "failed to unmarshal inbox event from key";
  static std::string prefix(bool all, const std::string& node_id) {
    return all ? std::string(InboxPrefix) : KeyGen{node_id}.InboxKey();
  }
  // In own-node mode the rest after the own inbox key must be one message id. A neighbour id such
  // as own id + "x" fails CutPrefix, because its next char is not '/'.
  static bool validKey(std::string_view key, bool all, std::string_view prefix) {
    if (all) return IsNodeMessageKey(key, InboxPrefix);
    std::string_view rest;
    return CutPrefix(key, prefix, &rest) && IsMessageId(rest);
  }
  static void fill(const keyvalue::KeyValue& item, proto::InboxEvent& ev) {
    SplitKey(item.Key, &ev.Id, nullptr);
    ev.Generation = item.Generation;
  }
};

}  // namespace

template <class Kind>
MessageWatcher<Kind>::MessageWatcher(const base::Context& ctx,
                                     std::shared_ptr<keyvalue::Interface> client)
    : client_(client), engine_(ctx, std::move(client), this, kindRules<Kind>::component, this) {}

template <class Kind>
MessageWatcher<Kind>::~MessageWatcher() {
  // Joins the task while the whole object still stands, since the task calls back into sendEvent
  // and validKey.
  Close();
}

template <class Kind>
bool MessageWatcher<Kind>::validKey(std::string_view key) const {
  return kindRules<Kind>::validKey(key, all_, prefix_);
}

template <class Kind>
typename MessageWatcher<Kind>::EventPtr MessageWatcher<Kind>::decode(
    const keyvalue::KeyValue& item) const {
  auto ev = std::make_shared<typename Kind::Event>();
  if (base::Error e = Unmarshal(item.Value, ev->Msg)) {
    engine_.log()
        .WithError(e)
        .WithField("key", logging::Value(item.Key))
        .Error(std::string(kindRules<Kind>::unmarshalFailed));
    return nullptr;
  }
  kindRules<Kind>::fill(item, *ev);
  return ev;
}

template <class Kind>
base::Error MessageWatcher<Kind>::sendEvent(const keyvalue::KeyValue* item) {
  // A null item stands for a failed watch and is sent as a null event. An item that does not
  // decode returns no error, so the task skips it and goes on.
  EventPtr ev;
  if (item != nullptr) {
    ev = decode(*item);
    if (!ev) return {};
  }
  // Offered until the consumer takes it or the watcher's context ends.
  const base::Context ctx = engine_.ctx();
  if (ch_.Send(ctx, std::move(ev))) return {};
  // Send can fail while ctx.Err() is still empty; falling back to Canceled means a cut-short
  // delivery always reports an error.
  base::Error e = ctx.Err();
  return e ? e : base::Canceled();
}

template <class Kind>
base::Result<std::vector<typename MessageWatcher<Kind>::EventPtr>> MessageWatcher<Kind>::Watch(
    const std::vector<ioWatcherOp>& ops) {
  ioWatcherOps o;
  apply(o, ops);
  // all_ and prefix_ must be set before engine_.watch starts the task, because the task's validKey
  // reads them.
  all_ = o.all;
  prefix_ = kindRules<Kind>::prefix(o.all, client_->GetNodeId());
  base::Result<keyvalue::RangeResult> r = engine_.watch(prefix_, ops);
  if (!r) return base::Fail(r.error());
  std::vector<EventPtr> list;
  // The engine streams the initial items on the channel itself, so the list stays empty.
  if (o.streamInitial) return list;
  for (const keyvalue::KeyValue& item : r->Kvs) {
    // decorate logs and skips invalid keys and skips trimmed values, deleting them under the
    // option. Its error, such as a failed delete, fails Watch even though the task keeps running.
    base::Error e = engine_.decorate(item, [&](const keyvalue::KeyValue& it) -> base::Error {
      if (EventPtr ev = decode(it)) list.push_back(std::move(ev));
      return {};
    });
    if (e) return base::Fail(e);
  }
  return list;
}

// Explicit instantiations that match the extern template declarations in mailbox.h.
template class MessageWatcher<OutboxKind>;
template class MessageWatcher<InboxKind>;

std::unique_ptr<OutboxWatcher> NewOutboxWatcher(const base::Context& ctx,
                                                std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<OutboxWatcher>(ctx, std::move(client));
}

std::unique_ptr<InboxWatcher> NewInboxWatcher(const base::Context& ctx,
                                              std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<InboxWatcher>(ctx, std::move(client));
}

}  // namespace quorix::kvclient::mailbox
