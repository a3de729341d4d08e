/*
 * Tests the JSON form of mailbox messages by encoding and comparing exact text. Each outbox
 * payload is checked on its own. The test also checks member order, case-insensitive decoding, a
 * full problem-report request, refusal of bad content, NewInboxMessage capability intersection,
 * Fill, and the error texts of Validate. Every byte-exact case also decodes its expected text and
 * encodes it again, so the decoder must keep everything the encoder writes.
 */
#include "pkg/quorix/proto/messages.h"

#include <gtest/gtest.h>

#include "pkg/base/json_read.h"

namespace quorix::proto {
namespace {

// Parses text and decodes it into a fresh T, recording a test failure on a parse or decode error.
// On a parse failure it still decodes from a default Value, so callers always get an object back.
template <class T>
T Decoded(const std::string& text) {
  auto j = base::json::ParseDocument(text);
  EXPECT_TRUE(j.has_value()) << text;
  T out;
  base::Error e = base::json::Decode(j ? j->root() : base::json::Value(), out);
  EXPECT_FALSE(e) << e.text();
  return out;
}

TEST(OutboxMessageJSONTest, EmptyMessage) {
  // Absent capabilities are written as null, and "data" is written even with no payload. "type" is
  // left out because it is empty.
  EXPECT_EQ(ToJSON(OutboxMessage{}), R"({"capabilities":null,"data":{}})");
  EXPECT_EQ(ToJSON(InboxMessage{}), R"({"capabilities":null,"data":{}})");
}

TEST(OutboxMessageJSONTest, PayloadsByteExact) {
  struct Case {
    const char* name;
    OutboxMessage msg;
    const char* json;
  };
  // Every case shares the capabilities ["basic"], so the expected texts differ only in type and
  // payload.
  auto make = [](const char* type, auto fill) {
    OutboxMessage m;
    m.Capabilities = Capabilities{"basic"};
    m.Type = type;
    fill(m.Data);
    return m;
  };
  ClusterResource res{3, "/s/<r>", std::nullopt};
  std::vector<Case> cases = {
      {"relocation reply, empty",
       make(OutboxMsgRelocationReply, [](OutboxData& d) { d.RelocationReply.emplace(); }),
       R"({"capabilities":["basic"],"type":"relocation_reply","data":{"relocation_reply":{"SourceNodeId":""}}})"},
      {"relocation reply",
       make(OutboxMsgRelocationReply,
            [](OutboxData& d) {
              // "b" is given before "a", but std::map orders keys, so "a" is written first. Its
              // empty msg is omitted.
              d.RelocationReply = RelocationReply{
                  "n2", {{"b", {RelocationFatalError, "exit 1"}}, {"a", {RelocationOK, ""}}}};
            }),
       R"({"capabilities":["basic"],"type":"relocation_reply","data":{"relocation_reply":{"SourceNodeId":"n2","results":{"a":{"status":"relocation_ok"},"b":{"status":"fatal_error","msg":"exit 1"}}}}})"},
      {"resource modify, empty",
       make(OutboxMsgResourceModify, [](OutboxData& d) { d.ResourceModify.emplace(); }),
       R"({"capabilities":["basic"],"type":"resource_modify","data":{"resource_modify":{"name":"","operation":""}}})"},
      {"resource modify",
       make(OutboxMsgResourceModify,
            [&](OutboxData& d) {
              // Aggregate order is name, resource, operation, source, target. This matches the
              // order of the members in the expected JSON.
              d.ResourceModify = ResourceModify{"r", res, ResourceOperationMove, "s", "t"};
            }),
       R"({"capabilities":["basic"],"type":"resource_modify","data":{"resource_modify":{"name":"r","resource":{"priority":3,"path":"/s/\u003cr\u003e"},"operation":"resource_operation_move","source":"s","target":"t"}}})"},
      {"resource list",
       make(OutboxMsgResourceList,
            [&](OutboxData& d) { d.ResourceList = ResourceList{{{"r", res}}}; }),
       R"({"capabilities":["basic"],"type":"resource_list","data":{"resource_list":{"resources":{"r":{"priority":3,"path":"/s/\u003cr\u003e"}}}}})"},
      {"resource list with the generation of the state it was made from",
       make(OutboxMsgResourceList,
            [&](OutboxData& d) { d.ResourceList = ResourceList{{{"r", res}}, 18446744073709551615u}; }),
       R"({"capabilities":["basic"],"type":"resource_list","data":{"resource_list":{"resources":{"r":{"priority":3,"path":"/s/\u003cr\u003e"}},"generation":18446744073709551615}}})"},
      {"set annotations",
       make(OutboxMsgNodeSetAnnotations,
            [](OutboxData& d) {
              // Annotations are the new values and guard the values expected now. Both are written
              // as plain string maps.
              d.NodeSetAnnotations = NodeSetAnnotations{{{"k", "new"}}, {{"k", "old"}}, "n1"};
            }),
       R"({"capabilities":["basic"],"type":"node_set_annotations","data":{"node_set_annotations":{"annotations":{"k":"new"},"guard":{"k":"old"},"node_id":"n1"}}})"},
      {"join",
       make(OutboxMsgNodeJoin,
            [&](OutboxData& d) {
              // The join carries a resource map, annotations and a node address, each written
              // under its own key in declaration order.
              d.NodeJoin = NodeJoin{{{"r", res}}, {{"node-capabilities", "basic"}}, "10.0.0.1"};
            }),
       R"({"capabilities":["basic"],"type":"node_join","data":{"node_join":{"resources":{"r":{"priority":3,"path":"/s/\u003cr\u003e"}},"annotations":{"node-capabilities":"basic"},"node_address":"10.0.0.1"}}})"},
      {"leave", make(OutboxMsgNodeLeave, [](OutboxData& d) { d.NodeLeave = NodeLeave{"n1"}; }),
       R"({"capabilities":["basic"],"type":"node_leave","data":{"node_leave":{"node_id":"n1"}}})"},
      {"suspend",
       make(OutboxMsgNodeSuspend,
            [](OutboxData& d) {
              // A default SuspendToken is still written as an array element, as {}. The list keeps
              // its length even though the token's members are empty.
              d.NodeSuspend = NodeSuspend{"n1", {SuspendToken{"t", "why"}, SuspendToken{}}};
            }),
       R"({"capabilities":["basic"],"type":"node_suspend","data":{"node_suspend":{"node_id":"n1","tokens":[{"id":"t","description":"why"},{}]}}})"},
      {"resume",
       make(OutboxMsgNodeResume,
            [](OutboxData& d) { d.NodeResume = NodeResume{"n1", {"t", ""}}; }),
       R"({"capabilities":["basic"],"type":"node_resume","data":{"node_resume":{"node_id":"n1","tokens":["t",""]}}})"},
      {"cleanup, defaults",
       make(OutboxMsgCleanupBroken, [](OutboxData& d) { d.CleanupBroken.emplace(); }),
       R"({"capabilities":["basic"],"type":"cleanup_broken","data":{"cleanup_broken":{}}})"},
      {"cleanup",
       make(OutboxMsgCleanupBroken,
            [](OutboxData& d) { d.CleanupBroken = CleanupBroken{true, true}; }),
       R"({"capabilities":["basic"],"type":"cleanup_broken","data":{"cleanup_broken":{"without_relocation":true,"delete_on_failure":true}}})"},
  };
  // Empty payloads still show their always-written members, for example "name" and "operation" as
  // "". An emplaced payload with all defaults still appears as {}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJSON(c.msg), c.json);
    // The round trip proves that decoding and re-encoding reproduce the text byte for byte.
    EXPECT_EQ(ToJSON(Decoded<OutboxMessage>(c.json)), c.json);
  }
}

TEST(OutboxMessageJSONTest, AllPayloadsInOrder) {
  OutboxMessage m;
  OutboxData& d = m.Data;
  // Payloads are set in reverse member order. The output still follows the declaration order of
  // OutboxData, so the writer's order does not depend on assignment order.
  d.CleanupBroken.emplace();
  d.NodeResume.emplace();
  d.NodeSuspend.emplace();
  d.NodeLeave.emplace();
  d.NodeJoin.emplace();
  d.NodeSetAnnotations.emplace();
  d.ResourceModify.emplace();
  d.ResourceList.emplace();
  d.RelocationReply.emplace();
  EXPECT_EQ(ToJSON(m),
            R"({"capabilities":null,"data":{"relocation_reply":{"SourceNodeId":""},)"
            R"("resource_list":{},"resource_modify":{"name":"","operation":""},)"
            R"("node_set_annotations":{},"node_join":{},"node_leave":{},"node_suspend":{},)"
            R"("node_resume":{},"cleanup_broken":{}}})");
}

// Keys match regardless of case, as with "CAPABILITIES", "Relocation_Reply" and "sourcenodeid".
// The unknown top-level "x" is ignored without error.
TEST(OutboxMessageJSONTest, DecodeMatchesMemberNamesInAnyCase) {
  auto m = Decoded<OutboxMessage>(
      R"({"CAPABILITIES":["basic","pr"],"Type":"relocation_reply","data":{"Relocation_Reply":)"
      R"({"sourcenodeid":"broken","results":{"r":{"Status":"relocation_ok"}}}},"x":1})");
  EXPECT_EQ(m.Capabilities, (Capabilities{"basic", "pr"}));
  EXPECT_EQ(m.Type, "relocation_reply");
  ASSERT_TRUE(m.Data.RelocationReply);
  EXPECT_EQ(m.Data.RelocationReply->SourceNodeId, "broken");
  EXPECT_EQ(m.Data.RelocationReply->Results.at("r").Status, "relocation_ok");
  // A payload whose key does not appear in the text stays empty.
  EXPECT_FALSE(m.Data.NodeJoin);

  // Explicit nulls are accepted. Null capabilities become absent, and a null type becomes the
  // empty string.
  auto nulls = Decoded<OutboxMessage>(R"({"capabilities":null,"type":null,"data":null})");
  EXPECT_TRUE(nulls.Capabilities.IsAbsent());
  EXPECT_EQ(nulls.Type, "");
}

TEST(InboxMessageJSONTest, ProblemReportRequestByteExact) {
  ProblemReportRequest pr;
  // Annotations hold raw JSON text, so the largest uint64 and the smallest int64 survive exactly.
  // A double could not hold them.
  pr.Annotations["big"] = Decoded<base::json::RawValue>("18446744073709551615");
  pr.Annotations["neg"] = Decoded<base::json::RawValue>("-9223372036854775808");
  pr.Annotations["obj"] = Decoded<base::json::RawValue>(R"({"z":[true,null,"<"],"a":1.5})");
  EXPECT_EQ(pr.Annotations["obj"].text, R"({"z":[true,null,"<"],"a":1.5})");  // as it was written
  pr.Files = {"/var/log/a&b"};
  FileGroup latest;
  latest.GlobPattern = "/var/log/syslog*";
  // The comparator has only Number set, so "fixed_length_date" is omitted and only "number":true
  // appears.
  latest.Policy.emplace().LatestFilename = LatestFilenamePolicy{NameComparator{true, false}, 3};
  FileGroup exact;
  exact.PathRegexp = "^/var/log/x$";
  ExactContentPolicy& ec = exact.Policy.emplace().ExactContent.emplace();
  ec.TimestampParser.emplace().JSON = JSONTimestampParser{"time", "2006-01-02"};
  // JSON is set before Plain, yet "plain" is written first because it is declared first in
  // TimestampParser.
  ec.TimestampParser->Plain = PlainTimestampParser{"^\\S+", "Jan _2"};
  // The written timestamp keeps the +03:00 offset and the .25 fraction exactly as parsed.
  ec.Timestamp = *base::Time::ParseRFC3339("2026-04-01T00:00:00.25+03:00");
  // Before is written as integer nanoseconds: 90 s gives 90000000000.
  ec.Before = 90 * base::Second;
  // An empty FileGroup is still kept in the array and written as {}.
  pr.Groups = {latest, exact, FileGroup{}};
  // The explicit length of 14 is needed because the literal holds a NUL. The 12 characters of
  // "#!/bin/bash\n" plus \0 and \xff make 14, and without the length the string would stop at the
  // NUL. The content is written in base64.
  pr.Actions = {PRAction{".report/x", std::string("#!/bin/bash\n\0\xff", 14)}, PRAction{}};

  // "zz" is not a capability of this build, so it is dropped. The result lists "basic" before "pr"
  // whatever order the target gave.
  InboxMessage m = NewInboxMessage(Capabilities{"pr", "basic", "zz"});
  m.Type = InboxMsgRebootRequest;
  m.Data.RebootRequest.emplace();
  m.Data.RebootRequest->Execute = ExecuteRequest{"reboot", {"A=1", "B=<2>"}};
  m.Data.RebootRequest->ProblemReport = pr;

  const std::string want =
      R"({"capabilities":["basic","pr"],"type":"reboot_request","data":{"reboot_request":{)"
      R"("execute":{"well_known_name":"reboot","environment":["A=1","B=\u003c2\u003e"]},)"
      R"("problem_report":{"annotations":{"big":18446744073709551615,"neg":-9223372036854775808,)"
      R"("obj":{"z":[true,null,"\u003c"],"a":1.5}},"files":["/var/log/a\u0026b"],)"
      R"("groups":[{"glob_pattern":"/var/log/syslog*","policy":{"latest_filename":)"
      R"({"comparator":{"number":true},"count":3}}},)"
      R"({"path_regexp":"^/var/log/x$","policy":{"exact_content":{"timestamp_parser":)"
      R"({"plain":{"timestamp_regexp":"^\\S+","format":"Jan _2"},)"
      R"("json":{"field_name":"time","format":"2006-01-02"}},)"
      R"("timestamp":"2026-04-01T00:00:00.25+03:00","before":90000000000}}},{}],)"
      R"("actions":[{"output_name":".report/x","content":"IyEvYmluL2Jhc2gKAP8="},{}]}}}})";
  EXPECT_EQ(ToJSON(m), want);

  InboxMessage back = Decoded<InboxMessage>(want);
  EXPECT_EQ(ToJSON(back), want);
  const auto& got = *back.Data.RebootRequest->ProblemReport;
  // The base64 content decodes back to the same 14 bytes, NUL and 0xff included.
  EXPECT_EQ(got.Actions[0].Content, std::string("#!/bin/bash\n\0\xff", 14));
  EXPECT_EQ(got.Annotations.at("big").text, "18446744073709551615");
  EXPECT_EQ(got.Groups[1].Policy->ExactContent->Before, 90 * base::Second);
}

TEST(InboxMessageJSONTest, RefusesBadContent) {
  // Each text must be refused. "!!" is not valid base64, content 5 is not a string, before 1.5 is
  // not an integer nanosecond count, and count -1 does not fit a uint64.
  const char* bad[] = {
      R"({"data":{"problem_report_request":{"actions":[{"content":"!!"}]}}})",
      R"({"data":{"problem_report_request":{"actions":[{"content":5}]}}})",
      R"({"data":{"problem_report_request":{"groups":[{"policy":{"exact_content":{"before":1.5}}}]}}})",
      R"({"data":{"problem_report_request":{"groups":[{"policy":{"latest_filename":{"count":-1}}}]}}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto j = base::json::ParseDocument(text);
    ASSERT_TRUE(j);
    InboxMessage m;
    // A non-empty base::Error tests true, meaning decoding failed.
    EXPECT_TRUE(DecodeJSON(j->root(), m));
  }
}

TEST(InboxMessageTest, NewAndFill) {
  // Absent target capabilities give absent capabilities. So does a list sharing nothing with this
  // build, such as {"future"}.
  EXPECT_TRUE(NewInboxMessage(Capabilities()).Capabilities.IsAbsent());
  EXPECT_EQ(ToJSON(NewInboxMessage(Capabilities())), R"({"capabilities":null,"data":{}})");
  EXPECT_TRUE(NewInboxMessage(Capabilities{"future"}).Capabilities.IsAbsent());
  // In this build's order, whatever the order of the target's list.
  EXPECT_EQ(NewInboxMessage(Capabilities{"ob:nst", "future", "basic"}).Capabilities,
            (Capabilities{"basic", "ob:nst"}));

  // Fill on a temporary returns the message by value, so the result can initialise m directly.
  InboxMessage m = NewInboxMessage(Capabilities{"basic"}).Fill([](InboxMessage& msg) {
    msg.Type = InboxMsgExecuteRequest;
    msg.Data.ExecuteRequest = ExecuteRequest{"notify", {}};
  });
  EXPECT_EQ(ToJSON(m),
            R"({"capabilities":["basic"],"type":"execute_request","data":{"execute_request":{"well_known_name":"notify"}}})");
  // Fill on an lvalue returns a reference to the same object. Fill sets whatever the filler writes
  // and does no checking itself, so "x" is stored as the type.
  InboxMessage& same = m.Fill([](InboxMessage& msg) { msg.Type = "x"; });
  EXPECT_EQ(&same, &m);
  EXPECT_EQ(m.Type, "x");
}

TEST(InboxMessageTest, Validate) {
  struct Case {
    const char* name;
    Capabilities caps;
    std::string type;
    std::function<void(InboxData&)> fill;
    std::string want;  // empty: valid
  };
  const auto none = [](InboxData&) {};
  // Null and empty capabilities both pass. Capabilities are checked before the type, so "notify"
  // with an unknown capability reports the capability error. A reboot needs Execute. The payload
  // must be that of the declared type and must be present.
  const Case cases[] = {
      {"null caps", Capabilities(), InboxMsgExecuteRequest,
       [](InboxData& d) { d.ExecuteRequest.emplace(); }, ""},
      {"empty caps", Capabilities(std::vector<std::string>{}), InboxMsgRelocateRequest,
       [](InboxData& d) { d.RelocateRequest.emplace(); }, ""},
      {"all caps", CurrentCapabilities(), InboxMsgProblemReportRequest,
       [](InboxData& d) { d.ProblemReportRequest.emplace(); }, ""},
      {"reboot", Capabilities{"basic"}, InboxMsgRebootRequest,
       [](InboxData& d) { d.RebootRequest.emplace().Execute.emplace(); }, ""},
      {"unknown cap before type", Capabilities{"basic", "future"}, "notify", none,
       "message has unsupported capabilities"},
      {"unknown type", Capabilities{"basic"}, "notify", none, R"(unknown message type "notify")"},
      {"empty type", Capabilities{"basic"}, "", none, R"(unknown message type "")"},
      {"reboot without execute", Capabilities{"basic"}, InboxMsgRebootRequest,
       [](InboxData& d) { d.RebootRequest.emplace().ProblemReport.emplace(); },
       R"(malformed "reboot_request" message)"},
      {"payload of another type", Capabilities{"basic"}, InboxMsgExecuteRequest,
       [](InboxData& d) { d.RelocateRequest.emplace(); }, R"(malformed "execute_request" message)"},
      {"relocate", Capabilities{"basic"}, InboxMsgRelocateRequest, none,
       R"(malformed "relocate_request" message)"},
      {"problem report", Capabilities{"basic"}, InboxMsgProblemReportRequest, none,
       R"(malformed "problem_report_request" message)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboxMessage m;
    m.Capabilities = c.caps;
    m.Type = c.type;
    c.fill(m.Data);
    // An empty want stands for a valid message, because the text of a non-error is empty.
    EXPECT_EQ(m.Validate().text(), c.want);
  }
}

}  // namespace
}  // namespace quorix::proto
