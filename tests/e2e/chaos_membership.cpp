// Faults of membership and resource lists (family "membership", chaos_run.h): `quorix leave -N`
// of a node to which resources are on their way; a node that leaves and joins again (with the
// tool, or by its daemon's join after an upgrade) while its "enumerate" lists resources that are
// elsewhere now; a node's resource list naming such resources, or made before a relocation onto
// the node and applied after it; a node whose daemon starts with the upgrade marker and a faulty
// "enumerate"; the HA master's node, not registered, whose post-upgrade join hangs in its
// "enumerate" while its master loop fails and another node crashes; and a post-upgrade join tried
// again while the master's daemon is stopped.
#include <algorithm>
#include <filesystem>
#include <future>
#include <tuple>

#include <fmt/core.h>

#include "pkg/base/quote.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "tests/e2e/chaos_run.h"

namespace quorix::e2e::chaos {

// A node crashes while "relocate" hangs on every other node; the first node that runs it, the
// target of the evacuation, is asked to leave (`quorix leave -N` on another node) while the
// resources are on their way to it: with its daemon killed while "relocate" ran (its storage
// client lives on, so the relocate request waits in its inbox) or with its "relocate" still
// running. The leave must be refused, naming them; `cleanup-broken` follows, which must find
// nothing of them to place. Then "relocate" goes on (the daemon is started again) and the
// resources must arrive on the target, each in one place. While the cluster is calm.
void run::leaveTarget() {
  Cluster& c = *c_;
  if (!calm()) return;
  std::vector<int> nodes = followers();
  if (nodes.empty()) return;
  Node& b = c.node(pick(nodes));
  const std::set<std::string> heldB = holding(b);
  if (heldB.empty()) return;
  if (masterSeeingAll({&b}) == nullptr) return;
  std::vector<Node*> armed;
  for (Node* n : c.nodes()) {
    if (n != &b && !left_[n->index()]) armed.push_back(n);
  }
  const std::string go = newFile("go"), once = newFile("once");
  for (Node* n : armed) {
    n->WriteScript("relocate", FirstRunWaits(once, go) + bodies_[n->index()]["relocate"]);
  }
  const size_t from = c.ScriptStarts().size();
  const base::Duration due = dueWithin();
  crash(b);
  Node* target = nullptr;
  until(
      [&] {
        const auto s = startedSince(from, [](const auto& s) { return s.name == "relocate"; });
        for (Node* n : armed) {
          if (s && s->node == n->hostname()) target = n;
        }
        return target != nullptr;
      },
      due);
  for (Node* n : armed) {
    if (n != target) n->WriteScript("relocate", bodies_[n->index()]["relocate"]);
  }
  const std::vector<int> askers = nodesWhere([&](int i) {
    return (target == nullptr || i != target->index()) && !down_[i] && !cut_[i] && !left_[i];
  });
  if (target == nullptr) {
    Touch(go);
    faults_.push_back(fmt::format("{}no relocate of {}'s resources ran within {:.0f} s of its crash", after(), b.hostname(),
                                  std::chrono::duration<double>(due).count()));
    return;
  }
  if (askers.empty()) {
    Touch(go);
    note("", "no node to ask for the leave");
    return;
  }
  // The daemon of the HA master's node stays up: without it nobody would answer the requests.
  const bool down = rng_() % 2 == 0 && target->index() != master_ && target->Metric("quorix_is_master") != 1;
  if (down) {
    target->KillDaemon();
    inv_->Stopped(target->hostname(), base::Time::Now());
  }
  Node& asker = c.node(pick(askers));
  const std::set<std::string> own = ResourcesOf(State(c), *target);
  const std::vector<std::string> leave = {"leave", "-N", target->id()};
  const harness::CommandResult r = asker.Tool(leave);
  const bool gone = nodeStatus(State(c), *target).empty();
  const bool refused = r.status == 1 && !gone &&
                       r.err.find("cannot leave while resources are on their way to it") != std::string::npos;
  note("leave of a relocation target",
       fmt::format("{} asked to leave while {}'s resources are on their way to it and {}: {}", target->hostname(),
                   b.hostname(), down ? "its daemon is down" : "its relocate runs",
                   refused ? "refused" : fmt::format("status {}", r.status)));
  if (!refused) {
    faults_.push_back(fmt::format("{}{} on {} ended with status {} ({}) and {} is {}", after(), CommandText(leave),
                                  asker.hostname(), r.status, base::TrimSpace(r.err), target->hostname(),
                                  gone ? "not registered" : "registered"));
  }
  if (gone) {
    left_[target->index()] = true;
    for (const auto& id : own) expected_.erase(id);
  }
  const harness::CommandResult cleanup = asker.Tool({"cleanup-broken"});
  note("", fmt::format("cleanup-broken: status {}", cleanup.status));
  Touch(go);
  target->WriteScript("relocate", bodies_[target->index()]["relocate"]);
  if (down) {
    target->StartDaemon();
    inv_->Started(target->hostname(), base::Time::Now());
  }
  // The resources arrive on the target.
  if (!until(
          [&] {
            const nlohmann::json st = State(c);
            return !st.contains("transition") || !st["transition"].contains(target->id());
          },
          60 * base::Second)) {
    faults_.push_back(fmt::format("{}resources are still on their way to {} 60 s after its relocate went on", after(),
                                  target->hostname()));
  }
}

// Up to two resources that are registered on other nodes than n or broken, as an "enumerate"
// lists them (priority and path), and where each is.
std::pair<proto::Resources, std::vector<std::string>> run::elsewhere(const proto::ClusterState& st, const Node& n) {
  std::vector<std::tuple<std::string, proto::ClusterResource, std::string>> all;
  for (const auto& [nodeId, node] : st.Nodes) {
    if (nodeId == n.id()) continue;
    for (const auto& [id, res] : node.Resources) all.emplace_back(id, res.Clone(), hostnameOf(nodeId));
  }
  for (const auto& [id, res] : st.Broken) all.emplace_back(id, res.Clone(), "broken");
  std::shuffle(all.begin(), all.end(), rng_);
  proto::Resources listed;
  std::vector<std::string> where;
  for (size_t i = 0; i < all.size() && i < 2; ++i) {
    const auto& [id, res, place] = all[i];
    listed[id] = proto::ClusterResource{res.Priority, res.Path, std::nullopt};
    where.push_back(fmt::format("{} ({})", id, place));
  }
  return {std::move(listed), std::move(where)};
}

// A node leaves and joins again while its "enumerate" still lists resources that are
// registered elsewhere now (on other nodes, or broken), as a node whose list nobody brought up
// to date would: with the tool (`quorix join`), or as after an upgrade, by its daemon's own
// join at its start. No road may register an id a second time. A node whose join was refused
// joins again without them. While the cluster is calm.
void run::rejoinListingOthers() {
  Cluster& c = *c_;
  if (!calm()) return;
  const std::vector<int> nodes = followers();
  if (nodes.empty()) return;
  Node& n = c.node(pick(nodes));
  const std::optional<proto::ClusterState> st = loadState();
  if (!st) return;
  const auto [listed, where] = elsewhere(*st, n);
  if (listed.empty()) return;
  const std::set<std::string> own = ResourcesOf(State(c), n);
  const bool tool = rng_() % 2 == 0;
  // Before its daemon's join the node is removed from another node, as an operator does, so
  // that its local configuration keeps naming the cluster: its own `leave` would clear that,
  // and only the tool's join writes it again.
  const std::vector<std::string> leave =
      tool ? std::vector<std::string>{"leave"} : std::vector<std::string>{"leave", "--node-id", n.id()};
  if (auto err = this->tool(tool ? n : c.node(master_), leave, [&] { return nodeStatus(State(c), n).empty(); });
      !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  left_[n.index()] = true;
  for (const auto& id : own) expected_.erase(id);
  std::string list;
  for (const auto& [id, res] : listed) {
    list += fmt::format("printf '%s\\n%s\\n%s\\n' {} {} {}\n", res.Priority, base::ShellQuote(id), base::ShellQuote(res.Path));
  }
  n.WriteScript("enumerate", list + bodies_[n.index()]["enumerate"]);
  const std::string& cluster = c.options().name;
  note("join listing resources that are elsewhere",
       fmt::format("{} leaves and {} again listing {}", n.hostname(), tool ? "joins" : "its daemon joins", base::Join(where, ", ")));
  std::string outcome;
  if (tool) {
    const harness::CommandResult r = n.Tool({"join", "--cluster", cluster});
    outcome = r.status == 0 ? "joined" : fmt::format("refused (status {}: {})", r.status, base::TrimSpace(r.err));
  } else {
    // As after an upgrade: the daemon joins at its start, with what "enumerate" lists. A join
    // that the master refuses leaves the marker for the next try.
    const std::string marker = n.dir() + "/etc-quorix/quorix.conf.upgrade";
    Touch(marker);
    const size_t refusals = small_ ? roomRefusals() : 0;
    restart(n, false);
    if (!until(
            [&] {
              return Outbox(c, n).empty() &&
                     (!std::filesystem::exists(marker) || (small_ && roomRefusals() > refusals));
            },
            60 * base::Second)) {
      faults_.push_back(fmt::format("{}{}'s daemon did not join again within 60 s of its start", after(), n.hostname()));
    }
    outcome = nodeStatus(State(c), n).empty() ? "refused" : "joined";
  }
  note("", n.hostname() + "'s join: " + outcome);
  n.WriteScript("enumerate", bodies_[n.index()]["enumerate"]);
  if (outcome != "joined") {
    joinAgain(n, after());
    return;
  }
  left_[n.index()] = false;
}

// A node's resource list (what its resource syncer sends from time to time: the resources its
// "enumerate" lists) names, besides the node's own resources, resources that are registered
// elsewhere now (on other nodes, or broken). No id may be registered a second time. The run
// sends the list itself, as the node's syncer does: the syncer's first report comes 1 to 10
// minutes after it starts, later than most runs end. While the cluster is calm.
void run::listOthers() {
  Cluster& c = *c_;
  if (!calm()) return;
  const std::vector<int> nodes = followers();
  if (nodes.empty()) return;
  Node& n = c.node(pick(nodes));
  const std::optional<proto::ClusterState> st = loadState();
  if (!st || !st->Nodes.contains(n.id())) return;
  auto [listed, where] = elsewhere(*st, n);
  if (listed.empty()) return;
  for (const auto& [id, res] : st->Nodes.at(n.id()).Resources) listed[id] = res.Clone();
  proto::OutboxMessage msg;
  msg.Capabilities = proto::CurrentCapabilities().Intersection(st->Capabilities);
  msg.Type = proto::OutboxMsgResourceList;
  msg.Data.ResourceList = proto::ResourceList{std::move(listed)};
  if (auto err = putOutbox(n, msg); !err.empty()) {
    faults_.push_back(err);
    return;
  }
  note("resource list naming resources that are elsewhere",
       fmt::format("{}'s resource list names {}", n.hostname(), base::Join(where, ", ")));
  if (!until([&] { return Outbox(c, n).empty(); }, 30 * base::Second)) {
    faults_.push_back(fmt::format("{}{}'s resource list was not answered within 30 s", after(), n.hostname()));
  }
}

// A node is given the upgrade marker while its "enumerate" is faulty (it lists an id twice, or
// exits with status 3), and its daemon is restarted (killed or stopped in order): the daemon
// runs the post-upgrade join at its start. Drawn: the node is registered (it only removes the
// marker, whatever "enumerate" says) or was made to leave first (its join fails, and the marker
// stays). Either way the node must go on as any other: its idle loop starts its resource syncer
// after the join, as after any appearance of its heartbeat; drawn to be the HA master's node, its
// master must fail over the node that crashes next; registered, it is where every "schedule"
// sends the crashed node's resources, and their relocation (a "relocate" that takes 2 s, as a
// real one takes a while) must arrive. Then "enumerate" is mended, and a node that left joins
// again. While the cluster is calm.
void run::upgradeWithFaultyEnumerate() {
  Cluster& c = *c_;
  if (!calm()) return;
  const bool registered = rng_() % 2 == 0;
  const bool onMaster = rng_() % 2 == 0;
  const bool duplicate = rng_() % 2 == 0;
  const bool kill = rng_() % 2 == 0;
  std::vector<int> nodes = followers();
  std::vector<int> targets = registered ? relocationTargets() : nodesWhere([&](int i) { return !left_[i]; });
  Node* f = nullptr;
  if (onMaster) {
    if (c.node(master_).Metric("quorix_is_master") == 1 &&
        std::find(targets.begin(), targets.end(), master_) != targets.end()) {
      f = &c.node(master_);
    }
  } else {
    std::erase_if(targets, [&](int i) { return std::find(nodes.begin(), nodes.end(), i) == nodes.end(); });
    if (!targets.empty()) f = &c.node(pick(targets));
  }
  std::erase_if(nodes, [&](int i) { return f != nullptr && i == f->index(); });
  if (f == nullptr || nodes.empty()) return;
  Node& n = c.node(pick(nodes));
  const std::set<std::string> held = holding(n);
  if (held.empty()) return;
  if (!registered) {
    const std::set<std::string> own = ResourcesOf(State(c), *f);
    if (auto err = tool(n, {"leave", "--node-id", f->id()}, [&] { return nodeStatus(State(c), *f).empty(); });
        !err.empty()) {
      faults_.push_back(after() + err);
      return;
    }
    left_[f->index()] = true;
    for (const auto& id : own) expected_.erase(id);
  }
  const std::string enumerate =
      duplicate ? "printf '0\\nupgrade-res\\n/res/u\\n0\\nupgrade-res\\n/res/u\\n'\n" : "echo \"cannot list\" >&2; exit 3\n";
  f->WriteScript("enumerate", enumerate + bodies_[f->index()]["enumerate"]);
  const std::string marker = f->dir() + "/etc-quorix/quorix.conf.upgrade";
  Touch(marker);
  const size_t actions = logged(*f, "execute post-upgrade actions");
  restart(*f, kill);
  const bool ran = until([&] { return logged(*f, "execute post-upgrade actions") > actions; }, 30 * base::Second);
  note("upgrade marker with a faulty enumerate",
       fmt::format("{}{}'s daemon {} with the upgrade marker and an enumerate that {}{}", registered ? "" : "after a leave, ",
                   f->hostname(), kill ? "killed" : "stopped and started", duplicate ? "lists an id twice" : "exits 3",
                   ran ? "" : " (its post-upgrade join did not run within 30 s)"));
  // However the join went, the node goes on: its idle loop starts the resource syncer after it
  // (after the first join of this start: a join that failed is tried again, the syncer running).
  const bool goesOn = ran && until(
                                 [&] {
                                   size_t joins = 0;
                                   for (const auto& r : f->Log()) {
                                     const std::string msg = r.is_object() ? r.value("msg", "") : "";
                                     if (msg == "execute post-upgrade actions") ++joins;
                                     if (msg == "start periodic resource syncer" && joins > actions) return true;
                                   }
                                   return false;
                                 },
                                 30 * base::Second);
  if (ran && !goesOn) {
    faults_.push_back(fmt::format("{}{}'s daemon did not start its resource syncer within 30 s of its post-upgrade join",
                                  after(), f->hostname()));
  }
  if (f->index() == master_) masterAgain(*f);
  if (registered) {
    scheduleTo(*f);
    f->WriteScript("relocate", "sleep 2\n" + bodies_[f->index()]["relocate"]);
  }
  // A master that never saw the node's heartbeat takes it for down at its start all the same.
  if (masterSeeingAll({&n}) == nullptr) note("", fmt::format("no master saw {}'s heartbeat within 30 s", n.hostname()));
  crash(n);
  if (!until([&] { return handled(State(c), n, held); }, 45 * base::Second)) {
    const nlohmann::json st = State(c);
    faults_.push_back(fmt::format("{}{}, crashed after {}'s daemon started with the upgrade marker and a faulty "
                                  "enumerate, is \"{}\" with resources [{}] 45 s later",
                                  after(), n.hostname(), f->hostname(), nodeStatus(st, n), joined(ResourcesOf(st, n))));
  } else if (registered && !until([&] { return arrived(State(c), *f, held); }, 60 * base::Second)) {
    const nlohmann::json st = State(c);
    faults_.push_back(fmt::format("{}{}'s resources [{}] did not arrive on {} within 60 s of its failover (it holds [{}])",
                                  after(), n.hostname(), joined(held), f->hostname(), joined(ResourcesOf(st, *f))));
  }
  restoreSchedule();
  f->WriteScript("relocate", bodies_[f->index()]["relocate"]);
  f->WriteScript("enumerate", bodies_[f->index()]["enumerate"]);
  note("", "enumerate mended");
  if (!registered) joinAgain(*f, after());
}

// A node's resource list (as its resource syncer sends it: the resources its "enumerate" lists,
// with the generation of the state it read first) is made before a crash relocates resources
// onto the node, and reaches the master after the relocation: it must not drop what arrived.
// While the cluster is calm.
void run::staleList() {
  Cluster& c = *c_;
  const std::optional<victim> picked = calmFollowerWithResources();
  if (!picked) return;
  Node& v = picked->node;
  const std::set<std::string>& held = picked->held;
  base::Result<kvclient::cluster::StoredState> made;
  if (base::Error err = ownRequest([&] {
        made = kvclient::cluster::LoadStoredState(base::Context::Background(), c.Client());
        return made ? base::Error() : made.error();
      })) {
    faults_.push_back(after() + "reading the cluster state: " + err.text());
    return;
  }
  crash(v);
  nlohmann::json st;
  if (!until(
          [&] {
            st = State(c);
            return handled(st, v, held) && st.value("transition", nlohmann::json::object()).empty();
          },
          45 * base::Second)) {
    faults_.push_back(fmt::format("{}{} was not handled within 45 s", after(), v.hostname()));
    return;
  }
  // A node that took some of them, and what it held when the list was made.
  std::vector<std::pair<Node*, std::set<std::string>>> targets;
  for (Node* t : c.nodes()) {
    if (t == &v || !made->State.Nodes.contains(t->id())) continue;
    std::set<std::string> arrived;
    for (const auto& id : ResourcesOf(st, *t)) {
      if (held.contains(id)) arrived.insert(id);
    }
    if (!arrived.empty()) targets.emplace_back(t, std::move(arrived));
  }
  if (targets.empty()) {
    note("", fmt::format("{}'s resources went to no node", v.hostname()));
    return;
  }
  auto& [t, arrived] = targets[rng_() % targets.size()];
  proto::OutboxMessage msg;
  msg.Capabilities = proto::CurrentCapabilities().Intersection(made->State.Capabilities);
  msg.Type = proto::OutboxMsgResourceList;
  msg.Data.ResourceList = proto::ResourceList{{}, made->Generation};
  for (const auto& [id, res] : made->State.Nodes.at(t->id()).Resources) {
    msg.Data.ResourceList->Resources[id] = proto::ClusterResource{res.Priority, res.Path, std::nullopt};
  }
  if (auto err = putOutbox(*t, msg); !err.empty()) {
    faults_.push_back(err);
    return;
  }
  note("resource list made before a relocation onto its node",
       fmt::format("{}'s resource list made before {} moved onto it", t->hostname(), joined(arrived)));
  if (!until([&] { return Outbox(c, *t).empty(); }, 30 * base::Second)) {
    faults_.push_back(fmt::format("{}{}'s resource list was not answered within 30 s", after(), t->hostname()));
    return;
  }
  const std::set<std::string> now = ResourcesOf(State(c), *t);
  for (const auto& id : arrived) {
    if (!now.contains(id)) {
      faults_.push_back(fmt::format("{}{}'s resource list made before {} arrived dropped it", after(), t->hostname(), id));
    }
  }
}

// The HA master's node, not registered (made to leave first, from another node), gets the upgrade
// marker and an "enumerate" that hangs (until the run lets it go, five minutes at most), and its
// daemon is restarted (killed, or stopped in order): its post-upgrade join runs at its start and
// hangs in "enumerate". Then the store answers the next write from that node, the master loop's,
// with a network error (the client must be made anew), and a node that holds resources crashes:
// it must be failed over within the usual bound (invariant 3) however long the join hangs, so the
// join may hold neither the HA master nor what takes the master loop's error. Then "enumerate" is
// let go and mended, and the node is registered again (by its own join, which is tried again
// while the marker stays, or else with the tool). While the cluster is calm.
void run::hangingJoin() {
  Cluster& c = *c_;
  if (!calm()) return;
  Node& f = c.node(master_);
  if (left_[master_] || f.Metric("quorix_is_master") != 1) return;
  const std::vector<int> nodes = followers();
  if (nodes.empty()) return;
  Node& n = c.node(pick(nodes));
  const std::set<std::string> held = holding(n);
  if (held.empty()) return;
  const std::set<std::string> own = ResourcesOf(State(c), f);
  if (auto err = tool(n, {"leave", "--node-id", f.id()}, [&] { return nodeStatus(State(c), f).empty(); });
      !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  left_[f.index()] = true;
  for (const auto& id : own) expected_.erase(id);
  const std::string go = newFile("go");
  f.WriteScript("enumerate", WaitUntil(go, 300) + bodies_[f.index()]["enumerate"]);
  const std::string marker = f.dir() + "/etc-quorix/quorix.conf.upgrade";
  Touch(marker);
  const size_t from = c.ScriptStarts().size();
  const bool kill = rng_() % 2 == 0;
  restart(f, kill);
  const bool hangs = until(
      [&] {
        return startedSince(from, [&](const auto& s) { return s.name == "enumerate" && s.node == f.hostname(); })
            .has_value();
      },
      30 * base::Second);
  masterAgain(f);
  const bool seen = masterSeeingAll({&n}) != nullptr;
  if (auto r = c.Ctl({"inject", "4", "op=put", "from=" + f.address(), "count=1"}); !r) {
    faults_.push_back(after() + r.error().text());
  }
  crash(n);
  note(hangs ? "hanging join on the master's node" : "",
       fmt::format("{} (the HA master's node) left, its daemon {} with the upgrade marker and an enumerate that "
                   "hangs{}, its next write failing with a network error, when {} crashed{}",
                   f.hostname(), kill ? "killed" : "stopped and started",
                   hangs ? "" : " (its post-upgrade join did not run within 30 s)", n.hostname(),
                   seen ? "" : fmt::format(" (no master saw {}'s heartbeat within 30 s)", n.hostname())));
  failedOver({n.index()});
  Touch(go);
  f.WriteScript("enumerate", bodies_[f.index()]["enumerate"]);
  note("", "enumerate let go and mended");
  if (until([&] { return !nodeStatus(State(c), f).empty() && !std::filesystem::exists(marker); }, 60 * base::Second)) {
    left_[f.index()] = false;
    note("", f.hostname() + " joined by its daemon");
    return;
  }
  joinAgain(f, after());
}

// A node made to leave (from the HA master's node) gets the upgrade marker, the daemon of the HA
// master's node stops in order, and the node's daemon starts again: its post-upgrade join asks a
// master that does not answer, and once the first try has given up (after half a minute) the join
// is tried again by itself, while "enumerate" lists one resource more than it did for the first
// try. Once the retry's request is written the master's daemon starts: a node has at most one
// join request waiting in its outbox, and the master registers the node once, with its latest
// resource list, leaving no join request behind. Drawn instead, the tool's `join --ignore-res`
// runs on the node once the daemon's first request waits: the daemon's retry withdraws its own
// request alone and sends none beside the tool's, which is never withdrawn: the tool ends with 0
// (or 14 once the node is registered), and a node whose tool's request alone waited is registered
// without the resources it left out. While the cluster is calm; it costs about 40 s.
void run::joinWhileMasterStopped() {
  Cluster& c = *c_;
  if (!calm()) return;
  Node& m = c.node(master_);
  if (left_[master_] || m.Metric("quorix_is_master") != 1) return;
  const std::vector<int> nodes = followers();
  if (nodes.empty()) return;
  Node& f = c.node(pick(nodes));
  const std::set<std::string> own = ResourcesOf(State(c), f);
  if (auto err = tool(m, {"leave", "--node-id", f.id()}, [&] { return nodeStatus(State(c), f).empty(); });
      !err.empty()) {
    faults_.push_back(after() + err);
    return;
  }
  left_[f.index()] = true;
  for (const auto& id : own) expected_.erase(id);
  // What "enumerate" lists: the first try's resource, then one more.
  const base::Time began = base::Time::Now();
  std::vector<std::string> listed = {fmt::format("res-{}", ++added_)};
  const auto enumerate = [&] {
    std::string body;
    for (const auto& id : listed) {
      body += fmt::format("printf '0\\n%s\\n%s\\n' {} {}\n", base::ShellQuote(id), base::ShellQuote("/res/" + id));
    }
    f.WriteScript("enumerate", body + bodies_[f.index()]["enumerate"]);
  };
  enumerate();
  const std::string marker = f.dir() + "/etc-quorix/quorix.conf.upgrade";
  Touch(marker);
  inv_->Stopped(m.hostname(), base::Time::Now());
  if (m.StopDaemon() < 0) {
    faults_.push_back(fmt::format("{}{}'s daemon did not end within 30 s of SIGTERM", after(), m.hostname()));
  }
  restart(f, rng_() % 2 == 0);
  // Drawn: the tool's join (leaving the resources out) beside the daemon's retried one.
  const bool byTool = rng_() % 2 == 0;
  std::future<harness::CommandResult> joinedByTool;
  // The join requests in the node's outbox, and whether one lists the resource.
  const auto joins = [&](const std::string& id) {
    size_t k = 0;
    bool listing = false;
    for (const auto& msg : Outbox(c, f)) {
      if (msg.value("type", "") != "node_join") continue;
      ++k;
      const nlohmann::json join = msg.value("data", nlohmann::json::object()).value("node_join", nlohmann::json::object());
      listing = listing || join.value("resources", nlohmann::json::object()).contains(id);
    }
    return std::make_pair(k, listing);
  };
  const bool first = until([&] { return joins(listed[0]).first > 0; }, 30 * base::Second);
  listed.push_back(fmt::format("res-{}", ++added_));
  enumerate();
  if (byTool) {
    joinedByTool = std::async(std::launch::async, [&] {
      return f.Tool({"join", "--cluster", c.options().name, "--ignore-res", "--master-timeout", "120"});
    });
  }
  // The first try waits half a minute for an answer, the retry 5 s more; beside the tool's request
  // the retry withdraws its own and sends none, so that the tool's alone waits.
  const bool retried =
      first && until([&] { return byTool ? joins(listed[0]) == std::make_pair(size_t{1}, false) : joins(listed[1]).second; },
                     60 * base::Second);
  const size_t waiting = joins(listed[1]).first;
  m.StartDaemon();
  inv_->Started(m.hostname(), base::Time::Now());
  note(byTool ? "the tool's join while the post-upgrade join is retried" : "join retried while the master is stopped",
       fmt::format("{} left, its daemon joins after an upgrade while {}'s daemon is stopped{}{}; {} join request{} in "
                   "its outbox when the master starts",
                   f.hostname(), m.hostname(), byTool ? ", the tool's join --ignore-res beside it" : "",
                   !first   ? " (no join request within 30 s)"
                   : byTool ? (retried ? ", the tool's request alone waiting" : " (the daemon's request still waiting after 60 s)")
                   : retried ? ", tried again listing one resource more"
                             : " (not tried again within 60 s)",
                   waiting, waiting == 1 ? "" : "s"));
  masterAgain(m);
  if (byTool) {
    // The tool's request is never withdrawn: it is answered (or the node was registered first).
    const harness::CommandResult r = joinedByTool.get();
    if (r.status != 0 && !(r.status == 14 && !nodeStatus(State(c), f).empty())) {
      faults_.push_back(fmt::format("{}the tool's join on {} ended with status {} beside its daemon's post-upgrade join: "
                                    "{}{}",
                                    after(), f.hostname(), r.status, r.out, r.err));
    }
  } else if (waiting > 1) {
    faults_.push_back(fmt::format("{}{} join requests of {} waited in its outbox for the master", after(), waiting,
                                  f.hostname()));
  }
  const bool registered = until(
      [&] { return !nodeStatus(State(c), f).empty() && joins(listed[1]).first == 0; }, 60 * base::Second);
  const std::set<std::string> now = ResourcesOf(State(c), f);
  for (const auto& id : now) {
    expected_.insert(id);
    inv_->Added(id, f.hostname(), began);
  }
  f.WriteScript("enumerate", bodies_[f.index()]["enumerate"]);
  if (!registered) {
    faults_.push_back(fmt::format("{}{} was not registered within 60 s of the master's start, or join requests stayed in "
                                  "its outbox ({})",
                                  after(), f.hostname(), joins(listed[1]).first));
    joinAgain(f, after());
    return;
  }
  left_[f.index()] = false;
  if (byTool && retried && !now.empty()) {
    faults_.push_back(fmt::format("{}{} was registered with [{}], though the tool's join that alone waited left its "
                                  "resources out",
                                  after(), f.hostname(), joined(now)));
  } else if (!byTool && retried && now != std::set<std::string>(listed.begin(), listed.end())) {
    faults_.push_back(fmt::format("{}{} was registered with [{}], not with its latest resource list [{}]", after(),
                                  f.hostname(), joined(now), base::Join(listed, ", ")));
  }
}

}  // namespace quorix::e2e::chaos
