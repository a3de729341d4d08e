/*
 * Implements equality, cloning and JSON writing and reading for the cluster state record and its
 * parts. It also provides helpers for node client ids, the three-level transition map and the
 * shared capability set. Each WriteJSON opens an object and emits members in field order through
 * the detail helpers, where OmitEmpty drops empty values and Always writes them regardless. Each
 * DecodeJSON chains Reader::Read calls and returns the reader's error. ClusterNode decoding also
 * turns an older single "client_id" member into the client id list.
 */
#include "pkg/quorix/proto/state.h"

#include <algorithm>

#include "pkg/base/json_read.h"
#include "pkg/quorix/proto/json_fields.h"

namespace quorix::proto {

using base::json::Writer;
using detail::Reader;

// ---- broken marks ----

bool BrokenEntry::IsEqual(const BrokenEntry& other) const {
  return Msg == other.Msg && Timestamp.Equal(other.Timestamp);
}

bool Broken::IsEqual(const Broken& other) const {
  // The base comparison checks the message and time, and this adds the flag, so two marks that
  // differ only in DeleteOnRelocationFailure are unequal.
  return BrokenEntry::IsEqual(other) && DeleteOnRelocationFailure == other.DeleteOnRelocationFailure;
}

void Broken::WriteJSON(Writer& w) const {
  w.BeginObject();
  detail::OmitEmpty(w, "msg", Msg);
  // Because the timestamp uses Always, a mark with a zero time and no message is still written
  // with its timestamp.
  detail::Always(w, "timestamp", Timestamp);
  detail::OmitEmpty(w, "delete_on_relocation_failure", DeleteOnRelocationFailure);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, Broken& out) {
  return Reader(j, "Broken")
      .Read("msg", out.Msg)
      .Read("timestamp", out.Timestamp)
      .Read("delete_on_relocation_failure", out.DeleteOnRelocationFailure)
      .error();
}

// ---- resources ----

bool ClusterResource::IsEqual(const ClusterResource& other) const {
  return Path == other.Path && Priority == other.Priority;
}

void ClusterResource::SetBroken(std::string msg, const base::Clock& clock) {
  // An existing mark is reused instead of being reset, which is how its flag survives a repeated
  // SetBroken.
  if (!Broken.has_value()) Broken.emplace();
  Broken->Msg = std::move(msg);
  // The time comes from the passed clock, so a fake clock in tests gives an exact, checkable
  // timestamp.
  Broken->Timestamp = clock.Now();
}

void ClusterResource::WriteJSON(Writer& w) const {
  w.BeginObject();
  detail::OmitEmpty(w, "priority", Priority);
  detail::OmitEmpty(w, "path", Path);
  // An absent optional is left out. A present but empty mark is still written as an object holding
  // its timestamp.
  detail::OmitEmpty(w, "broken", Broken);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, ClusterResource& out) {
  return Reader(j, "ClusterResource")
      .Read("priority", out.Priority)
      .Read("path", out.Path)
      .Read("broken", out.Broken)
      .error();
}

// ---- suspend tokens ----

void SuspendToken::WriteJSON(Writer& w) const {
  w.BeginObject();
  detail::OmitEmpty(w, "id", Id);
  detail::OmitEmpty(w, "description", Description);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, SuspendToken& out) {
  return Reader(j, "SuspendToken").Read("id", out.Id).Read("description", out.Description).error();
}

void NodeSuspendToken::WriteJSON(Writer& w) const {
  w.BeginObject();
  detail::OmitEmpty(w, "id", Id);
  detail::OmitEmpty(w, "description", Description);
  // The base members are written here instead of calling SuspendToken::WriteJSON, because that
  // call would close its own object before the timestamp could be added.
  detail::Always(w, "timestamp", Timestamp);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, NodeSuspendToken& out) {
  return Reader(j, "NodeSuspendToken")
      .Read("id", out.Id)
      .Read("description", out.Description)
      .Read("timestamp", out.Timestamp)
      .error();
}

// ---- nodes ----

ClusterNode ClusterNode::Clone() const {
  ClusterNode n;
  n.Resources = Resources;
  // Annotations are copied through their own Clone, so changes to the copy's annotations leave the
  // original unchanged.
  n.Annotations = Annotations.Clone();
  n.Address = Address;
  n.Status = Status;
  n.PendingClientId = PendingClientId;
  n.ClientIds = ClientIds;
  n.CrashClientIds = CrashClientIds;
  n.EndedClientId = EndedClientId;
  n.BackGeneration = BackGeneration;
  n.ExpiredClientId = ExpiredClientId;
  n.ExpiredGeneration = ExpiredGeneration;
  return n;
}

void ClusterNode::WriteJSON(Writer& w) const {
  w.BeginObject();
  detail::OmitEmpty(w, "resources", Resources);
  detail::OmitEmpty(w, "annotations", Annotations);
  detail::OmitEmpty(w, "address", Address);
  detail::OmitEmpty(w, "status", Status);
  detail::OmitEmpty(w, "pending_client_id", PendingClientId);
  detail::OmitEmpty(w, "suspend_tokens", SuspendTokens);
  detail::OmitEmpty(w, "client_ids", ClientIds);
  detail::OmitEmpty(w, "crash_client_ids", CrashClientIds);
  detail::OmitEmpty(w, "ended_client_id", EndedClientId);
  detail::OmitEmpty(w, "back_generation", BackGeneration);
  detail::OmitEmpty(w, "expired_client_id", ExpiredClientId);
  detail::OmitEmpty(w, "expired_generation", ExpiredGeneration);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, ClusterNode& out) {
  std::string seenBefore;  // "client_id" of a state written before the list
  base::Error err = Reader(j, "ClusterNode")
                        .Read("resources", out.Resources)
                        .Read("annotations", out.Annotations)
                        .Read("address", out.Address)
                        .Read("status", out.Status)
                        .Read("pending_client_id", out.PendingClientId)
                        .Read("suspend_tokens", out.SuspendTokens)
                        .Read("client_id", seenBefore)
                        .Read("client_ids", out.ClientIds)
                        .Read("crash_client_ids", out.CrashClientIds)
                        .Read("ended_client_id", out.EndedClientId)
                        .Read("back_generation", out.BackGeneration)
                        .Read("expired_client_id", out.ExpiredClientId)
                        .Read("expired_generation", out.ExpiredGeneration)
                        .error();
  // The older id is used only when decoding succeeded and the list is empty or missing. When both
  // members are present the list wins: client_id 5 with client_ids [6,7] gives [6,7].
  if (!err && out.ClientIds.empty() && !seenBefore.empty()) out.ClientIds.push_back(std::move(seenBefore));
  return err;
}

bool AddClientId(ClusterNode& node, const std::string& clientId) {
  std::vector<std::string>& ids = node.ClientIds;
  // Empty ids and ids already listed are refused without a change. The linear search keeps the
  // order in which ids were first seen and sets no size limit.
  if (clientId.empty() || std::find(ids.begin(), ids.end(), clientId) != ids.end()) return false;
  ids.push_back(clientId);
  return true;
}

ClusterNode NewClusterNode(std::string address, proto::Annotations annotations,
                           proto::Resources resources) {
  ClusterNode n;
  n.Resources = std::move(resources);
  n.Annotations = std::move(annotations);
  n.Address = std::move(address);
  // Only Status is set beyond the arguments. Client ids, crash data and tokens keep their empty
  // defaults.
  n.Status = NodeStatusOK;
  return n;
}

// ---- transition ----

void Transition::Add(const std::string& source, const std::string& target,
                     proto::Resources resources) {
  (*this)[target][source] = std::move(resources);
}

void Transition::Delete(const std::string& res_id, const std::string& source_node_id,
                        const std::string& target_node_id) {
  auto target = find(target_node_id);
  if (target == end()) return;
  auto source = target->second.find(source_node_id);
  if (source == target->second.end()) return;
  source->second.erase(res_id);
  // Pruning empty levels means that an empty() check on the whole transition reports whether any
  // (target, source) entry is left.
  if (source->second.empty()) target->second.erase(source);
  if (target->second.empty()) erase(target);
}

const ClusterResource* Transition::GetResource(const std::string& res_id,
                                               const std::string& source_node_id,
                                               const std::string& target_node_id) const {
  auto target = find(target_node_id);
  if (target == end()) return nullptr;
  auto source = target->second.find(source_node_id);
  if (source == target->second.end()) return nullptr;
  auto res = source->second.find(res_id);
  if (res == source->second.end()) return nullptr;
  return &res->second;
}

// A linear scan over every target and source, including the "broken" pseudo-source.
bool Transition::ResourceExists(const std::string& res_id) const {
  for (const auto& [target, sources] : *this) {
    for (const auto& [source, resources] : sources) {
      if (resources.contains(res_id)) return true;
    }
  }
  return false;
}

bool Transition::Complete(const std::string& source_node_id) const {
  for (const auto& [target, sources] : *this) {
    auto it = sources.find(source_node_id);
    // An unknown source counts as complete, and so does a source whose resource map under a target
    // is empty.
    if (it != sources.end() && !it->second.empty()) return false;
  }
  return true;
}

void Transition::WriteJSON(Writer& w) const {
  // The underlying nested map is written directly, so a transition is a plain object keyed by
  // target id with no wrapping member.
  detail::WriteValue(w, static_cast<const map&>(*this));
}

base::Error DecodeJSON(const base::json::Value& j, Transition& out) {
  // Decoding goes through the base map type, so the generic map decoder fills all three levels.
  return base::json::Decode(j, static_cast<Transition::map&>(out));
}

// ---- lockout ----

void LockoutState::WriteJSON(Writer& w) const {
  w.BeginObject();
  detail::OmitEmpty(w, "type", Type);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, LockoutState& out) {
  return Reader(j, "LockoutState").Read("type", out.Type).error();
}

LockoutState NewLockoutState() { return LockoutState{LockoutNone}; }

// ---- cluster state ----

void ClusterState::UpdateCapabilities() {
  // With no nodes there is nothing to intersect, so the defaults are used instead of an empty set.
  if (Nodes.empty()) {
    Capabilities = DefaultCapabilities();
    return;
  }
  auto it = Nodes.begin();
  // The first node's set is the starting point and each further node narrows it. The result keeps
  // the first node's order, and a single node without the annotation empties the whole set.
  proto::Capabilities caps = it->second.Annotations.GetCapabilities();
  for (++it; it != Nodes.end(); ++it) {
    caps = caps.Intersection(it->second.Annotations.GetCapabilities());
  }
  Capabilities = std::move(caps);
}

void ClusterState::WriteJSON(Writer& w) const {
  w.BeginObject();
  // Always written, so an empty capability set appears as null and is never dropped.
  detail::Always(w, "capabilities", Capabilities);
  detail::OmitEmpty(w, "nodes", Nodes);
  detail::OmitEmpty(w, "broken", Broken);
  detail::OmitEmpty(w, "transition", Transition);
  detail::OmitEmpty(w, "lockout", Lockout);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, ClusterState& out) {
  return Reader(j, "ClusterState")
      .Read("capabilities", out.Capabilities)
      .Read("nodes", out.Nodes)
      .Read("broken", out.Broken)
      .Read("transition", out.Transition)
      .Read("lockout", out.Lockout)
      .error();
}

// A default-constructed state has absent capabilities and no lockout. Setting both here makes a
// fresh state write {"capabilities":["basic"],"lockout":{"type":"none"}}.
ClusterState NewClusterState() {
  ClusterState s;
  s.Capabilities = DefaultCapabilities();
  s.Lockout = NewLockoutState();
  return s;
}

}  // namespace quorix::proto
