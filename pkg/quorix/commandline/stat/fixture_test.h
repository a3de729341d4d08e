// Test fixtures of the cluster pictures: a client of the in-memory store that names its cluster and
// lets a test fail calls or script a watch, and a small cluster with every kind of node and
// resource.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/chan.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::commandline::stat::testing {

inline constexpr char kLocal[] = "0000000000000001";      // the local node and the master, Active
inline constexpr char kSuspended[] = "0000000000000002";  // suspended, roles disabled
inline constexpr char kPending[] = "0000000000000003";    // pending, with a live heartbeat
inline constexpr char kInactive[] = "0000000000000004";   // ok without heartbeat, roles disabled
inline constexpr char kCluster[] = "c1";

// A client of one in-memory store. Hooks are set before the client is in use.
class Client : public keyvalue::Interface {
 public:
  explicit Client(std::shared_ptr<keyvalue::fake::Client> inner) : inner_(std::move(inner)) {}

  // Fail the calls when they return an error.
  std::function<base::Error(std::string_view key)> failGet;
  std::function<base::Error(std::string_view key)> failWatch;
  std::function<base::Error()> failStatus;
  // Watches of these keys take their events from the channel instead of the store (the initial
  // read is the store's).
  std::map<std::string, base::Chan<keyvalue::KeyWatchEvent>, std::less<>> scripted;

  void Close() override {}
  keyvalue::config::Backend Config() override { return keyvalue::config::NewFendrakeKVBackend(kCluster); }
  std::string GetNodeAddress() override { return inner_->GetNodeAddress(); }
  std::string GetNodeId() override { return inner_->GetNodeId(); }
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    if (failStatus) {
      if (base::Error e = failStatus()) return base::Fail(e);
    }
    return inner_->ClusterStatus(ctx);
  }
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    return inner_->NewMemberWatcher(ctx);
  }
  base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx, std::string_view key,
                                                                  base::Duration ttl) override {
    return inner_->NewKeepalive(ctx, key, ttl);
  }
  base::Error Delete(const base::Context& ctx, std::string_view key, const keyvalue::Options& opts = {}) override {
    return inner_->Delete(ctx, key, opts);
  }
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::Options& opts = {}) override {
    if (failGet) {
      if (base::Error e = failGet(key)) return base::Fail(e);
    }
    return inner_->Get(ctx, key, opts);
  }
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts = {}) override {
    return inner_->Put(ctx, key, value, opts);
  }
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override {
    return std::make_unique<Watcher>(this, inner_->NewWatcher(ctx));
  }

 private:
  class Watcher : public keyvalue::Watcher {
   public:
    Watcher(Client* owner, std::unique_ptr<keyvalue::Watcher> inner) : owner_(owner), inner_(std::move(inner)) {}
    void Close() override { inner_->Close(); }
    base::Result<Started> GetAndWatch(std::string_view key, const keyvalue::Options& opts = {}) override {
      if (owner_->failWatch) {
        if (base::Error e = owner_->failWatch(key)) return base::Fail(e);
      }
      base::Result<Started> s = inner_->GetAndWatch(key, opts);
      if (auto it = owner_->scripted.find(key); s && it != owner_->scripted.end()) {
        s->Events = it->second;
      }
      return s;
    }
    base::Chan<keyvalue::KeyWatchEvent> Watch(std::string_view key, const keyvalue::Options& opts = {}) override {
      return inner_->Watch(key, opts);
    }

   private:
    Client* owner_;
    std::unique_ptr<keyvalue::Watcher> inner_;
  };

  std::shared_ptr<keyvalue::fake::Client> inner_;
};

inline proto::ClusterResource Res(int64_t prio, std::string path, bool broken = false) {
  proto::ClusterResource r;
  r.Priority = prio;
  r.Path = std::move(path);
  if (broken) {
    r.Broken = proto::Broken{};
    r.Broken->Msg = "relocation failed";
    r.Broken->Timestamp = base::Time::Unix(1700000000, 0);
  }
  return r;
}

// Four nodes (see the node constants), resources of the kinds VM, CT and NFS, ids without a
// kind, two broken resources, resources in transition (one of them broken, one to a node that
// is not registered) and a soft lockout.
inline proto::ClusterState FixtureState() {
  proto::ClusterState s = proto::NewClusterState();
  proto::Annotations a1{{"node-roles", "NFS,ISCSI"}, {"node-hostname", "hv1"}};
  s.Nodes[kLocal] = proto::NewClusterNode(
      "10.0.0.1", a1,
      {{"vm-12", Res(10, "/vms/12")}, {"VM-7", Res(0, "/vms/7")}, {"ct-100", Res(-5, "/cts/100")},
       {"plain", Res(1, "/plain")}});
  proto::Annotations a2{{"node-roles", "ISCSI"}};
  a2.DisableRoles();
  s.Nodes[kSuspended] = proto::NewClusterNode("10.0.0.2", a2, {{"ct-101", Res(3, "/cts/101")}});
  s.Nodes[kSuspended].Status = proto::NodeStatusSuspended;
  proto::NodeSuspendToken t;
  t.Id = "t1";
  t.Description = "maintenance";
  t.Timestamp = base::Time::Unix(1700000100, 0);
  s.Nodes[kSuspended].SuspendTokens.push_back(t);
  s.Nodes[kPending] = proto::NewClusterNode("10.0.0.3", {}, {});
  s.Nodes[kPending].Status = proto::NodeStatusPending;
  proto::Annotations a4;
  a4.DisableRoles();
  s.Nodes[kInactive] = proto::NewClusterNode("10.0.0.4", a4, {{"nfs-share1", Res(100, "/nfs/share1")}});
  s.Broken["vm-300"] = Res(7, "/vms/300", true);
  s.Broken["-x"] = Res(0, "/x", true);
  s.Transition.Add(kPending, kLocal, {{"vm-13", Res(2, "/vms/13", true)}, {"ct-102", Res(4, "/cts/102")}});
  s.Transition.Add(proto::TransitionSourceBroken, "00000000000000ff", {{"vm-301", Res(1, "/vms/301")}});
  s.Lockout = proto::LockoutState{proto::LockoutSoft};
  s.UpdateCapabilities();
  return s;
}

inline std::string HeartbeatKey(const std::string& node, const std::string& client = "c1") {
  return "/ha/client/" + node + "/" + client + "/heartbeat";
}

// The fixture cluster in the store: its record, live heartbeats of the local and the pending node
// (the local one with two keys), and the local node as the MDS master.
inline void Seed(keyvalue::fake::Client& store) {
  store.SetNode(kLocal, "10.0.0.1");
  (void)kvclient::cluster::StoreState(base::Context(), store, FixtureState());
  (void)store.Put(base::Context(), HeartbeatKey(kLocal), "alive");
  (void)store.Put(base::Context(), HeartbeatKey(kLocal, "c2"), "alive");
  (void)store.Put(base::Context(), HeartbeatKey(kPending), "alive");
  store.SetMembers({keyvalue::Member{{"10.0.0.1:7001"}, keyvalue::MemberStatusLeader, kLocal},
                    keyvalue::Member{{"10.0.0.2:7001"}, keyvalue::MemberStatusFollower, kSuspended}});
}

}  // namespace quorix::commandline::stat::testing
