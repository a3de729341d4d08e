/*
 * Implements the capability list: exact byte matching, a subset test and a size-based equality
 * built on it, an intersection that keeps order, JSON writing that tells an absent list from an
 * empty one, and decoding and comma parsing. Intersection and NewCapabilitiesFromString turn a
 * result without items into an absent list, so writing it gives null rather than []. The two
 * shared lists are function-local statics built on first call.
 */
#include "pkg/quorix/proto/capabilities.h"

#include <algorithm>

#include "pkg/base/json_read.h"
#include "pkg/base/strings.h"

namespace quorix::proto {

std::string Capabilities::ToString() const { return base::Join(items_, ","); }

bool Capabilities::Contain(std::string_view c) const {
  // Linear scan comparing whole strings byte for byte, so neither "PR" nor "p" matches "pr".
  return std::find(items_.begin(), items_.end(), c) != items_.end();
}

bool Capabilities::Include(const Capabilities& other) const {
  return std::all_of(other.items_.begin(), other.items_.end(),
                     [&](const Capability& c) { return Contain(c); });
}

Capabilities Capabilities::Intersection(const Capabilities& other) const {
  std::vector<Capability> common;
  for (const auto& c : items_) {
    if (other.Contain(c)) common.push_back(c);
  }
  if (common.empty()) return Capabilities();
  return Capabilities(std::move(common));
}

bool Capabilities::Equal(const Capabilities& other) const {
  return items_.size() == other.items_.size() && Include(other);
}

void Capabilities::WriteJSON(base::json::Writer& w) const {
  if (!present_) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& c : items_) w.String(c);
  w.EndArray();
}

base::Error DecodeJSON(const base::json::Value& j, Capabilities& out) {
  if (j.is_null()) return {};
  std::vector<Capability> items;
  if (base::Error e = base::json::Decode(j, items)) return e;
  // Decoding into a local vector first leaves out unchanged when the array fails to decode.
  out = Capabilities(std::move(items));
  return {};
}

const Capabilities& CurrentCapabilities() {
  static const Capabilities caps{CapBasic, CapGlobalConfigSyncPeriod, CapAnnotationsGuard,
                                 CapProblemReport, CapSuspendTokens};
  return caps;
}

const Capabilities& DefaultCapabilities() {
  static const Capabilities caps{CapBasic};
  return caps;
}

Capabilities NewCapabilitiesFromString(std::string_view text) {
  std::vector<Capability> items;
  for (auto& item : base::Split(text, ",")) {
    if (!item.empty()) items.push_back(std::move(item));
  }
  if (items.empty()) return Capabilities();
  return Capabilities(std::move(items));
}

}  // namespace quorix::proto
