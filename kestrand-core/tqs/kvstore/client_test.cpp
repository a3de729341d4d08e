// Single requests and batches against the in-process MDS stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/kvstore/test_fixture.h"

namespace quorix::kvstore {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT

using KvClient = KvServerTest;

TEST_F(KvClient, SingleRequests) {
  Open();
  auto ctx = base::Context::Background();

  auto put = kv().Put(ctx, "/k", "v1", {WithFlags(StrictlyMaster), WithTTL(30s)});
  ASSERT_TRUE(put.has_value()) << put.error().text();
  // The first write yields a generation above 1, and as the newest write its generation is also
  // the store's.
  EXPECT_GT(put->Generation, 1u);
  EXPECT_EQ(put->StorageGeneration, put->Generation);

  auto get = kv().Get(ctx, "/k");
  ASSERT_TRUE(get.has_value()) << get.error().text();
  ASSERT_EQ(get->KVs.size(), 1u);
  EXPECT_EQ(get->KVs[0], (KV{"/k", "v1", put->Generation, 0, 30s}));
  EXPECT_EQ(get->StorageGeneration, server_->Generation());
  EXPECT_FALSE(get->More);

  // Generation-guarded writes.
  auto stale = kv().Put(ctx, "/k", "v2", {WithItemGeneration(put->Generation + 100)});
  // A guard that does not match the current generation is refused.
  EXPECT_EQ(CodeOf(stale.error()), tqserr::ErrMDSKVStoreGenOutdated);
  auto guarded = kv().Put(ctx, "/k", "v2", {WithItemGeneration(put->Generation)});
  ASSERT_TRUE(guarded.has_value());
  EXPECT_GT(guarded->Generation, put->Generation);
  // Create on an existing key is refused with ErrExists, not with the outdated error the service
  // returns.
  EXPECT_EQ(CodeOf(kv().Create(ctx, "/k", "v3").error()), tqserr::ErrExists);
  auto created = kv().Create(ctx, "/new", "");
  ASSERT_TRUE(created.has_value());
  auto empty = kv().Get(ctx, "/new");
  ASSERT_TRUE(empty.has_value());
  // An empty value is stored and read back as an empty string.
  EXPECT_EQ(empty->KVs[0].Value, "");

  auto ka = kv().KeepAlive(ctx, "/k");
  ASSERT_TRUE(ka.has_value()) << ka.error().text();
  EXPECT_EQ(ka->Generation, guarded->Generation);  // a keep-alive changes no generation

  auto missing = kv().Get(ctx, "/missing");
  EXPECT_EQ(CodeOf(missing.error()), tqserr::ErrNotFound);
  // The error text combines the numeric code with its message.
  EXPECT_EQ(missing.error().text(), "tqs error 8: not found");

  auto del = kv().Delete(ctx, "/k");
  ASSERT_TRUE(del.has_value()) << del.error().text();
  EXPECT_GT(del->Generation, guarded->Generation);
  // A second delete gets generation 0 from the service, which Delete turns into ErrNotFound.
  EXPECT_EQ(CodeOf(kv().Delete(ctx, "/k").error()), tqserr::ErrNotFound);
  EXPECT_EQ(CodeOf(kv().Get(ctx, "/k").error()), tqserr::ErrNotFound);

  auto addr = kv().GetLocalAddr();
  ASSERT_TRUE(addr.has_value());
  // rfind with position 0 checks that the address starts with the loopback prefix.
  EXPECT_EQ(addr->rfind("127.0.0.1:", 0), 0u) << *addr;
}

TEST_F(KvClient, Ranges) {
  Open();
  auto ctx = base::Context::Background();
  for (const std::string& k : std::vector<std::string>{"/ha/a", "/ha/b", "/ha0", "/h", "/hb",
                                                      std::string("\xFF\xFF\x01", 3)}) {
    ASSERT_TRUE(kv().Put(ctx, k, "v").has_value()) << k;
  }
  auto keys = [](const GetResponse& r) {
    std::vector<std::string> out;
    for (const auto& kv : r.KVs) out.push_back(kv.Key);
    return out;
  };
  auto prefix = kv().Get(ctx, "/ha/", {WithPrefix()});
  ASSERT_TRUE(prefix.has_value());
  // Keys sort bytewise, so "/ha0" ('0' follows '/') and "/h" fall outside the "/ha/" prefix.
  EXPECT_EQ(keys(*prefix), (std::vector<std::string>{"/ha/a", "/ha/b"}));
  auto range = kv().Get(ctx, "/h", {WithRange("/ha0")});
  ASSERT_TRUE(range.has_value());
  // The start key is included and the range end "/ha0" is excluded.
  EXPECT_EQ(keys(*range), (std::vector<std::string>{"/h", "/ha/a", "/ha/b"}));
  auto from = kv().Get(ctx, "/hb", {WithFromKey()});
  ASSERT_TRUE(from.has_value());
  // Keys that were in the store before the test's writes sort after "/hb" and are returned too.
  EXPECT_EQ(keys(*from), (std::vector<std::string>{"/hb", "_/cluster/00000000000000a1/mds/1",
                                                   "_/cluster/00000000000000a2/mds/2",
                                                   "_/cluster/master",
                                                   std::string("\xFF\xFF\x01", 3)}));
  auto unbounded = kv().Get(ctx, "\xFF\xFF", {WithPrefix()});
  ASSERT_TRUE(unbounded.has_value());
  EXPECT_EQ(keys(*unbounded), (std::vector<std::string>{std::string("\xFF\xFF\x01", 3)}));

  // An empty range is no error and carries the store's generation.
  for (bool full : {false, true}) {
    auto none = full ? kv().GetFull(ctx, "/nothing/", {WithPrefix()})
                     : kv().Get(ctx, "/nothing/", {WithPrefix()});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->KVs.empty());
    // An empty range reports the store's current generation, with and without GetFull.
    EXPECT_EQ(none->StorageGeneration, server_->Generation());
  }
}

TEST_F(KvClient, BatchOfExactlyTheLargestMessage) {
  Open("max_msg_size = 1024\n");
  auto ctx = base::Context::Background();
  ASSERT_EQ(binding_.mdsClient().MaxMsgSize(), 1024);
  // Three items whose keys and values fill 1024 - 104 bytes exactly.
  std::vector<KV> kvs = {KV{"/b/1", std::string(200, 'a'), 0, 0, {}},
                         KV{"/b/2", std::string(200, 'b'), 0, 0, {}},
                         KV{"/b/3", "", 0, 0, {}}};
  // 12 is the three 4-byte keys and 400 the two 200-byte values, so items is 580 and the third
  // value gets 1024 - 104 - 580 = 340 bytes.
  size_t items = 3 * 56 + 12 + 400;
  kvs[2].Value.assign(1024 - 104 - items, 'c');

  auto put = kv().MultiPut(ctx, kvs, {WithFlags(StrictlyMaster)});
  ASSERT_TRUE(put.has_value()) << put.error().text();
  ASSERT_EQ(put->Items.size(), 3u);
  EXPECT_EQ(put->Items[0].Key, "/b/1");
  EXPECT_GT(put->Items[0].Generation, 1u);
  // The whole batch goes in one write, so every item shares one generation.
  EXPECT_EQ(put->Items[2].Generation, put->Items[0].Generation);  // one write
  auto log = Log(opPut);
  ASSERT_EQ(log.size(), 1u);
  // The service saw a single put request carrying all three items.
  EXPECT_EQ(log[0].items, 3u);

  // One byte over the limit is rejected before sending: the logs stay unchanged and no message is
  // left alive.
  kvs[2].Value.push_back('c');
  auto over = kv().MultiPut(ctx, kvs);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrMsgTooBig()));
  EXPECT_EQ(over.error().text(), "kv: max message size exceeded");
  EXPECT_TRUE(kv().MultiDelete(ctx, kvs).error().Is(ErrMsgTooBig()));
  EXPECT_EQ(Log(opPut).size(), 1u);
  EXPECT_EQ(Log(opDelete).size(), 0u);
  EXPECT_EQ(tqs_live_msgs(), 0u);

  // A refused batch changes nothing; its refusal comes back as it is.
  kvs[2].Value.pop_back();
  // The service's own refusal code comes back, not the outdated error that MultiPut raises for its
  // own checks.
  kvs[0].Generation = 1;  // create-only of an existing key
  EXPECT_EQ(CodeOf(kv().MultiPut(ctx, kvs).error()), tqserr::ErrExists);
  auto del = kv().MultiDelete(ctx, {KV{"/b/1", "", 0, 0, {}}, KV{"/b/2", "", 0, 0, {}}});
  ASSERT_TRUE(del.has_value()) << del.error().text();
  EXPECT_EQ(del->Items.size(), 2u);
  EXPECT_EQ(CodeOf(kv().Get(ctx, "/b/1").error()), tqserr::ErrNotFound);
  // "/b/1" still existed to be deleted because the refused batch changed nothing; "/b/3" was not
  // in the delete.
  EXPECT_TRUE(kv().Get(ctx, "/b/3").has_value());
}

TEST_F(KvClient, ErrorsOfTheBindingPassUnchanged) {
  Open();
  // Codes pass through unchanged, including a bare code with no named constant.
  for (uint32_t code : {tqserr::ErrNet, tqserr::ErrMDSNotMaster, 5u}) {
    server_->InjectError(OnOp(opPut), code, 1);
    auto r = kv().Put(base::Context::Background(), "/k", "v");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), code);
  }
  // The caller's context: its own error, unwrapped.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The held get is never answered, so the only error left is the canceled context.
  server_->Hold(OnOp(opGet));
  auto r = kv().Get(ctx, "/k");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  server_->Unhold();
  server_->Release();
  // A strictly-master request at an endpoint that is not the master, with a fixed target.
  server_->SetMaster(2);
  binding_.Close();
  // The client is reopened with endpoint 1 as its only address and fixed target while endpoint 2
  // is master.
  binding_.Open({server_->Address(1)}, "", base::RealClock(), server_->Address(1));
  EXPECT_EQ(CodeOf(binding_.kv().Put(base::Context::Background(), "/k", "v",
                                     {WithFlags(StrictlyMaster)}).error()),
            tqserr::ErrMDSNotMaster);
}

}  // namespace
}  // namespace quorix::kvstore
