/*
 * Tests three parts of the RPC layer: the text given for each endpoint role and state number, the
 * values Params::Init derives from its four arguments, and how an engine made on an event loop
 * stores its role, host id, node id and cluster id. Each table test runs every row through String
 * and compares the exact text.
 */
#include "kestrand-core/tqs/tqs_io/rpc/rpc.h"

#include <gtest/gtest.h>

namespace quorix::tqs_io::rpc {
namespace {

TEST(TqsRpcTexts, Roles) {
  struct Case {
    uint8_t role;
    const char* text;
  };
  const Case cases[] = {{0, "TEST"},
                        {1, "CLNT"},
                        {2, "CS"},
                        {3, "MDS"},
                        {4, "TOOL"},
                        {5, "SVC"},
                        {6, "<unknown role 6>"},
                        {7, "<unknown role 7>"},
                        {255, "<unknown role 255>"}};
  // Numbers past the last named role, up to 255, give "<unknown role N>" instead of failing.
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<Role_t>(c.role)), c.text);
}

TEST(TqsRpcTexts, States) {
  struct Case {
    unsigned long state;
    const char* text;
  };
  const Case cases[] = {{0, "UNCONN"},
                        {1, "CONNECT"},
                        {2, "AUTH"},
                        {3, "AUTHWAIT"},
                        {4, "APPWAIT"},
                        {5, "WORK"},
                        {6, "HOLDDOWN"},
                        {7, "ABORT"},
                        {8, "DESTROY"},
                        {9, "<unknown state 9>"},
                        {100000, "<unknown state 100000>"}};
  // The state value is an unsigned long, so a large number such as 100000 is still cast and
  // printed in full.
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<EpState_t>(c.state)), c.text);
}

TEST(TqsRpcParams, Init) {
  Params p;
  p.Init(4096, 3, 7, 5);
  // A fixed 24-byte header is added to the message size: 4096 + 24 = 4120 for max_msg_size.
  EXPECT_EQ(p.p.alloc_hdr_size, 24u);
  EXPECT_EQ(p.p.max_msg_size, 4120u);
  // The connect and response timeouts come out as their arguments times 1000 (3 → 3000, 7 → 7000),
  // while the holddown timeout is 1000 without being passed in.
  EXPECT_EQ(p.p.connect_timeout, 3000u);
  EXPECT_EQ(p.p.holddown_timeout, 1000u);
  EXPECT_EQ(p.p.response_timeout, 7000u);
  EXPECT_EQ(p.p.max_conn_retry, 5u);
  EXPECT_EQ(p.p.flags, 0u);
}

TEST(TqsRpcEngine, Identifiers) {
  auto loop = event_loop::New();
  ASSERT_NE(loop, nullptr);
  auto eng = NewEngine(*loop, ROLE_TOOL);
  ASSERT_NE(eng, nullptr);
  EXPECT_EQ(eng->Proc(), loop->CPtr());
  EXPECT_EQ(eng->CPtr()->role, ROLE_TOOL);

  eng->SetHostId(types::NodeId{0x1a});
  EXPECT_EQ(eng->CPtr()->host_id, 0x1au);
  // Setting the host id alone leaves TQS_ENGINE_LOCAL_ID_SET clear; only SetNodeId below raises
  // it.
  EXPECT_EQ(eng->CPtr()->flags & TQS_ENGINE_LOCAL_ID_SET, 0u);
  eng->SetNodeId(types::NodeId{0x2b});
  EXPECT_EQ(eng->CPtr()->local_id, 0x2bu);
  EXPECT_EQ(eng->CPtr()->flags & TQS_ENGINE_LOCAL_ID_SET, TQS_ENGINE_LOCAL_ID_SET);
  types::ClusterId id;
  id.Init(3, 4);
  eng->SetClusterId(id);
  EXPECT_EQ(eng->CPtr()->cluster_id.val[0], 3u);
  EXPECT_EQ(eng->CPtr()->cluster_id.val[1], 4u);
}

}  // namespace
}  // namespace quorix::tqs_io::rpc
