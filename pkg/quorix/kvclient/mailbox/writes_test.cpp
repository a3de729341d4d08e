#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/fault_client_test.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"

namespace quorix::kvclient::mailbox {
namespace {

constexpr char kOwnNode[] = "0123456789abcdef";
constexpr char kOtherNode[] = "fedcba9876543210";

// Checks that key is prefix + "/" + a canonical version 4 UUID and gives the UUID.
std::string MessageId(const std::string& key, const std::string& prefix) {
  EXPECT_TRUE(key.starts_with(prefix + "/")) << key;
  const std::string id = key.substr(std::min(key.size(), prefix.size() + 1));
  EXPECT_EQ(id.size(), 36u) << key;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << key;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << key;
    }
  }
  EXPECT_EQ(id.size() > 14 ? id[14] : 0, '4') << key;
  return id;
}

class WritesTest : public ::testing::Test {
 protected:
  void SetUp() override { client.inner().SetNode(kOwnNode, "10.0.0.1"); }

  std::string Value(const std::string& key) {
    auto r = client.Get(ctx, key);
    EXPECT_TRUE(r && r->Kvs.size() == 1) << key;
    return r && !r->Kvs.empty() ? r->Kvs[0].Value : std::string();
  }

  testing::FaultClient client;
  base::Context ctx;
  proto::OutboxMessage msg = [] {
    proto::OutboxMessage m;
    m.Capabilities = proto::Capabilities({"basic"});
    m.Type = proto::OutboxMsgNodeLeave;
    m.Data.NodeLeave = proto::NodeLeave{kOtherNode};
    return m;
  }();
};

TEST_F(WritesTest, PutOutboxWritesUnderANewIdInTheOwnOutbox) {
  auto [key, err] = PutOutbox(ctx, client, msg);
  ASSERT_TRUE(err.ok()) << err.text();
  const std::string id = MessageId(key, std::string("/ha/quorix/members/outbox/") + kOwnNode);
  EXPECT_EQ(Value(key), *Marshal(msg));

  auto [key2, err2] = PutNodeOutbox(ctx, client, kOtherNode, msg);
  ASSERT_TRUE(err2.ok());
  EXPECT_NE(MessageId(key2, std::string("/ha/quorix/members/outbox/") + kOtherNode), id);
}

TEST_F(WritesTest, FailedPutStillGivesTheKey) {
  const base::Error failure = base::NewError("put failed");
  std::string attempted;
  client.onPut = [&](std::string_view k) {
    attempted = k;
    return failure;
  };
  auto [key, err] = PutNodeOutbox(ctx, client, kOtherNode, msg);
  EXPECT_TRUE(err.Is(failure));
  EXPECT_EQ(key, attempted);
  MessageId(key, std::string("/ha/quorix/members/outbox/") + kOtherNode);
}

TEST_F(WritesTest, PreparedItems) {
  auto out = PrepareOutboxMessage(msg, kOtherNode);
  ASSERT_TRUE(out);
  MessageId(out->Key, std::string("/ha/quorix/members/outbox/") + kOtherNode);
  EXPECT_EQ(out->Value, *Marshal(msg));

  proto::InboxMessage in = proto::NewInboxMessage(proto::Capabilities({"basic", "pr"}));
  in.Type = proto::InboxMsgExecuteRequest;
  auto in_kv = PrepareInboxMessage(in, kOtherNode);
  ASSERT_TRUE(in_kv);
  MessageId(in_kv->Key, std::string("/ha/quorix/members/inbox/") + kOtherNode);
  proto::InboxMessage back;
  ASSERT_TRUE(Unmarshal(in_kv->Value, back).ok());
  EXPECT_EQ(proto::ToJSON(back), proto::ToJSON(in));

  const keyvalue::KeyValue t_out = PrepareTrimmedOutboxMessage(kOtherNode, "m1");
  const keyvalue::KeyValue t_in = PrepareTrimmedInboxMessage(kOtherNode, "m2");
  EXPECT_EQ(t_out.Key, std::string("/ha/quorix/members/outbox/") + kOtherNode + "/m1");
  EXPECT_EQ(t_in.Key, std::string("/ha/quorix/members/inbox/") + kOtherNode + "/m2");
  for (const keyvalue::KeyValue* kv : {&std::as_const(*out), &std::as_const(*in_kv), &t_out, &t_in}) {
    EXPECT_EQ(kv->Generation, 0u);
    EXPECT_EQ(kv->TTL.count(), 0);
    EXPECT_TRUE(kv->Ops.empty());
  }
  EXPECT_TRUE(t_out.Value.empty());
  EXPECT_TRUE(t_in.Value.empty());
}

TEST_F(WritesTest, Deletes) {
  const std::string own_in = std::string("/ha/quorix/members/inbox/") + kOwnNode + "/m";
  const std::string other_in = std::string("/ha/quorix/members/inbox/") + kOtherNode + "/m";
  const std::string other_out = std::string("/ha/quorix/members/outbox/") + kOtherNode + "/m";
  for (const std::string& k : {own_in, other_in, other_out}) ASSERT_TRUE(client.Put(ctx, k, "x").ok());

  ASSERT_TRUE(DeleteInboxMessage(ctx, client, "m").ok());
  ASSERT_TRUE(DeleteOutboxMessage(ctx, client, kOtherNode, "m").ok());
  EXPECT_TRUE(client.Get(ctx, own_in)->Kvs.empty());
  EXPECT_TRUE(client.Get(ctx, other_out)->Kvs.empty());
  EXPECT_EQ(client.Get(ctx, other_in)->Kvs.size(), 1u);

  const base::Error failure = base::NewError("not found");
  client.onDelete = [&](std::string_view) { return failure; };
  EXPECT_TRUE(DeleteInboxMessage(ctx, client, "m").Is(failure));
}

// The messages of a type that wait in the own outbox go, each only as it was read: one that a
// master takes meanwhile (empties or deletes) stays the master's, and a delete that fails while the
// message is still there as it was read is an error.
TEST_F(WritesTest, DeleteWaitingOutboxMessages) {
  const std::string own = std::string("/ha/quorix/members/outbox/") + kOwnNode + "/";
  const std::string other = std::string("/ha/quorix/members/outbox/") + kOtherNode + "/j";
  proto::OutboxMessage join;
  join.Type = proto::OutboxMsgNodeJoin;
  join.Data.NodeJoin = proto::NodeJoin{{}, {}, "10.0.0.1"};
  const base::Error failure = base::NewError("store failure");
  struct Case {
    const char* name;
    // What happens to the first waiting join just before its delete; the error the delete then
    // gives, or none.
    std::function<base::Error(keyvalue::fake::Client&, const std::string&)> meanwhile;
    bool fails;
  } cases[] = {
      {"nobody else", nullptr, false},
      {"a master empties it", [](keyvalue::fake::Client& c, const std::string& k) { return c.Put({}, k, ""); }, false},
      {"a master deletes it", [](keyvalue::fake::Client& c, const std::string& k) { return c.Delete({}, k); }, false},
      {"the store fails", [&](keyvalue::fake::Client&, const std::string&) { return failure; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = client.Get(ctx, "/ha/quorix/members/outbox/", {keyvalue::WithPrefix()});
    ASSERT_TRUE(before.has_value());
    for (const auto& kv : before->Kvs) ASSERT_TRUE(client.Delete(ctx, kv.Key).ok());
    for (const std::string& k : {own + "j1", own + "j2", other}) ASSERT_TRUE(client.Put(ctx, k, *Marshal(join)).ok());
    ASSERT_TRUE(client.Put(ctx, own + "leave", *Marshal(msg)).ok());
    ASSERT_TRUE(client.Put(ctx, own + "taken", "").ok());
    ASSERT_TRUE(client.Put(ctx, own + "foreign", "not encoded").ok());
    bool first = true;
    client.onDelete = [&](std::string_view key) -> base::Error {
      if (!c.meanwhile || !std::exchange(first, false)) return {};
      EXPECT_EQ(key, own + "j1");
      base::Error err = c.meanwhile(client.inner(), std::string(key));
      return err.Is(failure) ? err : base::Error();
    };
    const base::Error err = DeleteWaitingOutboxMessages(ctx, client, proto::OutboxMsgNodeJoin);
    client.onDelete = nullptr;
    EXPECT_EQ(err.Is(failure), c.fails) << err.text();
    auto r = client.Get(ctx, "/ha/quorix/members/outbox/", {keyvalue::WithPrefix()});
    ASSERT_TRUE(r.has_value());
    std::map<std::string, std::string> left;
    for (const auto& kv : r->Kvs) left[kv.Key] = kv.Value;
    std::map<std::string, std::string> want = {
        {own + "leave", *Marshal(msg)}, {own + "taken", ""}, {own + "foreign", "not encoded"}, {other, *Marshal(join)}};
    if (c.name == std::string("a master empties it")) want[own + "j1"] = "";
    if (c.fails) want[own + "j1"] = want[own + "j2"] = *Marshal(join);  // it stops at the failure
    EXPECT_EQ(left, want);
  }
}

}  // namespace
}  // namespace quorix::kvclient::mailbox
