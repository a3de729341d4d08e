// The engine shared by the outbox and inbox watchers: one key-value watch of a mailbox prefix,
// the initial read, trimmed-message deletion and the watch task. The owning watcher decodes the
// items and delivers the events (ioHandler).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"

namespace quorix::kvclient::mailbox {

// Watch options; all false by default.
struct ioWatcherOps {
  bool all = false;            // the mailboxes of all nodes instead of the own node's
  bool deleteTrimmed = false;  // delete every trimmed (empty) message that is seen
  bool streamInitial = false;  // deliver the messages present at the start on the event queue
};

// Changes an ioWatcherOps.
using ioWatcherOp = std::function<void(ioWatcherOps&)>;

// Runs the options in order.
void apply(ioWatcherOps& ops, const std::vector<ioWatcherOp>& list);

// How the engine hands items to its owner.
class ioHandler {
 public:
  virtual ~ioHandler() = default;
  // Decodes the item and delivers its event; without an item delivers a null event. Fails only
  // with the context's error when the delivery was cut short.
  virtual base::Error sendEvent(const keyvalue::KeyValue* item) = 0;
  // Whether the key is a message key of the watched mailboxes.
  virtual bool validKey(std::string_view key) const = 0;
};

class ioWatcher {
 public:
  // component: the name of the owner's component logger, made with the "init" message; instance:
  // the owner.
  ioWatcher(const base::Context& parent, std::shared_ptr<keyvalue::Interface> client, ioHandler* h,
            std::string_view component, const void* instance);
  // Closes and waits for the task.
  ~ioWatcher();
  ioWatcher(const ioWatcher&) = delete;
  ioWatcher& operator=(const ioWatcher&) = delete;

  // Reads everything under the prefix and starts the watch task. Gives the read result sorted by
  // item generation, or an empty one when the initial messages are streamed. Called once (a
  // second call panics); after Close it fails with the context's cancellation.
  base::Result<keyvalue::RangeResult> watch(std::string_view prefix,
                                            const std::vector<ioWatcherOp>& list);
  // The per-item step: skips keys that are not message keys (logged), passes a message to the
  // handler, and skips or deletes a trimmed message.
  base::Error decorate(const keyvalue::KeyValue& item,
                       const std::function<base::Error(const keyvalue::KeyValue&)>& handler);
  // Cancels the watcher's context and waits until the task has ended (at once when none runs).
  void Close() { tasks_.Stop(); }

  // The watcher's context: ends with Close, the creator's context, or the end of the task.
  base::Context ctx() const { return tasks_.ctx(); }
  const logging::Entry& log() const { return log_; }

 private:
  void run(std::shared_ptr<keyvalue::Watcher> w, keyvalue::RangeResult initial,
           base::Chan<keyvalue::KeyWatchEvent> events);
  // The per-item step of the task: false when the task must end.
  bool step(const keyvalue::KeyValue& item);

  base::Context parent_;  // the creator's context, naming the watcher as parent
  std::shared_ptr<keyvalue::Interface> client_;
  ioHandler* h_;
  logging::Entry log_;
  ioWatcherOps ops_;
  base::TaskGroup tasks_;  // last: its task is joined before the other members go
};

}  // namespace quorix::kvclient::mailbox
