// StateWatcher follows the cluster state key "/ha/quorix/master/state" and delivers every decoded
// record: the current one first, then one per change.
//
//   auto w = NewStateWatcher(ctx, client);
//   if (base::Error e = w->Watch()) ...;   // nothing runs after a failed start
//   for (;;) { auto r = w->Chan().Receive(ctx); ... }
//   w->Close();
//
// The queue is a rendezvous: the watcher's task waits until the receiver takes each record. A
// null record reports a failed watch (a "WatchError" event); the queue is closed after it, and
// also when the watcher stops for another reason (its context ended, the event stream closed).
// A deleted key gives an empty record (NewClusterState); a value that cannot be decoded, or that
// names capabilities this program lacks, is logged and skipped; other events are ignored.
//
// Threads: one task, which alone sends on and closes the queue. Watch is called once; Close may be
// called from any task but the watcher's own, any number of times, also before Watch.
#pragma once

#include <memory>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::kvclient::cluster {

using StatePtr = std::shared_ptr<const proto::ClusterState>;

class StateWatcher {
 public:
  // Logs "init" (component "cluster_state_watcher") with the parent fields of ctx; the watcher's
  // context is a child of ctx that names this component.
  StateWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  // Closes the watcher.
  ~StateWatcher();
  StateWatcher(const StateWatcher&) = delete;
  StateWatcher& operator=(const StateWatcher&) = delete;

  // Reads the key and starts the watch of it (with the prefix option) and the task. A failure
  // of the read is returned unchanged and nothing is started. Blocks for the read.
  base::Error Watch();
  base::Chan<StatePtr> Chan() const { return eventch_; }
  // Cancels the watcher's context and waits until its task has ended.
  void Close();

 private:
  void run(std::optional<std::string> initial, base::Chan<keyvalue::KeyWatchEvent> events);
  // Decodes the value (absent: no key) and sends the record; false when the context ended first.
  // An undecodable value sends nothing and gives true.
  bool process(const std::optional<std::string>& value);
  bool sendEvent(StatePtr state);
  void stop();

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal stoppedch_ = base::Signal::Make();
  base::Chan<StatePtr> eventch_{0};
  std::shared_ptr<keyvalue::Interface> client_;  // dropped when the watcher stops
  std::unique_ptr<keyvalue::Watcher> w_;         // closed and dropped when the watcher stops
  logging::Entry log_;
  base::Task task_;
};

std::unique_ptr<StateWatcher> NewStateWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);

}  // namespace quorix::kvclient::cluster
