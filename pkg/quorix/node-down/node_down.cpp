/*
 * Builds the facts for one node from a heartbeat watcher (its cache entry plus every client it
 * saw) or from the store's live keys, then reads them by one rule. Both builders fold in the
 * state's expired key through stored() and keep the candidate that ended later with takeLater.
 * NodeDownOf filters and orders client ids through ExpiredInUse, Settled, LastRecorded and
 * deleted, and CountedAs maps its outcome to a Counted value. Every id list is built with
 * addDistinct, so lists keep first-added order without duplicates, and no function keeps state
 * between calls.
 */
#include "pkg/quorix/node-down/node_down.h"

#include <algorithm>
#include <limits>

namespace quorix::node_down {

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void addDistinct(std::vector<std::string>& ids, const std::string& id) {
  // Empty ids are dropped, so an unset id from a record or the state never enters a list.
  if (!id.empty() && !contains(ids, id)) ids.push_back(id);
}

// The client ended in order: a watcher saw its key deleted, or the master that released the node
// did ("ended_client_id").
bool deleted(const Facts& f, const std::string& id) {
  // The !id.empty() check keeps an empty id from matching an unset EndedClientId.
  return (f.node != nullptr && !id.empty() && f.node->EndedClientId == id) ||
         std::any_of(f.ended.begin(), f.ended.end(), [&](const heartbeat::KeyEntry& e) {
           return e.ClientId == id && e.Status == heartbeat::Status::NotFound;
         });
}

bool live(const Facts& f, const std::string& id) {
  return std::any_of(f.live.begin(), f.live.end(), [&](const heartbeat::KeyEntry& e) { return e.ClientId == id; });
}

// The node's expired key in use as the state has it.
std::optional<heartbeat::KeyEntry> stored(const proto::ClusterNode* node) {
  if (node == nullptr || node->ExpiredClientId.empty()) return std::nullopt;
  // A synthetic entry with no key name and status Lost, whose generation is the state's
  // "expired_generation".
  return heartbeat::KeyEntry{"", heartbeat::Status::Lost, node->ExpiredClientId, node->ExpiredGeneration};
}

void takeLater(std::optional<heartbeat::KeyEntry>& into, const std::optional<heartbeat::KeyEntry>& e) {
  // The strict comparison keeps the entry already held on a tie, so in FromWatcher the watcher's
  // Expired wins over the state's at equal generation.
  if (e && (!into || e->LastSeenGeneration > into->LastSeenGeneration)) into = e;
}

}  // namespace

Facts FromWatcher(const std::optional<heartbeat::CacheEntry>& beat, const std::vector<heartbeat::KeyEntry>& clients,
                  const proto::ClusterNode* node) {
  Facts f;
  f.node = node;
  // Only an Ok or Lost beat enters live or lost; with any other status the beat contributes just
  // its Expired.
  if (beat && beat->Status == heartbeat::Status::Ok) {
    f.live.push_back(static_cast<const heartbeat::KeyEntry&>(*beat));
  } else if (beat && beat->Status == heartbeat::Status::Lost) {
    f.lost = static_cast<const heartbeat::KeyEntry&>(*beat);
  }
  // Clients that are not Ok go to ended whatever their status. An Ok client joins live only if no
  // live entry has its id, so the beat's key stays first.
  for (const heartbeat::KeyEntry& c : clients) {
    if (c.Status != heartbeat::Status::Ok) {
      f.ended.push_back(c);
    } else if (!live(f, c.ClientId)) {
      f.live.push_back(c);
    }
  }
  if (beat) takeLater(f.expired, beat->Expired);
  takeLater(f.expired, stored(node));
  return f;
}

Facts FromStore(const std::vector<heartbeat::KeyEntry>& keys, const proto::ClusterNode* node) {
  Facts f;
  f.node = node;
  for (const heartbeat::KeyEntry& k : keys) {
    // Deduplicating by client id keeps each client's first key, which is its oldest since the keys
    // come oldest first.
    if (!live(f, k.ClientId)) f.live.push_back(k);
  }
  f.expired = stored(node);
  return f;
}

std::optional<std::string> LastRecorded(const std::optional<NodeRecord>& boot, const std::optional<NodeRecord>& client) {
  // The client record wins only with a strictly higher generation; on a tie the boot record's
  // client is taken.
  if (client && (!boot || client->generation > boot->generation)) return client->clientId;
  if (boot) return boot->clientId;
  return std::nullopt;
}

bool Recorded(const Facts& f, const std::string& clientId) {
  return (f.boot && f.boot->clientId == clientId) || (f.client && f.client->clientId == clientId);
}

bool Handled(const proto::ClusterNode& node, const std::vector<std::string>& clientIds) {
  // An empty CrashClientIds never counts as handled, even for an empty clientIds, where all_of
  // alone would return true.
  return node.Status == proto::NodeStatusOK && !node.CrashClientIds.empty() &&
         std::all_of(clientIds.begin(), clientIds.end(),
                     [&](const std::string& id) { return contains(node.CrashClientIds, id); });
}

bool Settled(const proto::ClusterNode* node, const heartbeat::KeyEntry& expired) {
  // An unregistered node (null) never settles an expired client.
  return node != nullptr &&
         (contains(node->CrashClientIds, expired.ClientId) || expired.LastSeenGeneration <= node->BackGeneration);
}

// Example: BackGeneration 5 with CrashClientIds {a}; ended holds Lost a at 9 and Lost b at 7. Then
// ends=9 and before=6, so min gives 6 and the result is max(5, recorded, 6), which is 8 if
// recorded is 8.
uint64_t BackGeneration(const proto::ClusterNode& node, const Facts& f, uint64_t recorded) {
  uint64_t ends = 0;
  uint64_t before = std::numeric_limits<uint64_t>::max();
  const auto take = [&](const heartbeat::KeyEntry& c) {
    if (contains(node.CrashClientIds, c.ClientId)) {
      ends = std::max(ends, c.LastSeenGeneration);
    } else if (c.LastSeenGeneration > node.BackGeneration) {
      // LastSeenGeneration is above BackGeneration here, so it is at least 1 and the subtraction
      // cannot wrap.
      before = std::min(before, c.LastSeenGeneration - 1);
    }
  };
  for (const heartbeat::KeyEntry& c : f.ended) {
    if (c.Status == heartbeat::Status::Lost) take(c);
  }
  if (f.expired) take(*f.expired);
  // With no revoked client's end, ends stays 0, the min is 0, and the result is BackGeneration or
  // recorded.
  return std::max({node.BackGeneration, recorded, std::min(ends, before)});
}

std::vector<std::string> Kept(const Facts& f) {
  std::vector<std::string> out;
  for (const heartbeat::KeyEntry& c : f.live) addDistinct(out, c.ClientId);
  for (const heartbeat::KeyEntry& c : f.ended) {
    if (c.Status == heartbeat::Status::Lost && !Settled(f.node, c)) addDistinct(out, c.ClientId);
  }
  return out;
}

std::optional<heartbeat::KeyEntry> ExpiredInUse(const Facts& f) {
  if (!f.expired || live(f, f.expired->ClientId) || Settled(f.node, *f.expired)) return std::nullopt;
  for (const heartbeat::KeyEntry& c : f.live) {
    if (Recorded(f, c.ClientId)) return std::nullopt;
  }
  // A record written after the expired key ended that names another client shows the node moved
  // on, so the expired key no longer counts.
  for (const std::optional<NodeRecord>* r : {&f.boot, &f.client}) {
    if (*r && (*r)->generation > f.expired->LastSeenGeneration && (*r)->clientId != f.expired->ClientId) {
      return std::nullopt;
    }
  }
  return f.expired;
}

NodeDown NodeDownOf(const Facts& f) {
  NodeDown d;
  // An expired key is considered only while some key is live; with none live, the node is down for
  // lack of a key.
  const std::optional<heartbeat::KeyEntry> expired = f.live.empty() ? std::nullopt : ExpiredInUse(f);
  if (!f.live.empty() && !expired) {
    d.heartbeat = heartbeat::Status::Ok;
    d.clientIds = {f.live.front().ClientId};
    d.otherUp = std::any_of(f.live.begin() + 1, f.live.end(), [&](const heartbeat::KeyEntry& c) {
      return f.node == nullptr || !contains(f.node->CrashClientIds, c.ClientId) || Recorded(f, c.ClientId);
    });
    return d;
  }
  d.down = true;
  d.expiredInUse = expired.has_value();
  d.heartbeat = !f.live.empty() ? heartbeat::Status::Ok : f.lost ? heartbeat::Status::Lost : heartbeat::Status::NotFound;
  // The lost key's client first, then every other client the node may still run with.
  if (expired) addDistinct(d.clientIds, expired->ClientId);
  if (f.lost) addDistinct(d.clientIds, f.lost->ClientId);
  for (const heartbeat::KeyEntry& c : f.live) addDistinct(d.clientIds, c.ClientId);
  const std::optional<std::string> last = LastRecorded(f.boot, f.client);
  // noKey is taken before the node's ClientIds are added, so the last recorded client goes ahead
  // of them only when no key gave a client.
  const bool noKey = d.clientIds.empty();
  if (noKey && last && !deleted(f, *last)) addDistinct(d.clientIds, *last);
  if (f.node != nullptr) {
    for (const std::string& id : f.node->ClientIds) {
      if (!deleted(f, id)) addDistinct(d.clientIds, id);
    }
  }
  for (const heartbeat::KeyEntry& c : f.ended) {
    if (c.Status == heartbeat::Status::Lost && !Settled(f.node, c)) addDistinct(d.clientIds, c.ClientId);
  }
  // A last recorded client that ended in order is still added when nothing else is left to cut
  // off.
  if (last && (!deleted(f, *last) || d.clientIds.empty())) addDistinct(d.clientIds, *last);
  // Every client of it ended in order: "revoke" meets the last that did, and the node's
  // resources may move (a node without its storage mount runs nothing of the storage cluster).
  for (auto c = f.ended.rbegin(); d.clientIds.empty() && c != f.ended.rend(); ++c) {
    if (c->Status == heartbeat::Status::NotFound) addDistinct(d.clientIds, c->ClientId);
  }
  // Set only when the last recorded client was left out, which happens only if it was deleted and
  // other clients were found.
  if (last && !contains(d.clientIds, *last)) d.endedInOrder = *last;
  d.handled = f.node != nullptr && Handled(*f.node, d.clientIds);
  return d;
}

Counted CountedAs(const proto::ClusterNode& node, const NodeDown& d, bool recorded) {
  // Suspended and Pending are checked before the rule's outcome, so they override down, handled
  // and up alike.
  if (node.Status == proto::NodeStatusSuspended) return Counted::No;
  if (node.Status == proto::NodeStatusPending) return Counted::Pending;
  if (d.down) {
    if (d.handled) return Counted::Handled;
    return d.expiredInUse ? Counted::ExpiredClient : Counted::Down;
  }
  // Up: a client that no crash handling of it revoked is up for the count; one its last handling
  // revoked is cut off, until a record of the node names it (a client id given again after a reboot),
  // and counts unless another client of the node is up beside it.
  if (!recorded && !d.otherUp && contains(node.CrashClientIds, d.clientId())) return Counted::RevokedClient;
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
    case Counted::ExpiredClient:
      return "expired_client";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace quorix::node_down
