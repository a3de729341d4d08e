// The re-join after an upgrade of the system. The upgrade leaves a marker file outside the
// system's control; while it exists, the node still has to join with a "node_join" request built
// from its legacy roles (the "ROLES=" line of its legacy node configuration file in the storage
// mount), its enumerated resources and its address. The daemon runs the actions once the node's
// own heartbeat shows the client of the local storage mount, and removes the marker once the
// master has registered the node; otherwise the marker stays and the daemon tries again
// (monitor/idle_loop.h says when).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/annotations/annotations.h"
#include "pkg/scripting/scripting.h"
#include "pkg/storage/storage.h"

namespace quorix::upgrade::v1 {

// Its existence, as any kind of file, means that the post-upgrade actions are pending. The system
// never creates it.
inline constexpr char kUpgradeMarker[] = "/etc/quorix/quorix.conf.upgrade";

// True when the marker exists. A failure to look (other than its absence) is logged ("failed to
// stat file") and counts as absent.
bool HasPostUpgradeActions(const std::string& marker = kUpgradeMarker);

// Removes the marker; a failure (an absent marker included) is logged ("failed to remove file")
// and returned.
base::Error ClearPostUpgradeActionsFlag(const std::string& marker = kUpgradeMarker);

// The roles listed by the first "ROLES=" line of "<mount point>/.quorix/md.<node id>/config",
// split at every "," (empty items kept). A missing file or a file without such a line gives no
// roles, with a warning; any other read failure is "failed to read <path>: <failure>". The file
// is read off the caller's thread (storage::ReadOnMount): the end of ctx ends the call with ctx's
// error, and the read goes on for the next call; a read that has not answered within `bound` (in
// real time) is given up, and the next call reads the file anew. A mount that does not answer is
// a storage::MountNotAnswering, logged as a warning with the count of given-up reads that still
// run. Blocks on the read, ctx or the bound.
base::Result<std::vector<std::string>> getNodeRoles(const base::Context& ctx, std::string_view node_id,
                                                    std::string_view mount_point,
                                                    base::Duration bound = storage::kMountReadTimeLimit);

// The post-upgrade join did not register the node, and a later try may: a step failed (the
// storage mount, the legacy roles file, the "enumerate" scripts, the store), the node's own checks
// of the request refused it before it was sent (the master would refuse it), the master refused
// it, or the master did not answer in time. The text names the cause, `mend` what to mend.
class NotJoined : public base::ErrorBase {
 public:
  NotJoined(std::string text, std::string mend) : text_(std::move(text)), mend_(std::move(mend)) {}
  std::string text() const override { return text_; }
  const std::string& mend() const { return mend_; }

 private:
  std::string text_;
  std::string mend_;
};

// How long the join waits for the master's answer (as the tool's join does by default).
inline constexpr base::Duration kJoinAnswerTimeout = 30 * base::Second;

// The writer's name in the message ids of the join's requests (kvclient::mailbox::NewOwnMessageId),
// by which the daemon knows its own requests, also those of its earlier runs.
inline constexpr char kJoinWriter[] = "quorix-monitor post-upgrade join";

// Joins the node to the cluster with a "node_join" request through its outbox, and waits for the
// master's answer. A node that is registered already has nothing to join: it sends nothing (a
// warning says so) and its join is done, whatever its roles file or "enumerate" scripts would
// give. Otherwise the request carries the capabilities shared by this build and the stored
// cluster state, the runtime annotations with "node-roles" set to the canonical legacy roles
// (present even when empty), the client's node address and the resources of the "enumerate"
// scripts, but for the ids registered elsewhere already (on another node, on their way to one, or
// broken), which stay where they are and are named in one warning. It replaces the join requests
// of its own that wait in the node's outbox (of an earlier try or an earlier run of the daemon,
// known by their message ids, kJoinWriter; one that a master took meanwhile is left to it, and the
// state read after it tells what the master did), so that a master registers the node with its
// latest list. A join request of the node that it did not write (the tool's) is never withdrawn:
// while one waits, nothing is sent (a NotJoined says so), and a master registers the node from it.
// The request is checked as the master checks it; one that would be refused is not sent. Then the
// master's answer is awaited (at most kJoinAnswerTimeout on `clock`): the master consumes the
// request and the stored state shows the node registered; a request without answer stays in the
// outbox for the master. Every failure is a NotJoined (the storage mount not found, the roles file
// unreadable, the enumeration, reading the cluster state, writing or watching the request, another
// join request that waits, a refusal here or by the master, a request withdrawn by somebody else,
// no answer), but for the join's own end, returned as it is: the end of ctx (its error) and a
// key-value error that needs a new client. Blocks on the scripts, the store and the wait.
base::Error ExecutePostUpgradeActions(
    const base::Context& ctx, keyvalue::Interface& client,
    scripting::Interface& scripts = scripting::Default(),
    const std::string& mount_table = storage::kMountTable,
    const annotations::HostnameSource& hostname = annotations::OSHostname,
    base::Clock& clock = base::RealClock());

}  // namespace quorix::upgrade::v1
