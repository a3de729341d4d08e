// The local storage monitor: the role of this node's own metadata server (down, follower or
// leader) and, while it leads, its endpoint, as the storage cluster's membership shows it.
//
// It follows the membership snapshots of the node's key-value client (with the storage backend's
// master-change grace period, so a master that moves to this node is reported only when the
// period has passed) and reports changes only: a snapshot that gives the same status and endpoint
// as the last report gives nothing, and the initial "down" is never reported.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/task_group.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"

namespace quorix::monitor {

// The role of the local metadata server.
struct LocalMemberEvent {
  keyvalue::MemberStatus Status = keyvalue::MemberStatusDown;
  std::string Endpoint;  // the first endpoint while the status is leader, otherwise empty

  // {"Status":<number>,"Endpoint":"..."}
  void WriteJSON(base::json::Writer& w) const;
  bool operator==(const LocalMemberEvent&) const = default;
};

// The role that a snapshot gives the node: the first member of the node that leads (with its
// first endpoint, or none when it has none), else the status of the node's last member, else down.
LocalMemberEvent LocalMemberStatus(const keyvalue::MemberEvent& snapshot, const std::string& node_id);

class LocalStorageMonitor {
 public:
  explicit LocalStorageMonitor(std::shared_ptr<keyvalue::Interface> client);
  // Stops the monitor.
  ~LocalStorageMonitor();
  LocalStorageMonitor(const LocalStorageMonitor&) = delete;
  LocalStorageMonitor& operator=(const LocalStorageMonitor&) = delete;

  // Starts the member watch and the monitor's task under ctx. The member watch's error is
  // returned and nothing runs then. Called once.
  base::Error Start(const base::Context& ctx);
  // Cancels the monitor and waits for its task. Idempotent, safe before Start; never from the
  // monitor's own task.
  void Stop();

  // Changes of the role (capacity 1). The task waits until each is taken or it is stopped.
  base::Chan<LocalMemberEvent> Chan() const { return eventch_; }
  // The error that ended the task (capacity 1): a member watch that failed and could not be
  // started again, or the end of the member watch's context.
  base::Chan<base::Error> Error() const { return errorch_; }

 private:
  void run(const base::Context& ctx);
  base::Error startWatcher(const base::Context& ctx);
  void closeWatcher();

  // Set by Start before the task exists, then only the task's; both dropped when it ends.
  std::shared_ptr<keyvalue::Interface> client_;
  std::unique_ptr<keyvalue::MemberWatcher> watcher_;
  base::Chan<LocalMemberEvent> eventch_{1};
  base::Chan<base::Error> errorch_{1};
  logging::Entry log_;
  base::TaskGroup group_;
};

std::unique_ptr<LocalStorageMonitor> NewStorageMonitor(std::shared_ptr<keyvalue::Interface> client);

// The queues of a monitor that may be absent: for none, queues that never deliver.
base::Chan<LocalMemberEvent> Chan(const LocalStorageMonitor* m);
base::Chan<base::Error> Error(const LocalStorageMonitor* m);

}  // namespace quorix::monitor
