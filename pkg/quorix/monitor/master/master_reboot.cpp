// The orders the master leaves when it releases a crashed node: the node's reboot and, when
// problem reports are collected on node crashes, the reports of the node and of the master.
#include <utility>

#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/crash-orders/report_request.h"
#include "pkg/quorix/monitor/master/master_loop.h"
#include "pkg/quorix/prformat/prformat.h"

namespace quorix::monitor::master {

// Looks up the crashed node's capabilities and address, and the master's own capabilities, in one
// cluster state; a node missing from the state leaves its fields default-constructed.
MasterLoop::rebootFacts MasterLoop::rebootFactsOf(const proto::ClusterState& s, const std::string& nodeId) const {
  rebootFacts f;
  if (auto n = s.Nodes.find(nodeId); n != s.Nodes.end()) {
    f.nodeCaps = n->second.Annotations.GetCapabilities();
    f.address = n->second.Address;
  }
  if (auto m = s.Nodes.find(client_->GetNodeId()); m != s.Nodes.end()) {
    f.masterCaps = m->second.Annotations.GetCapabilities();
  }
  return f;
}

base::Result<Items> MasterLoop::prepareRebootRequest(const std::string& nodeId, const base::Time& t) {
  rebootFacts f;
  // Only the facts are copied inside the read callback; the messages are built from that copy
  // after the read returns.
  s_->Read([&](const proto::ClusterState& s) { f = rebootFactsOf(s, nodeId); });
  return rebootRequest(f, nodeId, t);
}

base::Result<Items> MasterLoop::rebootRequest(const rebootFacts& f, const std::string& nodeId, const base::Time& t) {
  const proto::Capabilities& nodeCaps = f.nodeCaps;
  const proto::Capabilities& masterCaps = f.masterCaps;
  const std::string& address = f.address;
  const std::string masterId = client_->GetNodeId();
  const std::string cluster = client_->Config().ClusterId();
  // When off, the node still gets its reboot order but no report is requested from anyone.
  const bool collect = configMonitor_.Value(config::global::ParamCollectProblemReportOnNodeCrash).Bool();

  const proto::ExecuteRequest reboot = crash_orders::newRebootAction(cluster, address);
  const bool isMaster = nodeId == masterId;
  const bool nodeReport = nodeCaps.Contain(proto::CapProblemReport) && collect;
  // A crashed master already gathers master groups and actions in its own report, so no second
  // master report is requested; with both reports wanted, the annotations count 2.
  const bool masterReport = !isMaster && masterCaps.Contain(proto::CapProblemReport) && collect;
  const auto annotations =
      crash_orders::newReportAnnotations(t, (nodeReport ? 1 : 0) + (masterReport ? 1 : 0), nodeId);
  const std::vector<proto::FileGroup> common = crash_orders::commonGroups();
  const std::vector<proto::FileGroup> master = crash_orders::masterGroups(cluster, t);

  Items items;
  proto::InboxMessage msg = proto::NewInboxMessage(nodeCaps);
  // A node without the problem-report capability gets a plain execute request with the reboot
  // action, even when collection is on.
  if (nodeCaps.Contain(proto::CapProblemReport)) {
    proto::RebootRequest req;
    req.Execute = reboot;
    if (collect) {
      proto::ProblemReportRequest pr;
      pr.Annotations = annotations;
      pr.Files = prformat::CommonFiles();
      pr.Groups = crash_orders::nodeGroups(cluster, t);
      // Group order is node groups, then common groups, then master groups when the crashed node
      // is the master.
      pr.Groups.insert(pr.Groups.end(), common.begin(), common.end());
      if (isMaster) {
        pr.Groups.insert(pr.Groups.end(), master.begin(), master.end());
        pr.Actions = crash_orders::masterActions(cluster);
      }
      req.ProblemReport = std::move(pr);
    }
    msg.Type = proto::InboxMsgRebootRequest;
    msg.Data.RebootRequest = std::move(req);
  } else {
    msg.Type = proto::InboxMsgExecuteRequest;
    msg.Data.ExecuteRequest = reboot;
  }
  // A failure here returns before any item is added, so callers never get a partial list.
  base::Result<keyvalue::KeyValue> item = kvclient::mailbox::PrepareInboxMessage(msg, nodeId);
  if (!item) {
    return base::Fail(item.error());
  }
  items.push_back(std::move(*item));

  // The master's report goes to the master's own inbox; if preparing it fails, the node's already
  // prepared item is dropped too and the whole call fails.
  if (masterReport) {
    proto::ProblemReportRequest pr;
    pr.Annotations = annotations;
    pr.Files = prformat::CommonFiles();
    pr.Groups = master;
    pr.Groups.insert(pr.Groups.end(), common.begin(), common.end());
    pr.Actions = crash_orders::masterActions(cluster);
    proto::InboxMessage own = proto::NewInboxMessage(masterCaps);
    own.Type = proto::InboxMsgProblemReportRequest;
    own.Data.ProblemReportRequest = std::move(pr);
    base::Result<keyvalue::KeyValue> ownItem = kvclient::mailbox::PrepareInboxMessage(own, masterId);
    if (!ownItem) {
      return base::Fail(ownItem.error());
    }
    items.push_back(std::move(*ownItem));
  }
  return items;
}

base::Result<Items> MasterLoop::rebootRequestsOf(const std::string& nodeId) {
  // The trailing slash keeps the prefix from matching keys that merely extend the inbox key
  // itself.
  base::Result<keyvalue::RangeResult> inbox =
      store_->Get(ctx(), kvclient::KeyGen{nodeId}.InboxKey() + "/", {keyvalue::WithPrefix()});
  if (!inbox) {
    return base::Fail(inbox.error());
  }
  Items out;
  for (keyvalue::KeyValue& kv : inbox->Kvs) {
    proto::InboxMessage msg;
    // Unmarshal keeps to the readers' bounds; an emptied or foreign value is no reboot request.
    if (kvclient::Unmarshal(kv.Value, msg)) {
      continue;
    }
    // Both shapes that rebootRequest writes count: the full reboot request and a plain execute
    // request whose well-known name is reboot.
    const bool reboot = msg.Type == proto::InboxMsgRebootRequest ||
                        (msg.Type == proto::InboxMsgExecuteRequest && msg.Data.ExecuteRequest &&
                         msg.Data.ExecuteRequest->WellKnownName == "reboot");
    if (reboot) {
      // Only key and generation are needed to delete the request later, so the value is dropped.
      kv.Value.clear();
      out.push_back(std::move(kv));
    }
  }
  return out;
}

void MasterLoop::deleteRebootRequests(const std::string& nodeId, const Items& requests) {
  for (const keyvalue::KeyValue& kv : requests) {
    // Under the generation it was read with: a key written anew since is not this request.
    base::Error err = store_->Delete(ctx(), kv.Key, {keyvalue::WithItemGeneration(kv.Generation)});
    // Failures are logged rather than returned; once the context is done, errors are expected and
    // stay silent.
    if (err && !ctx().IsDone()) {
      log_.WithError(err)
          .WithFields({{"node_id", nodeId}, {"key", kv.Key}})
          .Warn("earlier reboot request of node not deleted; its next release or leave deletes it");
    }
  }
}

}  // namespace quorix::monitor::master
