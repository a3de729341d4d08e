// The two invariants that hold the system up, as the fault runs of scripts/chaos check them: each
// is decided here, in one place, from what a run sees of the cluster: samples of the stored
// state, the recorder scripts' records of the script runs (harness::ScriptRecord) and the run's
// own steps.
//
// 1. Placed once: at every sampled moment a resource id is in one place only: registered on one
//    node, on its way in one transition, or in the broken list; and every resource that the run
//    expects is in one of them.
// 2. Started only after the cut-off: a "relocate" of a resource starts on a node only when every
//    other node on which the resource may still run has been cut off since it got it. A resource
//    may run on a node from the start of a "relocate" of it there that succeeded (counted from
//    its start, so that a relocation whose node was cut off while it ran does not count; one that
//    failed, or was killed, leaves no copy) and from the run's own `add` of it there. What runs on
//    a node ends when the node is cut off: its daemon killed by the run (a crash, a reboot), a
//    "revoke" of its storage client or its own "fence" (EVENT=FENCE) succeeded. A leave cuts
//    nothing off: what a node runs when it leaves, and what it starts afterwards, still counts.
//    So a resource that became broken on a node that still runs it, and is then placed by
//    `cleanup-broken`, breaks the invariant until that node is cut off; so does the second of
//    two relocations whose first was not undone by a cut-off, also when its node left meanwhile.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/time.h"
#include "tests/harness/harness.h"

namespace quorix::e2e {

class Invariants {
 public:
  // A node of the run: its host name, its node id and its storage client's id (what "revoke" is
  // given).
  struct Node {
    std::string hostname, id, client;
  };
  // `start` is the time that the texts count from.
  Invariants(base::Time start, const std::vector<Node>& nodes);

  // The run's own steps, by host name: the tool's `add` of the resource on the node began at
  // `at` and succeeded; the node's daemon was killed (its scripts with it).
  void Added(const std::string& resource, const std::string& node, base::Time at);
  void Killed(const std::string& node, base::Time at);

  // Invariant 1 on one sample of the state: one text per fault (none: it holds).
  std::vector<std::string> PlacedOnce(const nlohmann::json& state, const std::set<std::string>& expected) const;

  // Invariant 2 over the records written so far (the whole list, in the order written) and the
  // steps: one text per "relocate" that started while another node might still run the resource.
  // A relocation whose outcome is not recorded yet counts once it is.
  std::vector<std::string> StartedAfterCutOff(const std::vector<harness::ScriptRecord>& records) const;

 private:
  // Seconds since the start, for the texts.
  std::string since(base::Time t) const;
  // The host name of the node with the id (the id itself when no node has it).
  std::string hostOf(const std::string& id) const;

  base::Time start_;
  std::map<std::string, std::string> hostOfId_, hostOfClient_;
  // By resource: the nodes it was added on, and when.
  std::map<std::string, std::vector<std::pair<std::string, base::Time>>> added_;
  // By node: the moments at which its daemon was killed.
  std::map<std::string, std::vector<base::Time>> ends_;
};

}  // namespace quorix::e2e
