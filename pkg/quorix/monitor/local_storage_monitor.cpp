/*
 * Turns the key-value client's membership snapshots into this node's role and passes on only
 * changes of it, through a one-slot queue. Start opens a member watcher before any task runs, so a
 * failure reaches the caller. It then runs run() in the task group under the group's context. run
 * waits on the watcher's snapshot queue, its error queue and the context, and computes the role
 * with LocalMemberStatus. A context error, or a watcher that fails again when reopened, goes to
 * the error queue and ends the task, which then drops the watcher and the client.
 */
#include "pkg/quorix/monitor/local_storage_monitor.h"

#include <optional>
#include <utility>

#include "pkg/base/select.h"

namespace quorix::monitor {

void LocalMemberEvent::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  // Status is written as its integer value and before Endpoint; the monitor test matches this key
  // order in the raw log line.
  w.Key("Status").Int(Status);
  w.Key("Endpoint").String(Endpoint);
  w.EndObject();
}

LocalMemberEvent LocalMemberStatus(const keyvalue::MemberEvent& snapshot, const std::string& node_id) {
  LocalMemberEvent ev;
  // Every member is scanned, and a non-leader entry of the node only overwrites the status and
  // keeps scanning. So among duplicates the first leader wins, else the last entry: follower(e1)
  // then leader(e2) gives (leader, e2), while leader(e1) then follower(e2) stops at (leader, e1).
  for (const keyvalue::Member& m : snapshot.Members) {
    if (m.NodeId != node_id) {
      continue;
    }
    ev.Status = m.Status;
    if (m.Status == keyvalue::MemberStatusLeader) {
      // The storage backend gives every member one endpoint; a leader without any (possible
      // only with the in-memory backend) leads without an endpoint.
      if (!m.Endpoints.empty()) {
        ev.Endpoint = m.Endpoints.front();
      }
      break;
    }
  }
  return ev;
}

LocalStorageMonitor::LocalStorageMonitor(std::shared_ptr<keyvalue::Interface> client)
    : client_(std::move(client)), log_(logging::NewComponent("local_member_monitor", this)) {}

LocalStorageMonitor::~LocalStorageMonitor() { Stop(); }

std::unique_ptr<LocalStorageMonitor> NewStorageMonitor(std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<LocalStorageMonitor>(std::move(client));
}

base::Chan<LocalMemberEvent> Chan(const LocalStorageMonitor* m) {
  // For a null monitor this gives a default-constructed queue, which the test checks with IsNull;
  // m is not dereferenced then.
  return m != nullptr ? m->Chan() : base::Chan<LocalMemberEvent>();
}

base::Chan<base::Error> Error(const LocalStorageMonitor* m) {
  return m != nullptr ? m->Error() : base::Chan<base::Error>();
}

base::Error LocalStorageMonitor::Start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  // A false result from the group means it was already started, which is treated as a programming
  // error.
  if (!group_.Start(logging::NewChildContext(ctx, log_))) {
    log_.Panic("local storage monitor started twice");
  }
  // The watcher and the task both run under the group's context, so group_.Stop reaches both.
  const base::Context mctx = group_.ctx();
  // On failure the group is stopped again and no task is started, so the caller gets the watch
  // error and nothing runs.
  if (base::Error err = startWatcher(mctx)) {
    group_.Stop();
    return err;
  }
  log_.Debug("start");
  // From here on only this task touches watcher_ and client_.
  group_.Go([this, mctx] { run(mctx); });
  return {};
}

void LocalStorageMonitor::Stop() { group_.Stop(); }

base::Error LocalStorageMonitor::startWatcher(const base::Context& ctx) {
  // The watcher is kept only once Watch succeeds; a failed one is dropped on return.
  std::unique_ptr<keyvalue::MemberWatcher> w = client_->NewMemberWatcher(ctx);
  if (base::Error err = w->Watch()) {
    return err;
  }
  watcher_ = std::move(w);
  return {};
}

void LocalStorageMonitor::closeWatcher() {
  if (watcher_) {
    watcher_->Close();
    watcher_.reset();
  }
}

void LocalStorageMonitor::run(const base::Context& ctx) {
  LocalMemberEvent last;  // (down, ""): the starting point, never reported itself
  for (;;) {
    // Each pass takes exactly one of the three sources, and what records which one fired.
    enum { kDone, kSnapshot, kError } what = kDone;
    std::optional<keyvalue::MemberEvent> snapshot;
    base::Error err;
    base::Select()
        .Recv<keyvalue::MemberEvent>(watcher_->Chan(),
                                     [&](std::optional<keyvalue::MemberEvent> v) {
                                       if (v) {
                                         what = kSnapshot;
                                         snapshot = std::move(v);
                                       } else {
                                         // A watch whose queue ended has failed all the same.
                                         what = kError;
                                         err = base::NewError("member watcher ended");
                                       }
                                     })
        .Recv<base::Error>(watcher_->Error(),
                           [&](std::optional<base::Error> v) {
                             what = kError;
                             // An empty value means the error queue closed, and it is handled like
                             // an explicit error.
                             err = v.value_or(base::NewError("member watcher ended"));
                           })
        .Done(ctx, [&] { what = kDone; })
        .Wait();

    if (what == kDone) {
      break;
    }
    if (what == kSnapshot) {
      LocalMemberEvent ev = LocalMemberStatus(*snapshot, client_->GetNodeId());
      // Repeats are dropped: follower(ea) followed by follower(ea2) both give (follower, ""), so
      // only the first is sent.
      if (ev == last) {
        continue;
      }
      last = ev;
      log_.WithField("member_event", ev).Debug("received event");
      // Blocks until the one-slot queue has room; a false result means ctx ended, so the task
      // stops.
      if (!eventch_.Send(ctx, ev)) {
        break;
      }
      continue;
    }

    // A cancelled or expired context is final: it is reported once and not retried.
    if (base::IsContextError(err)) {
      errorch_.Send(ctx, err);
      break;
    }
    log_.WithError(err).Warn("restarting members watcher to recover from error");
    // Any other error closes the old watcher and opens one new watcher under the same ctx, with no
    // delay between attempts.
    closeWatcher();
    if (base::Error rerr = startWatcher(ctx)) {
      log_.WithError(rerr).Error("failed to restart members watcher");
      errorch_.Send(ctx, rerr);
      break;
    }
  }
  // Reached on every exit path, so the watcher is closed and the client released even while the
  // monitor object still exists.
  closeWatcher();
  client_.reset();
  log_.Debug("stop");
}

}  // namespace quorix::monitor
