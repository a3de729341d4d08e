// Node annotations: a map from text key to text value attached to a registered node.
#pragma once

#include <map>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::proto {

// Keys used by the system.
inline constexpr char AnnotationNodeCapabilities[] = "node-capabilities";  // ToString of caps
inline constexpr char AnnotationPackageVersion[] = "package-version";      // PackageVersion
inline constexpr char AnnotationNodeHostname[] = "node-hostname";          // host name
inline constexpr char AnnotationNodeRoles[] = "node-roles";                // role list
inline constexpr char AnnotationNodeDisableRoles[] = "node-disable-roles";  // "yes" or "no"

// An absent map and a map without entries are the same thing here: both are an empty map.
class Annotations : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  bool IsEmpty() const { return empty(); }
  Annotations Clone() const { return *this; }
  // The "node-capabilities" value parsed by NewCapabilitiesFromString; absent without the key.
  Capabilities GetCapabilities() const;
  void SetCapabilities(const Capabilities& caps);
  void EnableRoles();   // "node-disable-roles" = "no"
  void DisableRoles();  // "node-disable-roles" = "yes"
  // False when "node-disable-roles" is missing, "" or "no" (case-sensitive); true otherwise.
  bool AreRolesDisabled() const;

  void WriteJSON(base::json::Writer& w) const;
};

base::Error DecodeJSON(const base::json::Value& j, Annotations& out);

}  // namespace quorix::proto
