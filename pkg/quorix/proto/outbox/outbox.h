// How the master handles an outbox message: Validate looks at the message alone, Require checks
// it against the cluster state, Process applies it to the state in place. The tool runs Require
// on the state it loaded to refuse early with the same codes and texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::proto::outbox {

enum ErrorCode : int {
  ErrNodeNotRegistered = 1,          // a node named by the request is not registered
  ErrNodeAlreadyRegistered = 2,      // the joining node is already registered
  ErrNodeStateUnexpected = 3,        // a node has a status that the request does not allow
  ErrResourceNotRegistered = 4,      // the resource is not registered on the node
  ErrResourceAlreadyRegistered = 5,  // the resource id is already in use
  ErrInsufficientCapabilities = 6,   // node or cluster capabilities do not allow the request
};

// A request refusal with a code. Some refusals are plain errors without a code.
class Error : public base::ErrorBase {
 public:
  Error(std::string s, ErrorCode c) : s_(std::move(s)), c_(c) {}
  std::string text() const override { return s_; }
  ErrorCode Code() const { return c_; }

 private:
  std::string s_;
  ErrorCode c_;
};

base::Error NewError(ErrorCode code, std::string text);

// Validate's refusal of a message that is not well formed: the text "malformed %q message" (with
// ": " and the reason behind it for a name that holds a control character), the message's type,
// why, and the id of the resource the message names, where it names one (the "name" of a
// "resource_modify"; empty otherwise).
class Malformed : public base::ErrorBase {
 public:
  Malformed(std::string text, std::string type, std::string reason, std::string resourceId)
      : text_(std::move(text)), type_(std::move(type)), reason_(std::move(reason)), resourceId_(std::move(resourceId)) {}
  std::string text() const override { return text_; }
  const std::string& Type() const { return type_; }
  // What the message lacks ("the resource path is empty") or which name it refuses.
  const std::string& Reason() const { return reason_; }
  const std::string& ResourceId() const { return resourceId_; }

 private:
  std::string text_;
  std::string type_;
  std::string reason_;
  std::string resourceId_;
};

// The check of every resource id that a request brings into the state (an add, the resources
// of a join or of a resource list, the new id of a rename): no node holds the id, it is not in
// transition and not broken; otherwise an Error with code ErrResourceAlreadyRegistered that says
// where it is.
base::Error AssertUniqueResource(const ClusterState& state, const std::string& id);

// The message alone: its capabilities, its type and its mandatory payload members, and the names
// it carries. A message that is not well formed is refused with a Malformed.
base::Error Validate(const OutboxMessage& msg);

// The message against the state, sent by the node `sender`; the state is not changed. The
// first failed check is returned (often an Error with a code). A node to which resources are on
// their way may not leave: a plain error names them and says what lets the node leave.
base::Error Require(const OutboxMessage& msg, const std::string& sender, const ClusterState& state);

// The tool's check of a request's outcome: true when the state, read after the master consumed
// the request `msg` of the node `sender`, shows it applied. A node that must be looked up and is
// missing, a payload that is missing, and a type or resource operation without a rule give
// false. Suspend tokens are compared by id; annotations with Equal of package annotations.
bool Expect(const OutboxMessage& msg, const std::string& sender, const ClusterState& state);

// What the master knows of the changes to the resources of a node: true when the resource `id` of
// the node changed after the cluster state of the given generation was stored (a request or an
// evacuation brought it onto the node, took it away, added, deleted, renamed or replaced it
// there), or may have changed as far as the master knows.
using ChangedAfter = std::function<bool(const std::string& node, const std::string& id, uint64_t generation)>;

// Applies the message to the state in place and logs through `log`. Only for a message that
// Validate and Require accepted against this very state: the nodes that Require verified must be
// present. `clock` stamps suspend tokens and broken marks. A resource list leaves out the ids
// new to its sender that are registered elsewhere (AssertUniqueResource), with one warning that
// names them. A resource list that carries the generation of the state it was made from leaves
// alone every id of its sender, listed or held, that `changed` says changed after that
// generation: it neither removes nor adds nor replaces it, and names them in one record; a list
// without a generation, or without `changed`, is applied whole. A node that leaves takes its
// resources with it (Require refuses the leave of a node to which resources are on their way).
base::Error Process(const OutboxMessage& msg, const std::string& sender, ClusterState& state,
                    const logging::Entry& log, const base::Clock& clock = base::RealClock(),
                    const ChangedAfter& changed = nullptr);

}  // namespace quorix::proto::outbox
