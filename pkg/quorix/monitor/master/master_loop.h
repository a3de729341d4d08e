// The HA master: one loop object, made afresh by its builder for every start under its guard.
//
// Each start reloads the stored cluster state, watches all outboxes and all nodes' boot timestamps
// and client records, reads the heartbeat watcher shared with the active loop, resumes the crash
// handling of every node stored as "pending", and counts as lost every other node that is down
// (nodeDown), suspended ones excepted, whether or not the watcher saw it go. A node whose crash
// was handled and that is down with no other client than those its handling revoked (the state
// keeps them) counts as released: it counts towards the lockout as it did for the master that
// handled it, and is not handled again (no second "revoke", reboot request, script run,
// broadcast or problem report for one crash). One main task then serves every source without
// priority: it applies the requests of the outboxes, feeds heartbeat and record changes to the
// crash processor, records in the state every client the heartbeat watcher saw that may still run
// (and forgets those that ended in order), turns each released batch of crashed nodes into reboot
// requests and crash-handling tasks (asking nodeDown again for each node: one that is back is not
// released), evacuates a handled node when its crash-handling task hands it over, stores every
// lockout change and follows LOCKOUT_THRESHOLD and SOFT_LOCKOUT_PERIOD. Before a lockout is
// entered or turns hard, the crash processor has each node it counts asked again (upNow).
//
// Failures. A failure of the loop's own machinery ends the loop with an error: a write the store
// refuses, a watcher that fails, the loop's context, and a change of the cluster state's key that
// the loop did not make (a value put with the key-value tool, a deleted key), which the loop
// follows as it follows the other keys. The guard builds a new loop, which starts again from the
// stored state (nodes still "pending" are handled again, requests not yet emptied are delivered
// again, the stored lockout is resumed); a state that it cannot read stops the master at that
// start (active_loop.h). A failure of one crashed node's handling
// (its scripts, its broadcast, its scheduling, its relocate requests, or a write of it that does
// not fit) ends neither the loop nor the grace period of other crashed nodes: the node stays
// "pending" and is tried again in this loop after a wait of its own (kCrashFirstRetry, doubling
// up to kCrashLastRetry), without repeating what already succeeded for it in this loop (the
// reboot request, "revoke", "notify", the broadcast, "node_crash", the "unregister" of a
// resource). After kCrashAttempts failed attempts its resources (those registered on it and
// those on their way to it) become broken with the failing step's error as their message, and
// the node is emptied and "ok", as after an evacuation that could place nothing; but only once
// "revoke" has succeeded for its storage client in this loop: until then the node may still run
// its resources, so it stays "pending" with them and is tried again at the longest wait for as
// long as it takes, each failed attempt from then on logged as an error
// (kResourcesStayUntilRevoked). A script killed because the loop's context ended is no attempt.
// A release whose write did not fit is tried again only for a node that is still registered and
// "ok", still down (asked of the store as at the release of a batch: NodeRecords::DownNow), and
// that the crash processor still counts as lost; any other node is dropped from the retries.
//
// Writes. Every write goes through write() and writeState(), which measure it against the
// store's limit for one message (MultipleOps::MeasureBatch) and every state against what its
// readers decode (kvclient::cluster::CheckReadable) before anything is sent; what does not fit is
// not sent. Every write that carries the state is conditioned on the generation of the state's
// item as this loop last read or wrote it (the state holder keeps it, and the generation the
// store gives the item in a write): a write of an ended loop that the store carries out late, or
// one made after somebody else wrote the state, fails as a whole, the relocate requests with it,
// and the loop ends; the next one starts from what is stored. The writes without the state (the
// broadcasts, and the requests of a released batch that go ahead of its state) carry no
// condition: they change no state, and what they ask for is asked again by the next loop when
// the state that belongs to them was not stored. Each time in one multi-key write:
// - a request: its follow-up inbox messages, the state, the request's emptied outbox key (the
//   messages of a join or leave broadcast may go ahead in writes of their own when they do not
//   fit beside the state);
// - a released batch: the reboot (and problem-report) requests, then the state with the nodes
//   "pending" (the requests may go ahead in writes of their own); afterwards each node's earlier
//   reboot requests are deleted, each under the generation it was read with, so that a node's
//   inbox holds one reboot request (a leave deletes the left node's the same way);
// - an evacuation: the relocate requests, then the state with the node emptied and "ok"; one
//   that does not fit is written in parts, each the relocate request for some of the node's
//   resources together with the state in which exactly those left the node (still "pending"),
//   the last one with the broken resources and the node emptied and "ok";
// - a crash broadcast: one "notify" request per node with a live heartbeat, in as many writes
//   as it takes.
// A lockout change, the clients whose heartbeats a master saw and the end of a node's last
// crash are stored with a plain write of the state, under the same condition, and its new
// generation read back. A request that makes the state or the room its crashes need larger is
// refused when the state it leaves would not leave room for the writes of crash handling
// (crashHeadroom, and an eighth of every readers' bound), unless it is a relocation reply, a
// leave or a "cleanup_broken", which move resources the state holds already and must never be
// refused for the room (a "cleanup_broken" places what fits and leaves the rest broken).
//
// Deadlines. Every store request of the loop (its reads, writes and deletes, those of its
// watchers, and the first read of each watch) fails when the store has not answered within
// kStoreRequestTimeout, which ends the loop like any other failure of the store
// (store_deadline.h). The gauge quorix_master_loop_stall_seconds shows how long the main task has
// been at its current work, and a warning is logged when that passes the deadline.
//
// Threads: Start and Stop are called by the guard's task; Stop cancels the loop's context and
// waits for every task of the loop (the main task, the crash-handling tasks, the unregister
// workers, the crash processor and the watchers), so it is never called from one of them.
// sendError may be called from any task of the loop. Lock order: the state holder's lock before
// the heartbeat watcher's cache lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/loop/loop.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/cluster_state.h"
#include "pkg/quorix/monitor/master/crash_processor.h"
#include "pkg/quorix/monitor/master/node_down.h"
#include "pkg/quorix/monitor/master/store_deadline.h"
#include "pkg/quorix/monitor/runtime/reboot.h"
#include "pkg/quorix/monitor/scheduler/scheduler.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::master {

// The text with which the master loop ends when its heartbeat watcher has failed.
inline constexpr char kHeartbeatWatcherError[] = "error in heartbeat watcher";
inline constexpr char kOutboxWatcherError[] = "detected error in the outbox watcher";
inline constexpr char kBootWatcherError[] = "detected error in the boot timestamp watcher";
inline constexpr char kClientWatcherError[] = "detected error in the client record watcher";
inline constexpr char kStateWatcherError[] = "detected error in the cluster state watcher";

// The events that the master broadcasts to every node with a live heartbeat.
inline constexpr char kEventNodeJoin[] = "node_join";
inline constexpr char kEventNodeLeave[] = "node_leave";
inline constexpr char kEventNodeCrash[] = "node_crash";

// Key-value items of one multi-key write, in write order.
using Items = std::vector<keyvalue::KeyValue>;

// relocateBroken's error when the broken resources cannot be scheduled (the "schedule" script
// fails or prints what cannot be read, or its files cannot be written): trying the request again
// would meet the same, so the request is refused instead. Its text is the cause's.
class ScheduleFailed : public base::ErrorBase {
 public:
  explicit ScheduleFailed(base::Error cause) : cause_(std::move(cause)) {}
  std::string text() const override { return cause_.text(); }
  const base::Error& cause() const { return cause_; }

 private:
  base::Error cause_;
};

// A failure of one crashed node's handling, which the loop tries again for that node alone: the
// step that failed and its cause, whose text it has.
class NodeFailure : public base::ErrorBase {
 public:
  NodeFailure(std::string step, base::Error cause) : step_(std::move(step)), cause_(std::move(cause)) {}
  std::string text() const override { return cause_.text(); }
  const std::string& step() const { return step_; }
  const base::Error& cause() const { return cause_; }

 private:
  std::string step_;
  base::Error cause_;
};

// A write that was not sent because it does not fit: a batch larger than one store message, or
// a state beyond what its readers decode.
class TooLarge : public base::ErrorBase {
 public:
  explicit TooLarge(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// The warning once the stored state takes more than three quarters of the room that requests
// may use.
inline constexpr char kStateSizeWarning[] =
    "cluster state takes more than 75 % of the room requests may use (the room kept for crash handling counted); "
    "requests are refused at 100 %";

// The broken message of a resource whose relocate request cannot be written beside the state.
inline constexpr char kRequestTooLarge[] =
    "the relocate request of the resource does not fit into one store message beside the cluster state";

// The warning of a resource whose "unregister" failed; its log line is the resource's broken
// message.
inline constexpr char kUnregisterFailed[] = "resource moved to broken because master failed to unregister it";

// The warning, and the broken message, of a resource of an evacuated node (or on its way to it)
// that the "schedule" script named neither for a move nor as broken.
inline constexpr char kScheduleDidNotName[] = "resource moved to broken because the \"schedule\" script did not name it";

// How often a crashed node's handling is tried in one loop before its resources become broken,
// and the waits between the attempts: the first one a grace period, each further one twice the
// one before, up to about a minute.
inline constexpr int kCrashAttempts = 5;
inline constexpr base::Duration kCrashFirstRetry = CrashProcessor::kGracePeriod;
inline constexpr base::Duration kCrashLastRetry = 60 * base::Second;

// The error of each failed attempt, from the kCrashAttempts-th on, of a node whose storage client
// is not revoked: its resources are never given up.
inline constexpr char kResourcesStayUntilRevoked[] =
    "crash handling of node failed before its storage client was revoked; its resources stay where they are "
    "until \"revoke\" succeeds";

// The error of a node that is down but of which no storage client is known to cut off (it has
// no heartbeat key and no boot record): it counts as lost, but nothing of it is released.
inline constexpr char kNoClientToCutOff[] =
    "node is down, but none of its storage clients is known to revoke: its resources stay where they are; start its "
    "storage client and its daemon, or, once it is off, move its resources away or remove it with \"quorix leave -N\"";

// The info line of a node that is down with no other storage client than those its crash
// handling revoked: it counts as lost (as released) and is not handled again.
inline constexpr char kHandledAlready[] =
    "node is down, but its crash was handled already with every storage client it may run with: it counts as lost "
    "and is not handled again until it is back or removed";

// The debug line of a node whose heartbeat is live with a client that no record of it names and
// that no crash handling of it revoked: it does not count as lost.
inline constexpr char kUpUnrecorded[] =
    "node is up with a storage client its daemon has not recorded, it does not count as lost";

// The info line of a node whose heartbeat is live with a client its last crash handling revoked
// and that no record of it names: it counts as lost (as released).
inline constexpr char kRevokedClientLive[] =
    "heartbeat of node is live with the storage client its crash handling revoked; the node counts as lost";

// The debug line of a node whose heartbeat is live with a client that no record of it names, after
// its key in use expired while that client was live: it counts as lost.
inline constexpr char kExpiredInUse[] =
    "node is up with a storage client its daemon has not recorded, but its storage client in use expired meanwhile; "
    "the node counts as lost";

// The info line of a node that the crash processor counts as lost and that is up when it is asked
// again before a lockout is entered or turns hard: it no longer counts.
inline constexpr char kUpBeforeLockout[] =
    "node counted as lost is up when asked again before a lockout, it no longer counts";

// The info line of a node of a crash batch that is live again when the batch is released: it is
// not released.
inline constexpr char kBackBeforeRelease[] = "node is back before its release, it is not released";

// The steps of a crashed node's handling that succeeded in this loop.
struct CrashSteps {
  bool revoked = false;  // every client of the node was revoked
  std::set<std::string> revokedClients;
  bool notified = false;
  bool broadcast = false;
  bool crashScripts = false;  // "node_crash"
};

// What a crash-handling task hands to the main task: the node, the steps done, and the failure
// that ended the task (none: the node is ready for its evacuation).
struct CrashOutcome {
  std::string nodeId;
  CrashSteps steps;
  base::Error err;
};

class MasterLoop : public loop::Loop {
 public:
  // Nothing runs yet. clock makes the crash processor's timers and stamps crashes, broken marks
  // and suspend tokens; config is the global configuration monitor the loop follows.
  MasterLoop(std::shared_ptr<keyvalue::Interface> client, std::shared_ptr<heartbeat::Watcher> hbWatcher,
             scripting::Interface& scripts, base::Clock& clock = base::RealClock(),
             config::global::Monitor& config = runtime::GlobalConfigMonitor());
  // Stops the loop.
  ~MasterLoop() override;
  MasterLoop(const MasterLoop&) = delete;
  MasterLoop& operator=(const MasterLoop&) = delete;

  // The loop's error queue (capacity 1).
  base::Chan<base::Error> Error() const override { return errorch_; }
  // Loads the state, starts the watchers, the crash processor, the resumed crash handling and
  // the main task under ctx. On failure nothing of the loop keeps running. Blocks on the
  // key-value reads of the start. Called once; REQUIRES: a heartbeat watcher.
  base::Error Start(const base::Context& ctx) override;
  // Cancels the loop's context and waits until every task of the loop has ended (scripts still
  // running are killed). Idempotent; safe before Start.
  void Stop() override;

  // Waits until the error is in the error queue (true) or the loop's context ends (false).
  bool sendError(const base::Error& err);

  // The loop's context: ends with Stop, with the context given to Start, or when the main task
  // leaves. Before Start a context that never ends.
  base::Context ctx() const { return tasks_.ctx(); }
  const std::shared_ptr<keyvalue::Interface>& client() const { return client_; }
  const std::shared_ptr<heartbeat::Watcher>& heartbeatWatcher() const { return hbWatcher_; }
  scripting::Interface& scripts() const { return scripts_; }
  ClusterState& state() const { return *s_; }
  const logging::Entry& log() const { return log_; }

  // ---- the parts of the master ----
  // They run in the loop's tasks as noted; tests call them directly on a loaded state holder.
  // Every wait ends with the loop's context.

  // The crash handling of a released node (its own task): runs "revoke" for each of the storage
  // clients in turn (the step is done once each succeeded) and "notify", broadcasts the crash and
  // runs the "node_crash" scripts, each unless `done` says it succeeded before, and hands the
  // outcome to the main task: the node for its evacuation, or the failure (a NodeFailure of the
  // node; any other error is the loop's). Blocks on the scripts, the broadcast's writes and the
  // hand-over; ends without handing over when the loop's context ends.
  void handleNodeCrash(const std::string& nodeId, const std::vector<std::string>& clientIds, CrashSteps done = {});
  // The evacuation of a handled node (main task): schedules its resources and those on their way
  // to it, unregisters the moved ones, records the moves as transitions, breaks what the
  // "schedule" script left out (breakUnnamed), leaves the node empty and "ok", and writes the
  // relocate requests with the state (in parts when they do not fit one message). A failure of
  // the node's own (the "schedule" script, a relocate request that cannot be prepared, a state
  // that does not fit) is a NodeFailure, after which the held state is the stored one. When the
  // loop's context ends while the resources are unregistered, nothing is applied or written and
  // the context's error comes back. Blocks on the scripts and the writes.
  base::Error relocate(const std::string& nodeId);
  // Runs "unregister" for every resource to be moved, one worker per processor; a resource
  // whose script fails becomes broken (its message the rendered warning line). A resource in
  // `done` (when given) was unregistered before and is not again; those unregistered now are
  // added to it. When the loop's context ends first the decision stays as it was and the
  // context's error comes back: the results are incomplete, and nothing may be applied or
  // written on their behalf. Returns when every worker has ended.
  base::Error unregisterResources(const std::string& source, scheduler::Decision& decision,
                                  std::set<std::string>* done = nullptr);
  // One relocate request per target of the decision.
  base::Result<Items> prepareRelocateRequests(const std::string& source, const scheduler::Decision& decision);
  // The relocate request of the resources for one target.
  base::Result<keyvalue::KeyValue> relocateRequest(const std::string& source, const std::string& target,
                                                   const proto::Resources& resources);
  // The relocation of all broken resources (main task, "cleanup_broken"): schedules and
  // unregisters them, moves the placed ones into transition from "broken" (merged with what is
  // already in transition from "broken" to the same node) and gives their relocate requests.
  // When the loop's context ends while they are scheduled or unregistered, nothing is applied
  // and the context's error comes back; a failure of the "schedule" script is a ScheduleFailed.
  base::Result<Items> relocateBroken(const proto::CleanupBroken& payload);
  // Writes the items followed by the state in one multi-key write; a TooLarge when they do not
  // fit.
  base::Error persistClusterState(Items items);

  // The reboot request of a released node and, when problem reports are collected and the
  // master supports them, the master's own problem-report request; t is the crash time.
  base::Result<Items> prepareRebootRequest(const std::string& nodeId, const base::Time& t);

  // One "notify" request for every node with a live heartbeat, all with one new event id.
  base::Result<Items> prepareBroadcast(const std::string& nodeId, const std::string& address,
                                       std::string_view event);
  // prepareBroadcast with the node's registered address, written in as many multi-key writes as
  // it takes (nothing when no node is online). A message that cannot be prepared or does not fit
  // one store message is a NodeFailure of the node.
  base::Error notifyBroadcast(const std::string& nodeId, std::string_view event);
  // The nodes whose heartbeat is live, registered or not.
  std::vector<std::string> getOnlineNodes();

  // One outbox request (main task): validated, checked and applied under the state holder's
  // write lock, then its outcome written in one multi-key write (a broadcast's messages may go
  // ahead). A refused request is only emptied (emptyRefused), then deleted. So is a request that
  // can never succeed, and the state is left as it was before it: one whose outcome does not fit
  // into one store message (the client's limit for a batch), and a "cleanup_broken" whose
  // scheduling fails; and so is
  // one that makes the state or crashHeadroom grow where the state would leave less than
  // crashHeadroom free in one store message (a move makes its target's crash larger, though the
  // state may stay as it was), or that makes the state grow past seven eighths of a bound of its
  // readers (but for relocation replies, leaves and "cleanup_broken", which may use that room;
  // see placeWhatFits). Gives the error that ends the loop; the next loop handles the request
  // again. Besides the request rules: a move to a node whose heartbeat is not live is refused
  // (moveTargetDown); a resource list made from an older state leaves alone what changed on its
  // node since (changedAfter); a resume that ends a node's suspension looks its heartbeat up
  // (followResumedHeartbeat). A refusal is logged with the request's type and sender.
  base::Error handleRequest(const std::shared_ptr<const proto::OutboxEvent>& ev);

  // What the state must leave free in one store message so that crash handling can write after
  // any request: the crash write and the evacuation of the node whose crash needs the most bytes
  // (see the definition). Prepares the reboot and relocate requests of every node whose crash
  // it has not measured for what the node holds now. Of the held state, or of `of` when given.
  // Main task (or before Start).
  base::Result<uint64_t> crashHeadroom(const proto::ClusterState* of = nullptr);

  // The bounds of the state's readers that the master keeps to (tests make them small). Set
  // before Start.
  void setReaderBounds(const kvclient::cluster::Bounds& b) { readers_ = b; }
  // The first and the longest wait before a failed crash handling is tried again
  // (kCrashFirstRetry, kCrashLastRetry; tests of the running daemon make them short). Set before
  // Start.
  void setCrashRetry(base::Duration first, base::Duration last) {
    crashFirstRetry_ = first;
    crashLastRetry_ = last;
  }
  // The deadline of a store request and the clock that measures it (tests use a fake one). Set
  // before Start and before the state holder is used: the holder is made anew.
  void setStoreDeadline(base::Duration timeout, base::Clock& clock);

 private:
  // The crash handling of one released node in this loop (main task only).
  struct nodeCrash {
    // The storage clients its handling cuts off, and the one the crash processor counts it with.
    std::vector<std::string> clientIds;
    std::string counted;
    // Its reboot request and "pending" are stored.
    bool released = false;
    CrashSteps steps;
    // The resources whose "unregister" succeeded in this loop.
    std::set<std::string> unregistered;
    int failures = 0;
    base::Duration wait{0};
    base::Duration due{0};  // on the clock's monotonic scale; 0: no attempt waits
    bool running = false;   // a crash-handling task works for it
    // The crash processor still counts the node as lost with `counted`: nothing that makes it
    // forget the node was sent to it since.
    bool lost = true;
  };
  // The main task.
  void run();
  base::Error handleHeartbeat(const heartbeat::EventPtr& ev);
  // A boot timestamp or a client record that a watcher handed over.
  base::Error handleRecord(const kvclient::boot::RecordKind& kind,
                           const std::shared_ptr<const kvclient::boot::TimestampEvent>& ev);
  // Each node of the batch asked again (nodeDown): one that is up is not released and is taken
  // out of the count as a node that comes back (comeBack); one whose crash was handled with every
  // client it is down with, or of which no client is known, is not released and stays counted;
  // the others are released with the clients nodeDown names now and the batch's.
  base::Error handleCrashBatch(const CrashEvents& batch);
  // A node to release: the storage clients its handling cuts off, and the one the crash processor
  // counts it with.
  struct release {
    std::string nodeId;
    std::vector<std::string> clientIds;
    std::string counted;
  };
  // Marks the nodes "pending" with their clients and writes their reboot requests with the state,
  // deletes their earlier reboot requests, then starts their crash handling. A state that does
  // not fit leaves them as they were, each to be tried again.
  base::Error releaseNodes(const std::vector<release>& nodes);
  // The node's reboot requests in its inbox as stored now (their keys and generations); a value
  // that does not decode is left out. Blocks for the read.
  base::Result<Items> rebootRequestsOf(const std::string& nodeId);
  // Deletes each of them under the generation it was read with; a delete that fails is logged,
  // and the node's next release or leave deletes it.
  void deleteRebootRequests(const std::string& nodeId, const Items& requests);
  // The node's heartbeat is live with the client (ev: the heartbeat event that says so, if any):
  // the crash processor forgets the node, unless no record of it names the client and either its
  // last crash handling revoked it (a client cut off) or the node's key in use expired while the
  // client was live (nodeDown: the expired one may still run). A node that is back with a client
  // one of its records names, and "ok", is back from its last crash: the clients of that crash
  // leave its "client_ids" and are cleared in the state (writeChange), with "back_generation" the
  // record's, and a later loss is a crash of its own, whatever its client.
  base::Error comeBack(const std::string& nodeId, const std::string& clientId, const heartbeat::Event* ev = nullptr);
  // The node's heartbeat is lost, or its key deleted, with the client: the crash processor counts
  // it, afresh when it counts it as released already without a handling of it (heldReleased_).
  void countLost(const std::string& nodeId, const std::string& clientId);
  // Starts a crash-handling task for a released node.
  void startCrashHandling(const std::string& nodeId);
  // The outcome of a crash-handling task: the evacuation, or the node's failure.
  base::Error handleCrashOutcome(const CrashOutcome& outcome);
  // Counts a failed attempt of the node's handling: a wait before the next one, or, after the
  // last, its resources broken.
  base::Error crashFailed(const std::string& nodeId, const NodeFailure& failure);
  // The node's resources broken with the failure's text, the node emptied and "ok".
  base::Error giveUp(const std::string& nodeId, const NodeFailure& failure);
  // The node's crash handling is over (evacuated or given up): the crash processor no longer
  // counts it when its heartbeat is live now with another client than those its handling
  // revoked, as for a heartbeat that comes back (comeBack). A revoked client's heartbeat goes,
  // and its loss then finds the node handled: no second crash.
  base::Error crashEnded(const std::string& nodeId);
  // Starts the attempts that are due and arms the retry timer for the next one.
  base::Error retryCrashes();
  // Why a release that waits for its retry no longer applies to the node, as it is now (DownNow)
  // (empty: it applies).
  std::string releaseGone(const std::string& nodeId, const nodeCrash& crash, const NodeDown& now);
  // Tells the crash processor that the node is back (DeleteNode with the client id, when given)
  // or gone (DeleteNodeForcefully); a release of it that waits for its retry then no longer
  // counts it as lost.
  void forgetLost(const std::string& nodeId, const std::string* clientId = nullptr);
  void armRetry();
  // What a node's reboot request is made of: its capabilities and address, and the master's
  // capabilities, as the state has them.
  struct rebootFacts {
    proto::Capabilities nodeCaps, masterCaps;
    std::string address;
  };
  rebootFacts rebootFactsOf(const proto::ClusterState& s, const std::string& nodeId) const;
  // prepareRebootRequest with the facts given.
  base::Result<Items> rebootRequest(const rebootFacts& f, const std::string& nodeId, const base::Time& t);
  // The warning of a resource whose "unregister" failed, before its time is set.
  logging::Entry unregisterWarning(const std::string& resourceId, const std::string& source,
                                   const base::Error& err) const;
  // Puts into the decision's broken resources, with kScheduleDidNotName, every resource of the
  // node and every one on its way to it that the decision names neither for a move nor broken:
  // nothing leaves the cluster state because the "schedule" script left it out.
  void breakUnnamed(const std::string& nodeId, scheduler::Decision& decision);
  // The evacuation's parts when it does not fit one message (see the top of this file).
  base::Error relocateInParts(const std::string& nodeId, scheduler::Decision decision);
  base::Error handleLockout(const std::string& type);
  // A change of the cluster state's key: one that this loop did not make (its generation is past
  // the one the state holder last read or wrote) ends the loop, so that the next one starts from
  // what is stored, or stops at its start when that cannot be read.
  base::Error handleStateEvent(const std::optional<keyvalue::KeyWatchEvent>& ev);
  // Once the state was written (main task, after each event): takes note of every resource id of
  // a node that the write added, removed or changed there, at the generation the state got.
  void noteResourceChanges();
  // Whether the resource id of the node changed after the state of the generation was stored, or
  // may have as far as this loop knows (a generation before the state it loaded). For resource
  // lists made from an older state, which leave such ids alone.
  bool changedAfter(const std::string& nodeId, const std::string& id, uint64_t generation) const;
  // The one rule by which the master decides that a node is down and which of its storage
  // clients are to be cut off before anything of it goes elsewhere (NodeRecords,
  // pkg/quorix/node-down): with any client live it is up, unless its key in use expired while that
  // client was live and no record names a client since; with no client live (its keys expired,
  // deleted, or gone before the heartbeat watcher's first read) it is down; every client the
  // master knows it may still run with is cut off (none that ended in order); with none known it
  // counts as lost without being released (kNoClientToCutOff); and one whose last crash was
  // handled with every one of those clients is not handled again. Every road asks it: the crash
  // processor's seed at the start, the resumed "pending" nodes, a key in use that ended, the
  // release of a batch (handleCrashBatch), a release tried again (retryCrashes) and the check
  // before a lockout (upNow), these three through NodeRecords::DownNow, which reads the node's
  // heartbeat keys where the cache may lag, the end of a node's crash handling (crashEnded), the
  // heartbeat of a node whose last suspend token is resumed (followResumedHeartbeat), a deleted
  // heartbeat key and a move's target (moveTargetDown). Reads the state holder (takes its read
  // lock), the heartbeat cache and the records.
  NodeDown nodeDown(const std::string& nodeId) const;
  // The members of the crash processor's set that are up now by the rule, asked with the store
  // read of a release (NodeRecords::DownNow) and not counted as lost (node_down::CountedAs): the
  // processor's check before a lockout is entered or turns hard. Runs on the processor's task;
  // reads the state holder, the records and the store. A node that cannot be asked stays counted.
  std::vector<std::string> upNow(const base::Context& ctx, const CrashedNodes& nodes) const;
  // Refuses a move to a node that is down: the text, or empty. Under the state holder's lock, with
  // the state it holds.
  std::string moveTargetDown(const proto::OutboxMessage& msg, const proto::ClusterState& s) const;
  // After a node's last suspend token was resumed: a node that is down meanwhile is handed to the
  // crash processor, as a new master does with the nodes it finds down.
  void followResumedHeartbeat(const std::string& nodeId);

  // ---- writes (master_write.cpp) ----
  // The held state serialised; a TooLarge when its readers would not decode it within b.
  base::Result<kvclient::cluster::PreparedState> prepareState(const kvclient::cluster::Bounds& b);
  // Writes `ahead`, then `together` in one multi-key write. Items of `ahead` that do not fit
  // beside `together` go first, in as few writes as fit. An item of the state's key is written
  // under the state holder's condition, and the generation the store gives it is kept in the
  // holder. When `state` is given, its item is in `together` and its figures are recorded once
  // it is stored. Sends nothing and gives a TooLarge when `together`, or an item of `ahead`, does
  // not fit one store message. Blocks on the writes.
  base::Error write(std::string_view what, Items ahead, Items together,
                    const kvclient::cluster::PreparedState* state = nullptr);
  // Writes the state with a plain write under the state holder's condition (ClusterState::Write);
  // a TooLarge when it does not fit one store message. Blocks on the write and the read after it.
  base::Error writeState(const kvclient::cluster::PreparedState& state);
  // Applies the change to the held state (it tells whether it changed anything) and stores the
  // state with one write (writeState). A state that does not fit is not stored: that is logged
  // at error level with `what`, and the held state stays as it was.
  base::Error writeChange(std::string_view what, const std::function<bool(proto::ClusterState&)>& change);
  // Records in the state, with writeChange, what the heartbeat watcher saw of each registered
  // node's storage clients (of the one given, when given), whatever its status: into "client_ids"
  // every client it may still run with that the list lacks (node_down::Kept: live, or expired
  // and not settled), out of it every client whose key was deleted; and for an "ok" node its
  // expired key in use (node_down::ExpiredInUse). At the start of the main task, at each notice
  // of the watcher and at each record of a node, so that a later master and `stat` know them too.
  base::Error recordClients(const std::string* only = nullptr);
  // Takes note of the stored state's figures, for the refusal of requests and showStateSize.
  void recordState(const kvclient::cluster::PreparedState& state);
  // Once after the state was stored (main task): the state-size metric, the share of the room
  // that requests may use (the state and crashHeadroom against one store message, the state
  // against seven eighths of each bound of its readers, whichever is the most), and a warning
  // when it passes three quarters. Errors as crashHeadroom.
  base::Error showStateSize();
  // The size of a batch, and the limit of one message.
  keyvalue::BatchSize measure(const Items& items);
  // Refuses a request that was applied already: the state becomes `before` again, `why` logs
  // the text at error level, and the request's key is emptied (emptyRefused).
  void refuseApplied(const proto::OutboxEvent& ev, proto::ClusterState before, const logging::Entry& why,
                     std::string_view text);
  // Empties a refused request's key, as the write of an applied one does, so that its sender tells
  // a refusal from a request withdrawn before a master took it; the outbox watcher then deletes
  // the key (a failed write leaves it to the next loop's watcher).
  void emptyRefused(const proto::OutboxEvent& ev);
  // A "cleanup_broken" applied to the held state: what it writes.
  struct placement {
    Items items;  // the relocate requests, the state, the emptied request
    kvclient::cluster::PreparedState state;
    proto::ClusterState held;
  };
  // For a "cleanup_broken" whose write does not fit one store message or whose state passes a
  // bound of its readers: as many of the resources it placed as fit are placed, the others stay
  // broken (their mark as it was before the request, kRequestTooLarge its message), as many as
  // halving their number finds. The held state becomes that placement's. None when not even
  // placing none of them fits. `before`: the state before the request.
  base::Result<std::optional<placement>> placeWhatFits(const proto::ClusterState& before,
                                                       const keyvalue::KeyValue& emptied);
  void handleConfig(const config::global::Event& ev);
  // Ends the main task: reports err (when set), cancels the loop's context and closes what
  // Start opened.
  void leave(const base::Error& err);
  // Undoes the steps of a failed Start.
  void abortStart();

  std::shared_ptr<keyvalue::Interface> client_;
  // The deadlines of the loop's store requests, and client_ with them, through which the loop,
  // its state holder and its watchers reach the store.
  std::shared_ptr<StoreDeadlines> deadlines_;
  std::shared_ptr<DeadlineClient> store_;
  // Shared with the active loop; while the loop runs its main task is the only reader.
  std::shared_ptr<heartbeat::Watcher> hbWatcher_;
  scripting::Interface& scripts_;
  std::unique_ptr<ClusterState> s_;
  logging::Entry log_;
  base::Clock& clock_;
  config::global::Monitor& configMonitor_;

  base::Chan<base::Error> errorch_{1};
  // A crash-handling task hands over its outcome: a node whose resources are to be relocated,
  // or the failure of its handling.
  base::Chan<CrashOutcome> schedule_{0};
  kvclient::cluster::Bounds readers_;
  base::Duration crashFirstRetry_ = kCrashFirstRetry;
  base::Duration crashLastRetry_ = kCrashLastRetry;

  // The main task's own. The crash handling of the released nodes not yet evacuated.
  std::map<std::string, nodeCrash> crashes_;
  // The nodes that the crash processor counts as released while no crash handling works for them
  // (handled before, not released since they were back or of no known client, or still counted
  // when their handling ended): a later loss counts them afresh (countLost).
  std::set<std::string> heldReleased_;
  // Fires when the next attempt of a crash handling is due; made on first use.
  std::unique_ptr<base::Timer> retry_;
  // crashHeadroom's figure for each node's crash, and a hash of what it was measured for.
  struct crashRoom {
    size_t of = 0;
    uint64_t bytes = 0;
  };
  std::map<std::string, crashRoom> crashRooms_;
  // When the resources of each node last changed, as far as this loop knows: from the state it
  // loaded on, every id that a write of the state brought onto a node, took away or changed there,
  // with the generation that write gave the state. A generation before `known` may have seen any
  // change. Kept to kChangesKept ids; beyond that, `known` moves on and the record starts anew.
  struct {
    uint64_t known = 0;
    uint64_t noted = 0;  // the generation that `last` was stored with
    std::map<std::string, proto::Resources> last;  // each node's resources as last stored
    std::map<std::string, std::map<std::string, uint64_t>> at;
    size_t count = 0;
  } changes_;
  static constexpr size_t kChangesKept = 100000;
  // The figures of the state as last stored (or loaded).
  struct {
    uint64_t message = 0;   // its item alone as one store message
    uint64_t limit = 0;     // the store's limit of one message (0: none)
    uint64_t inflated = 0;  // its text
    uint64_t values = 0;    // its values, when they were counted
    std::optional<uint64_t> headroom;  // crashHeadroom for it, once known
    bool shown = false;     // showStateSize has shown it
    bool warned = false;    // the warning on its size is out
  } stored_;

  // Set by Start before any task of the loop runs; only the main task uses them, and it closes
  // them (and drops the watchers) when it leaves.
  base::CancelFunc cancel_;
  // The changes of LOCKOUT_THRESHOLD and SOFT_LOCKOUT_PERIOD while the loop runs.
  base::Chan<config::global::Event> configch_;
  std::unique_ptr<kvclient::mailbox::OutboxWatcher> outboxWatcher_;
  // The watch of the cluster state's key, whose first read is the state the loop starts from.
  std::unique_ptr<keyvalue::Watcher> stateWatcher_;
  base::Chan<keyvalue::KeyWatchEvent> statech_;
  // The nodes' records and their watchers, and the rule over them; made with the loop.
  std::unique_ptr<NodeRecords> records_;
  // Made anew at each start.
  std::unique_ptr<master::CrashProcessor> crashProcessor_;

  // The loop's context and its tasks: the main task, the resumed crash-handling tasks and the
  // crash-handling tasks of released nodes. Last: its tasks are joined before anything they use
  // goes away.
  base::TaskGroup tasks_;
};

std::unique_ptr<MasterLoop> NewMasterLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<heartbeat::Watcher> hbWatcher,
                                          scripting::Interface& scripts, base::Clock& clock = base::RealClock(),
                                          config::global::Monitor& config = runtime::GlobalConfigMonitor());

// The loop's error queue; for an absent loop a null queue, which never delivers.
base::Chan<base::Error> Error(const MasterLoop* loop);

namespace detail {

// The capabilities the master's inbox messages to a node are made for: those of the node's
// "node-capabilities" annotation when the node is registered and has one, otherwise
// DefaultCapabilities.
proto::Capabilities inboxCapabilities(const proto::ClusterState& state, const std::string& nodeId);

}  // namespace detail

}  // namespace quorix::monitor::master
