#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/task.h"
#include "pkg/base/uuid.h"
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

// A writer's own message ids are version 4 UUIDs that it knows again (by its name and the node),
// and nobody else's pass for them.
TEST_F(WritesTest, OwnMessageIds) {
  const std::string id = NewOwnMessageId("w", kOwnNode);
  MessageId(std::string("p/") + id, "p");
  EXPECT_NE(NewOwnMessageId("w", kOwnNode), id);
  EXPECT_TRUE(IsOwnMessageId("w", kOwnNode, id));
  EXPECT_FALSE(IsOwnMessageId("w2", kOwnNode, id));
  EXPECT_FALSE(IsOwnMessageId("w", kOtherNode, id));
  std::string changed = id;
  changed[0] = changed[0] == '0' ? '1' : '0';
  EXPECT_FALSE(IsOwnMessageId("w", kOwnNode, changed));
  EXPECT_FALSE(IsOwnMessageId("w", kOwnNode, id.substr(1)));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(IsOwnMessageId("w", kOwnNode, base::NewUUID()));
}

// The waiting messages of a type that the writer wrote go, each only as it was read: one that a
// master takes meanwhile (empties or deletes) stays the master's, and a delete that fails while the
// message is still there as it was read is an error. Those of other writers stay, and are counted.
TEST_F(WritesTest, WithdrawWaitingOutboxMessages) {
  const std::string own = std::string("/ha/quorix/members/outbox/") + kOwnNode + "/";
  const std::string other = std::string("/ha/quorix/members/outbox/") + kOtherNode + "/" + NewOwnMessageId("w", kOtherNode);
  const std::string j1 = own + NewOwnMessageId("w", kOwnNode), j2 = own + NewOwnMessageId("w", kOwnNode);
  const std::string tools = own + base::NewUUID(), anothers = own + NewOwnMessageId("w2", kOwnNode);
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
    for (const std::string& k : {j1, j2, other, tools, anothers}) ASSERT_TRUE(client.Put(ctx, k, *Marshal(join)).ok());
    ASSERT_TRUE(client.Put(ctx, own + NewOwnMessageId("w", kOwnNode), *Marshal(msg)).ok());  // a leave
    const std::string taken = own + NewOwnMessageId("w", kOwnNode), foreign = own + NewOwnMessageId("w", kOwnNode);
    ASSERT_TRUE(client.Put(ctx, taken, "").ok());
    ASSERT_TRUE(client.Put(ctx, foreign, "not encoded").ok());
    std::string first;
    client.onDelete = [&](std::string_view key) -> base::Error {
      if (!c.meanwhile || !first.empty()) return {};
      first = key;
      base::Error err = c.meanwhile(client.inner(), std::string(key));
      return err.Is(failure) ? err : base::Error();
    };
    const base::Result<size_t> others = WithdrawWaitingOutboxMessages(ctx, client, proto::OutboxMsgNodeJoin, "w");
    client.onDelete = nullptr;
    EXPECT_EQ(!others && others.error().Is(failure), c.fails);
    if (!c.fails) {
      ASSERT_TRUE(others.has_value()) << others.error().text();
      EXPECT_EQ(*others, 2u);  // the tool's and another writer's
    }
    auto r = client.Get(ctx, "/ha/quorix/members/outbox/", {keyvalue::WithPrefix()});
    ASSERT_TRUE(r.has_value());
    std::map<std::string, std::string> left;
    for (const auto& kv : r->Kvs) left[kv.Key] = kv.Value;
    EXPECT_EQ(left.count(other) + left.count(tools) + left.count(anothers) + left.count(taken) + left.count(foreign), 5u);
    EXPECT_EQ(left.size(), 6u + (c.name == std::string("a master empties it") ? 1 : 0) + (c.fails ? 2 : 0));
    if (c.name == std::string("a master empties it")) {
      EXPECT_EQ(left.at(first), "");
    }
  }
}

// The wait tells a message that a master took (it empties the key before the key goes) from one
// withdrawn before (deleted as it was written): watched from before its write, or from a first
// read that finds it as written or emptied. A key gone at the first read counts as taken.
TEST_F(WritesTest, WaitConsumedTellsAWithdrawalFromAMastersAnswer) {
  base::FakeClock clock;
  const std::string key = OutboxMessageKey(kOwnNode);
  const auto write = [&] { return PutOutboxAt(ctx, client, key, msg); };
  struct Case {
    const char* name;
    bool watchFirst;           // the watch starts before the write
    bool emptied;              // a master empties the key before it goes
    WaitEnd want;
  } cases[] = {
      {"watched from the write, taken", true, true, WaitEnd::kConsumed},
      {"watched from the write, withdrawn", true, false, WaitEnd::kWithdrawn},
      {"written before, taken", false, true, WaitEnd::kConsumed},
      {"written before, withdrawn", false, false, WaitEnd::kWithdrawn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.watchFirst) {
      ASSERT_TRUE(write().ok());
    }
    base::Result<WaitEnd> end = base::Fail(base::NewError("not run"));
    base::Task wait([&] {
      end = WaitConsumed(ctx, client, key, 30 * base::Second, clock,
                         c.watchFirst ? std::function<base::Error()>(write) : nullptr);
    });
    ASSERT_TRUE(clock.WaitForTimers(1));  // watching, and written
    EXPECT_EQ(Value(key), *Marshal(msg));
    if (c.emptied) {
      ASSERT_TRUE(client.Put(ctx, key, "").ok());
    }
    ASSERT_TRUE(client.Delete(ctx, key).ok());
    wait.Join();
    ASSERT_TRUE(end.has_value()) << end.error().text();
    EXPECT_EQ(*end, c.want);
  }
  // Found emptied, or gone, at the first read.
  ASSERT_TRUE(client.Put(ctx, key, "").ok());
  base::Result<WaitEnd> end = base::Fail(base::NewError("not run"));
  base::Task wait([&] { end = WaitConsumed(ctx, client, key, 30 * base::Second, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  ASSERT_TRUE(client.Delete(ctx, key).ok());
  wait.Join();
  EXPECT_EQ(end.value_or(WaitEnd::kDone), WaitEnd::kConsumed);
  EXPECT_EQ(WaitConsumed(ctx, client, key, 30 * base::Second, clock).value_or(WaitEnd::kDone), WaitEnd::kConsumed);
  // A storage watch that gives the key's last change alone: a deletion that carries the emptied
  // value was a master's, one that carries the message was a withdrawal.
  for (const std::string& last : {std::string(), *Marshal(msg)}) {
    SCOPED_TRACE(last.empty() ? "emptied" : "as written");
    client.scripted = base::Chan<keyvalue::KeyWatchEvent>(2);
    const auto event = [&](keyvalue::KeyWatchEventType type, uint64_t generation, const std::string& value) {
      keyvalue::KeyWatchEvent ev;
      ev.Type = type;
      ev.KV = keyvalue::KeyValue{generation, key, value, base::Duration(0), {}};
      return ev;
    };
    ASSERT_TRUE(client.scripted.TrySend(event(keyvalue::KeyPut, 1, *Marshal(msg))));
    ASSERT_TRUE(client.scripted.TrySend(event(keyvalue::KeyDeleted, 3, last)));
    EXPECT_EQ(WaitConsumed(ctx, client, key, 30 * base::Second, clock, write).value_or(WaitEnd::kDone),
              last.empty() ? WaitEnd::kConsumed : WaitEnd::kWithdrawn);
    ASSERT_TRUE(client.Delete(ctx, key).ok());
  }
  client.scripted = base::Chan<keyvalue::KeyWatchEvent>();
  // A write that fails ends the wait with its error.
  client.onPut = [](std::string_view) { return base::NewError("put failed"); };
  base::Result<WaitEnd> failed = WaitConsumed(ctx, client, key, 30 * base::Second, clock, write);
  client.onPut = nullptr;
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "put failed");
}

}  // namespace
}  // namespace quorix::kvclient::mailbox
