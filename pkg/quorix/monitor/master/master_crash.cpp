// Crash handling and evacuation: what follows the release of a crashed node, and the relocation
// of the broken resources.
#include <iterator>
#include <utility>

#include "pkg/base/select.h"
#include "pkg/base/strings.h"
#include "pkg/keyvalue/client/client.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/master_loop.h"
#include "pkg/quorix/monitor/runtime/processors.h"

namespace quorix::monitor::master {

namespace {

constexpr char kUnregisterFailed[] = "resource moved to broken because master failed to unregister it";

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

void MasterLoop::handleNodeCrash(const std::string& nodeId, const std::string& clientId) {
  const base::Context ctx = this->ctx();
  const std::string cluster = client_->Config().ClusterId();
  base::Error err = scripts_.RunAll(
      ctx, "revoke",
      {scripting::WithEnvironment({"CLUSTER_NAME=" + cluster, "CLIENT_ID=" + clientId}), scripting::WithExecuteAll()});
  if (!err) {
    err = scripts_.RunAll(ctx, "notify",
                          {scripting::WithEnvironment({"EVENT=NODE_CRASHED", "SRC_NODE_ID=" + nodeId}),
                           scripting::WithExecuteAll()});
  }
  if (!err) {
    err = notifyBroadcast(nodeId, kEventNodeCrash);
  }
  if (!err) {
    err = scripts_.RunAll(ctx, "node_crash",
                          {scripting::WithIgnoreMissingScript(), scripting::WithExecuteAll(),
                           scripting::WithEnvironment({"SRC_NODE_ID=" + nodeId})});
  }
  if (err) {
    sendError(err);
    return;
  }
  // The evacuations run one at a time, in the main task. When the loop ends first the node stays
  // "pending" and the next loop handles it again.
  static_cast<void>(schedule_.Send(ctx, nodeId));
}

base::Error MasterLoop::relocate(const std::string& nodeId) {
  if (!s_->NodeContainsResources(nodeId)) {
    log_.WithField("node_id", nodeId).Info("node doesn't have any resources, stop evacuation");
    s_->ModifyNode(nodeId, [](proto::ClusterNode& n) {
      n.Status = proto::NodeStatusOK;
      n.PendingClientId.clear();
    });
    return persistClusterState({});
  }
  log_.WithField("node_id", nodeId).Info("running resources scheduler");
  const std::vector<std::string> online = getOnlineNodes();
  auto scheduled = s_->ScheduleResourcesFromNode(ctx(), scripts_, nodeId, online);
  if (!scheduled) {
    return scheduled.error();
  }
  scheduler::Decision decision = scheduled->has_value() ? std::move(**scheduled) : scheduler::NewDecision();
  // Cut short, nothing of the evacuation is applied or written: the node stays "pending" and the
  // next loop evacuates it again.
  if (base::Error err = unregisterResources(nodeId, decision)) {
    return err;
  }
  s_->ApplyScheduleDecision(nodeId, decision);
  base::Result<Items> requests = prepareRelocateRequests(nodeId, decision);
  if (!requests) {
    return requests.error();
  }
  if (requests->empty()) {
    log_.WithField("node_id", nodeId).Info("no resources are left to be relocated from node after scheduling, stopping evacuation");
  }
  return persistClusterState(std::move(*requests));
}

base::Error MasterLoop::persistClusterState(Items items) {
  log_.Debug("persist cluster state");
  base::Result<keyvalue::KeyValue> state = s_->Serialize();
  if (!state) {
    return state.error();
  }
  items.push_back(std::move(*state));
  return keyvalue::client::PutMultiple(ctx(), *client_, items);
}

base::Error MasterLoop::unregisterResources(const std::string& source, scheduler::Decision& decision) {
  size_t count = 0;
  for (const auto& [target, resources] : decision.Relocation) {
    count += resources.size();
  }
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
      for (const auto& [target, resources] : decision.Relocation) {
        for (const auto& [id, res] : resources) {
          if (!jobs.Send(child, unregisterJob{id, res, source, target})) {
            return;
          }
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
    const std::string line = log_.WithError(f.err)
                                 .WithFields({{"resource_id", j.resourceId}, {"node_id", source}})
                                 .WithTime(clock_.Now())
                                 .LogAndRender(logging::Level::Warning, kUnregisterFailed);
    proto::ClusterResource res = std::move(node.mapped());
    res.SetBroken(line, clock_);
    decision.AddBrokenItem(j.resourceId, std::move(res));
  }
  return {};
}

base::Result<Items> MasterLoop::prepareRelocateRequests(const std::string& source, const scheduler::Decision& decision) {
  Items items;
  for (const auto& [target, resources] : decision.Relocation) {
    std::vector<std::string> ids;
    ids.reserve(resources.size());
    for (const auto& [id, res] : resources) ids.push_back(id);
    log_.WithFields({{"target_node_id", target}, {"resources", base::Join(ids, ", ")}}).Info("relocate resources");
    proto::Capabilities caps;
    s_->Read([&](const proto::ClusterState& s) { caps = detail::inboxCapabilities(s, target); });
    proto::InboxMessage msg = proto::NewInboxMessage(caps);
    msg.Type = proto::InboxMsgRelocateRequest;
    msg.Data.RelocateRequest = proto::RelocateRequest{source, resources};
    base::Result<keyvalue::KeyValue> item = kvclient::mailbox::PrepareInboxMessage(msg, target);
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
