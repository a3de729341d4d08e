// The master's writes: every write of the store goes through here, measured before it is sent.
#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// What one more node "pending" in a batch adds to the state at most: its status and the client
// id of its lost heartbeat.
constexpr uint64_t kPendingMarkBytes = 64;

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
    keyvalue::KeyValue last = std::move(current.back());
    current.pop_back();
    if (current.empty()) {
      return tooLarge(measure({last}));
    }
    parts.push_back(std::move(current));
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

void MasterLoop::recordState(const kvclient::cluster::PreparedState& state) {
  const keyvalue::BatchSize size = measure({state.Item});
  stored_.message = size.Size;
  stored_.inflated = state.Inflated;

  // The share of the tightest limit: one store message, the readers' bounds (the values only
  // where they were counted: elsewhere the size of the text rules their bound out).
  struct share {
    double ratio;
    const char* limit;
    uint64_t used, of;
  };
  std::vector<share> shares;
  if (size.Limit > 0) shares.push_back({double(size.Size) / double(size.Limit), "store message", size.Size, size.Limit});
  shares.push_back({double(state.Inflated) / double(readers_.Inflated), "inflated text", state.Inflated, readers_.Inflated});
  if (state.Values > 0) shares.push_back({double(state.Values) / double(readers_.Values), "values", state.Values, readers_.Values});
  const share top = *std::max_element(shares.begin(), shares.end(),
                                      [](const share& a, const share& b) { return a.ratio < b.ratio; });
  instrumentation::SetClusterStateSizeRatio(top.ratio);
  if (top.ratio > kStateWarnShare && !stored_.warned) {
    stored_.warned = true;
    log_.WithFields({{"limit", top.limit}, {"size", top.used}, {"max", top.of}, {"share", top.ratio}})
        .Warn("cluster state takes more than 75 % of its size limit; requests are refused before crash handling runs out of room");
  } else if (top.ratio < kStateCalmShare) {
    stored_.warned = false;
  }
}

// The figure: the writes of crash handling after any request must fit, so the state a request
// leaves must leave free in one store message what the crash of any node adds to it. For the
// node with the most resources (registered, or on their way to it) that is:
// - its crash write: its reboot request with its problem-report request and the master's own,
//   and, for each further node that one batch may release (LOCKOUT_THRESHOLD - 1 nodes), its
//   "pending" mark (a batch of several nodes sends the requests ahead when they do not fit);
// - its evacuation: the relocate requests carrying its resources, and the resources once more as
//   the broken map would take them if every "unregister" failed, each with the warning line the
//   master writes as its message (the transitions replace the node's resources, so this second
//   copy also covers them).
// Each is measured with the store's own measure of a batch, without the message's header.
base::Result<uint64_t> MasterLoop::crashHeadroom() {
  std::string largest;
  proto::Resources resources;
  s_->Read([&](const proto::ClusterState& s) {
    size_t most = 0;
    for (const auto& [id, node] : s.Nodes) {
      size_t n = node.Resources.size();
      if (auto t = s.Transition.find(id); t != s.Transition.end()) {
        for (const auto& [source, moving] : t->second) n += moving.size();
      }
      if (largest.empty() || n > most) {
        largest = id;
        most = n;
      }
    }
    if (largest.empty()) return;
    resources = s.Nodes.at(largest).Resources;
    if (auto t = s.Transition.find(largest); t != s.Transition.end()) {
      for (const auto& [source, moving] : t->second) {
        for (const auto& [id, res] : moving) resources.insert_or_assign(id, res);
      }
    }
  });
  if (largest.empty()) {
    return 0;
  }
  const uint64_t empty = measure({}).Size;
  const auto added = [&](const Items& items) { return measure(items).Size - empty; };

  base::Result<Items> reboot = prepareRebootRequest(largest, clock_.Now());
  if (!reboot) {
    return base::Fail(reboot.error());
  }
  const uint64_t threshold = configMonitor_.Value(config::global::ParamLockoutThreshold).Uint();
  uint64_t headroom = added(*reboot) + (threshold > 1 ? threshold - 1 : 0) * kPendingMarkBytes;

  proto::Resources broken = resources;
  for (auto& [id, res] : broken) {
    res.SetBroken(unregisterWarning(id, largest, base::NewError("\"/usr/share/quorix/unregister\" failed: signal: "
                                                                  "segmentation fault"))
                      .Render(logging::Level::Warning, kUnregisterFailed),
                  clock_);
  }
  for (const proto::Resources* r : {&resources, &broken}) {
    proto::InboxMessage msg = proto::NewInboxMessage(proto::DefaultCapabilities());
    msg.Type = proto::InboxMsgRelocateRequest;
    msg.Data.RelocateRequest = proto::RelocateRequest{largest, *r};
    base::Result<keyvalue::KeyValue> item = kvclient::mailbox::PrepareInboxMessage(msg, largest);
    if (!item) {
      return base::Fail(item.error());
    }
    headroom += added({*item});
  }
  return headroom;
}

}  // namespace quorix::monitor::master
