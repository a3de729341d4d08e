/*
 * LastRecorded picks which record's client is passed to NodeDownOf. NodeDownOf builds the ordered,
 * distinct list of clients with addDistinct and sets handled through Handled. CountedAs turns the
 * node's cluster status and that outcome into a Counted, which String names. No state is kept
 * between calls.
 */
#include "pkg/heartbeat/node_down.h"

#include <algorithm>

namespace quorix::heartbeat {

namespace {

// Empty ids are skipped, so a missing last recorded client (passed as "") adds nothing; ids keep
// the order in which they were first added.
void addDistinct(std::vector<std::string>& ids, const std::string& id) {
  if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::optional<std::string> LastRecorded(const std::optional<NodeRecord>& boot,
                                        const std::optional<NodeRecord>& client) {
  // Only a strictly newer generation wins: with equal generations the boot record's client is
  // returned.
  if (client && (!boot || client->generation > boot->generation)) return client->clientId;
  if (boot) return boot->clientId;
  return std::nullopt;
}

bool Handled(const proto::ClusterNode& node, const std::vector<std::string>& clientIds) {
  // An empty clientIds passes all_of, so a down node with no known client counts as handled when
  // it is ok and has stored crash clients.
  return node.Status == proto::NodeStatusOK && !node.CrashClientIds.empty() &&
         std::all_of(clientIds.begin(), clientIds.end(),
                     [&](const std::string& id) { return contains(node.CrashClientIds, id); });
}

NodeDown NodeDownOf(const std::optional<CacheEntry>& beat, const std::vector<std::string>& seen,
                    const std::optional<std::string>& lastRecorded, const proto::ClusterNode* node) {
  NodeDown d;
  d.heartbeat = beat ? beat->Status : Status::NotFound;
  const auto addKnown = [&] {
    if (node != nullptr) {
      for (const std::string& id : node->ClientIds) addDistinct(d.clientIds, id);
    }
    for (const std::string& id : seen) addDistinct(d.clientIds, id);
  };
  switch (d.heartbeat) {
    case Status::Ok:
      d.clientIds = {beat->ClientId};
      return d;
    case Status::Lost:
      d.down = true;
      // Example: key lost with client c2, state ids {c1, c2}, seen {c3}, last recorded c1 gives
      // {c2, c1, c3}.
      addDistinct(d.clientIds, beat->ClientId);
      if (beat->Secondary) addDistinct(d.clientIds, beat->Secondary->ClientId);
      addKnown();
      addDistinct(d.clientIds, lastRecorded.value_or(""));
      break;
    default:
      d.down = true;
      addDistinct(d.clientIds, lastRecorded.value_or(""));
      addKnown();
      break;
  }
  // Reached only for down nodes; the Ok case returns earlier with handled left false.
  d.handled = node != nullptr && Handled(*node, d.clientIds);
  return d;
}

Counted CountedAs(const proto::ClusterNode& node, const NodeDown& d, bool recorded) {
  // Suspended and pending are checked before down, so a down node in either status counts as No or
  // Pending.
  if (node.Status == proto::NodeStatusSuspended) return Counted::No;
  if (node.Status == proto::NodeStatusPending) return Counted::Pending;
  if (d.down) return d.handled ? Counted::Handled : Counted::Down;
  // Up: a client that no crash handling of it revoked is up for the count; one its last handling
  // revoked is cut off, until a record of the node names it (a client id given again after a reboot).
  if (!recorded && contains(node.CrashClientIds, d.clientId())) return Counted::RevokedClient;
  return Counted::No;
}

std::string_view String(Counted c) {
  switch (c) {
    case Counted::No:
      return "";
    case Counted::Pending:
      return "pending";
    case Counted::Down:
      return "down";
    case Counted::Handled:
      return "handled";
    case Counted::RevokedClient:
      return "revoked_client";
  }
  return "";
}

}  // namespace quorix::heartbeat
