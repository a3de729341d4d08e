/*
 * Runs the resource syncer's task and its control. The constructor starts a task group, seeds the
 * shared generator from the clock and launches run. run waits a random initial delay, then
 * alternates report and a periodic wait until the group's context ends. report reads the stored
 * cluster state, runs the enumerate scripts and writes a resource list stamped with the state's
 * generation into the outbox. RunControl creates, retunes or stops a single syncer as
 * RESOURCE_SYNC_PERIOD changes.
 */
#include "pkg/quorix/monitor/resource-syncer/resource_syncer.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/select.h"
#include "pkg/quorix/enumerate/enumerate.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/resource-syncer/random.h"
#include "pkg/quorix/proto/messages.h"

namespace quorix::monitor::resource_syncer {

using config::global::ParamResourceSyncPeriod;

S::S(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client, base::Duration period,
     base::Clock& clock, scripting::Interface& scripts)
    : client_(std::move(client)), clock_(clock), scripts_(scripts), period_(period) {
  // The group is started first, so the log entry and the task are bound to the group's context,
  // which Stop cancels.
  group_.Start(ctx);
  log_ = logging::NewComponentWithInitMsg("resource_syncer", this, group_.ctx());
  // The seed reaches whatever source is installed; a replacement source decides for itself what to
  // do with it.
  SeedRandom(static_cast<uint64_t>(clock_.Now().UnixNanoseconds()));
  log_.Debug("start");
  group_.Go([this, sctx = group_.ctx()] {
    run(sctx);
    log_.Debug("stop");
  });
}

// Stopping here ends the task before the members it uses are destroyed.
S::~S() { Stop(); }

std::unique_ptr<S> New(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                       base::Duration period) {
  return NewWithClockAndScripts(ctx, std::move(client), period, base::RealClock(), scripting::Default());
}

std::unique_ptr<S> NewWithClockAndScripts(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                                          base::Duration period, base::Clock& clock,
                                          scripting::Interface& scripts) {
  return std::make_unique<S>(ctx, std::move(client), period, clock, scripts);
}

void S::Stop() { group_.Stop(); }

void S::SetPeriod(base::Duration period) {
  {
    base::MutexLock lk(periodLock_);
    period_ = period;
  }
  log_.WithField("period", period).Debug("set sync period");
}

void S::run(const base::Context& ctx) {
  // A draw of 0 to 9, plus one, times a minute: a draw of 2 gives a first delay of 3 minutes.
  const base::Duration initial = (RandomIntn(PeriodicSpread) + 1) * InitialDelay;
  if (!wait(ctx, initial, "wait for initial delay to elapse")) {
    return;
  }
  for (;;) {
    report(ctx);
    base::Duration delay;
    {
      base::MutexLock lk(periodLock_);
      // The period is read under the lock, so a SetPeriod from another task applies to this wait.
      // For example, a period of 600 s and a draw of 4 give 14 minutes.
      delay = period_ + RandomIntn(PeriodicSpread) * InitialDelay;
    }
    if (!wait(ctx, delay, "wait for periodic delay to elapse")) {
      return;
    }
  }
}

bool S::wait(const base::Context& ctx, base::Duration delay, const char* msg) {
  log_.WithField("delay", delay).Debug(msg);
  std::unique_ptr<base::Timer> timer = clock_.NewTimer(delay);
  bool done = false;
  // Whichever comes first ends the select. A fired timer leaves done false and an ended context
  // sets it. The timer object is destroyed on return.
  base::Select().Recv<base::Time>(timer->C()).Done(ctx, [&] { done = true; }).Wait();
  return !done;
}

void S::report(const base::Context& ctx) {
  // Read first: the list tells the master which state it was made from, so that the master
  // leaves alone what reached or left the node after it (a relocation that ends while the
  // scripts run).
  base::Result<kvclient::cluster::StoredState> state = kvclient::cluster::LoadStoredState(ctx, *client_);
  if (!state) {
    log_.WithError(state.error()).Error("failed to load cluster state");
    return;
  }
  base::Result<proto::Resources> resources = enumerate::EnumerateResources(ctx, scripts_);
  if (!resources) {
    log_.WithError(resources.error()).Error("failed to enumerate resource");
    return;
  }
  std::map<std::string, logging::Value> listed;
  for (const auto& [id, r] : *resources) {
    listed.emplace(id, logging::Value(r));
  }
  log_.WithField("resources", logging::Value(std::move(listed))).Debug("enumerate registered resources");

  proto::OutboxMessage msg;
  // Only the capabilities that both this build and the stored state have are announced.
  msg.Capabilities = proto::CurrentCapabilities().Intersection(state->State.Capabilities);
  msg.Type = proto::OutboxMsgResourceList;
  // The generation is the one read at the start of this report, even if the state changed while
  // the scripts ran.
  msg.Data.ResourceList = proto::ResourceList{std::move(*resources), state->Generation};
  // The key is of no use here: the syncer does not wait for the master.
  auto [key, err] = kvclient::mailbox::PutOutbox(ctx, *client_, msg);
  if (err) {
    log_.WithError(err).Error("failed to send the list of resources");
    return;
  }
  log_.Info("successfully sent periodic report on registered resources");
}

void RunControl(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                config::global::Monitor& conf_mon, base::Clock& clock, scripting::Interface& scripts) {
  // Subscribed before the read: a change that lands between the two still arrives.
  const base::Chan<config::global::Event> sub = conf_mon.Subscribe({ParamResourceSyncPeriod});
  // A separate copy that can be cleared on close, while sub stays intact for the final
  // unsubscribe.
  base::Chan<config::global::Event> changes = sub;
  base::Duration period = conf_mon.Value(ParamResourceSyncPeriod).Seconds();
  std::unique_ptr<S> syncer;
  if (period != base::Duration::zero()) {
    syncer = NewWithClockAndScripts(ctx, client, period, clock, scripts);
  }
  for (;;) {
    base::Received<config::global::Event> r = changes.Receive(ctx);
    if (r.done()) {
      break;
    }
    if (r.closed()) {
      // A null channel never delivers, so the next Receive returns only when ctx ends.
      changes = {};  // nothing more comes; wait for the end of the context
      continue;
    }
    auto it = r.value->find(ParamResourceSyncPeriod);
    // An event that lacks this parameter or carries an empty value leaves the syncer as it is.
    if (it == r.value->end() || it->second.IsEmpty()) {
      continue;
    }
    const base::Duration next = it->second.Seconds();
    if (next == period) {
      continue;  // already in force: a change that landed between the subscription and the read
    }
    // Three cases: 0 to non-zero makes a syncer, non-zero to 0 stops and drops it, and non-zero to
    // non-zero retunes it. A change from 0 to 0 never gets here, because equal values were skipped
    // above.
    if (period == base::Duration::zero() && next != base::Duration::zero()) {
      syncer = NewWithClockAndScripts(ctx, client, next, clock, scripts);
    } else if (period != base::Duration::zero() && next == base::Duration::zero()) {
      syncer->Stop();
      syncer.reset();
    } else if (period != base::Duration::zero()) {
      syncer->SetPeriod(next);
    }
    period = next;
  }
  if (syncer) {
    syncer->Stop();
  }
  // Unsubscribes sub rather than changes, since changes may have been cleared on close.
  conf_mon.Unsubscribe(sub);
}

}  // namespace quorix::monitor::resource_syncer
