// Capability lists: the protocol features that nodes, tools and stored records have in common.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"

namespace quorix::proto {

// One protocol feature.
using Capability = std::string;

inline constexpr char CapBasic[] = "basic";                 // the baseline protocol
inline constexpr char CapGlobalConfigSyncPeriod[] = "gc:rsp";  // config carries the sync period
inline constexpr char CapAnnotationsGuard[] = "ob:nsag";    // guarded annotation updates
inline constexpr char CapProblemReport[] = "pr";            // problem reports
inline constexpr char CapSuspendTokens[] = "ob:nst";        // suspend and resume carry tokens

// The version text of this build's daemon.
inline constexpr char PackageVersion[] = "1.2.17";

// An ordered list of capabilities used as a set: order is kept where it matters, duplicates are
// not removed. An absent list (the default) and an empty one behave alike, but an absent list
// is written as JSON null and an empty one as [].
class Capabilities {
 public:
  // Absent. Note that Capabilities{} is absent too; an empty list that is present is
  // Capabilities(std::vector<Capability>{}).
  Capabilities() = default;
  Capabilities(std::initializer_list<Capability> items) : items_(items), present_(true) {}
  explicit Capabilities(std::vector<Capability> items)
      : items_(std::move(items)), present_(true) {}

  bool IsAbsent() const { return !present_; }
  const std::vector<Capability>& Items() const { return items_; }

  // The items joined with "," (empty text for an empty list).
  std::string ToString() const;
  bool IsEmpty() const { return items_.empty(); }
  // An item equals c byte for byte.
  bool Contain(std::string_view c) const;
  // Every item of other is contained in this list (true for an empty other).
  bool Include(const Capabilities& other) const;
  // The items of this list, in this list's order, that other contains; absent when none.
  Capabilities Intersection(const Capabilities& other) const;
  // Same number of items, and this list includes other.
  bool Equal(const Capabilities& other) const;

  void WriteJSON(base::json::Writer& w) const;

  // Exact comparison (items in order, and absence); tests use it.
  bool operator==(const Capabilities&) const = default;

 private:
  std::vector<Capability> items_;
  bool present_ = false;
};

// Reads a JSON array of texts; null leaves the list as it is.
base::Error DecodeJSON(const base::json::Value& j, Capabilities& out);

// Every capability of this build, in the order "basic", "gc:rsp", "ob:nsag", "pr", "ob:nst".
const Capabilities& CurrentCapabilities();
// ["basic"]: the capabilities of a cluster without nodes.
const Capabilities& DefaultCapabilities();

// Splits text at every "," and drops empty items (no trimming, repeats kept); a text without a
// non-empty item gives an absent list.
Capabilities NewCapabilitiesFromString(std::string_view text);

}  // namespace quorix::proto
