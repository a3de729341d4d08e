// The backend's internals: option and result conversion, the key watcher and keep-alive, the
// library log bridge, the membership and the master-change grace period. Not for other packages.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/fanout.h"
#include "pkg/base/mutex.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/base/task_group.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"

namespace quorix::keyvalue::fendrake_kv {

// ---- conversions ----------------------------------------------------------------------------

// The protocol options of applied key-value options, always in this order: prefix, storage
// generation, item generation, TTL, the item flag ExpireOnMasterChange, StrictlyMaster (unless
// NotStrictlyMaster). Create gives no option.
kvstore::OpOpts convertAppliedOptions(const KVOperation& op);
kvstore::OpOpts convertOptions(const Options& opts);
// The protocol options, and whether Create was set.
std::pair<kvstore::OpOpts, bool> convertPutOptions(const Options& opts);
kvstore::ItemFlag getItemFlags(const Options& opts);
// The key bytes and the protocol options of a read or watch. An empty key with WithPrefix
// becomes one zero byte with a range to the end of the key space (the whole store).
std::pair<std::string, kvstore::OpOpts> convertGetOptions(std::string_view key,
                                                          const Options& opts);
// The stored items of a read; entries that only record a deletion are left out.
RangeResult makeRangeResult(kvstore::GetResponse&& resp);
// ErrNet, ErrNetAbort, ErrAuthTimeout and ErrMDSNotMaster become a keyvalue::Error that needs a
// restart; every other error is returned unchanged.
base::Error handleError(const base::Error& err);
// KeyExpired when the item flags hold Expired, else KeyDeleted when they hold Deleted, else KeyPut.
KeyWatchEventType eventType(kvstore::ItemFlag flags);

// ---- key watcher and keep-alive -------------------------------------------------------------

// Both share the ownership of the protocol client (and of the library objects under it), so they
// may outlive the backend's Close. A null client is a closed backend: the watcher's GetAndWatch
// fails with keyvalue::ClientClosed() and its Watch delivers that error as a WatchError event.
std::unique_ptr<Watcher> newWatcher(const base::Context& ctx,
                                    std::shared_ptr<kvstore::Client> client);
base::Result<std::unique_ptr<Keepalive>> newKeepalive(const base::Context& ctx,
                                                      std::shared_ptr<kvstore::Client> client,
                                                      std::string_view key, base::Duration ttl,
                                                      base::Clock& clock);

// ---- library log bridge ---------------------------------------------------------------------

// The level the bridge gives the library: "QUORIX_FENDRAKE_LOG_LEVEL" when it holds a decimal
// integer, else the configured level, else 7 (TRACE).
int32_t bridgeLevel(const std::optional<int64_t>& configured);

// How long a flush of the bridge waits for the forwarder at most.
inline constexpr base::Duration kLogFlushTimeLimit = 5 * base::Second;

// Hands the library's log lines to the program's log (component "fendrake") through a queue of
// 32 lines and a forwarder task; a line that does not fit is dropped and counted.
class logContext {
 public:
  logContext();
  // Closes the queue and waits for the forwarder (the process's own context is never destroyed).
  ~logContext();
  logContext(const logContext&) = delete;
  logContext& operator=(const logContext&) = delete;

  // Sets the library's level and installs the handler; only the first call does anything.
  void start(const std::optional<int64_t>& lvl);
  // The handler: queues the line without waiting, or drops and counts it.
  void handleMessage(int level, std::string msg);
  // Waits until the forwarder has written every line queued before the call (at most
  // kLogFlushTimeLimit), so that what the library logged before is in the program's log when it
  // returns; returns at once before start. Blocks on the forwarder.
  void flush();

  struct State;

 private:
  std::once_flag init_;
  std::shared_ptr<State> st_;
  base::Task task_;
};

// The process's one bridge.
logContext& processLogContext();

// ---- membership -----------------------------------------------------------------------------

// The MDS record under a member key.
struct mdsStatus {
  uint64_t Id = 0;
  std::string HostId;
  bool master = false;  // read from "_/cluster/master"
  std::string Address;
};

// The status record of a member key, or none (not a member key, or a value that does not decode,
// which is logged).
std::optional<mdsStatus> getMdsStatus(std::string_view key, std::string_view value);

// Membership read from the "_/cluster" keys through kv (not owned).
std::unique_ptr<Membership> newMembership(KV* kv);

// ---- master-change grace period -------------------------------------------------------------

// Membership over a plain one that, when the master moves to the local node, keeps reporting
// the previous master for the grace period.
//
// Subscribers (the member watchers it hands out) get their snapshots and errors through
// fan-outs: a delivery never waits for a subscriber, so one that does not read holds up neither
// the task nor the other subscribers, and Watch and Close of a subscriber never wait. A subscriber
// gets the current view first, then every later snapshot and error in order. Snapshots are
// published under mu_, so that a new subscriber's first view and the later deliveries follow the
// cache without a gap or a repeat. After stop every subscriber gets keyvalue::ClientClosed() on
// its error queue, and later subscriptions fail with it.
class masterChangeDelay : public Membership,
                          public std::enable_shared_from_this<masterChangeDelay> {
 public:
  masterChangeDelay(std::unique_ptr<Membership> m, std::string nodeId, base::Duration gracePeriod,
                    base::Clock& clock);
  ~masterChangeDelay() override;

  // Starts the member watch, waits for its first snapshot and starts the task.
  base::Error start(const base::Context& ctx);
  // Cancels the component's context and waits for the task; at once when none runs. Ends the
  // subscriptions (see above). Idempotent.
  void stop();

  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override;

  struct subscription {
    base::Fanout<MemberEvent>::Subscription events;
    base::Fanout<base::Error>::Subscription errors;
  };
  // The current view (adjusted during a grace period) and everything after it.
  base::Result<subscription> subscribe();
  void unsubscribe(const subscription& s);

 private:
  void run();
  // Handles one snapshot; resync marks the first one of a re-created member watch.
  void handleSnapshot(const MemberEvent& e, bool resync);
  void handleExpiry();
  // Delivers the error to every subscriber, ends a running grace period and closes w_.
  void handleWatchError(const base::Error& err);
  // Makes a new member watch with back-off until one delivers its first snapshot; false when the
  // context ended first.
  bool recreateWatch();
  void adjustEventLocked(MemberEvent& e) REQUIRES(mu_);
  keyvalue::ClusterStatus getReportedClusterStatusLocked() const REQUIRES(mu_);

  std::unique_ptr<Membership> m_;
  std::unique_ptr<MemberWatcher> w_;  // owned by start, then by the task
  std::string nodeId_;
  base::Duration gracePeriod_;
  base::Clock* clock_;
  logging::Entry log_;

  mutable base::Mutex mu_;  // snapshots are published under it
  std::unique_ptr<base::Timer> masterTimer_ GUARDED_BY(mu_);
  std::optional<Member> reportedMaster_ GUARDED_BY(mu_);
  uint64_t reportedEpochGen_ GUARDED_BY(mu_) = 0;
  MemberEvent cache_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;

  base::Fanout<MemberEvent> snapshots_{base::Fanout<MemberEvent>::Ending::kKeepOpen};
  base::Fanout<base::Error> errors_{base::Fanout<base::Error>::Ending::kKeepOpen};
  base::TaskGroup tasks_;  // the component's context is its context; last: joined first
};

}  // namespace quorix::keyvalue::fendrake_kv
