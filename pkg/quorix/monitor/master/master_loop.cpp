#include "pkg/quorix/monitor/master/master_loop.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "pkg/base/json_writer.h"
#include "pkg/base/select.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"

namespace quorix::monitor::master {

namespace {

// Heartbeat records in the log, under their members' names.
void writeKeyEntry(base::json::Writer& w, const heartbeat::KeyEntry& e) {
  w.Key("Key").String(e.Key);
  w.Key("Status").Uint(static_cast<uint32_t>(e.Status));
  w.Key("ClientId").String(e.ClientId);
  w.Key("LastSeenGeneration").Uint(e.LastSeenGeneration);
}

logging::Value heartbeatEventValue(const heartbeat::Event& ev) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("Status").Uint(static_cast<uint32_t>(ev.Status));
  w.Key("NodeId").String(ev.NodeId);
  w.Key("ClientId").String(ev.ClientId);
  w.Key("LastSeenGeneration").Uint(ev.LastSeenGeneration);
  w.EndObject();
  return logging::Value::Json(w.Take());
}

logging::Value heartbeatCacheValue(const std::map<std::string, heartbeat::CacheEntry>& cache) {
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [id, e] : cache) {
    w.Key(id).BeginObject();
    writeKeyEntry(w, e);
    w.Key("Secondary");
    if (e.Secondary) {
      w.BeginObject();
      writeKeyEntry(w, *e.Secondary);
      w.EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndObject();
  return logging::Value::Json(w.Take());
}

logging::Value bootEventValue(const kvclient::boot::TimestampEvent& ev) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("capabilities");
  ev.Capabilities.WriteJSON(w);
  w.Key("time").String(ev.Time.FormatRFC3339Nano());
  w.Key("client_id").String(ev.ClientId);
  w.Key("Generation").Uint(ev.Generation);
  w.Key("NodeId").String(ev.NodeId);
  w.EndObject();
  return logging::Value::Json(w.Take());
}

}  // namespace

MasterLoop::MasterLoop(std::shared_ptr<keyvalue::Interface> client, std::shared_ptr<heartbeat::Watcher> hbWatcher,
                       scripting::Interface& scripts, base::Clock& clock, config::global::Monitor& config)
    : client_(std::move(client)),
      hbWatcher_(std::move(hbWatcher)),
      scripts_(scripts),
      log_(logging::NewComponent("master_loop", this)),
      clock_(clock),
      configMonitor_(config) {
  setStoreDeadline(kStoreRequestTimeout, base::RealClock());
}

void MasterLoop::setStoreDeadline(base::Duration timeout, base::Clock& clock) {
  deadlines_ = std::make_shared<StoreDeadlines>(clock, timeout, log_);
  store_ = std::make_shared<DeadlineClient>(client_, deadlines_);
  s_ = NewClusterState(store_);
  records_ = std::make_unique<NodeRecords>(hbWatcher_, *s_);
}

MasterLoop::~MasterLoop() { Stop(); }

std::unique_ptr<MasterLoop> NewMasterLoop(std::shared_ptr<keyvalue::Interface> client,
                                          std::shared_ptr<heartbeat::Watcher> hbWatcher,
                                          scripting::Interface& scripts, base::Clock& clock,
                                          config::global::Monitor& config) {
  return std::make_unique<MasterLoop>(std::move(client), std::move(hbWatcher), scripts, clock, config);
}

base::Error MasterLoop::Start(const base::Context& ctx) {
  if (!hbWatcher_) {
    base::Panic("master loop started without a heartbeat watcher");
  }
  logging::ComponentInitMsg(log_, ctx);
  auto [loopCtx, cancel] = base::WithCancel(logging::NewChildContext(ctx, log_));
  if (!tasks_.Start(loopCtx)) {
    base::Panic("master loop started twice");
  }
  cancel_ = cancel;
  const base::Context lctx = this->ctx();
  // Runs first: the reads of the start have their deadline too.
  deadlines_->Busy();
  tasks_.Go([deadlines = deadlines_, lctx] { deadlines->Run(lctx); });

  configch_ = configMonitor_.Subscribe({config::global::ParamLockoutThreshold, config::global::ParamSoftLockoutPeriod});
  // Followed from before the load on: a change after it comes as an event past the generation
  // loaded (a watch that fails says so with its one event).
  stateWatcher_ = store_->NewWatcher(lctx);
  statech_ = stateWatcher_->Watch(kvclient::StateKey);
  if (base::Error err = s_->Load(lctx)) {
    abortStart();
    return err;
  }
  // What changed before the state loaded is not known.
  changes_.known = changes_.noted = s_->Generation();
  s_->Read([&](const proto::ClusterState& s) {
    for (const auto& [id, node] : s.Nodes) changes_.last.emplace(id, node.Resources);
  });

  outboxWatcher_ = kvclient::mailbox::NewOutboxWatcher(lctx, store_);
  if (auto initial = outboxWatcher_->Watch({kvclient::mailbox::WithAll(), kvclient::mailbox::WithStreamInitialMessages(),
                                            kvclient::mailbox::WithDeleteTrimmedMessages()});
      !initial) {
    abortStart();
    return initial.error();
  }
  // The records' watchers hand their first reads over one record at a time, as the main task
  // takes them: the seed, and nodeDown until then, read them at the start.
  if (base::Error err = records_->Start(lctx, store_)) {
    abortStart();
    return err;
  }
  log_.WithField("heartbeat_cache", heartbeatCacheValue(hbWatcher_->GetCache())).Debug("initial heartbeat cache contents");

  // The crash processor's seed: every node already released, and every other node (suspended
  // ones excepted) that is down, however long ago and whether or not the heartbeat watcher saw
  // it go: what a master knows of a loss survives a new watcher, loop and master. A node whose
  // crash was handled with every client it is down with counts as released, as it did for the
  // master that handled it.
  CrashedNodes seed;
  std::vector<release> pending;
  std::vector<std::pair<std::string, NodeDown>> down;
  s_->ForEachNode([&](const std::string& id, proto::ClusterNode& node) {
    if (node.Status == proto::NodeStatusPending) {
      // The clients its handling cuts off: as stored (by an older master, the one client), and
      // every one it is down with now.
      std::vector<std::string> clients = node.CrashClientIds;
      if (clients.empty() && !node.PendingClientId.empty()) clients.push_back(node.PendingClientId);
      if (const NodeDown d = records_->Down(id, &node); d.down) {
        for (const std::string& c : d.clientIds) {
          if (std::find(clients.begin(), clients.end(), c) == clients.end()) clients.push_back(c);
        }
      }
      node.CrashClientIds = clients;
      const std::string counted = clients.empty() ? std::string() : clients.front();
      node.PendingClientId = counted;
      seed[id] = CrashedNodeState{node.Status, counted};
      pending.push_back(release{id, std::move(clients), counted});
      return;
    }
    if (node.Status == proto::NodeStatusSuspended) {
      return;
    }
    NodeDown d = records_->Down(id, &node);
    const node_down::Counted counted = node_down::CountedAs(node, d, records_->Recorded(id, d.clientId()));
    if (counted == node_down::Counted::No) {
      return;
    }
    const bool released = counted != node_down::Counted::Down && counted != node_down::Counted::ExpiredClient;
    if (released) heldReleased_.insert(id);
    seed[id] = CrashedNodeState{released ? proto::NodeStatusPending : node.Status, d.clientId()};
    down.emplace_back(id, std::move(d));
  });
  for (const auto& [id, d] : down) {
    const logging::Entry entry = log_.WithFields(
        {{"node_id", id}, {"client_ids", d.clientIds}, {"heartbeat_status", heartbeat::String(d.heartbeat)}});
    if (!d.down) {
      entry.WithField("client_id", d.clientId()).Info(kRevokedClientLive);
    } else if (d.handled) {
      entry.Info(kHandledAlready);
    } else {
      entry.WithField("client_id", d.clientId()).Info("node is down at the start of the master");
    }
  }

  std::optional<proto::LockoutState> lockout;
  s_->Read([&](const proto::ClusterState& s) {
    if (s.Lockout) lockout = s.Lockout->Clone();
  });
  instrumentation::SetLockoutStatus(lockout ? lockout->Type : std::string());

  crashProcessor_ = NewCrashProcessor(clock_);
  crashProcessor_->InitialState(lockout).InitialNodes(std::move(seed)).CheckUp(
      [this](const base::Context& ctx, const CrashedNodes& nodes) { return upNow(ctx, nodes); });
  crashProcessor_->SetLockoutThreshold(configMonitor_.Value(config::global::ParamLockoutThreshold).Uint());
  crashProcessor_->SetSoftLockoutPeriod(configMonitor_.Value(config::global::ParamSoftLockoutPeriod).Seconds());
  if (base::Error err = crashProcessor_->Start(lctx)) {
    abortStart();
    return err;
  }

  // The figures of the state as stored, for the refusal of requests and the state-size metric.
  if (auto state = s_->SerializeSized()) {
    static_cast<void>(kvclient::cluster::CheckReadable(*state, readers_));  // counts what is near a bound
    recordState(*state);
  }

  for (const release& p : pending) {
    nodeCrash& crash = crashes_[p.nodeId];
    crash.clientIds = p.clientIds;
    crash.counted = p.counted;
    crash.released = true;
    crash.running = true;
    tasks_.Go([this, p] {
      log_.WithFields({{"node_id", p.nodeId}, {"client_id", p.counted}, {"client_ids", p.clientIds}})
          .Warn("process pending crashed node");
      handleNodeCrash(p.nodeId, p.clientIds);
    });
  }

  log_.Debug("start");
  tasks_.Go([this] { run(); });
  return {};
}

void MasterLoop::abortStart() {
  cancel_();
  configMonitor_.Unsubscribe(configch_);
  // Closed and their tasks joined.
  records_->Close();
  outboxWatcher_.reset();
  stateWatcher_.reset();
  if (crashProcessor_) crashProcessor_->Stop();
  tasks_.Stop();
}

void MasterLoop::Stop() { tasks_.Stop(); }

bool MasterLoop::sendError(const base::Error& err) { return errorch_.Send(ctx(), err); }

base::Chan<base::Error> Error(const MasterLoop* loop) {
  return loop != nullptr ? loop->Error() : base::Chan<base::Error>();
}

// ---- the main task ----

void MasterLoop::run() {
  const base::Context ctx = this->ctx();
  s_->UpdateResourceMetrics();

  const base::Chan<heartbeat::EventPtr> hbch = hbWatcher_->Chan();
  const auto outboxch = outboxWatcher_->Chan();
  const auto bootch = records_->Boots();
  const auto clientch = records_->Clients();
  const base::Chan<CrashEvents> crashch = crashProcessor_->Crash();
  const base::Chan<std::string> statusch = crashProcessor_->Status();
  base::Chan<config::global::Event> configch = configch_;
  const base::Chan<keyvalue::KeyWatchEvent> statech = statech_;

  const base::Chan<bool> seench = hbWatcher_->ClientsChanged();
  // The clients the heartbeat watcher saw before the loop starts.
  base::Error err = recordClients();
  // A node back from its last crash while no loop ran (this node was no master and its daemon took
  // the heartbeat events, or a new master's watcher found it live) has no event of its return to
  // come: its crash is over as at such an event (comeBack keeps one with a revoked client counted).
  std::vector<std::string> crashed;
  s_->Read([&](const proto::ClusterState& s) {
    for (const auto& [id, node] : s.Nodes) {
      if (node.Status == proto::NodeStatusOK && !node.CrashClientIds.empty()) crashed.push_back(id);
    }
  });
  for (const std::string& id : crashed) {
    if (err) break;
    if (const NodeDown d = nodeDown(id); !d.down) err = comeBack(id, d.clientId());
  }
  if (!err) err = showStateSize();
  while (!err) {
    enum {
      kDone,
      kHeartbeat,
      kSeen,
      kOutbox,
      kBoot,
      kClientRecord,
      kCrash,
      kSchedule,
      kStatus,
      kConfig,
      kRetry,
      kState
    } what = kDone;
    heartbeat::EventPtr hb;
    kvclient::mailbox::OutboxWatcher::EventPtr request;
    kvclient::boot::TimestampWatcher::EventPtr boot;
    CrashEvents batch;
    std::optional<CrashOutcome> outcome;
    std::string lockout;
    std::optional<config::global::Event> change;
    std::optional<keyvalue::KeyWatchEvent> stateChange;
    const base::Chan<base::Time> retrych = retry_ ? retry_->C() : base::Chan<base::Time>();
    deadlines_->Waiting();
    base::Select()
        .Recv<heartbeat::EventPtr>(hbch,
                                   [&](std::optional<heartbeat::EventPtr> v) {
                                     what = kHeartbeat;
                                     if (v) hb = std::move(*v);  // a closed queue reads as a failed watch
                                   })
        .Recv<bool>(seench, [&](std::optional<bool>) { what = kSeen; })
        .Recv<kvclient::mailbox::OutboxWatcher::EventPtr>(outboxch,
                                                           [&](auto v) {
                                                             what = kOutbox;
                                                             if (v) request = std::move(*v);
                                                           })
        .Recv<kvclient::boot::TimestampWatcher::EventPtr>(bootch,
                                                           [&](auto v) {
                                                             what = kBoot;
                                                             if (v) boot = std::move(*v);
                                                           })
        .Recv<kvclient::boot::TimestampWatcher::EventPtr>(clientch,
                                                           [&](auto v) {
                                                             what = kClientRecord;
                                                             if (v) boot = std::move(*v);
                                                           })
        .Recv<CrashEvents>(crashch,
                           [&](std::optional<CrashEvents> v) {
                             what = kCrash;
                             if (v) batch = std::move(*v);
                           })
        .Recv<CrashOutcome>(schedule_,
                            [&](std::optional<CrashOutcome> v) {
                              what = kSchedule;
                              outcome = std::move(v);
                            })
        .Recv<std::string>(statusch,
                           [&](std::optional<std::string> v) {
                             what = kStatus;
                             if (v) lockout = std::move(*v);
                           })
        .Recv<config::global::Event>(configch,
                                     [&](std::optional<config::global::Event> v) {
                                       what = kConfig;
                                       change = std::move(v);
                                     })
        .Recv<base::Time>(retrych, [&](std::optional<base::Time>) { what = kRetry; })
        .Recv<keyvalue::KeyWatchEvent>(statech,
                                       [&](std::optional<keyvalue::KeyWatchEvent> v) {
                                         what = kState;
                                         stateChange = std::move(v);
                                       })
        .Done(ctx)
        .Wait();
    // Whatever else was ready (a watcher ending with the context), the loop ends.
    if (ctx.IsDone()) {
      break;
    }
    deadlines_->Busy();
    switch (what) {
      case kDone:
        break;
      case kHeartbeat:
        err = handleHeartbeat(hb);
        break;
      case kSeen:
        err = recordClients();
        break;
      case kOutbox:
        err = handleRequest(request);
        break;
      case kBoot:
        err = handleRecord(kvclient::boot::kBootRecords, boot);
        break;
      case kClientRecord:
        err = handleRecord(kvclient::boot::kClientRecords, boot);
        break;
      case kCrash:
        err = handleCrashBatch(batch);
        break;
      case kSchedule:
        if (outcome) err = handleCrashOutcome(*outcome);
        break;
      case kRetry:
        err = retryCrashes();
        break;
      case kStatus:
        err = handleLockout(lockout);
        break;
      case kState:
        err = handleStateEvent(stateChange);
        break;
      case kConfig:
        if (change) {
          handleConfig(*change);
        } else {
          configch = {};  // unsubscribed: nothing more comes
        }
        break;
    }
    if (!err) {
      noteResourceChanges();
      err = showStateSize();
    }
  }
  leave(err);
}

void MasterLoop::leave(const base::Error& err) {
  if (err) {
    sendError(err);
  }
  cancel_();
  configMonitor_.Unsubscribe(configch_);
  // Closed and their tasks joined, so that nothing of the loop runs once Stop returns.
  records_->Close();
  outboxWatcher_.reset();
  stateWatcher_.reset();
  crashProcessor_->Stop();
  log_.Debug("stop");
}

base::Error MasterLoop::handleHeartbeat(const heartbeat::EventPtr& ev) {
  if (!ev) {
    return base::NewError(kHeartbeatWatcherError);
  }
  std::string status;
  if (!s_->ReadNode(ev->NodeId, [&](const proto::ClusterNode& n) { status = n.Status; })) {
    log_.WithField("event", heartbeatEventValue(*ev)).Debug("ignore heartbeat event for a non-registered node");
    return {};
  }
  if (status != proto::NodeStatusOK) {
    log_.WithFields({{"event", heartbeatEventValue(*ev)}, {"node_status", status}})
        .Debug("ignore heartbeat event for a node with a non OK status");
    return {};
  }
  switch (ev->Status) {
    case heartbeat::Status::Ok:
      log_.WithFields({{"heartbeat_status", heartbeat::String(ev->Status)}, {"node_id", ev->NodeId}})
          .Info("change heartbeat status");
      return comeBack(ev->NodeId, ev->ClientId, ev.get());
    case heartbeat::Status::Lost: {
      // The key in use ended while another client of the node is live (its place taken): a key
      // deleted ended in order, and the node is up; one that expired leaves the node down until a
      // record names a client of it (nodeDown). The cache may be ahead of the event. A node up
      // with a client its last crash handling revoked counts all the same.
      if (const NodeDown d = nodeDown(ev->NodeId); !d.down) {
        bool counted = false;
        s_->ReadNode(ev->NodeId, [&](const proto::ClusterNode& n) {
          counted = node_down::CountedAs(n, d, records_->Recorded(ev->NodeId, d.clientId())) != node_down::Counted::No;
        });
        if (!counted) {
          log_.WithFields({{"node_id", ev->NodeId}, {"client_id", ev->ClientId}, {"live_client_id", d.clientId()}})
              .Debug("heartbeat key in use ended, another client of the node is live");
          break;
        }
      }
      log_.WithFields({{"node_id", ev->NodeId}, {"client_id", ev->ClientId}}).Info("heartbeat expired");
      countLost(ev->NodeId, ev->ClientId);
      break;
    }
    case heartbeat::Status::NotFound: {
      // Its key was deleted and no other is left. The cache may be ahead of the event: a key
      // that is back already has an event of its own to come.
      const NodeDown d = nodeDown(ev->NodeId);
      if (!d.down) {
        break;
      }
      log_.WithFields({{"node_id", ev->NodeId}, {"client_id", d.clientId()}}).Info("heartbeat key deleted");
      countLost(ev->NodeId, d.clientId());
      break;
    }
    default:
      break;
  }
  return {};
}

void MasterLoop::countLost(const std::string& nodeId, const std::string& clientId) {
  // A node that the crash processor counts as released while no crash handling works for it
  // would stay so whatever it is down with now: it is counted afresh, and its release asks
  // nodeDown again.
  if (heldReleased_.erase(nodeId) > 0) {
    crashProcessor_->DeleteNodeForcefully(nodeId);
  }
  crashProcessor_->AddNode(nodeId, clientId);
}

base::Error MasterLoop::comeBack(const std::string& nodeId, const std::string& clientId, const heartbeat::Event* ev) {
  const uint64_t recorded = records_->RecordGeneration(nodeId, clientId);
  if (recorded == 0) {
    // Its daemon has not recorded the client (it skipped the client's appearance, or it is
    // stopped, restarting or older). A node whose key in use expired while this client was live
    // stays down (it may still run with the expired client), and so does one whose last crash
    // handling revoked the client: it is cut off; both keep counting as lost. With any other the
    // node is up: the crash processor forgets it (its next count comes a settling time later at
    // the earliest), nothing of it is released or moved, and its last crash is over as with a
    // recorded client.
    if (const NodeDown d = nodeDown(nodeId); d.down) {
      log_.WithFields({{"node_id", nodeId}, {"client_id", clientId}, {"client_ids", d.clientIds}})
          .Debug(kExpiredInUse);
      return {};
    }
    bool revoked = false;
    s_->ReadNode(nodeId, [&](const proto::ClusterNode& n) {
      revoked = std::find(n.CrashClientIds.begin(), n.CrashClientIds.end(), clientId) != n.CrashClientIds.end();
    });
    if (revoked) {
      return {};
    }
    log_.WithFields({{"node_id", nodeId}, {"client_id", clientId}}).Debug(kUpUnrecorded);
  } else {
    // It runs again with a client that its daemon recorded: a reboot, or a storage mount made anew.
    std::optional<kvclient::boot::TimestampEvent> boot = records_->Boot(nodeId);
    if (ev != nullptr && boot && boot->ClientId == clientId) {
      log_.WithFields({{"heartbeat_event", heartbeatEventValue(*ev)}, {"boot_timestamp_event", bootEventValue(*boot)}})
          .Debug("processing heartbeat event after corresponding boot timestamp event");
    } else {
      log_.WithFields({{"node_id", nodeId}, {"client_id", clientId}})
          .Debug("node is back with a client its records name");
    }
  }
  forgetLost(nodeId);
  // Back from its last crash: the clients that crash revoked leave its "client_ids" (they are cut
  // off), a client whose key expired before the node is back is not taken up again (before the
  // record that names the client it is back with, or before the last end the master saw of a
  // client that crash revoked: they were among them), and a later loss is a crash of its own,
  // whatever its client. The ends of revoked clients settle nothing from the first end of a client
  // that crash did not revoke and no earlier return settled: that one may still run.
  return writeChange("crash over", [&](proto::ClusterState& s) {
    auto node = s.Nodes.find(nodeId);
    if (node == s.Nodes.end() || node->second.Status != proto::NodeStatusOK || node->second.CrashClientIds.empty()) {
      return false;
    }
    proto::ClusterNode& n = node->second;
    const auto revoked = [&](const std::string& id) {
      return std::find(n.CrashClientIds.begin(), n.CrashClientIds.end(), id) != n.CrashClientIds.end();
    };
    const uint64_t back = node_down::BackGeneration(n, records_->FactsOf(nodeId, &n), recorded);
    std::erase_if(n.ClientIds, revoked);
    proto::AddClientId(n, clientId);
    n.CrashClientIds.clear();
    n.EndedClientId.clear();
    n.BackGeneration = back;
    n.ExpiredClientId.clear();
    n.ExpiredGeneration = 0;
    return true;
  });
}

NodeDown MasterLoop::nodeDown(const std::string& nodeId) const { return records_->Down(nodeId); }

std::vector<std::string> MasterLoop::upNow(const base::Context& ctx, const CrashedNodes& nodes) const {
  std::vector<std::string> up;
  for (const auto& [id, member] : nodes) {
    std::optional<proto::ClusterNode> node;
    s_->ReadNode(id, [&](const proto::ClusterNode& n) {
      node.emplace();
      node->Status = n.Status;
      node->CrashClientIds = n.CrashClientIds;
      node->EndedClientId = n.EndedClientId;
    });
    if (!node) {
      continue;  // it left: the crash processor was told so
    }
    // As at a release: the heartbeat cache may lag behind the store.
    base::Result<NodeDown> d = records_->DownNow(ctx, id);
    if (!d) {
      log_.WithError(d.error()).WithField("node_id", id).Warn("node counted as lost cannot be asked again, it still counts");
      continue;
    }
    if (node_down::CountedAs(*node, *d, records_->Recorded(id, d->clientId())) == node_down::Counted::No) {
      log_.WithFields({{"node_id", id}, {"client_id", d->clientId()}, {"lost_client_id", member.ClientId}})
          .Info(kUpBeforeLockout);
      up.push_back(id);
    }
  }
  return up;
}

base::Error MasterLoop::handleRecord(const kvclient::boot::RecordKind& kind,
                                     const std::shared_ptr<const kvclient::boot::TimestampEvent>& ev) {
  if (!ev) {
    return base::NewError(kind.prefix == kvclient::boot::kBootRecords.prefix ? kBootWatcherError : kClientWatcherError);
  }
  records_->Take(kind, *ev);
  // A record may end the count of a node whose key in use expired beside a live client.
  if (base::Error err = recordClients(&ev->NodeId)) {
    return err;
  }
  const std::string name(kind.name);
  std::optional<heartbeat::CacheEntry> entry = hbWatcher_->GetCacheEntry(ev->NodeId);
  if (!entry) {
    log_.WithField("node_id", ev->NodeId).Debug(name + " event for unavailable node");
    return {};
  }
  if (entry->Status != heartbeat::Status::Ok) {
    log_.WithFields({{"node_id", ev->NodeId}, {"heartbeat_status", static_cast<uint32_t>(entry->Status)}})
        .Debug(name + " event");
    return {};
  }
  if (entry->ClientId == ev->ClientId) {
    log_.WithField("node_id", ev->NodeId).Debug(name + " event");
    return comeBack(ev->NodeId, ev->ClientId);
  } else {
    log_.WithFields({{"node_id", ev->NodeId}, {"stored_client_id", entry->ClientId}, {"received_client_id", ev->ClientId}})
        .Debug(name + " event with different client identifiers");
  }
  return {};
}

base::Error MasterLoop::handleCrashBatch(const CrashEvents& batch) {
  if (batch.size() == 1 && batch.front().NodeId == client_->GetNodeId()) {
    size_t registered = 0;
    s_->Read([&](const proto::ClusterState& s) { registered = s.Nodes.size(); });
    if (registered == 1) {
      // Nobody is left to take the resources over, and the node is still the master.
      logging::Entry().Warn("ignoring master crash since it's the sole registered node in the cluster");
      forgetLost(batch.front().NodeId);
      return {};
    }
  }
  // The batch was made when the settling time ended; the main task may have been busy since.
  // Nothing of a node is placed elsewhere before every client it may still run with is cut off:
  // one whose client is not known stays as it is, and the crash processor keeps counting it (as
  // released), as it does a node whose crash was handled with every client it is down with.
  std::vector<release> nodes;
  for (const CrashEvent& ev : batch) {
    std::string status;
    if (!s_->ReadNode(ev.NodeId, [&](const proto::ClusterNode& n) { status = n.Status; }) ||
        status != proto::NodeStatusOK) {
      // It left or was suspended meanwhile: the crash processor was told to forget it.
      log_.WithFields({{"node_id", ev.NodeId}, {"node_status", status}}).Info("node is not released: it is not \"ok\"");
      continue;
    }
    base::Result<NodeDown> now = records_->DownNow(ctx(), ev.NodeId);
    if (!now) {
      return now.error();
    }
    const NodeDown& d = *now;
    if (!d.down) {
      log_.WithFields({{"node_id", ev.NodeId}, {"client_id", d.clientId()}, {"lost_client_id", ev.ClientId}})
          .Info(kBackBeforeRelease);
      heldReleased_.insert(ev.NodeId);  // unless comeBack makes the crash processor forget it
      if (base::Error err = comeBack(ev.NodeId, d.clientId())) {
        return err;
      }
      continue;
    }
    // Cutting off more clients than needed is safe, fewer is not.
    std::vector<std::string> clients = d.clientIds;
    if (!ev.ClientId.empty() && std::find(clients.begin(), clients.end(), ev.ClientId) == clients.end()) {
      clients.push_back(ev.ClientId);
    }
    if (clients.empty()) {
      log_.WithField("node_id", ev.NodeId).Error(kNoClientToCutOff);
      heldReleased_.insert(ev.NodeId);
      continue;
    }
    bool handled = false;
    s_->ReadNode(ev.NodeId, [&](const proto::ClusterNode& n) { handled = node_down::Handled(n, clients); });
    if (handled) {
      log_.WithFields({{"node_id", ev.NodeId}, {"client_ids", clients}}).Info(kHandledAlready);
      heldReleased_.insert(ev.NodeId);
      continue;
    }
    nodes.push_back(release{ev.NodeId, std::move(clients), ev.ClientId});
  }
  if (nodes.empty() && !batch.empty()) {
    return {};
  }
  return releaseNodes(nodes);
}

base::Error MasterLoop::handleLockout(const std::string& type) {
  log_.WithField("lockout_type", type).Debug("persist lockout status");
  s_->Modify([&](proto::ClusterState& s) {
    if (!s.Lockout) s.Lockout = proto::NewLockoutState();
    s.Lockout->Type = type;
  });
  base::Result<kvclient::cluster::PreparedState> state = prepareState(readers_);
  base::Error err = state ? writeState(*state) : state.error();
  if (err.As<TooLarge>() != nullptr) {
    // The lockout holds in this loop all the same; a later master resumes the stored one.
    log_.WithError(err).WithField("lockout_type", type).Error("lockout change not stored: the cluster state does not fit");
  } else if (err) {
    return err;
  }
  instrumentation::SetLockoutStatus(type);
  return {};
}

base::Error MasterLoop::handleStateEvent(const std::optional<keyvalue::KeyWatchEvent>& ev) {
  if (!ev || ev->Type == keyvalue::WatchError) {
    return ev && ev->Error ? base::Errorf("{}: {}", kStateWatcherError, ev->Error) : base::NewError(kStateWatcherError);
  }
  const uint64_t generation = ev->KV ? ev->KV->Generation : 0;
  if (generation <= s_->Generation()) {
    return {};  // a write of this loop's, or one before the state it holds
  }
  log_.WithFields({{"key", kvclient::StateKey}, {"generation", generation}, {"event", keyvalue::String(ev->Type)}})
      .Warn("cluster state was changed by another writer, the master starts again from what is stored");
  return base::NewError(kStateChanged);
}

void MasterLoop::handleConfig(const config::global::Event& ev) {
  for (const auto& [param, value] : ev) {
    if (param == config::global::ParamLockoutThreshold) {
      crashProcessor_->SetLockoutThreshold(value.Uint());
    } else if (param == config::global::ParamSoftLockoutPeriod) {
      crashProcessor_->SetSoftLockoutPeriod(value.Seconds());
    }
  }
}

}  // namespace quorix::monitor::master
