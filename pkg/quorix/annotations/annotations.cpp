/*
 * Builds, compares and patches node annotations. Make and UpdateRuntime both draw on the same
 * three runtime values: current capabilities, package version, and a host name filtered through
 * Hostname. RuntimeDifference lists which of those three keys differ from the stored map.
 * UpdateRuntime turns that list into either a guarded request or a full copy of the map. Patch
 * checks a guard with the key-aware equal before it writes anything.
 */
#include "pkg/quorix/annotations/annotations.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "pkg/base/quote.h"
#include "pkg/quorix/node-roles/node_roles.h"
#include "pkg/quorix/proto/names.h"

namespace quorix::annotations {

base::Result<std::string> OSHostname() {
  char buf[HOST_NAME_MAX + 1];
  if (gethostname(buf, sizeof buf) != 0) return base::Fail(base::NewSyscallError("gethostname", errno));
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

base::Result<std::string> Hostname(const HostnameSource& source) {
  base::Result<std::string> name = source();
  // Errors from the source pass through unchanged; only a name that was read is checked.
  if (name && proto::HasControlCharacter(*name)) {
    return base::Fail(base::Errorf("host name {} holds a control character", base::Quote(*name)));
  }
  return name;
}

proto::Annotations Make(const HostnameSource& hostname) {
  proto::Annotations a;
  a[proto::AnnotationNodeCapabilities] = proto::CurrentCapabilities().ToString();
  a[proto::AnnotationPackageVersion] = proto::PackageVersion;
  // A failed or refused host name leaves the key out rather than failing the whole map.
  if (auto name = Hostname(hostname)) a[proto::AnnotationNodeHostname] = std::move(*name);
  return a;
}

namespace {

// The runtime annotations that differ from orig: key and new value, in a fixed order.
std::vector<std::pair<std::string, std::string>> RuntimeDifference(
    const proto::Annotations& orig, const HostnameSource& hostname) {
  std::vector<std::pair<std::string, std::string>> diff;
  const auto value = [&](const char* key) -> std::string {
    auto it = orig.find(key);
    return it == orig.end() ? std::string() : it->second;
  };
  const proto::Capabilities& current = proto::CurrentCapabilities();
  // Capabilities are compared parsed, so a different order is no change; a missing key parses from
  // empty text and so counts as changed.
  if (!proto::NewCapabilitiesFromString(value(proto::AnnotationNodeCapabilities)).Equal(current)) {
    diff.emplace_back(proto::AnnotationNodeCapabilities, current.ToString());
  }
  if (value(proto::AnnotationPackageVersion) != proto::PackageVersion) {
    diff.emplace_back(proto::AnnotationPackageVersion, proto::PackageVersion);
  }
  auto name = Hostname(hostname);
  // Without a host name the host key is never reported, whether it is stored or not.
  if (!name) return diff;
  auto it = orig.find(proto::AnnotationNodeHostname);
  if (it == orig.end() || it->second != *name) {
    diff.emplace_back(proto::AnnotationNodeHostname, std::move(*name));
  }
  return diff;
}

}  // namespace

bool UpdateRuntime(proto::NodeSetAnnotations& req, const proto::Annotations& orig,
                   const proto::Capabilities& caps, const HostnameSource& hostname) {
  auto diff = RuntimeDifference(orig, hostname);
  if (diff.empty()) return false;
  // The guard is rebuilt from scratch; a key absent from orig is guarded with empty text, which
  // Patch takes to match a missing key.
  if (caps.Contain(proto::CapAnnotationsGuard)) {
    req.Guard = proto::Annotations();
    for (auto& [key, value] : diff) {
      auto it = orig.find(key);
      req.Guard[key] = it == orig.end() ? std::string() : it->second;
      req.Annotations[key] = std::move(value);
    }
  } else {
    // Without the guard capability the whole map is sent, so keys such as roles survive the
    // overwrite.
    req.Annotations = orig.Clone();
    for (auto& [key, value] : diff) req.Annotations[key] = std::move(value);
  }
  return true;
}

bool equal(std::string_view key, std::string_view a, std::string_view b) {
  if (key == proto::AnnotationNodeRoles) {
    return node_roles::NodeRoles(std::string(a)).Equal(node_roles::NodeRoles(std::string(b)));
  }
  if (key == proto::AnnotationNodeCapabilities) {
    return proto::NewCapabilitiesFromString(a).Equal(proto::NewCapabilitiesFromString(b));
  }
  return a == b;
}

bool Equal(const proto::Annotations& a, const proto::Annotations& other) {
  // Equal sizes plus finding every key of other in a proves the key sets match, since map keys are
  // unique.
  if (a.size() != other.size()) return false;
  for (const auto& [key, value] : other) {
    auto it = a.find(key);
    if (it == a.end() || !annotations::equal(key, it->second, value)) return false;
  }
  return true;
}

bool Patch(proto::Annotations& orig, const proto::Annotations& guard,
           const proto::Annotations& mod) {
  // Every guard is checked before any write, so a mismatch leaves orig exactly as it was.
  for (const auto& [key, expected] : guard) {
    auto it = orig.find(key);
    const std::string_view current = it == orig.end() ? std::string_view() : it->second;
    if (!annotations::equal(key, expected, current)) return false;
  }
  // Keys of mod overwrite or insert; keys not in mod keep their values.
  for (const auto& [key, value] : mod) orig[key] = value;
  return true;
}

}  // namespace quorix::annotations
