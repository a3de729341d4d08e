/*
 * Writes and reads the outbox and inbox message records and the problem-report request records
 * they carry. Each record pairs a WriteJSON that applies every member's omit rule from
 * json_fields.h with a DecodeJSON that reads the same keys through a case-insensitive
 * ObjectReader, so a written record reads back unchanged. Nested records recurse through the same
 * pairs. PRAction is read by hand because its bytes travel as base64 text. InboxMessage adds
 * construction from a target's capabilities, chained filling and a check of type against payload.
 */
#include "pkg/quorix/proto/messages.h"

#include "pkg/base/base64.h"
#include "pkg/base/json_read.h"
#include "pkg/base/quote.h"
#include "pkg/quorix/proto/json_fields.h"

namespace quorix::proto {

using base::json::ObjectReader;
using base::json::Writer;
using detail::Reader;
using detail::Always;
using detail::OmitEmpty;

// ======== outbox payloads ========

void RelocationResult::WriteJSON(Writer& w) const {
  // Every member of the records below goes through Always or OmitEmpty; that choice decides
  // whether a member reappears when empty, and DecodeJSON reads back the keys written here.
  w.BeginObject();
  OmitEmpty(w, "status", Status);
  OmitEmpty(w, "msg", Msg);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, RelocationResult& out) {
  // Keys match in any letter case, an exact match first, through Reader.
  return Reader(j, "RelocationResult").Read("status", out.Status).Read("msg", out.Msg).error();
}

void RelocationReply::WriteJSON(Writer& w) const {
  w.BeginObject();
  // SourceNodeId is written even when empty; on reading, its capitalised key still matches in any
  // letter case, like every other key.
  Always(w, "SourceNodeId", SourceNodeId);
  OmitEmpty(w, "results", Results);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, RelocationReply& out) {
  return Reader(j, "RelocationReply")
      .Read("SourceNodeId", out.SourceNodeId)
      .Read("results", out.Results)
      .error();
}

void ResourceList::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "resources", Resources);
  OmitEmpty(w, "generation", Generation);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, ResourceList& out) {
  // Unknown keys are skipped, so a record with extra members still decodes.
  return Reader(j, "ResourceList").Read("resources", out.Resources).Read("generation", out.Generation).error();
}

void ResourceModify::WriteJSON(Writer& w) const {
  w.BeginObject();
  // name and operation are always written, even when empty; resource, source and target are
  // written only when not empty.
  Always(w, "name", Name);
  OmitEmpty(w, "resource", Resource);
  Always(w, "operation", Operation);
  OmitEmpty(w, "source", Source);
  OmitEmpty(w, "target", Target);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, ResourceModify& out) {
  return Reader(j, "ResourceModify")
      .Read("name", out.Name)
      .Read("resource", out.Resource)
      .Read("operation", out.Operation)
      .Read("source", out.Source)
      .Read("target", out.Target)
      .error();
}

void NodeSetAnnotations::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "annotations", Annotations);
  OmitEmpty(w, "guard", Guard);
  OmitEmpty(w, "node_id", NodeId);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, NodeSetAnnotations& out) {
  return Reader(j, "NodeSetAnnotations")
      .Read("annotations", out.Annotations)
      .Read("guard", out.Guard)
      .Read("node_id", out.NodeId)
      .error();
}

void NodeJoin::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "resources", Resources);
  OmitEmpty(w, "annotations", Annotations);
  OmitEmpty(w, "node_address", NodeAddress);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, NodeJoin& out) {
  return Reader(j, "NodeJoin")
      .Read("resources", out.Resources)
      .Read("annotations", out.Annotations)
      .Read("node_address", out.NodeAddress)
      .error();
}

void NodeLeave::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "node_id", NodeId);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, NodeLeave& out) {
  return Reader(j, "NodeLeave").Read("node_id", out.NodeId).error();
}

void NodeSuspend::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "node_id", NodeId);
  // tokens is left out when empty, so a suspend or resume without tokens writes at most the node
  // id.
  OmitEmpty(w, "tokens", Tokens);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, NodeSuspend& out) {
  return Reader(j, "NodeSuspend").Read("node_id", out.NodeId).Read("tokens", out.Tokens).error();
}

void NodeResume::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "node_id", NodeId);
  OmitEmpty(w, "tokens", Tokens);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, NodeResume& out) {
  return Reader(j, "NodeResume").Read("node_id", out.NodeId).Read("tokens", out.Tokens).error();
}

void CleanupBroken::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "without_relocation", WithoutRelocation);
  OmitEmpty(w, "delete_on_failure", DeleteOnFailure);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, CleanupBroken& out) {
  return Reader(j, "CleanupBroken")
      .Read("without_relocation", out.WithoutRelocation)
      .Read("delete_on_failure", out.DeleteOnFailure)
      .error();
}

void OutboxData::WriteJSON(Writer& w) const {
  w.BeginObject();
  // Each payload appears only when OmitEmpty finds it set or not empty, so the data object holds
  // just the payloads that were filled.
  OmitEmpty(w, "relocation_reply", RelocationReply);
  OmitEmpty(w, "resource_list", ResourceList);
  OmitEmpty(w, "resource_modify", ResourceModify);
  OmitEmpty(w, "node_set_annotations", NodeSetAnnotations);
  OmitEmpty(w, "node_join", NodeJoin);
  OmitEmpty(w, "node_leave", NodeLeave);
  OmitEmpty(w, "node_suspend", NodeSuspend);
  OmitEmpty(w, "node_resume", NodeResume);
  OmitEmpty(w, "cleanup_broken", CleanupBroken);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, OutboxData& out) {
  // Each payload key is read on its own; nothing here ties a payload to the message type.
  return Reader(j, "OutboxData")
      .Read("relocation_reply", out.RelocationReply)
      .Read("resource_list", out.ResourceList)
      .Read("resource_modify", out.ResourceModify)
      .Read("node_set_annotations", out.NodeSetAnnotations)
      .Read("node_join", out.NodeJoin)
      .Read("node_leave", out.NodeLeave)
      .Read("node_suspend", out.NodeSuspend)
      .Read("node_resume", out.NodeResume)
      .Read("cleanup_broken", out.CleanupBroken)
      .error();
}

void OutboxMessage::WriteJSON(Writer& w) const {
  w.BeginObject();
  // capabilities and data are always written, so an absent list appears as null and data appears
  // as an object even when no payload is set.
  Always(w, "capabilities", Capabilities);
  OmitEmpty(w, "type", Type);
  Always(w, "data", Data);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, OutboxMessage& out) {
  return Reader(j, "OutboxMessage")
      .Read("capabilities", out.Capabilities)
      .Read("type", out.Type)
      .Read("data", out.Data)
      .error();
}

// ======== problem-report request records ========

void NameComparator::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "number", Number);
  OmitEmpty(w, "fixed_length_date", FixedLengthDate);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, NameComparator& out) {
  return Reader(j, "NameComparator")
      .Read("number", out.Number)
      .Read("fixed_length_date", out.FixedLengthDate)
      .error();
}

void LatestFilenamePolicy::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "comparator", Comparator);
  OmitEmpty(w, "count", Count);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, LatestFilenamePolicy& out) {
  return Reader(j, "LatestFilenamePolicy")
      .Read("comparator", out.Comparator)
      .Read("count", out.Count)
      .error();
}

void PlainTimestampParser::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "timestamp_regexp", TimestampRegexp);
  OmitEmpty(w, "format", TimestampFormat);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, PlainTimestampParser& out) {
  return Reader(j, "PlainTimestampParser")
      .Read("timestamp_regexp", out.TimestampRegexp)
      .Read("format", out.TimestampFormat)
      .error();
}

void JSONTimestampParser::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "field_name", TimestampFieldName);
  OmitEmpty(w, "format", TimestampFormat);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, JSONTimestampParser& out) {
  return Reader(j, "JSONTimestampParser")
      .Read("field_name", out.TimestampFieldName)
      .Read("format", out.TimestampFormat)
      .error();
}

void TimestampParser::WriteJSON(Writer& w) const {
  w.BeginObject();
  // plain and json are independent members; both may be written at once, since nothing here
  // chooses between them.
  OmitEmpty(w, "plain", Plain);
  OmitEmpty(w, "json", JSON);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, TimestampParser& out) {
  return Reader(j, "TimestampParser").Read("plain", out.Plain).Read("json", out.JSON).error();
}

void ExactContentPolicy::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "timestamp_parser", TimestampParser);
  // timestamp is the one member of this record written even when unset.
  Always(w, "timestamp", Timestamp);
  OmitEmpty(w, "before", Before);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, ExactContentPolicy& out) {
  return Reader(j, "ExactContentPolicy")
      .Read("timestamp_parser", out.TimestampParser)
      .Read("timestamp", out.Timestamp)
      .Read("before", out.Before)
      .error();
}

void FileGroupPolicy::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "latest_filename", LatestFilename);
  OmitEmpty(w, "exact_content", ExactContent);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, FileGroupPolicy& out) {
  return Reader(j, "FileGroupPolicy")
      .Read("latest_filename", out.LatestFilename)
      .Read("exact_content", out.ExactContent)
      .error();
}

void FileGroup::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "glob_pattern", GlobPattern);
  OmitEmpty(w, "path_regexp", PathRegexp);
  OmitEmpty(w, "policy", Policy);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, FileGroup& out) {
  return Reader(j, "FileGroup")
      .Read("glob_pattern", out.GlobPattern)
      .Read("path_regexp", out.PathRegexp)
      .Read("policy", out.Policy)
      .error();
}

void PRAction::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "output_name", OutputName);
  // The bytes go out as base64 text, and the key is left out when there are no bytes.
  if (!Content.empty()) w.Key("content").String(base::Base64Encode(Content));
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, PRAction& out) {
  // Read by hand: the reader covers output_name, and content is then looked up and converted on
  // its own.
  ObjectReader r = Reader(j, "PRAction");
  r.Read("output_name", out.OutputName);
  // An error in output_name returns before content is looked at.
  if (base::Error e = r.error()) return e;
  // Bytes travel as base64 text.
  const std::optional<base::json::Value> content = r.Find("content");
  // Missing or null content leaves out.Content as it was and succeeds.
  if (!content || content->is_null()) return {};
  if (!content->is_string()) {
    // Any other kind yields an UnmarshalTypeError naming the kind found, the target type
    // "[]uint8", the record and the member.
    return base::MakeError<base::json::UnmarshalTypeError>(base::json::KindName(*content),
                                                           "[]uint8", "PRAction", "content");
  }
  auto bytes = base::Base64Decode(content->string());
  // Invalid base64 returns the decoder's error; out.OutputName is already set by then, while
  // Content keeps its old bytes.
  if (!bytes) return bytes.error();
  out.Content = std::move(*bytes);
  return {};
}

void ProblemReportRequest::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "annotations", Annotations);
  OmitEmpty(w, "files", Files);
  OmitEmpty(w, "groups", Groups);
  OmitEmpty(w, "actions", Actions);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, ProblemReportRequest& out) {
  // annotations, files, groups and actions are each left out when empty.
  return Reader(j, "ProblemReportRequest")
      .Read("annotations", out.Annotations)
      .Read("files", out.Files)
      .Read("groups", out.Groups)
      .Read("actions", out.Actions)
      .error();
}

// ======== inbox ========

void RelocateRequest::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "source_node_id", SourceNodeId);
  OmitEmpty(w, "resources", Resources);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, RelocateRequest& out) {
  return Reader(j, "RelocateRequest")
      .Read("source_node_id", out.SourceNodeId)
      .Read("resources", out.Resources)
      .error();
}

void ExecuteRequest::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "well_known_name", WellKnownName);
  OmitEmpty(w, "environment", Environment);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, ExecuteRequest& out) {
  return Reader(j, "ExecuteRequest")
      .Read("well_known_name", out.WellKnownName)
      .Read("environment", out.Environment)
      .error();
}

void RebootRequest::WriteJSON(Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "execute", Execute);
  OmitEmpty(w, "problem_report", ProblemReport);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, RebootRequest& out) {
  // execute and problem_report decode independently; a missing execute part is rejected only
  // later, by Validate.
  return Reader(j, "RebootRequest")
      .Read("execute", out.Execute)
      .Read("problem_report", out.ProblemReport)
      .error();
}

void InboxData::WriteJSON(Writer& w) const {
  w.BeginObject();
  // Each payload is optional and is written only when set.
  OmitEmpty(w, "relocate_request", RelocateRequest);
  OmitEmpty(w, "execute_request", ExecuteRequest);
  OmitEmpty(w, "reboot_request", RebootRequest);
  OmitEmpty(w, "problem_report_request", ProblemReportRequest);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, InboxData& out) {
  // Several payloads may decode at once; Validate checks only the one the type names.
  return Reader(j, "InboxData")
      .Read("relocate_request", out.RelocateRequest)
      .Read("execute_request", out.ExecuteRequest)
      .Read("reboot_request", out.RebootRequest)
      .Read("problem_report_request", out.ProblemReportRequest)
      .error();
}

InboxMessage& InboxMessage::Fill(const std::function<void(InboxMessage&)>& filler) & {
  // Lvalue form: fills the message in place and returns it for further chaining.
  filler(*this);
  return *this;
}

InboxMessage InboxMessage::Fill(const std::function<void(InboxMessage&)>& filler) && {
  // Rvalue form: fills the temporary and moves it out, so NewInboxMessage(caps).Fill(f) yields a
  // value without copying.
  filler(*this);
  return std::move(*this);
}

base::Error InboxMessage::Validate() const {
  // Every capability the message claims must be one this build has; an absent or empty list
  // passes, because Include is true for an empty other.
  if (!CurrentCapabilities().Include(Capabilities)) {
    return base::NewError("message has unsupported capabilities");
  }
  // Assigned in each branch that does not return, so it is set before the check below.
  bool well_formed;
  if (Type == InboxMsgRebootRequest) {
    // A reboot request also needs its execute part; its problem report stays optional.
    well_formed = Data.RebootRequest.has_value() && Data.RebootRequest->Execute.has_value();
  } else if (Type == InboxMsgExecuteRequest) {
    well_formed = Data.ExecuteRequest.has_value();
  } else if (Type == InboxMsgRelocateRequest) {
    well_formed = Data.RelocateRequest.has_value();
  } else if (Type == InboxMsgProblemReportRequest) {
    well_formed = Data.ProblemReportRequest.has_value();
  } else {
    // Unknown types fail before any payload is checked, with the type quoted in the text.
    return base::Errorf("unknown message type {}", base::Quote(Type));
  }
  // Only the payload named by Type is required; extra payloads set alongside it do not fail the
  // check.
  if (!well_formed) return base::Errorf("malformed {} message", base::Quote(Type));
  return {};
}

void InboxMessage::WriteJSON(Writer& w) const {
  w.BeginObject();
  Always(w, "capabilities", Capabilities);
  OmitEmpty(w, "type", Type);
  Always(w, "data", Data);
  w.EndObject();
}

base::Error DecodeJSON(const base::json::Value& j, InboxMessage& out) {
  return Reader(j, "InboxMessage")
      .Read("capabilities", out.Capabilities)
      .Read("type", out.Type)
      .Read("data", out.Data)
      .error();
}

InboxMessage NewInboxMessage(const proto::Capabilities& target_caps) {
  InboxMessage m;
  // Claims only the capabilities that both this build and the target have, in this build's order:
  // a target of {"pr","basic"} gives {"basic","pr"}. With nothing in common the list is absent and
  // written as null. The result is always a subset of CurrentCapabilities, so it passes the
  // capability check in Validate.
  m.Capabilities = CurrentCapabilities().Intersection(target_caps);
  return m;
}

}  // namespace quorix::proto
