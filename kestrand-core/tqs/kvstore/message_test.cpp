// The message layout byte for byte, the request checks, decoding and the refusals that only the
// response shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestrand-core/tqs/kvstore/internal.h"
#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/kvstore/test_fixture.h"
#include "pkg/base/mutex.h"

namespace quorix::kvstore {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT

// Expected bytes, written field by field as little-endian integers.
class Bytes {
 public:
  // Writes the least significant byte first, which matches what put32 and put64 produce on a
  // little-endian host.
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; i++) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Bytes& u64(uint64_t v) {
    for (int i = 0; i < 8; i++) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  Bytes& zeros(size_t n) {
    s_.append(n, '\0');
    return *this;
  }
  Bytes& raw(std::string_view b) {
    s_.append(b);
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// ttl is given in whole seconds, as it appears on the wire.
struct ItemSpec {
  std::string key, value;
  uint64_t generation = 0, ttl = 0;
  uint32_t flags = 0;
};

// A whole key-value message from offset 24 on (after the RPC header).
std::string Expected(uint32_t op, uint32_t flags, uint64_t sgen, uint32_t maxSize,
                     const std::vector<ItemSpec>& items) {
  // Builds each item as generation, TTL, 16 zero bytes, flags, size (56+key+value), key size,
  // value offset (equal to the key size), value size, 4 zero bytes, and then the key and value
  // bytes.
  Bytes items_b;
  for (const auto& it : items) {
    auto ks = static_cast<uint32_t>(it.key.size());
    auto vs = static_cast<uint32_t>(it.value.size());
    items_b.u64(it.generation).u64(it.ttl).zeros(16).u32(it.flags).u32(56 + ks + vs).u32(ks)
        .u32(ks).u32(vs).zeros(4).raw(it.key).raw(it.value);
  }
  // After 24 zero bytes, op lands at message offset 48, flags at 52, storage generation at 56, 32
  // zero bytes until the largest size at 96, the items size at 100 and the items at 104.
  Bytes b;
  b.zeros(8).zeros(4).zeros(4).zeros(4).zeros(4)  // MDS header: mds_gen .. reserved
      .u32(op).u32(flags).u64(sgen).zeros(32).u32(maxSize)
      .u32(static_cast<uint32_t>(items_b.str().size()))
      .raw(items_b.str());
  return b.str();
}

// Prints two hex digits per byte and eight bytes per line, so a failed comparison points to the
// 8-byte row that differs.
std::string Hex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(s[i]));
    out += (i % 8 == 7) ? "\n" : " ";
  }
  return out;
}

// ---- prefix ends ------------------------------------------------------------------------------

TEST(KvPrefix, EndOfPrefix) {
  // The cases cover a plain increment ('/'+1 is '0'), a carry over trailing 0xFF bytes, and keys
  // with no byte to increment (all 0xFF or empty), which give the empty end.
  struct Case {
    std::string key, end;
  } cases[] = {
      {"/ha/", "/ha0"},
      {"a", "b"},
      {"ab", "ac"},
      {std::string("a\xFF", 2), "b"},
      {std::string("a\xFF\xFF", 3), "b"},
      {std::string("\xFF\xFF", 2), ""},
      {"", ""},
      {std::string("\x01\xFE", 2), std::string("\x01\xFF", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::getPrefix(c.key), c.end) << Hex(c.key);
  }
}

// ---- checks -----------------------------------------------------------------------------------

std::string Quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("()[]{}.*+?^$|\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

TEST(KvChecksDeathTest, FirstFailingCheckPanics) {
  // The "threadsafe" style runs each death statement in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Op op;
    std::string key, val;
    bool multi;
    OpOpts opts;
    const char* text;
  } cases[] = {
      {"empty key", opPut, "", "v", false, {}, "kv: empty key"},
      {"empty key before range", opPut, "", "", false, {WithPrefix()}, "kv: empty key"},
      {"range on put", opPut, "k", "", false, {WithPrefix()},
       "kv: range requests can be used only with GET and WATCH"},
      {"range on delete", opDelete, "k", "", false, {WithRange("z")},
       "kv: range requests can be used only with GET and WATCH"},
      {"item generation above storage generation", opGet, "k", "", false,
       {WithItemGeneration(5), WithStorageGeneration(4)},
       "kv: item generation can't be greater than storage generation"},
      {"continue without range", opGet, "k", "", false, {WithContinue("x")},
       "kv: WithContinue can only be used with ranged requests"},
      {"multi get", opGet, "", "", true, {},
       "kv: incorrect MULTI command, only PUT and DELETE supported"},
      {"multi key", opPut, "k", "", true, {}, "kv: non-empty key for multi command"},
      {"multi value", opDelete, "", "v", true, {}, "kv: non-empty val for multi command"},
      {"multi item flags before ttl", opPut, "", "", true,
       {WithTTL(5s), WithItemFlags(ExpireOnMasterChange)},
       "kv: non-empty item flags for multi command"},
      {"multi item generation", opPut, "", "", true, {WithItemGeneration(1)},
       "kv: non-zero item generation for multi command"},
      {"multi ttl", opDelete, "", "", true, {WithTTL(1s)}, "kv: non-zero TTL for multi command"},
      // A range on a batch is already a range on a write.
      {"multi range", opPut, "", "", true, {WithFromKey()},
       "kv: range requests can be used only with GET and WATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building and preparing the context inside the death statement makes the panic happen in the
    // child process.
    EXPECT_DEATH(
        {
          auto ctx = detail::makeCtx(c.op, c.key, c.val, c.multi, c.opts);
          detail::prepare(ctx);
        },
        Quote(c.text));
  }
  EXPECT_DEATH(NewClient(nullptr), "kv: mds is nil");
}

// Each block shows what prepare leaves in the context after a request passes its checks.
TEST(KvChecks, AcceptedRequestsAreCompleted) {
  // Storage generation 0 means none: any item generation is sent.
  auto c = detail::makeCtx(opPut, "k", "v", false, {WithItemGeneration(5)});
  detail::prepare(c);
  EXPECT_EQ(c.itemGen, 5u);

  // A continuation reads after the continuation key up to the end computed from the first key.
  c = detail::makeCtx(opGet, "/a/", "", false, {WithPrefix(), WithContinue("/a/m")});
  detail::prepare(c);
  EXPECT_EQ(c.op, opGetRange);
  EXPECT_EQ(c.key, "/a/m");
  EXPECT_EQ(c.val, "/a0");
  EXPECT_EQ(c.msgFlags, SkipEqual);

  // Options apply in order: the prefix end is that of the key the operation was given.
  c = detail::makeCtx(opWatchRange, "ab", "", false,
                      {WithFlags(StrictlyMaster), WithPrefix(), WithFlags(NonBlocking)});
  detail::prepare(c);
  EXPECT_EQ(c.val, "ac");
  EXPECT_EQ(c.msgFlags, StrictlyMaster | NonBlocking);
  EXPECT_EQ(c.op, opWatchRange);
}

// ---- decoding ---------------------------------------------------------------------------------

std::string Message(const std::string& items, uint32_t size) {
  Bytes b;
  b.u32(0).u32(576).zeros(16).zeros(24).u32(opGetRange).u32(0).u64(42).zeros(32).u32(0).u32(size);
  return b.str() + items;
}

// Every field is taken as given, so size, key size, offset and value size can contradict the
// payload.
std::string ItemBytes(uint64_t gen, uint64_t ttl, uint32_t flags, uint32_t size, uint32_t ks,
                      uint32_t vo, uint32_t vs, const std::string& payload) {
  Bytes b;
  b.u64(gen).u64(ttl).zeros(16).u32(flags).u32(size).u32(ks).u32(vo).u32(vs).zeros(4).raw(payload);
  return b.str();
}

// Returns the items decoded before any error together with that error.
std::pair<base::Error, std::vector<KV>> DecodeAll(const std::string& msg) {
  std::vector<KV> out;
  base::Error err = detail::onEachItem(
      reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
      [&](const uint8_t* item) { out.push_back(detail::item2kv(item)); });
  return {err, out};
}

// 59 = 56+3 and 68 = 56+5+7, and their sum, 127, is the items size. Each value offset equals its
// key size.
TEST(KvDecode, ItemsBackToBack) {
  // Two items of 3 and 5 key bytes and 0 and 7 value bytes: 59 and 68 bytes, 127 in all.
  std::string a = ItemBytes(5, 0, 0, 59, 3, 3, 0, "abc");
  std::string b = ItemBytes(9, 30, Deleted | Expired, 68, 5, 5, 7, "defgh1234567");
  ASSERT_EQ(a.size(), 59u);
  ASSERT_EQ(b.size(), 68u);
  auto [err, kvs] = DecodeAll(Message(a + b, 127));
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(kvs.size(), 2u);
  EXPECT_EQ(kvs[0], (KV{"abc", "", 5, 0, base::Duration::zero()}));
  EXPECT_EQ(kvs[1], (KV{"defgh", "1234567", 9, Deleted | Expired, 30s}));

  // A TTL longer than a duration holds is the longest one.
  auto [err2, huge] = DecodeAll(Message(ItemBytes(3, ~uint64_t{0}, 0, 57, 1, 1, 0, "k"), 57));
  ASSERT_TRUE(err2.ok());
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].TTL, base::Duration::max());

  // An empty items area decodes to no items and no error.
  auto [err3, none] = DecodeAll(Message("", 0));
  EXPECT_TRUE(err3.ok());
  EXPECT_TRUE(none.empty());
}

TEST(KvDecode, NothingIsReadPastTheMessage) {
  struct Case {
    const char* name;
    std::string msg;
  } cases[] = {
      {"item size past the items area", Message(ItemBytes(1, 0, 0, 200, 3, 3, 0, "abc"), 59)},
      {"items area past the message", Message(ItemBytes(1, 0, 0, 59, 3, 3, 0, "abc"), 60)},
      {"key past the items area", Message(ItemBytes(1, 0, 0, 59, 300, 3, 0, "abc"), 59)},
      {"value past the items area", Message(ItemBytes(1, 0, 0, 59, 3, 3, 100, "abc"), 59)},
      {"value offset past the items area", Message(ItemBytes(1, 0, 0, 59, 3, 90, 0, "abc"), 59)},
      {"truncated item header", Message(std::string(20, '\0'), 20)},
      {"second item overruns",
       Message(ItemBytes(1, 0, 0, 59, 3, 3, 0, "abc") + ItemBytes(1, 0, 0, 70, 3, 3, 0, "abc"),
               118)},
      {"shorter than the header", std::string(60, '\0')},
  };
  for (const auto& c : cases) {
    auto [err, kvs] = DecodeAll(c.msg);
    EXPECT_EQ(CodeOf(err), tqserr::ErrProtocol) << c.name;
  }
}

// ---- state operations ---------------------------------------------------------------------------

KV Kv(std::string key, uint64_t gen, ItemFlag flags = 0, base::Duration ttl = {}) {
  return KV{std::move(key), "v" + std::to_string(gen), gen, flags, ttl};
}

// b 8 replaces b 4, while d 5 leaves d 6 in place. c 9 with Deleted does not replace c 9, because
// an equal generation is not lower. The result stays sorted by key.
TEST(KvState, UpdateKeepsKeyOrderAndNewestGeneration) {
  GetResponse s;
  for (const auto& kv : {Kv("b", 4), Kv("d", 6), Kv("a", 3), Kv("c", 9), Kv("b", 8), Kv("d", 5),
                         Kv("c", 9, Deleted)}) {
    detail::update(s, kv);
  }
  EXPECT_EQ(s.KVs, (std::vector<KV>{Kv("a", 3), Kv("b", 8), Kv("c", 9), Kv("d", 6)}));
}

TEST(KvState, DiffOfTwoReads) {
  GetResponse old;
  old.StorageGeneration = 10;
  old.KVs = {Kv("a", 5), Kv("b", 7), Kv("c", 9, 0, 30s)};
  GetResponse nw;
  nw.StorageGeneration = 12;
  // c is missing from the new read and had a TTL, so it is reported as Deleted|Expired with its
  // own generation 9. d (11) is new and b changed to 12. The three are sorted by generation.
  nw.KVs = {Kv("a", 5), Kv("b", 12), Kv("d", 11)};
  // c (deleted, with a TTL: expired), then d and b in generation order.
  EXPECT_EQ(detail::diff(&old, &nw),
            (std::vector<KV>{Kv("c", 9, Deleted | Expired, 30s), Kv("d", 11), Kv("b", 12)}));

  // A deletion that comes last carries the new read's storage generation.
  GetResponse later;
  later.StorageGeneration = 20;
  later.KVs = {Kv("a", 5), Kv("b", 12)};
  // d is absent from the later read, and being the last change, it is reported Deleted with
  // storage generation 20 and no TTL.
  EXPECT_EQ(detail::diff(&nw, &later), (std::vector<KV>{KV{"d", "v11", 20, Deleted, {}}}));
  // Keys the old state holds as deleted are reported deleted again.
  GetResponse withTombstone = later;
  withTombstone.KVs.push_back(Kv("z", 15, Deleted));
  EXPECT_EQ(detail::diff(&withTombstone, &later),
            (std::vector<KV>{KV{"z", "v15", 20, Deleted, {}}}));

  // A null old state yields the whole new read, a null new state yields nothing, and identical
  // reads yield nothing.
  EXPECT_EQ(detail::diff(nullptr, &nw), nw.KVs);
  EXPECT_TRUE(detail::diff(&old, nullptr).empty());
  EXPECT_TRUE(detail::diff(&nw, &nw).empty());
}

// The error of a result; none on success.
template <class T>
base::Error ErrOf(const base::Result<T>& r) {
  return r.has_value() ? base::Error() : r.error();
}

// ---- requests as sent, answers as read ----------------------------------------------------------

// A client against a scripted MDS that records each request and answers with the script.
class KvScripted : public ::testing::Test {
 protected:
  // SetUp records the library's bug count, and TearDown requires it to be unchanged and no message
  // to be left alive. So every request a test builds or sends must release its reference.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ft::TestRoot();
    ft::WriteHostId(0x1a);
    bugs_ = tqs_bug_count();
    // Each request is recorded, and the current script chosen, under mu_, which Answer and
    // Requests also take. Without a script the answer is a default Answer.
    mds_ = std::make_unique<ScriptedMds>([this](const ScriptedMds::Request& req) {
      base::MutexLock lk(mu_);
      requests_.push_back(req);
      return answer_ ? answer_(req.msg) : ScriptedMds::Answer{};
    });
    ASSERT_TRUE(mds_->ok());
    binding_.Open({mds_->addr()}, "");
  }
  void TearDown() override {
    binding_.Close();
    mds_.reset();
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_);
  }

  void Answer(std::function<ScriptedMds::Answer(const mds::KvMessage&)> s) {
    base::MutexLock lk(mu_);
    answer_ = std::move(s);
  }
  // Answers every request with the given items (header fields of the request kept).
  void AnswerItems(std::vector<mds::KvItem> items, uint32_t flags = 0, uint64_t sgen = 77) {
    Answer([=](const mds::KvMessage& req) {
      mds::KvMessage m = req;
      m.flags = flags;
      m.storage_generation = sgen;
      m.items = items;
      return ScriptedMds::Answer{0, ScriptedMds::Encode(m)};
    });
  }
  std::vector<ScriptedMds::Request> Requests() {
    base::MutexLock lk(mu_);
    return requests_;
  }

  Client& kv() { return binding_.kv(); }

  std::unique_ptr<ScriptedMds> mds_;
  Binding binding_;
  base::Mutex mu_;
  std::function<ScriptedMds::Answer(const mds::KvMessage&)> answer_ GUARDED_BY(mu_);
  std::vector<ScriptedMds::Request> requests_ GUARDED_BY(mu_);
  uint64_t bugs_ = 0;
};

// The bytes of a request built by the client, before it is sent.
std::string BuiltBytes(detail::Built& b) {
  std::string s(reinterpret_cast<const char*>(b.msg->Body()), b.msg->Size());
  b.msg->Release();
  return s;
}

TEST_F(KvScripted, GoldenRequests) {
  AnswerItems({mds::KvItem{"x", "", 7, 0, 0}});
  auto ctx = base::Context::Background();
  auto& mdsc = binding_.mdsClient();
  const uint32_t max = static_cast<uint32_t>(mdsc.MaxMsgSize());
  ASSERT_EQ(max, 1u << 20);

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {"put with every option",
       [&] {
         ASSERT_TRUE(kv().Put(ctx, "/k", "v",
                              {WithFlags(StrictlyMaster), WithStorageGeneration(9),
                               WithItemGeneration(5), WithTTL(1900ms),
                               WithItemFlags(ExpireOnMasterChange)})
                         .has_value());
       },
       Expected(opPut, StrictlyMaster, 9, max, {{"/k", "v", 5, 1, ExpireOnMasterChange}})},
      {"put of an empty value, TTL below a second",
       [&] { ASSERT_TRUE(kv().Put(ctx, "/e", "", {WithTTL(500ms)}).has_value()); },
       Expected(opPut, 0, 0, max, {{"/e", "", 0, 0, 0}})},
      {"create", [&] { ASSERT_TRUE(kv().Create(ctx, "/c", "x").has_value()); },
       Expected(opPut, 0, 0, max, {{"/c", "x", 1, 0, 0}})},
      {"get", [&] { ASSERT_TRUE(kv().Get(ctx, "k").has_value()); },
       Expected(opGet, 0, 0, max, {{"k", "", 0, 0, 0}})},
      {"get of a prefix", [&] { ASSERT_TRUE(kv().Get(ctx, "/ha/", {WithPrefix()}).has_value()); },
       Expected(opGetRange, 0, 0, max, {{"/ha/", "/ha0", 0, 0, 0}})},
      {"get of a prefix of 0xFF bytes",
       [&] { ASSERT_TRUE(kv().Get(ctx, "\xFF\xFF", {WithPrefix()}).has_value()); },
       Expected(opGetRange, 0, 0, max, {{"\xFF\xFF", "", 0, 0, 0}})},
      {"get from a key", [&] { ASSERT_TRUE(kv().Get(ctx, "m", {WithFromKey()}).has_value()); },
       Expected(opGetRange, 0, 0, max, {{"m", "", 0, 0, 0}})},
      {"keep-alive",
       [&] { ASSERT_TRUE(kv().KeepAlive(ctx, "k", {WithItemGeneration(3)}).has_value()); },
       Expected(opKeepAlive, 0, 0, max, {{"k", "", 3, 0, 0}})},
      {"delete",
       [&] { ASSERT_TRUE(kv().Delete(ctx, "k", {WithFlags(StrictlyMaster)}).has_value()); },
       Expected(opDelete, StrictlyMaster | Transactional, 0, max, {{"k", "", 0, 0, 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Requests().size();
    c.call();
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    // Every byte after the RPC header, the ones the client leaves alone included.
    EXPECT_EQ(Hex(reqs.back().raw.substr(24)), Hex(c.want));
    EXPECT_EQ(reqs.back().raw.size(), 24 + c.want.size());
  }

  // Built by hand, before sending: the whole message including the RPC header the library fills.
  auto built = detail::newMessage(mdsc, opWatchRange, "k", {}, {WithStorageGeneration(12)});
  ASSERT_TRUE(built.has_value());
  std::string bytes = BuiltBytes(*built);
  Bytes rpcHdr;
  rpcHdr.u32(104 + 56 + 3).u32(576).zeros(16);
  EXPECT_EQ(Hex(bytes), Hex(rpcHdr.str() + Expected(opWatchRange, 0, 12, max,
                                                     {{"k", std::string("k\0", 2), 0, 0, 0}})));

  // A single-key read of a full read becomes the range of exactly that key; a prefix stays.
  built = detail::newMessage(mdsc, opGet, "k", {}, {detail::withGetRanged()});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(BuiltBytes(*built).substr(24),
            Expected(opGetRange, 0, 0, max, {{"k", std::string("k\0", 2), 0, 0, 0}}));
  // When a prefix is set, the request is already ranged, so withGetRanged has no effect and the
  // end is "l".
  built = detail::newMessage(mdsc, opGet, "k", {}, {detail::withGetRanged(), WithPrefix()});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(BuiltBytes(*built).substr(24), Expected(opGetRange, 0, 0, max, {{"k", "l", 0, 0, 0}}));
}

// Each item keeps its own fields: 2500ms is sent as a TTL of 2 and ExpireOnMasterChange as flag 2.
// The response items come back as Items in response order, with the answer's storage generation
// 77.
TEST_F(KvScripted, GoldenBatches) {
  auto ctx = base::Context::Background();
  const uint32_t max = static_cast<uint32_t>(binding_.mdsClient().MaxMsgSize());
  std::vector<KV> kvs = {KV{"abc", "", 0, 0, {}},
                         KV{"defgh", "1234567", 4, ExpireOnMasterChange, 2500ms}};
  std::vector<ItemSpec> want = {{"abc", "", 0, 0, 0},
                                {"defgh", "1234567", 4, 2, ExpireOnMasterChange}};

  AnswerItems({mds::KvItem{"abc", "", 9, 0, 0}, mds::KvItem{"defgh", "", 9, 0, 0}});
  auto put = kv().MultiPut(ctx, kvs, {WithFlags(StrictlyMaster), WithStorageGeneration(8)});
  ASSERT_TRUE(put.has_value()) << put.error().text();
  EXPECT_EQ(put->StorageGeneration, 77u);
  EXPECT_EQ(put->Items, (std::vector<Item>{{"abc", 9}, {"defgh", 9}}));
  auto del = kv().MultiDelete(ctx, kvs);
  ASSERT_TRUE(del.has_value());

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string wantPut = Expected(opPut, StrictlyMaster, 8, max, want);
  // 80 is the 104-byte header minus the 24 bytes skipped, and 127 is the two items of 59 and 68
  // bytes.
  EXPECT_EQ(wantPut.size(), 80u + 127u);
  EXPECT_EQ(Hex(reqs[0].raw.substr(24)), Hex(wantPut));
  // MultiDelete with no options is expected with flags 0.
  EXPECT_EQ(Hex(reqs[1].raw.substr(24)), Hex(Expected(opDelete, 0, 0, max, want)));
}

TEST_F(KvScripted, RefusalsInTheResponse) {
  auto ctx = base::Context::Background();
  std::vector<KV> two = {KV{"a", "1", 0, 0, {}}, KV{"b", "2", 0, 0, {}}};
  struct Case {
    const char* name;
    std::vector<mds::KvItem> items;  // the answer
    std::function<base::Error()> call;
    // Generation 0 in a response means a different error for each operation:
    // ErrMDSKVStoreGenOutdated for Put and MultiPut, ErrExists for Create, ErrNotFound for Delete.
    // KeepAlive and MultiDelete return it as data.
    uint32_t code;  // 0: success
  } cases[] = {
      {"put generation 0", {{"k", "", 0, 0, 0}},
       [&] { return ErrOf(kv().Put(ctx, "k", "v")); },
       tqserr::ErrMDSKVStoreGenOutdated},
      {"put without an item", {}, [&] { return ErrOf(kv().Put(ctx, "k", "v")); },
       tqserr::ErrMDSKVStoreGenOutdated},
      {"create generation 0", {{"k", "", 0, 0, 0}},
       [&] { return ErrOf(kv().Create(ctx, "k", "v")); }, tqserr::ErrExists},
      {"delete generation 0", {{"k", "", 0, 0, 0}},
       [&] { return ErrOf(kv().Delete(ctx, "k")); }, tqserr::ErrNotFound},
      {"keep-alive generation 0 is returned", {{"k", "", 0, 0, 0}},
       [&] {
         auto r = kv().KeepAlive(ctx, "k");
         EXPECT_TRUE(r.has_value() && r->Generation == 0 && r->StorageGeneration == 77);
         return ErrOf(r);
       },
       0},
      {"batch with one refused item", {{"a", "", 9, 0, 0}, {"b", "", 0, 0, 0}},
       [&] { return ErrOf(kv().MultiPut(ctx, two)); },
       tqserr::ErrMDSKVStoreGenOutdated},
      {"batch answered for fewer items", {{"a", "", 9, 0, 0}},
       [&] { return ErrOf(kv().MultiPut(ctx, two)); },
       tqserr::ErrMDSKVStoreGenOutdated},
      {"batch delete generations are not interpreted", {{"a", "", 0, 0, 0}},
       [&] {
         auto r = kv().MultiDelete(ctx, two);
         EXPECT_TRUE(r.has_value() && r->Items == (std::vector<Item>{{"a", 0}}));
         return ErrOf(r);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerItems(c.items);
    base::Error err = c.call();
    if (c.code == 0) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_EQ(CodeOf(err), c.code) << err.text();
    }
  }

  // Service errors pass unchanged, except that Create reads 203 as an existing key.
  Answer([](const mds::KvMessage&) {
    return ScriptedMds::Answer{tqserr::ErrMDSKVStoreGenOutdated, ""};
  });
  EXPECT_EQ(CodeOf(kv().Put(ctx, "k", "v").error()), tqserr::ErrMDSKVStoreGenOutdated);
  EXPECT_EQ(CodeOf(kv().Create(ctx, "k", "v").error()), tqserr::ErrExists);
  Answer([](const mds::KvMessage&) { return ScriptedMds::Answer{tqserr::ErrNet, ""}; });
  EXPECT_EQ(CodeOf(kv().Create(ctx, "k", "v").error()), tqserr::ErrNet);
}

// The item is 56+1+5 = 62 bytes. Declaring 63 at item offset 36 (message offset 140) exceeds the
// room of 62, so both Get and GetFull must fail with ErrProtocol.
TEST_F(KvScripted, OverrunningResponseIsAProtocolError) {
  auto ctx = base::Context::Background();
  Answer([](const mds::KvMessage& req) {
    mds::KvMessage m = req;
    m.items = {mds::KvItem{"k", "value", 3, 0, 0}};
    std::string bytes = ScriptedMds::Encode(m);
    uint32_t bad = 56 + 1 + 5 + 1;  // one byte more than the item has
    std::memcpy(bytes.data() + 104 + 36, &bad, 4);
    return ScriptedMds::Answer{0, bytes};
  });
  auto r = kv().Get(ctx, "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), tqserr::ErrProtocol);
  auto f = kv().GetFull(ctx, "k", {WithPrefix()});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(CodeOf(f.error()), tqserr::ErrProtocol);
}

// A cut page with no items must end the read with ErrProtocol, and exactly one request is
// expected, so GetFull must not ask again.
TEST_F(KvScripted, CutPageWithoutItemsIsAProtocolError) {
  AnswerItems({}, MoreData);
  auto r = kv().GetFull(base::Context::Background(), "/p/", {WithPrefix()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), tqserr::ErrProtocol);
  EXPECT_EQ(Requests().size(), 1u);
}

// Each misuse must panic with its own text: an empty batch, a TTL on a batch, a storage generation
// on Watch, and a range on Delete.
TEST_F(KvScripted, ClientMisuseDeathTest) {
  auto ctx = base::Context::Background();
  EXPECT_DEATH((void)kv().MultiPut(ctx, {}), "kv: zero items in multi command");
  EXPECT_DEATH((void)kv().MultiDelete(ctx, {KV{"a", "", 0, 0, {}}}, {WithTTL(1s)}),
               "kv: non-zero TTL for multi command");
  EXPECT_DEATH(kv().Watch(ctx, "k", {WithStorageGeneration(3)}),
               "kv: can't use WithStorageGeneration with Watch\\(\\)");
  EXPECT_DEATH((void)kv().Delete(ctx, "k", {WithPrefix()}),
               "kv: range requests can be used only with GET and WATCH");
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace quorix::kvstore
