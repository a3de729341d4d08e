/*
 * Accessors on a node's annotation map. Capabilities and the disable-roles flag are kept as text
 * values under fixed keys, and JSON encoding and decoding handle Annotations as its plain string
 * map.
 */
#include "pkg/quorix/proto/annotations.h"

#include "pkg/base/json_read.h"
#include "pkg/quorix/proto/json_fields.h"

namespace quorix::proto {

Capabilities Annotations::GetCapabilities() const {
  auto it = find(AnnotationNodeCapabilities);
  // A missing key gives default Capabilities without any parsing.
  if (it == end()) return Capabilities();
  return NewCapabilitiesFromString(it->second);
}

void Annotations::SetCapabilities(const Capabilities& caps) {
  (*this)[AnnotationNodeCapabilities] = caps.ToString();
}

void Annotations::EnableRoles() { (*this)[AnnotationNodeDisableRoles] = "no"; }

void Annotations::DisableRoles() { (*this)[AnnotationNodeDisableRoles] = "yes"; }

bool Annotations::AreRolesDisabled() const {
  auto it = find(AnnotationNodeDisableRoles);
  // Any value other than "" and "no" counts as disabled, for example "yes" or "No".
  return it != end() && !it->second.empty() && it->second != "no";
}

void Annotations::WriteJSON(base::json::Writer& w) const {
  // The cast makes the generic string-map writer handle the annotations.
  detail::WriteValue(w, static_cast<const std::map<std::string, std::string>&>(*this));
}

base::Error DecodeJSON(const base::json::Value& j, Annotations& out) {
  return base::json::Decode(j, static_cast<std::map<std::string, std::string>&>(out));
}

}  // namespace quorix::proto
