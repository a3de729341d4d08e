// Watcher delivers a fresh picture of the cluster after every relevant change: it merges the
// heartbeats of all nodes, the cluster state record (StateWatcher) and the MDS membership (the
// client's member watcher).
//
//   auto w = NewWatcher(ctx, client);
//   base::Chan<StatePtr> pictures = w->Watch();
//   ... pictures.Receive(ctx) ...
//   w->Close();
//
// The first picture is built from one read of the heartbeats, the record and the master; then a
// picture follows every heartbeat event, every record and every membership snapshot that names a
// new leader. The queue holds one picture, so the watcher may be one picture ahead of its
// receiver; while the slot is full it waits, and with it the watches it follows. A null picture
// reports a failure (a failed first read or watch start, or a failed or ended inner watch); the
// watcher ends after it and sends nothing more. The queue is never closed; it may still hold one
// picture or the null picture after the end. The parts that failed log why; the Watcher itself
// logs nothing.
//
// Threads: one task owns the heartbeat map, the record and the master. Watch is called once;
// Close may be called from any task but the watcher's own, any number of times, also before
// Watch.
#pragma once

#include <memory>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/commandline/stat/aggregated.h"
#include "pkg/quorix/kvclient/cluster/state_watcher.h"

namespace quorix::commandline::stat {

using StatePtr = std::shared_ptr<const AggregatedState>;

class Watcher {
 public:
  // The watcher's context is a child of ctx.
  Watcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  // Closes the watcher.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the task; gives the queue of pictures.
  base::Chan<StatePtr> Watch();
  // Cancels the watcher's context and waits until its task has ended.
  void Close();

 private:
  void run();
  void loop();
  void fail();
  bool rebuild();
  // Puts the picture (or the null picture) into the queue, waiting while its slot is full; false
  // when the context ended first.
  bool sendEvent(StatePtr picture);

  std::shared_ptr<keyvalue::Interface> client_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal stoppedch_ = base::Signal::Make();
  base::Chan<StatePtr> eventch_{1};
  bool started_ = false;
  base::Task task_;

  // The task's own.
  HeartbeatMap hb_;
  kvclient::cluster::StatePtr clusterState_;
  std::string master_;
};

std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);

}  // namespace quorix::commandline::stat
