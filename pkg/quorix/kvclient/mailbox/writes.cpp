/*
 * Writes, prepares, deletes and watches mailbox messages, each stored in the key-value store under
 * a node's outbox or inbox prefix, a slash and a message id. The Put functions marshal a message
 * and store it under a fresh id, while the Prepare functions only build the item for the caller to
 * write. NewOwnMessageId makes ids whose tail hashes the writer and node, so IsOwnMessageId can
 * later pick them out among others. WithdrawWaitingOutboxMessages uses these ids to delete only
 * the caller's own waiting messages, each conditioned on the generation it read. WaitConsumed
 * watches one key until a master empties and removes it, it is withdrawn, the limit passes or the
 * context ends.
 */
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "pkg/base/quote.h"
#include "pkg/base/select.h"
#include "pkg/base/uuid.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"

namespace quorix::kvclient::mailbox {

namespace {

// Only the address of this constant is passed to NewComponent; its value is never read here.
const int kInstance = 0;

// The namespace's logger: component "mailbox".
const logging::Entry& Logger() {
  // A function-local static, so the entry is built once, on the first call.
  static const logging::Entry log = logging::NewComponent("mailbox", &kInstance);
  return log;
}

// For example, prefix "p" and id "m1" give "p/m1".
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
  // Each call draws a new UUID, so preparing the same message twice gives two distinct keys.
  kv.Key = MessageKey(node_prefix, base::NewUUID());
  kv.Value = std::move(*data);
  return kv;
}

// Only the key is set and the value stays empty, so the item carries no message body.
keyvalue::KeyValue Trimmed(const std::string& node_prefix, const std::string& msg_id) {
  keyvalue::KeyValue kv;
  kv.Key = MessageKey(node_prefix, msg_id);
  return kv;
}

// Writes the message under the key; `encoded` tells whether it got as far as the write.
base::Error putOutbox(const base::Context& ctx, keyvalue::Interface& client, const std::string& key,
                      const proto::OutboxMessage& msg, bool& encoded) {
  const logging::Entry log = logging::SetParent(Logger(), ctx);
  base::Result<std::string> data = Marshal(msg);
  if (!data) {
    log.WithError(data.error()).Error("failed to marshal outbox message");
    return data.error();
  }
  // Set before the Put, so a failing Put still reports true and the caller keeps the key it tried;
  // only a marshal failure leaves this false.
  encoded = true;
  return client.Put(logging::NewChildContext(ctx, log), key, *data);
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
  std::string key = OutboxMessageKey(node_id);
  bool encoded = false;
  base::Error err = putOutbox(ctx, client, key, msg, encoded);
  // The key is empty only when marshalling failed.
  return {encoded ? std::move(key) : std::string(), std::move(err)};
}

std::pair<std::string, base::Error> PutOutbox(const base::Context& ctx, keyvalue::Interface& client,
                                              const proto::OutboxMessage& msg) {
  return PutNodeOutbox(ctx, client, client.GetNodeId(), msg);
}

std::string OutboxMessageKey(const std::string& node_id, const std::string& msg_id) {
  // An empty msg_id means a new random id.
  return MessageKey(KeyGen{node_id}.OutboxKey(), msg_id.empty() ? base::NewUUID() : msg_id);
}

base::Error PutOutboxAt(const base::Context& ctx, keyvalue::Interface& client, const std::string& key,
                        const proto::OutboxMessage& msg) {
  bool encoded = false;
  return putOutbox(ctx, client, key, msg, encoded);
}

namespace {

// The last 16 hex digits of an own message id: its version 4 variant bits ("10") and 62 bits of
// an FNV-1a hash of the writer, the node id and the id's first 16 hex digits.
std::string ownTail(std::string_view writer, std::string_view node_id, std::string_view head) {
  // Each part is folded in byte by byte with FNV-1a, then closed off with a separator byte.
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&](std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;  // ends the part: ("ab", "c") and ("a", "bc") differ
    h *= 1099511628211ull;
  };
  mix(writer);
  mix(node_id);
  mix(head);
  // Keeps the low 62 bits and sets the top two to "10"; for example, an all-ones hash becomes
  // bfffffffffffffff, whose first digit 8 to b is the UUID variant digit.
  return fmt::format("{:016x}", (h & 0x3fffffffffffffffull) | 0x8000000000000000ull);
}

// The 32 hex digits of a canonical UUID text, or empty when it is none.
std::string uuidDigits(std::string_view id) {
  // Only the length and the dash positions are checked, so the other characters are copied without
  // a hex test.
  if (id.size() != 36) return "";
  std::string digits;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return "";
    if (!dash) digits.push_back(id[i]);
  }
  return digits;
}

}  // namespace

std::string NewOwnMessageId(std::string_view writer, std::string_view node_id) {
  // The head's 16 digits keep the random UUID's version digit 4 (digit 12), and the tail supplies
  // the last 16 digits with the variant bits, in 8-4-4-4-12 layout.
  const std::string digits = uuidDigits(base::NewUUID());
  const std::string head = digits.substr(0, 16);
  const std::string tail = ownTail(writer, node_id, head);
  return fmt::format("{}-{}-{}-{}-{}", head.substr(0, 8), head.substr(8, 4), head.substr(12, 4), tail.substr(0, 4),
                     tail.substr(4));
}

bool IsOwnMessageId(std::string_view writer, std::string_view node_id, std::string_view msg_id) {
  const std::string digits = uuidDigits(msg_id);
  // The hash is formatted in lower case, so an upper-case id never matches; a random UUID matches
  // only if its 62 hash bits agree by chance.
  return !digits.empty() && digits.substr(16) == ownTail(writer, node_id, std::string_view(digits).substr(0, 16));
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
                                   base::Duration limit, base::Clock& clock, const std::function<base::Error()>& write) {
  // The Closer below closes the watcher on every return path, errors included.
  std::unique_ptr<keyvalue::Watcher> watcher = client.NewWatcher(ctx);
  struct Closer {
    keyvalue::Watcher& w;
    ~Closer() { w.Close(); }
  } closer{*watcher};
  base::Result<keyvalue::Watcher::Started> started = watcher->GetAndWatch(key);
  if (!started) {
    return base::Fail(started.error());
  }
  // Whether a master took the message: it empties the key before it goes.
  bool taken = false;
  // With a write, the watch already exists before the message is stored, so its emptying or
  // deletion arrives as an event; a write error after the context ended is reported as kDone.
  if (write) {
    if (base::Error err = write()) {
      if (ctx.IsDone()) {
        return WaitEnd::kDone;
      }
      return base::Fail(err);
    }
  } else if (started->Range.Kvs.empty()) {
    return WaitEnd::kConsumed;  // before the watch started
  } else {
    // Found with an empty value: a master already took it, so a later deletion counts as consumed.
    taken = started->Range.Kvs.front().Value.empty();
  }
  std::unique_ptr<base::Timer> timer;
  base::Chan<base::Time> expired;  // never ready without a limit
  // A zero or negative limit leaves expired unset, so the wait ends only on an event or the
  // context.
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
    // Recv left ev empty, which only the closed stream does here.
    if (!ev) {
      return WaitEnd::kConsumed;  // a closed event stream: what happened is in the cluster state
    }
    switch (ev->Type) {
      case keyvalue::KeyDeleted:
        // A storage watch gives a key's last change since its previous answer: a deletion that
        // came soon after the master's emptying carries the emptied value.
        return taken || (ev->KV && ev->KV->Value.empty()) ? WaitEnd::kConsumed : WaitEnd::kWithdrawn;
      case keyvalue::WatchError:
        return base::Fail(base::Errorf("failed to watch key {}: {}", base::Quote(key), ev->Error));
      case keyvalue::KeyPut:
        // Once an emptying is seen, the flag stays set for the deletion that follows.
        taken = taken || (ev->KV && ev->KV->Value.empty());
        break;
      default:
        break;  // KeyExpired: keep waiting
    }
  }
}

base::Error DeleteOutboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                                const std::string& node_id, const std::string& msg_id) {
  // The node id is given, so this can delete from any node's outbox.
  return Delete(ctx, client, MessageKey(KeyGen{node_id}.OutboxKey(), msg_id));
}

base::Result<size_t> WithdrawWaitingOutboxMessages(const base::Context& ctx, keyvalue::Interface& client,
                                                   std::string_view type, std::string_view writer) {
  const std::string nodeId = client.GetNodeId();
  // The trailing slash keeps a node whose id merely starts with this one out of the range, and
  // lets the key be cut to the bare message id.
  const std::string prefix = KeyGen{nodeId}.OutboxKey() + "/";
  base::Result<keyvalue::RangeResult> r = client.Get(ctx, prefix, {keyvalue::WithPrefix()});
  if (!r) {
    return base::Fail(r.error());
  }
  size_t others = 0;
  for (const keyvalue::KeyValue& kv : r->Kvs) {
    proto::OutboxMessage msg;
    // Unmarshal returns a truthy error on failure; empty, undecodable and other-type values are
    // skipped and not counted.
    if (kv.Value.empty() || Unmarshal(kv.Value, msg) || msg.Type != type) {
      continue;  // taken by a master already, or not such a message
    }
    // Counted are decodable messages of the type whose id was not made by this writer for this
    // node, such as plain UUIDs.
    if (!IsOwnMessageId(writer, nodeId, std::string_view(kv.Key).substr(prefix.size()))) {
      ++others;  // somebody else's, the tool's or an operator's: never withdrawn here
      continue;
    }
    // Conditional on the generation read, so a message changed since the read is not deleted.
    base::Error err = Delete(ctx, client, kv.Key, {keyvalue::WithItemGeneration(kv.Generation)});
    if (!err) {
      continue;
    }
    // These errors are returned without the re-read below.
    if (ctx.IsDone() || keyvalue::NeedsNewClient(err)) {
      return base::Fail(err);
    }
    // The condition fails once a master has emptied or deleted the message: it is the master's.
    base::Result<keyvalue::RangeResult> now = client.Get(ctx, kv.Key);
    if (!now) {
      return base::Fail(now.error());
    }
    // Still present at the same generation means the delete failed for its own reason; gone or at
    // a new generation means a master has it, and the loop goes on.
    if (!now->Kvs.empty() && now->Kvs.front().Generation == kv.Generation) {
      return base::Fail(err);
    }
  }
  // The count leaves out the messages deleted here.
  return others;
}

base::Error DeleteInboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                               const std::string& msg_id) {
  // Always the caller's own node inbox.
  return Delete(ctx, client, MessageKey(KeyGen{client.GetNodeId()}.InboxKey(), msg_id));
}

}  // namespace quorix::kvclient::mailbox
