// Crash handling and evacuation: what follows the release of a crashed node, and the relocation
// of the broken resources.
#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/master_loop.h"
#include "pkg/quorix/monitor/runtime/processors.h"

namespace quorix::monitor::master {

namespace {

// One resource to unregister, and its outcome.
struct unregisterJob {
  std::string resourceId;
  proto::ClusterResource resource;
  std::string srcNodeId;
  std::string targetNodeId;
};

struct unregisterResult {
  unregisterJob job;
  base::Error err;
};

}  // namespace

base::Error MasterLoop::releaseNodes(const std::vector<release>& nodes) {
  proto::ClusterState before;
  s_->Read([&](const proto::ClusterState& s) { before = s; });
  const auto restore = [&] { s_->Modify([&](proto::ClusterState& s) { s = std::move(before); }); };
  // Each node's reboot requests written before, to be deleted once the new one is stored.
  std::vector<Items> earlier;
  Items items;
  for (const release& r : nodes) {
    base::Result<Items> stale = rebootRequestsOf(r.nodeId);
    if (!stale) {
      return stale.error();
    }
    earlier.push_back(std::move(*stale));
    const base::Time t = clock_.Now();
    log_.WithFields({{"node_id", r.nodeId}, {"client_ids", r.clientIds}}).WithTime(t).Warn("node crash");
    s_->ModifyNode(r.nodeId, [&](proto::ClusterNode& n) {
      const NodeDown d = records_->Down(r.nodeId, &n);
      n.Status = proto::NodeStatusPending;
      n.PendingClientId = r.clientIds.front();
      n.CrashClientIds = r.clientIds;
      n.EndedClientId = d.endedInOrder.value_or("");
      // Among the clients of its crash now.
      n.ExpiredClientId.clear();
      n.ExpiredGeneration = 0;
    });
    base::Result<Items> reboot = prepareRebootRequest(r.nodeId, t);
    if (!reboot) {
      return reboot.error();
    }
    std::move(reboot->begin(), reboot->end(), std::back_inserter(items));
  }
  base::Result<kvclient::cluster::PreparedState> state = prepareState(readers_);
  base::Error err = state ? write("crash", std::move(items), {state->Item}, &*state) : state.error();
  if (err.As<TooLarge>() != nullptr) {
    // Nothing was written: the nodes stay as they were, and their release is tried again.
    restore();
    for (const release& r : nodes) {
      nodeCrash& crash = crashes_[r.nodeId];
      crash.clientIds = r.clientIds;
      crash.counted = r.counted;
      crash.released = false;
      crash.lost = true;
      if (base::Error failed = crashFailed(r.nodeId, NodeFailure("release", err))) {
        return failed;
      }
    }
    return {};
  }
  if (err) {
    return err;
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const release& r = nodes[i];
    deleteRebootRequests(r.nodeId, earlier[i]);
    nodeCrash& crash = crashes_[r.nodeId];
    crash.clientIds = r.clientIds;
    crash.counted = r.counted;
    crash.released = true;
    startCrashHandling(r.nodeId);
  }
  return {};
}

void MasterLoop::startCrashHandling(const std::string& nodeId) {
  nodeCrash& crash = crashes_.at(nodeId);
  crash.running = true;
  crash.due = base::Duration(0);
  tasks_.Go([this, nodeId, clientIds = crash.clientIds, steps = crash.steps] { handleNodeCrash(nodeId, clientIds, steps); });
}

base::Error MasterLoop::handleCrashOutcome(const CrashOutcome& outcome) {
  auto [entry, fresh] = crashes_.try_emplace(outcome.nodeId);
  nodeCrash& crash = entry->second;
  if (fresh) {
    crash.released = true;  // a crash-handling task runs only for a released node
  }
  crash.running = false;
  crash.steps = outcome.steps;
  base::Error err = outcome.err;
  if (!err) {
    err = relocate(outcome.nodeId);
    if (!err) {
      return crashEnded(outcome.nodeId);
    }
  }
  if (ctx().IsDone()) {
    return {};  // a script killed because the loop ends is no attempt
  }
  if (const auto* failure = err.As<NodeFailure>()) {
    return crashFailed(outcome.nodeId, *failure);
  }
  return err;
}

base::Error MasterLoop::crashFailed(const std::string& nodeId, const NodeFailure& failure) {
  nodeCrash& crash = crashes_[nodeId];
  ++crash.failures;
  const bool last = crash.failures >= kCrashAttempts;
  if (last && crash.steps.revoked) {
    return giveUp(nodeId, failure);
  }
  // Until its storage client is revoked the node may still run its resources: they are never
  // given up, and the node is tried again at the longest wait for as long as it takes.
  if (last) {
    crash.wait = crashLastRetry_;
  } else {
    crash.wait = crash.wait == base::Duration(0) ? crashFirstRetry_ : std::min(2 * crash.wait, crashLastRetry_);
  }
  crash.due = clock_.Monotonic() + crash.wait;
  // The timer is armed before the record: whoever reads the record finds the retry waiting.
  armRetry();
  const logging::Entry entry = log_.WithError(failure.cause()).WithFields(
      {{"node_id", nodeId}, {"step", failure.step()}, {"attempt", crash.failures}, {"retry_in", crash.wait}});
  if (last) {
    entry.Error(kResourcesStayUntilRevoked);
  } else {
    entry.Warn("crash handling of node failed, trying again later");
  }
  return {};
}

base::Error MasterLoop::giveUp(const std::string& nodeId, const NodeFailure& failure) {
  nodeCrash& crash = crashes_[nodeId];
  proto::ClusterState before;
  s_->Read([&](const proto::ClusterState& s) { before = s; });
  // As an evacuation that could place nothing: every resource of the node, and every one on its
  // way to it, broken.
  const std::string message = failure.cause().text();
  std::vector<std::string> ids;
  s_->Modify([&](proto::ClusterState& s) {
    scheduler::Decision decision = scheduler::NewDecision();
    const auto add = [&](const proto::Resources& resources) {
      for (const auto& [id, res] : resources) {
        proto::ClusterResource broken = res.Clone();
        broken.SetBroken(message, clock_);
        decision.AddBrokenItem(id, std::move(broken));
      }
    };
    if (auto node = s.Nodes.find(nodeId); node != s.Nodes.end()) add(node->second.Resources);
    if (auto t = s.Transition.find(nodeId); t != s.Transition.end()) {
      for (const auto& [source, moving] : t->second) add(moving);
    }
    for (const auto& [id, res] : decision.Broken) ids.push_back(id);
    ApplyScheduleDecision(s, nodeId, decision);
  });
  log_.WithError(failure.cause())
      .WithFields({{"node_id", nodeId}, {"step", failure.step()}, {"attempts", crash.failures}, {"resource_ids", ids}})
      .Error("crash handling of node failed too often, its resources are broken");
  base::Result<kvclient::cluster::PreparedState> state = prepareState(readers_);
  base::Error err = state ? write("give up", {}, {state->Item}, &*state) : state.error();
  if (err.As<TooLarge>() != nullptr) {
    // Not even that fits: the node stays "pending" and is tried again at the longest wait.
    s_->Modify([&](proto::ClusterState& s) { s = std::move(before); });
    crash.wait = crashLastRetry_;
    crash.due = clock_.Monotonic() + crash.wait;
    armRetry();
    log_.WithError(err).WithField("node_id", nodeId).Error("crash handling of node cannot mark its resources broken");
    return {};
  }
  if (err) {
    return err;
  }
  s_->UpdateResourceMetrics();
  return crashEnded(nodeId);
}

base::Error MasterLoop::crashEnded(const std::string& nodeId) {
  std::vector<std::string> revoked;
  if (auto crash = crashes_.find(nodeId); crash != crashes_.end()) {
    revoked = crash->second.clientIds;
    crashes_.erase(crash);
  }
  // Heartbeats of a "pending" node are not followed: one that came back meanwhile would count as
  // lost until it is lost again and returns, and with it the next crash would start a lockout.
  // A node still down stays counted (as released), and so does one whose live heartbeat is that of
  // a client its handling revoked: that client is cut off, and the loss of its key, when it comes,
  // finds the node handled and starts no second crash.
  const NodeDown now = nodeDown(nodeId);
  heldReleased_.insert(nodeId);  // unless comeBack makes the crash processor forget it
  if (now.down) {
    return {};
  }
  if (std::find(revoked.begin(), revoked.end(), now.clientId()) != revoked.end()) {
    log_.WithFields({{"node_id", nodeId}, {"client_id", now.clientId()}}).Info(kRevokedClientLive);
    return {};
  }
  log_.WithFields({{"node_id", nodeId}, {"client_id", now.clientId()}})
      .Info("heartbeat of node is live after its crash handling");
  return comeBack(nodeId, now.clientId());
}

base::Error MasterLoop::retryCrashes() {
  const base::Duration now = clock_.Monotonic();
  std::vector<std::string> due;
  for (const auto& [id, crash] : crashes_) {
    if (!crash.running && crash.due != base::Duration(0) && crash.due <= now) due.push_back(id);
  }
  for (const std::string& id : due) {
    nodeCrash& crash = crashes_.at(id);
    crash.due = base::Duration(0);
    if (crash.released) {
      startCrashHandling(id);
      continue;
    }
    // Asked as at the release of a batch: the heartbeat cache may lag behind the store.
    base::Result<NodeDown> now = records_->DownNow(ctx(), id);
    if (!now) {
      return now.error();
    }
    if (const std::string gone = releaseGone(id, crash, *now); !gone.empty()) {
      log_.WithFields({{"node_id", id}, {"client_id", crash.counted}, {"reason", gone}})
          .Info("node is no longer lost, its release is not tried again");
      crashes_.erase(id);
      continue;
    }
    // With every client it is down with now, as at the release of a batch.
    std::vector<std::string> clients = now->clientIds;
    for (const std::string& c : crash.clientIds) {
      if (std::find(clients.begin(), clients.end(), c) == clients.end()) clients.push_back(c);
    }
    if (base::Error err = releaseNodes({release{id, std::move(clients), crash.counted}})) {
      return err;
    }
  }
  armRetry();
  return {};
}

std::string MasterLoop::releaseGone(const std::string& nodeId, const nodeCrash& crash, const NodeDown& now) {
  std::string status;
  if (!s_->ReadNode(nodeId, [&](const proto::ClusterNode& n) { status = n.Status; })) {
    return "the node is not registered";
  }
  if (status != proto::NodeStatusOK) {
    return "the node is " + base::Quote(status);
  }
  if (!now.down) {
    return "it is not down";
  }
  if (!crash.lost) {
    return "the crash processor no longer counts it as lost";
  }
  return {};
}

void MasterLoop::forgetLost(const std::string& nodeId, const std::string* clientId) {
  if (clientId != nullptr) {
    crashProcessor_->DeleteNode(nodeId, *clientId);
  } else {
    crashProcessor_->DeleteNodeForcefully(nodeId);
    heldReleased_.erase(nodeId);
  }
  // The processor drops the node only when it holds it with that client id.
  if (auto crash = crashes_.find(nodeId);
      crash != crashes_.end() && (clientId == nullptr || *clientId == crash->second.counted)) {
    crash->second.lost = false;
  }
}

void MasterLoop::armRetry() {
  std::optional<base::Duration> next;
  for (const auto& [id, crash] : crashes_) {
    if (!crash.running && crash.due != base::Duration(0) && (!next || crash.due < *next)) next = crash.due;
  }
  if (!next) {
    if (retry_) retry_->Stop();
    return;
  }
  const base::Duration wait = std::max(*next - clock_.Monotonic(), base::Duration(0));
  if (retry_) {
    retry_->Reset(wait);
  } else {
    retry_ = clock_.NewTimer(wait);
  }
}

void MasterLoop::handleNodeCrash(const std::string& nodeId, const std::vector<std::string>& clientIds, CrashSteps done) {
  const base::Context ctx = this->ctx();
  const std::string cluster = client_->Config().ClusterId();
  CrashOutcome outcome{nodeId, done, {}};
  CrashSteps& steps = outcome.steps;
  const auto step = [&](bool& finished, const char* name, const std::function<base::Error()>& run) {
    if (outcome.err || finished) {
      return;
    }
    base::Error err = run();
    if (!err) {
      finished = true;
    } else if (err.As<NodeFailure>() != nullptr || ctx.IsDone()) {
      outcome.err = std::move(err);
    } else if (std::string_view(name) == "broadcast") {
      outcome.err = err;  // the store's failure: the loop's
    } else {
      outcome.err = base::MakeError<NodeFailure>(name, std::move(err));
    }
  };
  // Each client the node may still run with, in turn; those revoked in an earlier attempt are
  // not revoked again.
  step(steps.revoked, "revoke", [&]() -> base::Error {
    if (clientIds.empty()) {
      return base::NewError(kNoClientToCutOff);
    }
    for (const std::string& clientId : clientIds) {
      if (steps.revokedClients.contains(clientId)) {
        continue;
      }
      if (base::Error err = scripts_.RunAll(
              ctx, "revoke",
              {scripting::WithEnvironment({"CLUSTER_NAME=" + cluster, "CLIENT_ID=" + clientId}), scripting::WithExecuteAll()})) {
        return err;
      }
      steps.revokedClients.insert(clientId);
    }
    return {};
  });
  step(steps.notified, "notify", [&] {
    return scripts_.RunAll(ctx, "notify",
                           {scripting::WithEnvironment({"EVENT=NODE_CRASHED", "SRC_NODE_ID=" + nodeId}),
                            scripting::WithExecuteAll()});
  });
  step(steps.broadcast, "broadcast", [&] { return notifyBroadcast(nodeId, kEventNodeCrash); });
  step(steps.crashScripts, "node_crash", [&] {
    return scripts_.RunAll(ctx, "node_crash",
                           {scripting::WithIgnoreMissingScript(), scripting::WithExecuteAll(),
                            scripting::WithEnvironment({"SRC_NODE_ID=" + nodeId})});
  });
  // The evacuations run one at a time, in the main task, which also takes the failures. When the
  // loop ends first the node stays "pending" and the next loop handles it again.
  static_cast<void>(schedule_.Send(ctx, std::move(outcome)));
}

base::Error MasterLoop::relocate(const std::string& nodeId) {
  const auto crash = crashes_.find(nodeId);
  std::set<std::string>* unregistered = crash != crashes_.end() ? &crash->second.unregistered : nullptr;
  proto::ClusterState before;
  s_->Read([&](const proto::ClusterState& s) { before = s; });
  const auto restore = [&] { s_->Modify([&](proto::ClusterState& s) { s = std::move(before); }); };

  if (!s_->NodeContainsResources(nodeId)) {
    log_.WithField("node_id", nodeId).Info("node doesn't have any resources, stop evacuation");
    s_->ModifyNode(nodeId, [](proto::ClusterNode& n) {
      n.Status = proto::NodeStatusOK;
      n.PendingClientId.clear();
    });
    base::Error err = persistClusterState({});
    if (err.As<TooLarge>() != nullptr) {
      restore();
      return base::MakeError<NodeFailure>("evacuation", err);
    }
    return err;
  }
  log_.WithField("node_id", nodeId).Info("running resources scheduler");
  const std::vector<std::string> online = getOnlineNodes();
  auto scheduled = s_->ScheduleResourcesFromNode(ctx(), scripts_, nodeId, online);
  if (!scheduled) {
    if (base::Error err = ctx().Err()) {
      return err;  // the script was cut short: no attempt
    }
    return base::MakeError<NodeFailure>("schedule", scheduled.error());
  }
  scheduler::Decision decision = scheduled->has_value() ? std::move(**scheduled) : scheduler::NewDecision();
  // Cut short, nothing of the evacuation is applied or written: the node stays "pending" and the
  // next loop evacuates it again.
  if (base::Error err = unregisterResources(nodeId, decision, unregistered)) {
    return err;
  }
  breakUnnamed(nodeId, decision);
  base::Result<Items> requests = prepareRelocateRequests(nodeId, decision);
  if (!requests) {
    return base::MakeError<NodeFailure>("relocate requests", requests.error());
  }
  if (requests->empty()) {
    log_.WithField("node_id", nodeId).Info("no resources are left to be relocated from node after scheduling, stopping evacuation");
  }
  s_->ApplyScheduleDecision(nodeId, decision);
  base::Error err = persistClusterState(std::move(*requests));
  if (err.As<TooLarge>() == nullptr) {
    return err;
  }
  restore();
  log_.WithError(err).WithField("node_id", nodeId).Info("evacuation does not fit into one store message, writing it in parts");
  return relocateInParts(nodeId, std::move(decision));
}

void MasterLoop::breakUnnamed(const std::string& nodeId, scheduler::Decision& decision) {
  scheduler::Resources unnamed;
  s_->Read([&](const proto::ClusterState& s) {
    const auto named = [&](const std::string& id) {
      if (decision.Broken.contains(id)) return true;
      return std::any_of(decision.Relocation.begin(), decision.Relocation.end(),
                         [&](const auto& target) { return target.second.contains(id); });
    };
    const auto add = [&](const proto::Resources& resources) {
      for (const auto& [id, res] : resources) {
        if (!named(id)) unnamed.insert_or_assign(id, res.Clone());
      }
    };
    if (auto node = s.Nodes.find(nodeId); node != s.Nodes.end()) add(node->second.Resources);
    if (auto t = s.Transition.find(nodeId); t != s.Transition.end()) {
      for (const auto& [source, moving] : t->second) add(moving);
    }
  });
  for (auto& [id, res] : unnamed) {
    log_.WithFields({{"node_id", nodeId}, {"resource_id", id}}).Warn(kScheduleDidNotName);
    res.SetBroken(kScheduleDidNotName, clock_);
    decision.AddBrokenItem(id, std::move(res));
  }
}

base::Error MasterLoop::relocateInParts(const std::string& nodeId, scheduler::Decision decision) {
  proto::ClusterState work;
  s_->Read([&](const proto::ClusterState& s) { work = s; });
  // Each part: some resources for one target, their relocate request, and the state in which
  // exactly they have left the node. Tried with all of a target's resources left, then with
  // half as many, down to one resource, which cannot go at all when even that does not fit.
  for (const auto& [target, resources] : decision.Relocation) {
    std::vector<std::string> ids;
    for (const auto& [id, res] : resources) ids.push_back(id);
    size_t next = 0;
    while (next < ids.size()) {
      size_t n = ids.size() - next;
      for (;;) {
        proto::Resources chunk;
        for (size_t i = next; i < next + n; ++i) chunk.emplace(ids[i], resources.at(ids[i]));
        proto::ClusterState trial = work;
        ApplyEvacuationPart(trial, nodeId, target, chunk);
        base::Result<keyvalue::KeyValue> request = relocateRequest(nodeId, target, chunk);
        if (!request) {
          return base::MakeError<NodeFailure>("relocate requests", request.error());
        }
        base::Result<kvclient::cluster::PreparedState> state = kvclient::cluster::PrepareSizedState(trial);
        if (!state) {
          return state.error();
        }
        Items together{std::move(*request), state->Item};
        if (kvclient::cluster::CheckReadable(*state, readers_).ok() && measure(together).Fits()) {
          if (base::Error err = write("evacuation", {}, std::move(together), &*state)) {
            return err;
          }
          s_->Modify([&](proto::ClusterState& s) { s = trial; });
          work = std::move(trial);
          next += n;
          break;
        }
        if (n > 1) {
          n = (n + 1) / 2;
          continue;
        }
        // Not even this one resource goes: it is broken instead.
        log_.WithFields({{"node_id", nodeId}, {"resource_id", ids[next]}, {"target_node_id", target}})
            .Warn(kRequestTooLarge);
        proto::ClusterResource res = resources.at(ids[next]);
        res.SetBroken(kRequestTooLarge, clock_);
        decision.AddBrokenItem(ids[next], std::move(res));
        ++next;
        break;
      }
    }
  }
  // The last part: the broken resources, the node empty and "ok".
  scheduler::Decision rest = scheduler::NewDecision();
  rest.Broken = decision.Broken;
  proto::ClusterState last = work;
  ApplyScheduleDecision(last, nodeId, rest);
  base::Result<kvclient::cluster::PreparedState> state = kvclient::cluster::PrepareSizedState(last);
  if (!state) {
    return state.error();
  }
  // When even that does not fit, what is written stands, and the node keeps what is left of it
  // for the next attempt.
  if (base::Error err = kvclient::cluster::CheckReadable(*state, readers_)) {
    return base::MakeError<NodeFailure>("evacuation", base::MakeError<TooLarge>(err.text()));
  }
  if (base::Error err = write("evacuation", {}, {state->Item}, &*state)) {
    return err.As<TooLarge>() != nullptr ? base::MakeError<NodeFailure>("evacuation", err) : err;
  }
  s_->Modify([&](proto::ClusterState& s) { s = std::move(last); });
  return {};
}

base::Error MasterLoop::persistClusterState(Items items) {
  log_.Debug("persist cluster state");
  base::Result<kvclient::cluster::PreparedState> state = prepareState(readers_);
  if (!state) {
    return state.error();
  }
  items.push_back(state->Item);
  return write("evacuation", {}, std::move(items), &*state);
}

logging::Entry MasterLoop::unregisterWarning(const std::string& resourceId, const std::string& source,
                                             const base::Error& err) const {
  return log_.WithError(err).WithFields({{"resource_id", resourceId}, {"node_id", source}});
}

base::Error MasterLoop::unregisterResources(const std::string& source, scheduler::Decision& decision,
                                            std::set<std::string>* done) {
  // Listed before the workers start: `done` grows below while the jobs are handed out.
  std::vector<unregisterJob> todo;
  for (const auto& [target, resources] : decision.Relocation) {
    for (const auto& [id, res] : resources) {
      if (done == nullptr || !done->contains(id)) {  // else unregistered in an earlier attempt
        todo.push_back(unregisterJob{id, res, source, target});
      }
    }
  }
  const size_t count = todo.size();
  if (count == 0) {
    log_.WithField("node_id", source).Debug("there are no resources to unregister");
    return {};
  }
  const base::Context ctx = this->ctx();
  const int workers = runtime::processorCount();
  log_.WithFields({{"node_id", source}, {"num_workers", workers}, {"num_resources", count}})
      .Debug("begin unregister resources in parallel");

  std::vector<unregisterResult> failures;
  {
    // The workers' context ends on every way out of this block (Stop, or the group's end), which
    // kills the scripts still running; the block is left only when every task has ended.
    base::TaskGroup group;
    group.Start(ctx);
    const base::Context child = group.ctx();
    base::Chan<unregisterJob> jobs(0);
    base::Chan<unregisterResult> results(0);
    for (int i = 0; i < workers; ++i) {
      group.Go([&] {
        for (;;) {
          base::Received<unregisterJob> job = jobs.Receive(child);
          if (!job.ok()) {
            return;
          }
          unregisterJob& j = *job.value;
          base::Error err = scripts_.RunAll(
              child, "unregister",
              {scripting::WithEnvironment({"RESOURCE=" + j.resourceId, "SRC_NODE=" + j.srcNodeId,
                                           "DST_NODE=" + j.targetNodeId, "RESOURCE_PATH=" + j.resource.Path})});
          if (!results.Send(child, unregisterResult{std::move(j), std::move(err)})) {
            return;
          }
        }
      });
    }
    group.Go([&] {
      for (unregisterJob& j : todo) {
        if (!jobs.Send(child, std::move(j))) {
          return;
        }
      }
    });
    for (size_t i = 0; i < count; ++i) {
      base::Received<unregisterResult> got = results.Receive(ctx);
      // A script killed because the loop ends is no failure of the resource.
      if (!got.ok() || ctx.IsDone()) {
        log_.WithField("node_id", source).Debug("resources unregistration cancelled");
        group.Stop();
        return ctx.Err();
      }
      if (got.value->err) {
        failures.push_back(std::move(*got.value));
      } else if (done != nullptr) {
        done->insert(got.value->job.resourceId);
      }
    }
    log_.WithField("node_id", source).Debug("end unregister resources");
    group.Stop();
  }

  for (unregisterResult& f : failures) {
    const unregisterJob& j = f.job;
    auto target = decision.Relocation.find(j.targetNodeId);
    if (target == decision.Relocation.end()) {
      continue;
    }
    auto node = target->second.extract(j.resourceId);
    if (target->second.empty()) {
      decision.Relocation.erase(target);
    }
    if (!node) {
      continue;
    }
    // The broken message is the warning exactly as the daemon's log file receives it, its
    // newline included.
    const std::string line =
        unregisterWarning(j.resourceId, source, f.err).WithTime(clock_.Now()).LogAndRender(logging::Level::Warning, kUnregisterFailed);
    proto::ClusterResource res = std::move(node.mapped());
    res.SetBroken(line, clock_);
    decision.AddBrokenItem(j.resourceId, std::move(res));
  }
  return {};
}

base::Result<keyvalue::KeyValue> MasterLoop::relocateRequest(const std::string& source, const std::string& target,
                                                             const proto::Resources& resources) {
  proto::Capabilities caps;
  s_->Read([&](const proto::ClusterState& s) { caps = detail::inboxCapabilities(s, target); });
  proto::InboxMessage msg = proto::NewInboxMessage(caps);
  msg.Type = proto::InboxMsgRelocateRequest;
  msg.Data.RelocateRequest = proto::RelocateRequest{source, resources};
  return kvclient::mailbox::PrepareInboxMessage(msg, target);
}

base::Result<Items> MasterLoop::prepareRelocateRequests(const std::string& source, const scheduler::Decision& decision) {
  Items items;
  for (const auto& [target, resources] : decision.Relocation) {
    std::vector<std::string> ids;
    ids.reserve(resources.size());
    for (const auto& [id, res] : resources) ids.push_back(id);
    log_.WithFields({{"target_node_id", target}, {"resources", base::Join(ids, ", ")}}).Info("relocate resources");
    base::Result<keyvalue::KeyValue> item = relocateRequest(source, target, resources);
    if (!item) {
      return base::Fail(item.error());
    }
    items.push_back(std::move(*item));
  }
  return items;
}

base::Result<Items> MasterLoop::relocateBroken(const proto::CleanupBroken& payload) {
  bool any = false;
  s_->Read([&](const proto::ClusterState& s) { any = !s.Broken.empty(); });
  if (!any) {
    log_.Info("there are no broken resources");
    return Items{};
  }
  log_.Info("running scheduler for broken resources");
  const std::vector<std::string> online = getOnlineNodes();
  auto scheduled = s_->ScheduleBrokenResources(ctx(), scripts_, online);
  if (!scheduled) {
    if (base::Error err = ctx().Err()) {
      return base::Fail(err);  // the script was cut short: the next loop tries again
    }
    return base::Fail(base::MakeError<ScheduleFailed>(scheduled.error()));
  }
  scheduler::Decision decision = scheduled->has_value() ? std::move(**scheduled) : scheduler::NewDecision();
  if (base::Error err = unregisterResources(proto::TransitionSourceBroken, decision)) {
    return base::Fail(err);
  }

  if (payload.DeleteOnFailure && !decision.Broken.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, res] : decision.Broken) ids.push_back(id);
    logging::Entry().WithField("resource_ids", ids).Warn("cleanup broken resources after scripts failure");
  }
  s_->Modify([&](proto::ClusterState& s) {
    for (auto& [target, resources] : decision.Relocation) {
      if (resources.empty()) continue;
      for (auto& [id, res] : resources) {
        if (payload.DeleteOnFailure && res.Broken) {
          res.Broken->DeleteOnRelocationFailure = true;
        }
        s.Broken.erase(id);
      }
      // Merged, not replaced: broken resources sent to this node before that still wait for their
      // relocation reply stay in transition.
      auto& inTransition = s.Transition[target][proto::TransitionSourceBroken];
      for (const auto& [id, res] : resources) {
        inTransition.insert_or_assign(id, res);
      }
    }
    if (payload.DeleteOnFailure) {
      s.Broken.clear();
    } else {
      for (const auto& [id, res] : decision.Broken) {
        s.Broken.insert_or_assign(id, res);
      }
    }
  });
  return prepareRelocateRequests(proto::TransitionSourceBroken, decision);
}

}  // namespace quorix::monitor::master
