/*
 * Builds cluster pictures for a reader and hands them over through a one-slot queue. Watch starts
 * a task that reads the heartbeats, the cluster state and the current leader once and sends a
 * first picture. It then follows three watches (heartbeats, the state record and membership) and
 * sends a picture rebuilt from all three after each relevant change. hb_, clusterState_ and
 * master_ are touched only inside that task. Close cancels ctx_ and joins the task.
 */
#include "pkg/quorix/commandline/stat/watcher.h"

#include "pkg/base/select.h"
#include "pkg/heartbeat/heartbeat.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"

namespace quorix::commandline::stat {

Watcher::Watcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client) : client_(std::move(client)) {
  // ctx_ is a child of the caller's context, so cancelling either one ends every send and every
  // inner watch.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

// Joining here keeps the task, which captures this, from outliving the object.
Watcher::~Watcher() { Close(); }

std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<Watcher>(ctx, std::move(client));
}

base::Chan<StatePtr> Watcher::Watch() {
  // The task, the queue and stoppedch_ are meant for a single run, so a second call panics instead
  // of starting another task.
  if (started_) {
    base::Panic("stat watcher already started");
  }
  started_ = true;
  task_.Start([this] {
    run();
    // Every way out: the inner watchers (children of ctx_) stop with the cancellation and are
    // closed by now; then the end is announced.
    cancel_();
    stoppedch_.Close();
  });
  return eventch_;
}

void Watcher::Close() {
  cancel_();
  task_.Join();
}

bool Watcher::sendEvent(StatePtr picture) { return eventch_.Send(ctx_, std::move(picture)); }

void Watcher::fail() {
  // A failure found after cancellation is not reported, so a plain Close never yields a null
  // picture.
  if (!ctx_.IsDone()) {
    sendEvent(nullptr);
  }
}

bool Watcher::rebuild() {
  return sendEvent(std::make_shared<const AggregatedState>(makeAggregatedState(*client_, master_, clusterState_, hb_)));
}

void Watcher::run() {
  // A failed heartbeat or state read ends the run before any picture is sent.
  base::Result<HeartbeatMap> hb = heartbeat::List(ctx_, *client_);
  if (!hb) {
    return fail();
  }
  hb_ = std::move(*hb);
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx_, *client_);
  if (!state) {
    return fail();
  }
  clusterState_ = std::make_shared<const proto::ClusterState>(std::move(*state));
  // A failed leader lookup is not fatal; master_ stays empty until a membership snapshot names a
  // leader.
  if (base::Result<keyvalue::ClusterStatus> st = client_->ClusterStatus(ctx_)) {
    master_ = st->LeaderId;
  }
  // False means the context ended while the slot was full, so there is no reader left to serve.
  if (!rebuild()) {
    return;
  }
  loop();
}

void Watcher::loop() {
  // Declared in the order of their start, so that they are closed in the reverse order.
  std::unique_ptr<heartbeat::Watcher> hbWatcher = heartbeat::NewWatcher(ctx_, client_);
  // A truthy result is a start error; each later failed start closes the watchers already started,
  // newest first.
  if (hbWatcher->WatchAll()) {
    return fail();
  }
  std::unique_ptr<kvclient::cluster::StateWatcher> stateWatcher = kvclient::cluster::NewStateWatcher(ctx_, client_);
  if (stateWatcher->Watch()) {
    hbWatcher->Close();
    return fail();
  }
  std::unique_ptr<keyvalue::MemberWatcher> members = client_->NewMemberWatcher(ctx_);
  if (members->Watch()) {
    stateWatcher->Close();
    hbWatcher->Close();
    return fail();
  }
  const base::Chan<heartbeat::EventPtr> hbEvents = hbWatcher->Chan();
  const base::Chan<kvclient::cluster::StatePtr> states = stateWatcher->Chan();
  const base::Chan<base::Error> memberErrors = members->Error();
  const base::Chan<keyvalue::MemberEvent> memberEvents = members->Chan();

  for (;;) {
    // next starts as kDone, so a Select woken only by the context leaves the loop.
    enum { kRebuild, kMembers, kFail, kDone } next = kDone;
    keyvalue::MemberEvent member;
    base::Select()
        .Recv<heartbeat::EventPtr>(hbEvents,
                                   [&](std::optional<heartbeat::EventPtr> ev) {
                                     // A closed channel or a null event means the inner watch is
                                     // over; the loop reports it and stops.
                                     if (!ev || !*ev) {
                                       next = kFail;
                                       return;
                                     }
                                     // A heartbeat event overwrites only the status of the node it
                                     // names.
                                     hb_[(*ev)->NodeId] = (*ev)->Status;
                                     next = kRebuild;
                                   })
        .Recv<kvclient::cluster::StatePtr>(states,
                                           [&](std::optional<kvclient::cluster::StatePtr> s) {
                                             if (!s || !*s) {
                                               next = kFail;
                                               return;
                                             }
                                             clusterState_ = std::move(*s);
                                             next = kRebuild;
                                           })
        .Recv<base::Error>(memberErrors, [&](std::optional<base::Error>) { next = kFail; })
        .Recv<keyvalue::MemberEvent>(memberEvents,
                                     [&](std::optional<keyvalue::MemberEvent> ev) {
                                       if (!ev) {
                                         next = kFail;  // the membership watch ended
                                         return;
                                       }
                                       member = std::move(*ev);
                                       next = kMembers;
                                     })
        .Done(ctx_, [&] { next = kDone; })
        .Wait();
    switch (next) {
      case kMembers:
        // A picture for every leader that differs from the master known so far.
        for (const keyvalue::Member& m : member.Members) {
          // With master_ "a", a snapshot naming leader "a" sends nothing; one naming leader "b"
          // sets master_ and sends one picture.
          if (m.Status == keyvalue::MemberStatusLeader && m.NodeId != master_) {
            master_ = m.NodeId;
            if (!rebuild()) {
              return;
            }
          }
        }
        break;
      case kRebuild:
        if (!rebuild()) {
          return;
        }
        break;
      case kFail:
        return fail();
      case kDone:
        return;
    }
  }
}

}  // namespace quorix::commandline::stat
