#include "pkg/quorix/monitor/master/master_loop.h"

#include <optional>
#include <utility>

#include "pkg/base/json_writer.h"
#include "pkg/base/select.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/quorix/kvclient/boot/boot.h"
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
  bootWatcher_ = kvclient::boot::NewTimestampWatcher(lctx, store_);
  if (base::Error err = bootWatcher_->WatchAll()) {
    abortStart();
    return err;
  }

  const std::map<std::string, heartbeat::CacheEntry> cache = hbWatcher_->GetCache();
  log_.WithField("heartbeat_cache", heartbeatCacheValue(cache)).Debug("initial heartbeat cache contents");
  // The boot watcher hands its first read over one record at a time, as the main task takes them:
  // the seed, and nodeDown until then, read them here.
  base::Result<std::map<std::string, kvclient::boot::TimestampEvent>> boots = kvclient::boot::ReadAll(lctx, *store_);
  if (!boots) {
    abortStart();
    return boots.error();
  }
  for (const auto& [id, boot] : *boots) bootClients_.emplace(id, boot.ClientId);

  // The crash processor's seed: every node already released, and every other node (suspended
  // ones excepted) that is down, however long ago and whether or not the heartbeat watcher saw
  // it go: what a master knows of a loss survives a new watcher, loop and master.
  CrashedNodes seed;
  std::vector<CrashEvent> pending;
  std::vector<std::pair<std::string, NodeDown>> down;
  s_->ForEachNode([&](const std::string& id, proto::ClusterNode& node) {
    if (node.Status == proto::NodeStatusPending) {
      seed[id] = CrashedNodeState{node.Status, node.PendingClientId};
      pending.push_back(CrashEvent{id, node.PendingClientId});
      return;
    }
    if (node.Status == proto::NodeStatusSuspended) {
      return;
    }
    std::optional<heartbeat::CacheEntry> beat;
    if (auto e = cache.find(id); e != cache.end()) beat = e->second;
    std::optional<std::string> bootClient;
    if (auto b = bootClients_.find(id); b != bootClients_.end()) bootClient = b->second;
    if (NodeDown d = detail::NodeDownOf(beat, bootClient); d.down) {
      seed[id] = CrashedNodeState{node.Status, d.clientId};
      down.emplace_back(id, std::move(d));
    }
  });
  for (const auto& [id, d] : down) {
    log_.WithFields({{"node_id", id}, {"client_id", d.clientId}, {"heartbeat_status", heartbeat::String(d.heartbeat)}})
        .Info("node is down at the start of the master");
  }

  std::optional<proto::LockoutState> lockout;
  s_->Read([&](const proto::ClusterState& s) {
    if (s.Lockout) lockout = s.Lockout->Clone();
  });
  instrumentation::SetLockoutStatus(lockout ? lockout->Type : std::string());

  crashProcessor_ = NewCrashProcessor(clock_);
  crashProcessor_->InitialState(lockout).InitialNodes(std::move(seed));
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

  for (const CrashEvent& p : pending) {
    nodeCrash& crash = crashes_[p.NodeId];
    crash.clientId = p.ClientId;
    crash.released = true;
    crash.running = true;
    tasks_.Go([this, p] {
      log_.WithFields({{"node_id", p.NodeId}, {"client_id", p.ClientId}}).Warn("process pending crashed node");
      handleNodeCrash(p.NodeId, p.ClientId);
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
  bootWatcher_.reset();
  outboxWatcher_.reset();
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
  const auto bootch = bootWatcher_->Chan();
  const base::Chan<CrashEvents> crashch = crashProcessor_->Crash();
  const base::Chan<std::string> statusch = crashProcessor_->Status();
  base::Chan<config::global::Event> configch = configch_;

  base::Error err = showStateSize();
  while (!err) {
    enum { kDone, kHeartbeat, kOutbox, kBoot, kCrash, kSchedule, kStatus, kConfig, kRetry } what = kDone;
    heartbeat::EventPtr hb;
    kvclient::mailbox::OutboxWatcher::EventPtr request;
    kvclient::boot::TimestampWatcher::EventPtr boot;
    CrashEvents batch;
    std::optional<CrashOutcome> outcome;
    std::string lockout;
    std::optional<config::global::Event> change;
    const base::Chan<base::Time> retrych = retry_ ? retry_->C() : base::Chan<base::Time>();
    deadlines_->Waiting();
    base::Select()
        .Recv<heartbeat::EventPtr>(hbch,
                                   [&](std::optional<heartbeat::EventPtr> v) {
                                     what = kHeartbeat;
                                     if (v) hb = std::move(*v);  // a closed queue reads as a failed watch
                                   })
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
      case kOutbox:
        err = handleRequest(request);
        break;
      case kBoot:
        err = handleBootTimestamp(boot);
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
  bootWatcher_.reset();
  outboxWatcher_.reset();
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
    case heartbeat::Status::Ok: {
      log_.WithFields({{"heartbeat_status", heartbeat::String(ev->Status)}, {"node_id", ev->NodeId}})
          .Info("change heartbeat status");
      std::optional<kvclient::boot::TimestampEvent> boot = bootWatcher_->Get(ev->NodeId);
      if (boot && boot->ClientId == ev->ClientId) {
        // The node runs again with the client whose boot it has recorded.
        log_.WithFields({{"heartbeat_event", heartbeatEventValue(*ev)}, {"boot_timestamp_event", bootEventValue(*boot)}})
            .Debug("processing heartbeat event after corresponding boot timestamp event");
        forgetLost(ev->NodeId);
      } else {
        forgetLost(ev->NodeId, &ev->ClientId);
      }
      break;
    }
    case heartbeat::Status::Lost:
      log_.WithFields({{"node_id", ev->NodeId}, {"client_id", ev->ClientId}}).Info("heartbeat expired");
      crashProcessor_->AddNode(ev->NodeId, ev->ClientId);
      break;
    case heartbeat::Status::NotFound: {
      // Its key was deleted and no other is left. The cache may be ahead of the event: a key
      // that is back already has an event of its own to come.
      const NodeDown d = nodeDown(ev->NodeId);
      if (!d.down) {
        break;
      }
      log_.WithFields({{"node_id", ev->NodeId}, {"client_id", d.clientId}}).Info("heartbeat key deleted");
      crashProcessor_->AddNode(ev->NodeId, d.clientId);
      break;
    }
    default:
      break;
  }
  return {};
}

namespace detail {

NodeDown NodeDownOf(const std::optional<heartbeat::CacheEntry>& beat, const std::optional<std::string>& bootClient) {
  NodeDown d;
  d.heartbeat = beat ? beat->Status : heartbeat::Status::NotFound;
  switch (d.heartbeat) {
    case heartbeat::Status::Ok:
      d.clientId = beat->ClientId;
      return d;
    case heartbeat::Status::Lost:
      d.down = true;
      d.clientId = beat->ClientId;
      return d;
    default:
      d.down = true;
      d.clientId = bootClient.value_or("");
      return d;
  }
}

}  // namespace detail

NodeDown MasterLoop::nodeDown(const std::string& nodeId) const {
  std::optional<std::string> bootClient;
  if (std::optional<kvclient::boot::TimestampEvent> boot = bootWatcher_ ? bootWatcher_->Get(nodeId) : std::nullopt) {
    bootClient = boot->ClientId;
  } else if (auto b = bootClients_.find(nodeId); b != bootClients_.end()) {
    bootClient = b->second;  // its record of the start, which the watcher has not handed over yet
  }
  return detail::NodeDownOf(hbWatcher_->GetCacheEntry(nodeId), bootClient);
}

base::Error MasterLoop::handleBootTimestamp(const std::shared_ptr<const kvclient::boot::TimestampEvent>& ev) {
  if (!ev) {
    return base::NewError(kBootWatcherError);
  }
  std::optional<heartbeat::CacheEntry> entry = hbWatcher_->GetCacheEntry(ev->NodeId);
  if (!entry) {
    log_.WithField("node_id", ev->NodeId).Debug("boot timestamp event for unavailable node");
    return {};
  }
  if (entry->Status != heartbeat::Status::Ok) {
    log_.WithFields({{"node_id", ev->NodeId}, {"heartbeat_status", static_cast<uint32_t>(entry->Status)}})
        .Debug("boot timestamp event");
    return {};
  }
  if (entry->ClientId == ev->ClientId) {
    log_.WithField("node_id", ev->NodeId).Debug("boot timestamp event");
    forgetLost(ev->NodeId);
  } else {
    log_.WithFields({{"node_id", ev->NodeId}, {"stored_client_id", entry->ClientId}, {"received_client_id", ev->ClientId}})
        .Debug("boot timestamp event with different client identifiers");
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
  // Nothing of a node is placed elsewhere before its storage client is cut off: one whose client
  // is not known stays as it is, and the crash processor keeps counting it (as released).
  CrashEvents release;
  for (const CrashEvent& ev : batch) {
    if (ev.ClientId.empty()) {
      log_.WithField("node_id", ev.NodeId).Error(kNoClientToCutOff);
    } else {
      release.push_back(ev);
    }
  }
  if (release.empty() && !batch.empty()) {
    return {};
  }
  return releaseNodes(release);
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
