// What the end-to-end scenarios, the seeded fault runs and the demo share: a harness cluster whose
// nodes join through the tool, the schedule script that places resources, and the reading and
// checking of the stored state and mailboxes from outside.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/harness/harness.h"

namespace quorix::e2e {

// The programs of this build.
harness::Programs BuildPrograms();

// The tool's command line as one text, for messages.
std::string CommandText(const std::vector<std::string>& args);

// Runs the tool on the node; an empty text when it succeeded, otherwise what it printed and its
// exit status.
std::string Tool(const harness::Node& n, const std::vector<std::string>& args);

// The body of a "schedule" script that sends every resource to the first of `targets` that is in
// the candidate list (and makes it broken when none is).
std::string ScheduleToFirstOf(const std::vector<const harness::Node*>& targets);

// Empties the node's /run/quorix, as a reboot does (the boot marker and the watchdog's state go):
// a crashed node that starts its daemon afterwards comes back as a rebooted node, whose agent
// discards the reboot request written while it was down.
void ClearRuntime(const harness::Node& n);

// The heartbeat key of a node's storage client.
std::string HeartbeatKeyOf(const harness::Node& n, const std::string& client);

// The stored cluster state (an empty object when there is none).
nlohmann::json State(harness::Cluster& c);

// The messages in the node's inbox or outbox that are not yet processed, in key order.
std::vector<nlohmann::json> Inbox(harness::Cluster& c, const harness::Node& n);
std::vector<nlohmann::json> Outbox(harness::Cluster& c, const harness::Node& n);
// Every message ever written into the node's inbox that is still stored, processed or not, by
// key (a processed message's value is empty).
std::map<std::string, std::string> InboxKeys(harness::Cluster& c, const harness::Node& n);

// The storage clients that the stored state names for the node ("client_ids"); none while the
// state cannot be read.
std::set<std::string> StoredClients(harness::Cluster& c, const harness::Node& n);

// The storage client that the node's client record names; empty while there is none or it does
// not decode.
std::string RecordedClient(harness::Cluster& c, const harness::Node& n);

// The resources registered on the node in the state.
std::set<std::string> ResourcesOf(const nlohmann::json& state, const harness::Node& n);

// The faults of a settled cluster, one text each (none: settled): every resource of `expected`
// registered on exactly one node or broken, never both, none in transition, no node "pending",
// no resource that was not expected.
std::vector<std::string> CheckSettled(const nlohmann::json& state, const std::set<std::string>& expected);

}  // namespace quorix::e2e
