// The master's writes: every write of the store goes through here, measured before it is sent.
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/json_writer.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/client/client.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/monitor/master/master_loop.h"

namespace quorix::monitor::master {

namespace {

// Above this share of a limit the stored state draws a warning; below the lower one the warning
// may come again.
constexpr double kStateWarnShare = 0.75;
constexpr double kStateCalmShare = 0.70;

// What one more node "pending" in a batch adds to the state at most: its status and the storage
// clients its handling cuts off (the first of them once more as its pending client id): those of
// its "client_ids", and two more (the lost key's and the last recorded client's), each of a
// storage client id's widest decimal text. (Its expired key in use, when it has one, is among its
// "client_ids" and leaves the state at the release.)
constexpr uint64_t kPendingMarkBytes = 64;
constexpr uint64_t kClientIdBytes = 20 + 3;  // quoted, with its comma
uint64_t pendingMark(const proto::ClusterNode& node) {
  uint64_t bytes = kPendingMarkBytes + 3 * kClientIdBytes;
  for (const std::string& id : node.ClientIds) bytes += id.size() + 3;
  return bytes;
}

base::Error tooLarge(const keyvalue::BatchSize& size) {
  return base::MakeError<TooLarge>(
      fmt::format("kv: max message size exceeded (a write of {} bytes, the limit is {})", size.Size, size.Limit));
}

}  // namespace

keyvalue::BatchSize MasterLoop::measure(const Items& items) { return keyvalue::client::MeasurePutMultiple(*store_, items); }

base::Result<kvclient::cluster::PreparedState> MasterLoop::prepareState(const kvclient::cluster::Bounds& b) {
  base::Result<kvclient::cluster::PreparedState> state = s_->SerializeSized();
  if (!state) {
    return base::Fail(state.error());
  }
  if (base::Error err = kvclient::cluster::CheckReadable(*state, b)) {
    return base::Fail(base::MakeError<TooLarge>(err.text()));
  }
  return state;
}

base::Error MasterLoop::write(std::string_view what, Items ahead, Items together,
                              const kvclient::cluster::PreparedState* state) {
  // Planned in full before anything is sent: a write that cannot go sends nothing.
  if (const keyvalue::BatchSize size = measure(together); !size.Fits()) {
    return tooLarge(size);
  }
  std::vector<Items> parts;
  Items current;
  for (keyvalue::KeyValue& item : ahead) {
    current.push_back(std::move(item));
    if (measure(current).Fits()) {
      continue;
    }
    // The item starts a part of its own, which it must fit alone.
    keyvalue::KeyValue last = std::move(current.back());
    current.pop_back();
    if (const keyvalue::BatchSize alone = measure({last}); !alone.Fits()) {
      return tooLarge(alone);
    }
    if (!current.empty()) {
      parts.push_back(std::move(current));
    }
    current = Items{std::move(last)};
  }
  const size_t given = current.size();
  std::move(together.begin(), together.end(), std::back_inserter(current));
  if (given > 0 && !together.empty() && !measure(current).Fits()) {
    parts.emplace_back(std::make_move_iterator(current.begin()), std::make_move_iterator(current.begin() + given));
    current.erase(current.begin(), current.begin() + given);
  }
  if (!current.empty()) {
    parts.push_back(std::move(current));
  }
  if (parts.size() > 1) {
    log_.WithFields({{"write", what}, {"parts", parts.size()}}).Info("write does not fit into one store message, writing it in parts");
  }
  for (Items& part : parts) {
    // The state goes only over the generation this loop last read or wrote.
    std::optional<size_t> stateAt;
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i].Key == kvclient::StateKey) {
        s_->Guard(part[i]);
        stateAt = i;
      }
    }
    base::Result<std::vector<uint64_t>> written = keyvalue::client::PutMultipleGenerations(ctx(), *store_, part);
    if (!written) {
      return written.error();
    }
    if (stateAt) {
      const uint64_t generation = *stateAt < written->size() ? (*written)[*stateAt] : 0;
      if (generation == 0) {
        return base::NewError(kStateChanged);
      }
      s_->Stored(generation);
    }
  }
  if (state != nullptr) {
    recordState(*state);
  }
  return {};
}

base::Error MasterLoop::writeState(const kvclient::cluster::PreparedState& state) {
  if (const keyvalue::BatchSize size = measure({state.Item}); !size.Fits()) {
    return tooLarge(size);
  }
  if (base::Error err = s_->Write(ctx(), state.Item)) {
    return err;
  }
  recordState(state);
  return {};
}

base::Error MasterLoop::writeChange(std::string_view what, const std::function<bool(proto::ClusterState&)>& change) {
  proto::ClusterState before;
  bool changed = false;
  s_->Modify([&](proto::ClusterState& s) {
    before = s;
    changed = change(s);
  });
  if (!changed) {
    return {};
  }
  base::Result<kvclient::cluster::PreparedState> state = prepareState(readers_);
  base::Error err = state ? writeState(*state) : state.error();
  if (err.As<TooLarge>() != nullptr) {
    s_->Modify([&](proto::ClusterState& s) { s = std::move(before); });
    log_.WithError(err).WithField("change", what).Error("change of the cluster state not stored: the state does not fit");
    return {};
  }
  return err;
}

base::Error MasterLoop::recordClients(const std::string* only) {
  return writeChange("storage clients seen", [&](proto::ClusterState& s) {
    bool changed = false;
    for (auto& [id, node] : s.Nodes) {
      if (only != nullptr && id != *only) continue;
      const node_down::Facts f = records_->FactsOf(id, &node);
      for (const std::string& clientId : node_down::Kept(f)) changed |= proto::AddClientId(node, clientId);
      // A client whose key was deleted ended in order: nothing of it is to be cut off.
      for (const heartbeat::KeyEntry& c : f.ended) {
        if (c.Status == heartbeat::Status::NotFound) changed |= std::erase(node.ClientIds, c.ClientId) > 0;
      }
      // The expired key in use, for a later master and for `stat`; a released node has it among the
      // clients of its crash.
      if (node.Status != proto::NodeStatusOK) continue;
      const std::optional<heartbeat::KeyEntry> expired = node_down::ExpiredInUse(f);
      const std::string client = expired ? expired->ClientId : std::string();
      const uint64_t generation = expired ? expired->LastSeenGeneration : 0;
      if (node.ExpiredClientId != client || node.ExpiredGeneration != generation) {
        node.ExpiredClientId = client;
        node.ExpiredGeneration = generation;
        changed = true;
      }
    }
    return changed;
  });
}

void MasterLoop::recordState(const kvclient::cluster::PreparedState& state) {
  const keyvalue::BatchSize size = measure({state.Item});
  stored_.message = size.Size;
  stored_.limit = size.Limit;
  stored_.inflated = state.Inflated;
  stored_.values = state.Values;
  stored_.headroom.reset();
  stored_.shown = false;
}

base::Error MasterLoop::showStateSize() {
  if (stored_.shown) {
    return {};
  }
  if (!stored_.headroom && stored_.limit > 0) {
    base::Result<uint64_t> headroom = crashHeadroom();
    if (!headroom) {
      return headroom.error();
    }
    stored_.headroom = *headroom;
  }
  stored_.shown = true;

  // The share of the room that requests may use, by the limit that leaves the least of it: one
  // store message less the room kept for crash handling, seven eighths of each bound of the
  // readers (the values only where they were counted: elsewhere the size of the text rules their
  // bound out). At 1 requests are refused.
  struct share {
    double ratio;
    const char* limit;
    uint64_t used, of;
  };
  const kvclient::cluster::Bounds room = readers_.Share(7, 8);
  std::vector<share> shares;
  if (stored_.limit > 0) {
    const uint64_t used = stored_.message + *stored_.headroom;
    shares.push_back({double(used) / double(stored_.limit), "store message", used, stored_.limit});
  }
  shares.push_back({double(stored_.inflated) / double(room.Inflated), "inflated text", stored_.inflated, room.Inflated});
  if (stored_.values > 0) {
    shares.push_back({double(stored_.values) / double(room.Values), "values", stored_.values, room.Values});
  }
  const share top = *std::max_element(shares.begin(), shares.end(),
                                      [](const share& a, const share& b) { return a.ratio < b.ratio; });
  instrumentation::SetClusterStateSizeRatio(top.ratio);
  if (top.ratio > kStateWarnShare && !stored_.warned) {
    stored_.warned = true;
    // "used" is what counts against the limit (the state and the room kept, for the store message);
    // a refusal's "size" is the state alone.
    logging::Entry warning = log_.WithFields({{"limit", top.limit}, {"used", top.used}, {"max", top.of}, {"share", top.ratio}});
    if (std::string_view(top.limit) == "store message") {
      warning = warning.WithField("headroom", *stored_.headroom);
    }
    warning.Warn(kStateSizeWarning);
  } else if (top.ratio < kStateCalmShare) {
    stored_.warned = false;
  }
  return {};
}

// The figure: the writes of crash handling after any request must fit, so the state a request
// leaves must leave free in one store message what the crash of any node adds to it. For one
// node that is:
// - its crash write: its reboot request with its problem-report request and the master's own,
//   and, for each further node that one batch may release (LOCKOUT_THRESHOLD - 1 nodes), its
//   "pending" mark (a batch of several nodes sends the requests ahead when they do not fit);
// - its evacuation: the relocate requests carrying its resources (registered, or on their way to
//   it), and the resources once more as the broken map would take them if every "unregister"
//   failed, each with the warning line the master writes as its message (the transitions replace
//   the node's resources, so this second copy also covers them).
// Each is measured with the store's own measure of a batch, without the message's header. The
// room kept is that of the node whose crash needs the most: not always the node with the most
// resources, as a few long records may take more than many short ones.
base::Result<uint64_t> MasterLoop::crashHeadroom(const proto::ClusterState* of) {
  // A node's crash is measured again only when what it is measured for changed: the node's
  // address and capabilities, the resources its evacuation would move (registered, or on their
  // way to it), and what every crash shares (the master's capabilities, whether problem reports
  // are collected).
  const bool collect = configMonitor_.Value(config::global::ParamCollectProblemReportOnNodeCrash).Bool();
  const std::string masterId = client_->GetNodeId();
  std::map<std::string, crashRoom> rooms;
  struct measured {
    std::string nodeId;
    proto::Resources resources;
    rebootFacts facts;
  };
  std::vector<measured> changed;
  uint64_t widestMark = 0;
  const auto collectFrom = [&](const proto::ClusterState& s) {
    const auto caps = [](const proto::ClusterNode& n) {
      auto c = n.Annotations.find(proto::AnnotationNodeCapabilities);
      return c != n.Annotations.end() ? std::string_view(c->second) : std::string_view();
    };
    const auto master = s.Nodes.find(masterId);
    const std::string_view masterCaps = master != s.Nodes.end() ? caps(master->second) : std::string_view();
    for (const auto& [id, node] : s.Nodes) {
      widestMark = std::max(widestMark, pendingMark(node));
      const auto moving = s.Transition.find(id);
      base::json::Writer w;
      w.BeginArray().Bool(collect).String(masterCaps).String(node.Address).String(caps(node)).BeginObject();
      for (const auto& [rid, res] : node.Resources) res.WriteJSON(w.Key(rid));
      if (moving != s.Transition.end()) {
        for (const auto& [source, resources] : moving->second) {
          for (const auto& [rid, res] : resources) res.WriteJSON(w.Key(rid));
        }
      }
      w.EndObject().EndArray();
      const size_t of = std::hash<std::string>{}(w.Take());
      if (auto known = crashRooms_.find(id); known != crashRooms_.end() && known->second.of == of) {
        rooms.emplace(id, known->second);
        continue;
      }
      rooms.emplace(id, crashRoom{of, 0});
      proto::Resources resources = node.Resources;
      if (moving != s.Transition.end()) {
        for (const auto& [source, more] : moving->second) {
          for (const auto& [rid, res] : more) resources.insert_or_assign(rid, res);
        }
      }
      changed.push_back({id, std::move(resources), rebootFactsOf(s, id)});
    }
  };
  if (of != nullptr) {
    collectFrom(*of);
  } else {
    s_->Read(collectFrom);
  }
  const uint64_t empty = measure({}).Size;
  const auto added = [&](const Items& items) { return measure(items).Size - empty; };
  // Times are stamped as wide as their text gets (nine digits of fraction, none of them a trailing
  // zero), so that the room never falls short of a crash whose times happen to be wider.
  const base::Time now = clock_.Now();
  const base::Time widest = base::Time::Unix(now.UnixSeconds(), 999'999'999, now.Offset());
  const base::Error unregisterFailed =
      base::NewError("\"/usr/share/quorix/unregister\" failed: signal: segmentation fault");
  for (const auto& [nodeId, resources, facts] : changed) {
    base::Result<Items> reboot = rebootRequest(facts, nodeId, widest);
    if (!reboot) {
      return base::Fail(reboot.error());
    }
    uint64_t room = added(*reboot);
    proto::Resources broken = resources;
    for (auto& [id, res] : broken) {
      res.SetBroken(unregisterWarning(id, nodeId, unregisterFailed)
                        .WithTime(widest)
                        .Render(logging::Level::Warning, kUnregisterFailed),
                    clock_);
      res.Broken->Timestamp = widest;
    }
    for (const proto::Resources* r : {&resources, &std::as_const(broken)}) {
      proto::InboxMessage msg = proto::NewInboxMessage(proto::DefaultCapabilities());
      msg.Type = proto::InboxMsgRelocateRequest;
      msg.Data.RelocateRequest = proto::RelocateRequest{nodeId, *r};
      base::Result<keyvalue::KeyValue> item = kvclient::mailbox::PrepareInboxMessage(msg, nodeId);
      if (!item) {
        return base::Fail(item.error());
      }
      room += added({*item});
    }
    rooms.at(nodeId).bytes = room;
  }
  crashRooms_ = std::move(rooms);
  if (crashRooms_.empty()) {
    return 0;
  }
  uint64_t most = 0;
  for (const auto& [id, room] : crashRooms_) most = std::max(most, room.bytes);
  const uint64_t threshold = configMonitor_.Value(config::global::ParamLockoutThreshold).Uint();
  return most + (threshold > 1 ? threshold - 1 : 0) * widestMark;
}

}  // namespace quorix::monitor::master
