// The key-value service of the MDS stand-in, through the raw C API of the client library.
#include "platform/fendrake/mds/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/fendrake/test_support.h"

namespace quorix::platform::fendrake::mds {
namespace {

using testing::Client;
using testing::Completions;
using testing::Req;
using std::chrono::milliseconds;

constexpr uint32_t kStrict = TQS_MDS_KV_F_STRICTLY_MASTER;
constexpr uint32_t kPut = TQS_MDS_KV_OP_PUT, kGet = TQS_MDS_KV_OP_GET,
                   kRange = TQS_MDS_KV_OP_GET_RANGE, kWatch = TQS_MDS_KV_OP_WATCH_RANGE,
                   kDelete = TQS_MDS_KV_OP_DELETE, kKeepAlive = TQS_MDS_KV_OP_KEEPALIVE;

Match OnOp(uint32_t op) {
  Match m;
  m.op = op;
  return m;
}

class FendrakeService : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestRoot();
    bugs_ = tqs_bug_count();
    ServerOptions o;
    o.endpoints = {{1, 0xa1, "127.0.0.1:0"}, {2, 0xa2, "127.0.0.1:0"}};
    o.watch_timeout = milliseconds(20000);
    auto s = MdsServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    static int n = 0;
    std::string name = "svc" + std::to_string(++n);
    testing::WriteCluster(name, {server_->Address(1)});
    client_ = std::make_unique<Client>(name);
    ASSERT_EQ(client_->init_result(), 0);
    client_->Start();
  }
  void TearDown() override {
    client_.reset();
    server_->Stop();
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_);
  }

  testing::Reply Call(const KvMessage& m) { return client_->Call(m); }
  testing::Reply Put(const std::string& k, const std::string& v, uint64_t gen = 0, uint64_t ttl = 0,
                     uint32_t item_flags = 0) {
    return Call(Req(kPut, k, v, gen, kStrict, ttl, item_flags));
  }
  testing::Reply Get(const std::string& k) { return Call(Req(kGet, k, "", 0, kStrict)); }
  testing::Reply Range(const std::string& start, const std::string& end, uint32_t max_size = 0,
                       uint32_t flags = 0) {
    KvMessage m = Req(kRange, start, end, 0, kStrict | flags);
    m.max_size = max_size;
    return Call(m);
  }
  KvMessage Watch(const std::string& start, const std::string& end, uint64_t from,
                  uint32_t flags = 0) {
    KvMessage m = Req(kWatch, start, end, 0, kStrict | flags);
    m.storage_generation = from;
    return m;
  }

  std::unique_ptr<MdsServer> server_;
  std::unique_ptr<Client> client_;
  uint64_t bugs_ = 0;
};

TEST_F(FendrakeService, WritesAndTheirConditions) {
  auto first = Put("/a", "1");
  ASSERT_EQ(first.code, 0u);
  uint64_t g1 = first.msg.items.at(0).generation;
  EXPECT_GT(g1, 1u);  // generation 1 means "create"
  EXPECT_EQ(first.msg.storage_generation, g1);

  struct Case {
    const char* what;
    uint32_t op;
    std::string key;
    uint64_t gen;  // 0 none, 1 create, 2 the current generation of /a, 3 a stale one
    uint32_t code;
  };
  const Case cases[] = {
      {"create of a live key", kPut, "/a", 1, TQS_ERR_EXISTS},
      {"put with a stale generation", kPut, "/a", 3, TQS_ERR_MDS_KVSTORE_GEN_OUTDATED},
      {"conditional put of a missing key", kPut, "/zz", 3, TQS_ERR_MDS_KVSTORE_GEN_OUTDATED},
      {"get of a missing key", kGet, "/zz", 0, TQS_ERR_NOTFOUND},
      {"delete of a missing key", kDelete, "/zz", 0, TQS_ERR_NOTFOUND},
      {"delete with a stale generation", kDelete, "/a", 3, TQS_ERR_MDS_KVSTORE_GEN_OUTDATED},
      {"keep-alive of a missing key", kKeepAlive, "/zz", 0, TQS_ERR_NOTFOUND},
      {"put under _/cluster", kPut, "_/cluster/x", 0, TQS_ERR_PERM},
      {"create of a new key", kPut, "/b", 1, 0},
      {"put with the current generation", kPut, "/a", 2, 0},
  };
  for (const auto& c : cases) {
    uint64_t cur = Get("/a").msg.items.at(0).generation;
    uint64_t gen = c.gen == 2 ? cur : c.gen == 3 ? cur - 1 : c.gen;
    auto r = Call(Req(c.op, c.key, "x", gen, kStrict | (c.op == kDelete ? TQS_MDS_KV_F_TRANSACTIONAL : 0)));
    EXPECT_EQ(r.code, c.code) << c.what;
    if (c.code == 0) {
      EXPECT_GT(r.msg.items.at(0).generation, cur) << c.what;
    }
  }
  auto del = Call(Req(kDelete, "/a", "", 0, kStrict | TQS_MDS_KV_F_TRANSACTIONAL));
  ASSERT_EQ(del.code, 0u);
  EXPECT_EQ(del.msg.items.at(0).generation, del.msg.storage_generation);
  EXPECT_EQ(Get("/a").code, uint32_t{TQS_ERR_NOTFOUND});
  EXPECT_EQ(Put("/a", "again", 1).code, 0u);  // a deleted key can be created again
}

TEST_F(FendrakeService, MultiWritesAreAllOrNothing) {
  ASSERT_EQ(Put("/m/1", "old").code, 0u);
  KvMessage m;
  m.op = kPut;
  m.flags = kStrict;
  m.items = {{"/m/1", "new", 0, 0, 0}, {"/m/2", "new", 0, 0, 0}, {"/m/1", "newer", 1, 0, 0}};
  EXPECT_EQ(Call(m).code, uint32_t{TQS_ERR_EXISTS});
  EXPECT_EQ(Get("/m/1").msg.items.at(0).value, "old");
  EXPECT_EQ(Get("/m/2").code, uint32_t{TQS_ERR_NOTFOUND});

  m.items.pop_back();
  auto ok = Call(m);
  ASSERT_EQ(ok.code, 0u);
  ASSERT_EQ(ok.msg.items.size(), 2u);
  EXPECT_EQ(ok.msg.items[0].key, "/m/1");
  EXPECT_EQ(ok.msg.items[0].generation, ok.msg.items[1].generation);

  m.op = kDelete;
  m.items = {{"/m/1", "", 0, 0, 0}, {"/m/missing", "", 0, 0, 0}};
  EXPECT_EQ(Call(m).code, uint32_t{TQS_ERR_NOTFOUND});
  EXPECT_EQ(Get("/m/1").code, 0u);
}

TEST_F(FendrakeService, RangedReadsArePagedToTheMaximumSize) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; i++) {
    keys.push_back("/p/" + std::to_string(i));
    ASSERT_EQ(Put(keys.back(), std::string(20, 'v')).code, 0u);
  }
  ASSERT_EQ(Put("/q", "outside").code, 0u);
  // Each item takes 56 + 4 + 20 bytes: three fit after the header into 104 + 240.
  std::vector<std::string> seen;
  auto page = Range("/p/", "/p0", 104 + 240);
  int pages = 0;
  while (true) {
    ASSERT_EQ(page.code, 0u);
    pages++;
    EXPECT_LE(page.msg.items.size(), 3u);
    for (auto& it : page.msg.items) seen.push_back(it.key);
    if (!(page.msg.flags & TQS_MDS_KV_F_MORE_DATA)) break;
    page = Range(seen.back(), "/p0", 104 + 240, TQS_MDS_KV_F_SKIP_EQUAL);
  }
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(pages, 4);

  auto empty = Range("/nothing/", "/nothing0");
  EXPECT_EQ(empty.code, 0u);
  EXPECT_TRUE(empty.msg.items.empty());
  EXPECT_EQ(empty.msg.storage_generation, server_->Generation());
  EXPECT_EQ(Range("", "").msg.items.size(), 11u + 3u);  // everything, with the membership keys
}

TEST_F(FendrakeService, PausedPagesLetWritesInBetween) {
  for (int i = 0; i < 4; i++) ASSERT_EQ(Put("/p/" + std::to_string(i), "v").code, 0u);
  server_->PausePages(true);
  auto first = Range("/p/", "/p0", 104 + 2 * 61);
  ASSERT_EQ(first.msg.items.size(), 2u);
  auto next = std::async(std::launch::async, [&] {
    KvMessage m = Req(kRange, first.msg.items.back().key, "/p0", 0, kStrict | TQS_MDS_KV_F_SKIP_EQUAL);
    return client_->Call(m);
  });
  ASSERT_TRUE(server_->WaitHeld(1, milliseconds(20000)));
  ASSERT_EQ(Put("/p/3", "changed").code, 0u);
  server_->Release();
  auto rest = next.get();
  ASSERT_EQ(rest.code, 0u);
  ASSERT_EQ(rest.msg.items.size(), 2u);
  EXPECT_EQ(rest.msg.items[1].value, "changed");
}

TEST_F(FendrakeService, WatchesReportChangesInGenerationOrder) {
  uint64_t from = server_->Generation();
  // Non-blocking with nothing changed: an empty answer with the store generation.
  auto none = Call(Watch("/w/", "/w0", from, TQS_MDS_KV_F_NON_BLOCKING));
  ASSERT_EQ(none.code, 0u);
  EXPECT_TRUE(none.msg.items.empty());
  EXPECT_EQ(none.msg.storage_generation, from);

  // A long poll answers when something in the range changes.
  tqs_msg_t* w = client_->Build(Watch("/w/", "/w0", from));
  client_->Submit(w);
  ASSERT_TRUE(server_->WaitRequest(OnOp(kWatch), milliseconds(20000)));
  ASSERT_EQ(Put("/other", "x").code, 0u);
  ASSERT_EQ(Put("/w/b", "1").code, 0u);
  ASSERT_TRUE(Completions::Get().Wait(w));
  auto r = client_->Result(w);
  client_->Release(w);
  ASSERT_EQ(r.code, 0u);
  ASSERT_EQ(r.msg.items.size(), 1u);
  EXPECT_EQ(r.msg.items[0].key, "/w/b");

  ASSERT_EQ(Put("/w/a", "2").code, 0u);
  ASSERT_EQ(Call(Req(kDelete, "/w/b", "", 0, kStrict)).code, 0u);
  auto batch = Call(Watch("/w/", "/w0", r.msg.items[0].generation));
  ASSERT_EQ(batch.code, 0u);
  ASSERT_EQ(batch.msg.items.size(), 2u);
  EXPECT_EQ(batch.msg.items[0].key, "/w/a");
  EXPECT_EQ(batch.msg.items[1].key, "/w/b");
  EXPECT_LT(batch.msg.items[0].generation, batch.msg.items[1].generation);
  EXPECT_EQ(batch.msg.items[1].flags, uint32_t{TQS_MDS_KV_IF_DELETED});
  EXPECT_EQ(batch.msg.items[1].value, "1");  // the deletion carries the old value
}

TEST_F(FendrakeService, WatchBelowTheCompactionHorizonIsOutdated) {
  ASSERT_EQ(Put("/c", "1").code, 0u);
  uint64_t old = server_->Generation();
  ASSERT_EQ(Call(Req(kDelete, "/c", "", 0, kStrict)).code, 0u);
  ASSERT_EQ(Put("/c2", "1").code, 0u);
  server_->Compact(0);
  EXPECT_EQ(Call(Watch("/c", "/d", old)).code, uint32_t{TQS_ERR_MDS_KVSTORE_GEN_OUTDATED});
  auto now = Call(Watch("/c", "/d", server_->Generation(), TQS_MDS_KV_F_NON_BLOCKING));
  EXPECT_EQ(now.code, 0u);
}

TEST_F(FendrakeService, UnansweredWatchTimesOut) {
  server_->SetWatchTimeout(milliseconds(50));
  EXPECT_EQ(Call(Watch("/t", "/t\x01", server_->Generation())).code,
            uint32_t{TQS_ERR_RESPONSE_TIMEOUT});
}

TEST_F(FendrakeService, TimeToLiveExpiryAndKeepAlive) {
  ASSERT_EQ(Put("/ttl", "v", 0, 10).code, 0u);
  uint64_t from = server_->Generation();
  server_->AdvanceClock(std::chrono::seconds(8));
  auto ka = Call(Req(kKeepAlive, "/ttl"));
  ASSERT_EQ(ka.code, 0u);
  EXPECT_EQ(ka.msg.items.at(0).ttl, 10u);
  EXPECT_EQ(server_->Generation(), from);  // a keep-alive changes nothing
  server_->AdvanceClock(std::chrono::seconds(8));
  EXPECT_EQ(Get("/ttl").code, 0u);

  tqs_msg_t* w = client_->Build(Watch("/ttl", "/ttm", from));
  client_->Submit(w);
  server_->AdvanceClock(std::chrono::seconds(3));
  ASSERT_TRUE(Completions::Get().Wait(w));
  auto r = client_->Result(w);
  client_->Release(w);
  ASSERT_EQ(r.code, 0u);
  ASSERT_EQ(r.msg.items.size(), 1u);
  EXPECT_EQ(r.msg.items[0].flags, uint32_t{TQS_MDS_KV_IF_EXPIRED | TQS_MDS_KV_IF_DELETED});
  EXPECT_EQ(r.msg.items[0].value, "v");
  EXPECT_EQ(Get("/ttl").code, uint32_t{TQS_ERR_NOTFOUND});
}

TEST_F(FendrakeService, MembershipRecordsAndMasterChanges) {
  auto members = Range("_/cluster", "_/cluster0");
  ASSERT_EQ(members.code, 0u);
  ASSERT_EQ(members.msg.items.size(), 3u);
  std::string a1 = server_->Address(1), a2 = server_->Address(2);
  EXPECT_EQ(members.msg.items[0].key, "_/cluster/00000000000000a1/mds/1");
  EXPECT_EQ(members.msg.items[0].value,
            R"({"id":1,"host_id":"00000000000000a1","ipaddr":")" + a1 + R"("})");
  EXPECT_EQ(members.msg.items[2].key, "_/cluster/master");
  EXPECT_EQ(members.msg.items[2].value, members.msg.items[0].value);

  ASSERT_EQ(Put("/eph", "v", 0, 0, TQS_MDS_KV_IF_EXPIRE_ON_MASTER_CHANGE).code, 0u);
  ASSERT_EQ(server_->SetMaster(1), "");  // the same master again: a new record, nothing expires
  EXPECT_EQ(Get("/eph").code, 0u);
  uint64_t from = server_->Generation();
  ASSERT_EQ(server_->SetMaster(2), "");
  // The client follows the master; the change and the expiry are both seen by a watch.
  auto changes = Call(Watch("", "", from));
  ASSERT_EQ(changes.code, 0u);
  ASSERT_EQ(changes.msg.items.size(), 2u);
  EXPECT_EQ(changes.msg.items[0].key, "_/cluster/master");
  EXPECT_EQ(changes.msg.items[0].value,
            R"({"id":2,"host_id":"00000000000000a2","ipaddr":")" + a2 + R"("})");
  EXPECT_EQ(changes.msg.items[1].key, "/eph");
  EXPECT_TRUE(changes.msg.items[1].flags & TQS_MDS_KV_IF_EXPIRED);

  ASSERT_EQ(server_->Down(2), "");  // the master goes down: no master record
  // The client's connection went down with it: a request sent before the client noticed fails
  // with a network error, the next one goes over a new connection.
  uint32_t code = Call(Req(kGet, "_/cluster/master")).code;
  if (code == TQS_ERR_NET) code = Call(Req(kGet, "_/cluster/master")).code;
  EXPECT_EQ(code, uint32_t{TQS_ERR_NOTFOUND});
  EXPECT_EQ(Call(Req(kGet, "_/cluster/00000000000000a2/mds/2")).code, uint32_t{TQS_ERR_NOTFOUND});
  EXPECT_EQ(server_->SetMaster(2), "endpoint 2 is down");
  ASSERT_EQ(server_->Up(2), "");
  EXPECT_EQ(Call(Req(kGet, "_/cluster/00000000000000a2/mds/2")).code, 0u);
}

TEST_F(FendrakeService, PendingWatchAtAFormerMasterIsRedirected) {
  tqs_msg_t* w = client_->Build(Watch("/r", "/s", server_->Generation()));
  client_->Submit(w);
  ASSERT_TRUE(server_->WaitRequest(OnOp(kWatch), milliseconds(20000)));
  ASSERT_EQ(server_->SetMaster(2), "");
  ASSERT_EQ(Put("/r", "1").code, 0u);  // served by the new master
  ASSERT_TRUE(Completions::Get().Wait(w));
  auto r = client_->Result(w);
  client_->Release(w);
  ASSERT_EQ(r.code, 0u);
  ASSERT_EQ(r.msg.items.size(), 1u);
  auto log = server_->RequestLog();
  std::vector<uint64_t> watch_eps;
  for (auto& e : log) {
    if (e.op == kWatch) watch_eps.push_back(e.endpoint);
  }
  EXPECT_EQ(watch_eps, (std::vector<uint64_t>{1, 2}));
}

TEST_F(FendrakeService, InjectedErrorsAndHeldResponses) {
  server_->InjectError(OnOp(kPut), TQS_ERR_TEMP_UNAVAIL, 1);
  EXPECT_EQ(Put("/f", "1").code, uint32_t{TQS_ERR_TEMP_UNAVAIL});
  EXPECT_EQ(Put("/f", "1").code, 0u);

  Match m = OnOp(kGet);
  m.key_prefix = "/f";
  server_->Hold(m);
  auto held = std::async(std::launch::async, [&] { return Get("/f"); });
  ASSERT_TRUE(server_->WaitHeld(1, milliseconds(20000)));
  server_->Unhold();
  EXPECT_EQ(Get("/g").code, uint32_t{TQS_ERR_NOTFOUND});  // not held
  server_->Release();
  EXPECT_EQ(held.get().code, 0u);
}

// The range end tells the read (or watch) of a prefix from those of the keys below it, which
// begin with the same text: the heartbeats of all nodes from one node's own.
TEST_F(FendrakeService, RangeEndSelectsAPrefixAndNotTheKeysBelowIt) {
  auto m = ParseMatch({"op=range", "key=/f", "end=/g"});
  ASSERT_TRUE(m.has_value()) << m.error();
  server_->InjectError(*m, TQS_ERR_TEMP_UNAVAIL, 1);
  EXPECT_EQ(Range("/f/x", "/f/y").code, 0u);
  EXPECT_EQ(Range("/f", "/g").code, uint32_t{TQS_ERR_TEMP_UNAVAIL});
  EXPECT_EQ(Range("/f", "/g").code, 0u);
  // The request log is searched the same way.
  m->end_prefix = "/f/y";
  auto below = server_->WaitRequest(*m, milliseconds(0));
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(below->end, "/f/y");
}

// A write that the server has received is carried out when its delay ends, also when the
// connection it came on has closed meanwhile: only the answer is lost.
TEST_F(FendrakeService, DelayedWriteLandsAfterItsConnectionClosed) {
  const uint64_t from = server_->Generation();
  Match late = OnOp(kPut);
  late.key_prefix = "/late";
  server_->InjectDelay(late, milliseconds(1000), 1);
  tqs_msg_t* msg = client_->Build(Req(kPut, "/late", "v", 0, kStrict));
  client_->Submit(msg);
  ASSERT_TRUE(server_->WaitRequest(late, milliseconds(20000)).has_value());
  server_->Cut("127.0.0.1");
  ASSERT_TRUE(Completions::Get().Wait(msg));
  client_->Release(msg);
  server_->Heal("127.0.0.1");

  server_->SetWatchTimeout(milliseconds(10000));  // within the client's wait for an answer
  auto changes = Call(Watch("/late", "/late0", from));
  ASSERT_EQ(changes.code, 0u);
  ASSERT_EQ(changes.msg.items.size(), 1u);
  EXPECT_EQ(changes.msg.items[0].value, "v");
}

TEST_F(FendrakeService, HeartbeatKeeperKeepsTheKeyUntilStopped) {
  ASSERT_EQ(server_->StartHeartbeat("00000000000000a1", "7", 3), "");
  const std::string key = "/ha/client/00000000000000a1/7/heartbeat";
  auto r = Get(key);
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(r.msg.items[0].ttl, 3u);
  EXPECT_EQ(server_->StartHeartbeat("a-b", "7", 3),
            "node id \"a-b\" is not 16 lower-case hexadecimal digits");
  ASSERT_EQ(server_->StopHeartbeat("00000000000000a1", "7"), "");
  server_->AdvanceClock(std::chrono::seconds(4));
  auto gone = Call(Watch(key, key + '\0', r.msg.items[0].generation));
  ASSERT_EQ(gone.code, 0u);
  ASSERT_EQ(gone.msg.items.size(), 1u);
  EXPECT_TRUE(gone.msg.items[0].flags & TQS_MDS_KV_IF_EXPIRED);
}

size_t CountLines(const char* path) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n++;
  return n;
}

size_t OpenDescriptors() {
  auto it = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// A long-running server leaves nothing behind: the task that answered a control command is gone
// once the next command comes (an unjoined task keeps its stack mapped), and a server that could
// not start holds no descriptor.
TEST(FendrakeServerResources, NothingLeftBehind) {
  ServerOptions o;
  o.endpoints = {{1, 0xa1, "127.0.0.1:0"}};
  o.ctl_socket = testing::TestRoot() + "/resources.sock";
  auto s = MdsServer::Start(o);
  ASSERT_TRUE(s.has_value()) << s.error();
  // Commands of a warm-up let the allocators settle; each further command then may not add to
  // the mappings of the process (an unjoined task adds two, its stack and the guard).
  constexpr size_t kCommands = 64;
  for (size_t i = 0; i < kCommands; i++) {
    ASSERT_TRUE(SendControl(o.ctl_socket, "status").has_value());
  }
  size_t maps = CountLines("/proc/self/maps");
  for (size_t i = 0; i < kCommands; i++) {
    ASSERT_TRUE(SendControl(o.ctl_socket, "status").has_value());
  }
  EXPECT_LT(CountLines("/proc/self/maps"), maps + kCommands);
  (*s)->Stop();

  size_t fds = OpenDescriptors();
  o.ctl_socket = testing::TestRoot() + "/no-such-dir/ctl.sock";
  auto failed = MdsServer::Start(o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(OpenDescriptors(), fds);
}

// A control client that goes away before its reply costs the server's process nothing: it ends
// with this function's exit code.
[[noreturn]] void AnswerAControlClientThatLeft() {
  ServerOptions o;
  o.endpoints = {{1, 0xa1, "127.0.0.1:0"}};
  o.ctl_socket = testing::TestRoot() + "/gone.sock";
  auto s = MdsServer::Start(o);
  if (!s) std::exit(2);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, o.ctl_socket.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) std::exit(3);
  std::string line = "wait op=get timeout=20000\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(4);
  close(fd);
  // Accepted after the first connection: the server has taken that one too.
  if (!SendControl(o.ctl_socket, "status")) std::exit(5);
  (*s)->Stop();  // ends the wait; its reply finds nobody
  std::exit(0);
}

TEST(FendrakeServerResourcesDeathTest, ControlClientGoneBeforeTheReply) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AnswerAControlClientThatLeft(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorix::platform::fendrake::mds
