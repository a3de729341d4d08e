// Mailboxes: the only way nodes and the master talk. Every node has an outbox (its requests, or
// the tool's on its behalf, to the master) and an inbox (the master's orders to it), one key per
// message:
//
//   /ha/quorix/members/outbox/<node id>/<message id>   the node id is the sender
//   /ha/quorix/members/inbox/<node id>/<message id>    the node id is the receiver
//
// A message id is a new random version 4 UUID for every written message. The value is the
// message encoded with Marshal; an empty value marks a processed (trimmed) message, which the
// multi-key write that carries the outcome leaves behind and a watcher with the delete option
// removes later.
//
// Watchers turn mailbox keys into events. Deliveries are hand-offs (capacity 0): a delivery waits
// until the consumer takes the event or the watcher is closed. The event queue is never closed;
// a null event means the watch failed and nothing more will come (a watch ended by its context
// or Close sends none). Only well-formed message keys are taken; any other key under the watched
// prefix is logged ("key has invalid format, ignoring it", warning) and left alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/kvclient/mailbox/io_watcher.h"
#include "pkg/quorix/proto/messages.h"

namespace quorix::kvclient::mailbox {

// Watch all nodes' mailboxes instead of the own node's.
ioWatcherOp WithAll();
// Delete every trimmed message that is seen.
ioWatcherOp WithDeleteTrimmedMessages();
// Deliver the messages present at the start on the event queue (before any new one) instead of
// returning them from Watch.
ioWatcherOp WithStreamInitialMessages();

// What tells the two mailboxes apart: the event type and the key rule.
//   Outbox: takes the keys OutboxPrefix + "/" + node id + "/" + message id, the node id a
//     non-empty run of ASCII letters and digits and the message id a non-empty text without "/"
//     (also under the own node's prefix, so a node whose id begins with the own id is taken too);
//     the event carries the message id and the sender's node id.
//   Inbox: takes the keys of the own node's inbox, InboxKey + "/" + message id; with WithAll,
//     InboxPrefix + "/" + node id + "/" + message id (the same forms as the outbox); the event
//     carries the message id and the item generation.
struct OutboxKind {
  using Event = proto::OutboxEvent;
};
struct InboxKind {
  using Event = proto::InboxEvent;
};

// Follows the messages of one kind of mailbox (OutboxWatcher, InboxWatcher).
//
// Threads: Watch, Chan and Close may be called from any task but the watcher's own; Close blocks
// until the watcher's task has ended.
template <class Kind>
class MessageWatcher : private ioHandler {
 public:
  using EventPtr = std::shared_ptr<const typename Kind::Event>;

  MessageWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  ~MessageWatcher() override;
  MessageWatcher(const MessageWatcher&) = delete;
  MessageWatcher& operator=(const MessageWatcher&) = delete;

  // Starts the watch (once; a second call panics, a call after Close fails with the context's
  // cancellation). Without WithStreamInitialMessages gives the messages present at the start,
  // oldest write first; new ones come on Chan after the caller has the list.
  base::Result<std::vector<EventPtr>> Watch(const std::vector<ioWatcherOp>& ops = {});
  // The event queue (capacity 0). Never closed; a null event means the watch failed and nothing
  // more will come.
  base::Chan<EventPtr> Chan() const { return ch_; }
  // Ends the watch and waits for the watcher's task; a pending delivery is dropped. Idempotent.
  void Close() { engine_.Close(); }

 private:
  base::Error sendEvent(const keyvalue::KeyValue* item) override;
  bool validKey(std::string_view key) const override;
  // The event, or null (logged) when the value does not decode.
  EventPtr decode(const keyvalue::KeyValue& item) const;

  std::shared_ptr<keyvalue::Interface> client_;
  base::Chan<EventPtr> ch_{0};
  bool all_ = false;
  std::string prefix_;  // the watched prefix
  ioWatcher engine_;    // last: its task is joined first
};

extern template class MessageWatcher<OutboxKind>;
extern template class MessageWatcher<InboxKind>;

using OutboxWatcher = MessageWatcher<OutboxKind>;
using InboxWatcher = MessageWatcher<InboxKind>;

std::unique_ptr<OutboxWatcher> NewOutboxWatcher(const base::Context& ctx,
                                                std::shared_ptr<keyvalue::Interface> client);
std::unique_ptr<InboxWatcher> NewInboxWatcher(const base::Context& ctx,
                                              std::shared_ptr<keyvalue::Interface> client);

// ---- writes ----

// Writes the message under a new message id in the node's outbox. Gives the key (also when Put
// failed; empty when the message could not be encoded) and the error.
std::pair<std::string, base::Error> PutNodeOutbox(const base::Context& ctx,
                                                  keyvalue::Interface& client,
                                                  const std::string& node_id,
                                                  const proto::OutboxMessage& msg);
// PutNodeOutbox for the client's own node.
std::pair<std::string, base::Error> PutOutbox(const base::Context& ctx, keyvalue::Interface& client,
                                              const proto::OutboxMessage& msg);

// The key of a message in the node's outbox, under the message id (a new random one when empty),
// for PutOutboxAt.
std::string OutboxMessageKey(const std::string& node_id, const std::string& msg_id = "");
// Writes the message under the key.
base::Error PutOutboxAt(const base::Context& ctx, keyvalue::Interface& client, const std::string& key,
                        const proto::OutboxMessage& msg);

// Message ids by which a writer knows its own messages again, also after its restarts: version 4
// UUIDs in canonical form, whose last 62 random bits are instead a hash of the rest, the node id
// and the writer's name. A master takes them as any other id; a random id passes for one of them
// once in 2^62.
std::string NewOwnMessageId(std::string_view writer, std::string_view node_id);
bool IsOwnMessageId(std::string_view writer, std::string_view node_id, std::string_view msg_id);

// The message under a new message id in the node's outbox (inbox), as an item for a multi-key
// write: generation 0, no time to live, no options.
base::Result<keyvalue::KeyValue> PrepareOutboxMessage(const proto::OutboxMessage& msg,
                                                      const std::string& node_id);
base::Result<keyvalue::KeyValue> PrepareInboxMessage(const proto::InboxMessage& msg,
                                                     const std::string& node_id);

// The existing message's key with an empty value.
keyvalue::KeyValue PrepareTrimmedOutboxMessage(const std::string& node_id, const std::string& msg_id);
keyvalue::KeyValue PrepareTrimmedInboxMessage(const std::string& node_id, const std::string& msg_id);

// How a wait for the master to consume an outbox message ended.
enum class WaitEnd {
  kConsumed,   // a master took it: it empties the key (whether it applies the request or refuses
               // it), then the key is deleted; also a key gone before the wait could tell
  kWithdrawn,  // the key was deleted before a master took it (it was never emptied: no emptying
               // was seen, and the deletion carries the message's value)
  kTimedOut,   // the limit passed first
  kDone,       // the context ended first
};

// Waits until the outbox message under key is gone, at most limit (none when it is zero or less),
// and tells whether a master took it. With `write`, the watch of the key starts first and write
// then writes the message under the (new) key, so that every change of it is seen; its error ends
// the wait (kDone when the context has ended). Without, the message was written before: a key
// already gone at the watch's first read counts as consumed. A watch whose event stream ends counts
// as consumed: what the master did, if anything, is in the cluster state. A watch that missed the
// master's emptying (a storage watch that read the key anew after a gap) reports kWithdrawn: the
// caller looks at the cluster state either way. Errors: write's, the watch's start (as the store
// gives it) and a failed watch ("failed to watch key ...").
base::Result<WaitEnd> WaitConsumed(const base::Context& ctx, keyvalue::Interface& client, const std::string& key,
                                   base::Duration limit, base::Clock& clock,
                                   const std::function<base::Error()>& write = nullptr);

base::Error DeleteOutboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                                const std::string& node_id, const std::string& msg_id);
// Withdraws the messages of the type that the writer wrote (their ids are its own, IsOwnMessageId)
// and that wait in the own node's outbox for a master (stored with a value that decodes as a
// message of that type), each only as it was read (under its item generation). One that a master
// took meanwhile (emptied or deleted it) is left to the master, and so is every message of another
// writer. Gives the number of messages of the type that other writers wrote and that wait.
// Errors: a failed read, and a failed delete of a message that is still stored as it was read.
// Blocks on the store.
base::Result<size_t> WithdrawWaitingOutboxMessages(const base::Context& ctx, keyvalue::Interface& client,
                                                   std::string_view type, std::string_view writer);
// Deletes the message from the own node's inbox.
base::Error DeleteInboxMessage(const base::Context& ctx, keyvalue::Interface& client,
                               const std::string& msg_id);

}  // namespace quorix::kvclient::mailbox
