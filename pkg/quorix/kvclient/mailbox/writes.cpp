#include <memory>
#include <optional>

#include "pkg/base/quote.h"
#include "pkg/base/select.h"
#include "pkg/base/uuid.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"

namespace quorix::kvclient::mailbox {

namespace {

const int kInstance = 0;

// The namespace's logger: component "mailbox".
const logging::Entry& Logger() {
  static const logging::Entry log = logging::NewComponent("mailbox", &kInstance);
  return log;
}

std::string MessageKey(const std::string& node_prefix, const std::string& msg_id) {
  return node_prefix + "/" + msg_id;
}

template <class M>
base::Result<keyvalue::KeyValue> Prepare(const M& msg, const std::string& node_prefix,
                                         const char* marshal_failure) {
  base::Result<std::string> data = Marshal(msg);
  if (!data) {
    Logger().WithError(data.error()).Error(marshal_failure);
    return base::Fail(data.error());
  }
  keyvalue::KeyValue kv;
  kv.Key = MessageKey(node_prefix, base::NewUUID());
  kv.Value = std::move(*data);
  return kv;
}

keyvalue::KeyValue Trimmed(const std::string& node_prefix, const std::string& msg_id) {
  keyvalue::KeyValue kv;
  kv.Key = MessageKey(node_prefix, msg_id);
  return kv;
}

base::Error Delete(const base::Context& ctx, keyvalue::Interface& client, const std::string& key,
                   const keyvalue::Options& opts = {}) {
  const base::Context child = logging::NewChildContext(ctx, logging::SetParent(Logger(), ctx));
  return client.Delete(child, key, opts);
}

}  // namespace

std::pair<std::string, base::Error> PutNodeOutbox(const base::Context& ctx,
                                                  keyvalue::Interface& client,
                                                  const std::string& node_id,
                                                  const proto::OutboxMessage& msg) {
  const logging::Entry log = logging::SetParent(Logger(), ctx);
  base::Result<std::string> data = Marshal(msg);
  if (!data) {
    log.WithError(data.error()).Error("failed to marshal outbox message");
    return {std::string(), data.error()};
  }
  std::string key = MessageKey(KeyGen{node_id}.OutboxKey(), base::NewUUID());
  base::Error err = client.Put(logging::NewChildContext(ctx, log), key, *data);
  return {std::move(key), std::move(err)};
}

std::pair<std::string, base::Error> PutOutbox(const base::Context& ctx, keyvalue::Interface& client,
                                              const proto::OutboxMessage& msg) {
  return PutNodeOutbox(ctx, client, client.GetNodeId(), msg);
}

base::Result<keyvalue::KeyValue> PrepareOutboxMessage(const proto::OutboxMessage& msg,
                                                      const std::string& node_id) {
  return Prepare(msg, KeyGen{node_id}.OutboxKey(), "failed to marshal outbox message");
}

base::Result<keyvalue::KeyValue> PrepareInboxMessage(const proto::InboxMessage& msg,
                                                     const std::string& node_id) {
  return Prepare(msg, KeyGen{node_id}.InboxKey(), "failed to marshal inbox message");
}

keyvalue::KeyValue PrepareTrimmedOutboxMessage(const std::string& node_id, const std::string& msg_id) {
  return Trimmed(KeyGen{node_id}.OutboxKey(), msg_id);
}

keyvalue::KeyValue PrepareTrimmedInboxMessage(const std::string& node_id, const std::string& msg_id) {
  return Trimmed(KeyGen{node_id}.InboxKey(), msg_id);
}

base::Result<WaitEnd> WaitConsumed(const base::Context& ctx, keyvalue::Interface& client, const std::string& key,
                                   base::Duration limit, base::Clock& clock) {
  std::unique_ptr<keyvalue::Watcher> watcher = client.NewWatcher(ctx);
  struct Closer {
    keyvalue::Watcher& w;
    ~Closer() { w.Close(); }
  } closer{*watcher};
  base::Result<keyvalue::Watcher::Started> started = watcher->GetAndWatch(key);
  if (!started) {
    return base::Fail(started.error());
  }
  if (started->Range.Kvs.empty()) {
    return WaitEnd::kConsumed;  // before the watch started
  }
  std::unique_ptr<base::Timer> timer;
  base::Chan<base::Time> expired;  // never ready without a limit
  if (limit > base::Duration::zero()) {
    timer = clock.NewTimer(limit);
    expired = timer->C();
  }
  for (;;) {
    std::optional<WaitEnd> end;
    std::optional<keyvalue::KeyWatchEvent> ev;
    base::Select()
        .Recv<keyvalue::KeyWatchEvent>(started->Events, [&](std::optional<keyvalue::KeyWatchEvent> e) { ev = std::move(e); })
        .Recv<base::Time>(expired, [&](std::optional<base::Time>) { end = WaitEnd::kTimedOut; })
        .Done(ctx, [&] { end = WaitEnd::kDone; })
        .Wait();
    if (end) {
      return *end;
    }
    // A closed event stream counts as the empty event, whose type is KeyDeleted.
    const keyvalue::KeyWatchEventType type = ev ? ev->Type : keyvalue::KeyDeleted;
    if (type == keyvalue::KeyDeleted) {
      return WaitEnd::kConsumed;
    }
    if (type == keyvalue::WatchError) {
      return base::Fail(base::Errorf("failed to watch key {}: {}", base::Quote(key), ev->Error));
    }
    // KeyPut (the master emptied the key) and KeyExpired: keep waiting.
  }
}

base::Error DeleteOutboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                                const std::string& node_id, const std::string& msg_id) {
  return Delete(ctx, client, MessageKey(KeyGen{node_id}.OutboxKey(), msg_id));
}

base::Error DeleteWaitingOutboxMessages(const base::Context& ctx, keyvalue::Interface& client,
                                        std::string_view type) {
  const std::string prefix = KeyGen{client.GetNodeId()}.OutboxKey() + "/";
  base::Result<keyvalue::RangeResult> r = client.Get(ctx, prefix, {keyvalue::WithPrefix()});
  if (!r) {
    return r.error();
  }
  for (const keyvalue::KeyValue& kv : r->Kvs) {
    proto::OutboxMessage msg;
    if (kv.Value.empty() || Unmarshal(kv.Value, msg) || msg.Type != type) {
      continue;  // taken by a master already, or not such a message
    }
    base::Error err = Delete(ctx, client, kv.Key, {keyvalue::WithItemGeneration(kv.Generation)});
    if (!err) {
      continue;
    }
    if (ctx.IsDone() || keyvalue::NeedsNewClient(err)) {
      return err;
    }
    // The condition fails once a master has emptied or deleted the message: it is the master's.
    base::Result<keyvalue::RangeResult> now = client.Get(ctx, kv.Key);
    if (!now) {
      return now.error();
    }
    if (!now->Kvs.empty() && now->Kvs.front().Generation == kv.Generation) {
      return err;
    }
  }
  return {};
}

base::Error DeleteInboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                               const std::string& msg_id) {
  return Delete(ctx, client, MessageKey(KeyGen{client.GetNodeId()}.InboxKey(), msg_id));
}

}  // namespace quorix::kvclient::mailbox
