/*
 * Checks, normalises, renders and edits comma-separated role lists held as text. Items splits the
 * text on every comma and keeps empty items; Validate, Canonicalize, Equal, ToJSON and ToXML all
 * work from that split. AddRole and DeleteRole edit the split items, join them back with commas,
 * and pass the new list through Validate before returning it. Each of the four errors is a
 * function-local static built on its first call, so every call returns the same object.
 */
#include "pkg/quorix/node-roles/node_roles.h"

#include <algorithm>

#include "pkg/base/json_writer.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace quorix::node_roles {

const base::Error& ErrEmptyRole() {
  static const base::Error e = base::NewError("empty role is not allowed");
  return e;
}

const base::Error& ErrAsteriskMustBeFirst() {
  static const base::Error e =
      base::NewError("the asterisk ('*') must be the first item in the list");
  return e;
}

const base::Error& ErrAsteriskCanBeFollowedByTilde() {
  static const base::Error e = base::NewError(
      "the asterisk ('*') can only be followed by excluded roles prefixed with tilde ('~')");
  return e;
}

const base::Error& ErrTildeMustFollowAsterisk() {
  static const base::Error e = base::NewError("excluded rules must follow the asterisk ('*')");
  return e;
}

// Empty items stay in the split: "a,,b" gives three items.
std::vector<std::string> NodeRoles::Items() const { return base::Split(text_, ","); }

base::Error NodeRoles::Validate() const {
  // The empty text is the empty list and is valid, so it is accepted before any splitting.
  if (text_.empty()) return {};
  bool asterisk = false;
  bool plain = false;
  bool excluded = false;
  const auto items = Items();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    // An empty item fails at once, before later items are seen, so "a,,*" gives ErrEmptyRole.
    if (item.empty()) return ErrEmptyRole();
    if (item == "*") {
      // An asterisk anywhere but first fails during the walk, so "~a,*" gives this error rather
      // than the tilde one.
      if (i != 0) return ErrAsteriskMustBeFirst();
      asterisk = true;
    } else if (item.starts_with('~')) {
      excluded = true;
    } else {
      plain = true;
    }
  }
  // The two mixing rules are checked after the walk, plain roles first: "*,~a,b" sets all three
  // flags and gives ErrAsteriskCanBeFollowedByTilde.
  if (asterisk && plain) return ErrAsteriskCanBeFollowedByTilde();
  if (excluded && !asterisk) return ErrTildeMustFollowAsterisk();
  return {};
}

NodeRoles NodeRoles::Canonicalize() const {
  std::vector<std::string> kept;
  for (auto& item : Items()) {
    // Only empty items are dropped, so ",a,,b," becomes "a,b" and ",," becomes "".
    if (!item.empty()) kept.push_back(std::move(item));
  }
  return NodeRoles(base::Join(kept, ","));
}

bool NodeRoles::Equal(const NodeRoles& other) const {
  const auto mine = Items();
  const auto theirs = other.Items();
  // Counts must match, and then each of this list's items need only occur somewhere in the other.
  // This makes the comparison one-sided with duplicates: "a,a" equals "a,b" but "a,b" does not
  // equal "a,a". Items are compared exactly, so "A" is not "a".
  if (mine.size() != theirs.size()) return false;
  return std::all_of(mine.begin(), mine.end(), [&](const std::string& item) {
    return std::find(theirs.begin(), theirs.end(), item) != theirs.end();
  });
}

base::Result<std::string> NodeRoles::ToJSON() const {
  // The empty text is returned as "[]" without using the writer; other lists keep their empty
  // items, such as "a," giving ["a",""].
  if (text_.empty()) return "[]";
  base::json::Writer w;
  w.BeginArray();
  for (const auto& item : Items()) w.String(item);
  w.EndArray();
  return w.Take();
}

base::Result<std::string> NodeRoles::ToXML() const {
  std::string out = "<role_list>";
  // The empty text gives just the opening and closing tags, with no role lines.
  if (!text_.empty()) {
    for (const auto& item : Items()) {
      out += "\n<role>";
      out += base::EscapeXML(item);
      out += "</role>";
    }
  }
  out += "\n</role_list>";
  return out;
}

namespace {

// Returns the list unchanged when it is valid, otherwise the error Validate gave.
base::Result<NodeRoles> validated(NodeRoles roles) {
  if (base::Error err = roles.Validate()) {
    return base::Fail(err);
  }
  return roles;
}

}  // namespace

base::Result<NodeRoles> AddRole(const NodeRoles& list, const std::string& role) {
  // An empty role, or one already present as an item, returns the list as it was without
  // validating it: "a,,b" plus "b" stays "a,,b".
  if (role.empty()) {
    return list;
  }
  std::vector<std::string> items = base::Split(list.str(), ",");
  if (std::find(items.begin(), items.end(), role) != items.end()) {
    return list;
  }
  // The empty-text test comes before items.front(), so front is reached only for a non-empty list.
  // "*,~NFS" plus "NFS" gives "NFS", while "*" plus "~NFS" gives "~NFS", which fails
  // ErrTildeMustFollowAsterisk.
  if (role == "*" || list.str().empty() || items.front() == "*") {
    return validated(NodeRoles(role));
  }
  // The role is appended as one item, commas included: "ISCSI" plus "ISCSI,NFS" gives
  // "ISCSI,ISCSI,NFS".
  items.push_back(role);
  return validated(NodeRoles(base::Join(items, ",")));
}

base::Result<NodeRoles> DeleteRole(const NodeRoles& list, const std::string& role) {
  std::vector<std::string> kept;
  // Every equal item is dropped, so an empty role removes empty items: "a,,b" minus "" gives
  // "a,b". The rest is validated, so deleting "*" from "*,~NFS" fails.
  for (std::string& item : base::Split(list.str(), ",")) {
    if (item != role) kept.push_back(std::move(item));
  }
  return validated(NodeRoles(base::Join(kept, ",")));
}

}  // namespace quorix::node_roles
