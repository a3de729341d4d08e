// Mailbox messages: outbox messages (a node or the tool asking the master) and inbox messages
// (the master ordering a node), with every payload and the problem-report request records.
// Both follow the JSON form described in state.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/time.h"
#include "pkg/quorix/proto/annotations.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::proto {

// ======== outbox ========

using OutboxMsgType = std::string;
inline constexpr char OutboxMsgRelocationReply[] = "relocation_reply";
inline constexpr char OutboxMsgResourceList[] = "resource_list";
inline constexpr char OutboxMsgResourceModify[] = "resource_modify";
inline constexpr char OutboxMsgNodeSetAnnotations[] = "node_set_annotations";
inline constexpr char OutboxMsgNodeJoin[] = "node_join";
inline constexpr char OutboxMsgNodeLeave[] = "node_leave";
inline constexpr char OutboxMsgNodeSuspend[] = "node_suspend";
inline constexpr char OutboxMsgNodeResume[] = "node_resume";
inline constexpr char OutboxMsgCleanupBroken[] = "cleanup_broken";

using ResourceOperation = std::string;
inline constexpr char ResourceOperationAdd[] = "resource_operation_add";
inline constexpr char ResourceOperationSet[] = "resource_operation_set";
inline constexpr char ResourceOperationMove[] = "resource_operation_move";
inline constexpr char ResourceOperationDelete[] = "resource_operation_delete";
inline constexpr char ResourceOperationRename[] = "resource_operation_rename";

// "relocation_ok" when the "relocate" script succeeded; anything else is a failure.
using RelocationStatus = std::string;
inline constexpr char RelocationOK[] = "relocation_ok";
inline constexpr char RelocationFatalError[] = "fatal_error";

struct RelocationResult {
  RelocationStatus Status;  // "status", omitted when empty
  std::string Msg;          // "msg", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, RelocationResult& out);

struct RelocationReply {
  std::string SourceNodeId;  // "SourceNodeId", always written: a node id or "broken"
  std::map<std::string, RelocationResult> Results;  // "results", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, RelocationReply& out);

struct ResourceList {
  proto::Resources Resources;  // "resources", omitted when empty
  // "generation", omitted when 0: the generation of the cluster state's item that the sender read
  // before it asked its "enumerate" scripts for the list; 0 (a list of an older sender) when not
  // known. The master leaves alone what changed on the sender after it.
  uint64_t Generation = 0;

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, ResourceList& out);

struct ResourceModify {
  std::string Name;                        // "name", always written
  std::optional<ClusterResource> Resource;  // "resource", omitted when absent
  ResourceOperation Operation;             // "operation", always written
  std::string Source;                      // "source", omitted when empty
  std::string Target;                      // "target", omitted when empty (new id of a rename)

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, ResourceModify& out);

struct NodeSetAnnotations {
  proto::Annotations Annotations;  // "annotations", omitted when empty: the new values
  proto::Annotations Guard;        // "guard", omitted when empty: the values expected now
  std::string NodeId;              // "node_id", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, NodeSetAnnotations& out);

struct NodeJoin {
  proto::Resources Resources;      // "resources", omitted when empty
  proto::Annotations Annotations;  // "annotations", omitted when empty
  std::string NodeAddress;         // "node_address", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, NodeJoin& out);

struct NodeLeave {
  std::string NodeId;  // "node_id", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, NodeLeave& out);

struct NodeSuspend {
  std::string NodeId;                // "node_id", omitted when empty
  std::vector<SuspendToken> Tokens;  // "tokens", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, NodeSuspend& out);

struct NodeResume {
  std::string NodeId;               // "node_id", omitted when empty
  std::vector<std::string> Tokens;  // "tokens", omitted when empty: token ids

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, NodeResume& out);

struct CleanupBroken {
  bool WithoutRelocation = false;  // "without_relocation", omitted when false
  bool DeleteOnFailure = false;    // "delete_on_failure", omitted when false

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, CleanupBroken& out);

// One payload per message type; a message carries the payload of its type.
struct OutboxData {
  std::optional<proto::RelocationReply> RelocationReply;        // "relocation_reply"
  std::optional<proto::ResourceList> ResourceList;              // "resource_list"
  std::optional<proto::ResourceModify> ResourceModify;          // "resource_modify"
  std::optional<proto::NodeSetAnnotations> NodeSetAnnotations;  // "node_set_annotations"
  std::optional<proto::NodeJoin> NodeJoin;                      // "node_join"
  std::optional<proto::NodeLeave> NodeLeave;                    // "node_leave"
  std::optional<proto::NodeSuspend> NodeSuspend;                // "node_suspend"
  std::optional<proto::NodeResume> NodeResume;                  // "node_resume"
  std::optional<proto::CleanupBroken> CleanupBroken;            // "cleanup_broken"

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, OutboxData& out);

// A request of a node or of the tool to the master. Senders set Capabilities to
// CurrentCapabilities().Intersection(cluster capabilities).
struct OutboxMessage {
  proto::Capabilities Capabilities;  // "capabilities", always written (absent as null)
  OutboxMsgType Type;                // "type", omitted when empty
  OutboxData Data;                   // "data", always written

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, OutboxMessage& out);

// An outbox message as the watcher delivers it.
struct OutboxEvent {
  std::string Id;      // message id, from the key
  std::string NodeId;  // sender node id, from the key
  OutboxMessage Msg;
};

// ======== problem-report request records ========

struct NameComparator {
  bool Number = false;           // "number", omitted when false
  bool FixedLengthDate = false;  // "fixed_length_date", omitted when false

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, NameComparator& out);

struct LatestFilenamePolicy {
  std::optional<NameComparator> Comparator;  // "comparator", omitted when absent
  uint64_t Count = 0;                        // "count", omitted when 0

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, LatestFilenamePolicy& out);

struct PlainTimestampParser {
  std::string TimestampRegexp;  // "timestamp_regexp", omitted when empty
  std::string TimestampFormat;  // "format", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, PlainTimestampParser& out);

struct JSONTimestampParser {
  std::string TimestampFieldName;  // "field_name", omitted when empty
  std::string TimestampFormat;     // "format", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, JSONTimestampParser& out);

struct TimestampParser {
  std::optional<PlainTimestampParser> Plain;  // "plain", omitted when absent
  std::optional<JSONTimestampParser> JSON;    // "json", omitted when absent

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, TimestampParser& out);

struct ExactContentPolicy {
  std::optional<proto::TimestampParser> TimestampParser;  // "timestamp_parser", omitted when absent
  base::Time Timestamp;                                   // "timestamp", always written
  base::Duration Before{0};  // "before", integer nanoseconds, omitted when 0

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, ExactContentPolicy& out);

struct FileGroupPolicy {
  std::optional<LatestFilenamePolicy> LatestFilename;  // "latest_filename", omitted when absent
  std::optional<ExactContentPolicy> ExactContent;      // "exact_content", omitted when absent

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, FileGroupPolicy& out);

struct FileGroup {
  std::string GlobPattern;                // "glob_pattern", omitted when empty
  std::string PathRegexp;                 // "path_regexp", omitted when empty
  std::optional<FileGroupPolicy> Policy;  // "policy", omitted when absent

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, FileGroup& out);

struct PRAction {
  std::string OutputName;  // "output_name", omitted when empty
  std::string Content;     // "content" (bytes, written in base64), omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, PRAction& out);

struct ProblemReportRequest {
  // "annotations", omitted when empty: any JSON values, integers kept exact.
  std::map<std::string, base::json::RawValue> Annotations;
  std::vector<std::string> Files;    // "files", omitted when empty: paths
  std::vector<FileGroup> Groups;     // "groups", omitted when empty
  std::vector<PRAction> Actions;     // "actions", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, ProblemReportRequest& out);

// ======== inbox ========

using InboxMsgType = std::string;
inline constexpr char InboxMsgRelocateRequest[] = "relocate_request";
inline constexpr char InboxMsgExecuteRequest[] = "execute_request";
inline constexpr char InboxMsgRebootRequest[] = "reboot_request";
inline constexpr char InboxMsgProblemReportRequest[] = "problem_report_request";

struct RelocateRequest {
  std::string SourceNodeId;    // "source_node_id", omitted when empty: a node id or "broken"
  proto::Resources Resources;  // "resources", omitted when empty

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, RelocateRequest& out);

struct ExecuteRequest {
  std::string WellKnownName;             // "well_known_name", omitted when empty
  std::vector<std::string> Environment;  // "environment", omitted when empty: NAME=value

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, ExecuteRequest& out);

struct RebootRequest {
  std::optional<ExecuteRequest> Execute;              // "execute", omitted when absent
  std::optional<ProblemReportRequest> ProblemReport;  // "problem_report", omitted when absent

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, RebootRequest& out);

struct InboxData {
  std::optional<proto::RelocateRequest> RelocateRequest;            // "relocate_request"
  std::optional<proto::ExecuteRequest> ExecuteRequest;              // "execute_request"
  std::optional<proto::RebootRequest> RebootRequest;                // "reboot_request"
  std::optional<proto::ProblemReportRequest> ProblemReportRequest;  // "problem_report_request"

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, InboxData& out);

// An order of the master to a node.
struct InboxMessage {
  proto::Capabilities Capabilities;  // "capabilities", always written (absent as null)
  InboxMsgType Type;                 // "type", omitted when empty
  InboxData Data;                    // "data", always written

  // Calls filler with the message (it sets the type and the payload) and returns the message.
  InboxMessage& Fill(const std::function<void(InboxMessage&)>& filler) &;
  InboxMessage Fill(const std::function<void(InboxMessage&)>& filler) &&;

  // The receiving node's check: no error for a message that may be executed.
  base::Error Validate() const;

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, InboxMessage& out);

// A message for a node with the given capabilities: CurrentCapabilities() intersected with
// them (absent when nothing is common), no type, no payload.
InboxMessage NewInboxMessage(const proto::Capabilities& target_caps);

// An inbox message as the watcher delivers it.
struct InboxEvent {
  std::string Id;           // message id, from the key
  uint64_t Generation = 0;  // item generation of the message key
  InboxMessage Msg;
};

}  // namespace quorix::proto
