// Role lists of nodes: the roles a node may take, handed to the "schedule" script.
//
// Syntax: items separated by ","; an item is a role name, "*" (every role) or an excluded role
// "~name". A list is either plain role names, or "*" followed by excluded roles only. The empty
// text is the empty list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quorix::node_roles {

// The role list errors, each one fixed object that callers compare with Error::Is.
const base::Error& ErrEmptyRole();                     // "empty role is not allowed"
const base::Error& ErrAsteriskMustBeFirst();           // "the asterisk ('*') must be ..."
const base::Error& ErrAsteriskCanBeFollowedByTilde();  // "the asterisk ('*') can only be ..."
const base::Error& ErrTildeMustFollowAsterisk();       // "excluded rules must follow ..."

class NodeRoles {
 public:
  NodeRoles() = default;
  explicit NodeRoles(std::string text) : text_(std::move(text)) {}

  const std::string& str() const { return text_; }

  // None for a valid list (the empty list is valid), else one of the four errors. An empty
  // item or a misplaced asterisk found while walking the items wins; then a plain role after
  // the asterisk; then an excluded role without it.
  base::Error Validate() const;
  // The list without empty items.
  NodeRoles Canonicalize() const;
  // Both lists have the same number of items and every item of this list occurs in other.
  bool Equal(const NodeRoles& other) const;
  // "[]" for the empty list, else a compact JSON array of the items (empty items included).
  base::Result<std::string> ToJSON() const;
  // "<role_list>", one "<role>item</role>" line per item, "</role_list>", separated by
  // newlines; the items are XML-escaped.
  base::Result<std::string> ToXML() const;

 private:
  std::vector<std::string> Items() const;

  std::string text_;
};

// The command-line tool's list edits. The role is always one item as a whole, commas included.
//
// AddRole: an empty role, or a role that is an item already, gives the list unchanged and not
// validated; the role "*", an empty list or a list that begins with "*" gives the role alone;
// otherwise the role is appended. The result is validated and the validation's error returned.
base::Result<NodeRoles> AddRole(const NodeRoles& list, const std::string& role);
// Drops every item equal to the role and validates the rest.
base::Result<NodeRoles> DeleteRole(const NodeRoles& list, const std::string& role);

}  // namespace quorix::node_roles
