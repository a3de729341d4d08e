// The runtime annotations that a node keeps current (capabilities, package version, host name),
// the annotation update request built from them, and the guarded patch that the master applies.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/quorix/proto/annotations.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/quorix/proto/messages.h"

namespace quorix::annotations {

// Where the host name comes from; tests inject their own.
using HostnameSource = std::function<base::Result<std::string>()>;

// The operating system's host name.
base::Result<std::string> OSHostname();

// The host name that the node's annotations carry: the source's, or an error when it cannot be
// read or when it holds a control character ("host name %q holds a control character"), which
// the master refuses (the rest of the request would be refused with it).
base::Result<std::string> Hostname(const HostnameSource& source = OSHostname);

// A new map with "node-capabilities" (CurrentCapabilities), "package-version" (PackageVersion)
// and "node-hostname", which is left out when Hostname fails.
proto::Annotations Make(const HostnameSource& hostname = OSHostname);

// Fills req when the runtime annotations differ from orig, the node's annotations in the
// cluster state, and returns true; returns false and leaves req untouched when nothing changed.
// With "ob:nsag" among the cluster capabilities req carries only the changed keys in Annotations
// (req.Annotations is expected empty) and their current values in Guard; otherwise
// req.Annotations becomes all of orig with the changed keys updated. "node-hostname" changes
// only when Hostname succeeds. The node id is the caller's to set.
bool UpdateRuntime(proto::NodeSetAnnotations& req, const proto::Annotations& orig,
                   const proto::Capabilities& caps, const HostnameSource& hostname = OSHostname);

// Applies mod to orig when every guard value equals orig's value of its key (a missing key
// counts as empty text) and returns true; on the first mismatch returns false and changes
// nothing. Keys of mod need not be guarded.
bool Patch(proto::Annotations& orig, const proto::Annotations& guard,
           const proto::Annotations& mod);

// Compares two values of the annotation key: role lists as role lists, capability lists as
// sets, everything else byte for byte.
bool equal(std::string_view key, std::string_view a, std::string_view b);

// The maps hold the same keys, and the values of each key are equal by `equal`.
bool Equal(const proto::Annotations& a, const proto::Annotations& other);

}  // namespace quorix::annotations
