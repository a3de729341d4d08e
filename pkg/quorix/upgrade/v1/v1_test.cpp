#include "pkg/quorix/upgrade/v1/v1.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/io.h"
#include "pkg/base/task.h"
#include "pkg/base/temp_dir.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/upgrade/v1/fake_master.h"
#include "pkg/scripting/fake_runner.h"

namespace quorix::upgrade::v1 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using base::testing::TempDir;

const base::Context kBg;

// The first record of the captured log with this message, or null.
nlohmann::json Find(const logging::CaptureLogs& logs, const std::string& msg) {
  for (const auto& r : logs.Records()) {
    if (r["msg"] == msg) return r;
  }
  return nullptr;
}

TEST(MarkerTest, ExistenceOfAnyKindOfFile) {
  TempDir dir;
  EXPECT_FALSE(HasPostUpgradeActions(dir / "marker"));
  dir.Write("marker", "");
  EXPECT_TRUE(HasPostUpgradeActions(dir / "marker"));
  std::filesystem::create_directory(dir / "dirmarker");
  EXPECT_TRUE(HasPostUpgradeActions(dir / "dirmarker"));
}

TEST(MarkerTest, UnreadableStatusCountsAsAbsent) {
  TempDir dir;
  const std::string marker = dir.Write("file", "") + "/marker";  // below a plain file
  logging::CaptureLogs logs;
  EXPECT_FALSE(HasPostUpgradeActions(marker));
  auto r = Find(logs, "failed to stat file");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["level"], "error");
  EXPECT_EQ(r["component"], "upgrade_v1");
  EXPECT_EQ(r["path"], marker);
  EXPECT_EQ(r["error"], "stat " + marker + ": not a directory");
}

TEST(MarkerTest, Clear) {
  TempDir dir;
  const std::string marker = dir.Write("marker", "x");
  ASSERT_FALSE(ClearPostUpgradeActionsFlag(marker));
  EXPECT_FALSE(HasPostUpgradeActions(marker));
  logging::CaptureLogs logs;
  base::Error err = ClearPostUpgradeActionsFlag(marker);
  EXPECT_EQ(err.text(), "remove " + marker + ": no such file or directory");
  auto r = Find(logs, "failed to remove file");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["level"], "error");
  EXPECT_EQ(r["path"], marker);
}

TEST(RolesTest, LegacyFile) {
  TempDir mount;
  const std::string path = mount / ".quorix/md.n1/config";
  logging::CaptureLogs logs;

  auto roles = getNodeRoles(kBg, "n1", mount.path());
  ASSERT_TRUE(roles.has_value());
  EXPECT_THAT(*roles, IsEmpty());
  auto r = Find(logs, "legacy node config " + path + " is not found, assuming empty roles set");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["level"], "warning");

  mount.Write(".quorix/md.n1/config", "A=1\nROLESX=y\n ROLES=z\n");
  roles = getNodeRoles(kBg, "n1", mount.path());
  ASSERT_TRUE(roles.has_value());
  EXPECT_THAT(*roles, IsEmpty());
  r = Find(logs, "roles configuration is not found in node config " + path +
                     ", assuming empty roles set");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["level"], "warning");

  mount.Write(".quorix/md.n1/config", "A=1\nROLES=compute,,storage\nROLES=other\n");
  roles = getNodeRoles(kBg, "n1", mount.path());
  ASSERT_TRUE(roles.has_value());
  EXPECT_THAT(*roles, ElementsAre("compute", "", "storage"));
}

TEST(RolesTest, UnreadableFile) {
  TempDir mount;
  std::filesystem::create_directories(mount / ".quorix/md.n1/config");  // a directory
  auto roles = getNodeRoles(kBg, "n1", mount.path());
  ASSERT_FALSE(roles.has_value());
  const std::string path = mount / ".quorix/md.n1/config";
  EXPECT_EQ(roles.error().text(), "failed to read " + path + ": read " + path + ": is a directory");
}

// The storage mount stops answering a read of the file (a FIFO with a writer that writes nothing
// stands for it): the read is given up after its bound, with a warning that counts the given-up
// reads that still run, and once the mount is made anew the next read takes the new file.
TEST(RolesTest, AReadThatDoesNotAnswerIsGivenUpAndTheNextReadsTheNewFile) {
  TempDir mount;
  const std::string path = mount / ".quorix/md.n1/config";
  std::filesystem::create_directories(mount / ".quorix/md.n1");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } writer{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(writer.fd, 0);
  logging::CaptureLogs logs;
  auto roles = getNodeRoles(kBg, "n1", mount.path(), 50 * base::Millisecond);
  ASSERT_FALSE(roles.has_value());
  EXPECT_EQ(roles.error().text(), "read of " + path + " did not answer within 50ms, it is given up");
  auto r = Find(logs, "the storage mount does not answer the read of the legacy node config");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["level"], "warning");
  EXPECT_EQ(r["path"], path);
  EXPECT_EQ(r["given_up_reads"], 1);

  std::filesystem::remove(path);
  mount.Write(".quorix/md.n1/config", "ROLES=compute\n");
  roles = getNodeRoles(kBg, "n1", mount.path());
  ASSERT_TRUE(roles.has_value()) << roles.error().text();
  EXPECT_THAT(*roles, ElementsAre("compute"));
}

// ---- the re-join ----

// The in-memory client, bound to the storage cluster "c1"; its reads fail with getErr when set.
class Client : public keyvalue::fake::Client {
 public:
  keyvalue::config::Backend Config() override {
    return keyvalue::config::NewFendrakeKVBackend("c1");
  }
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::Options& opts = {}) override {
    if (getErr) return base::Fail(getErr);
    return keyvalue::fake::Client::Get(ctx, key, opts);
  }
  base::Error Delete(const base::Context& ctx, std::string_view key, const keyvalue::Options& opts = {}) override {
    if (beforeDelete) beforeDelete(std::string(key));
    return keyvalue::fake::Client::Delete(ctx, key, opts);
  }
  base::Error getErr;                                    // set before use
  std::function<void(const std::string&)> beforeDelete;  // set before use
};

class RejoinTest : public ::testing::Test {
 protected:
  RejoinTest() {
    mounts_ = dir_.Write(
        "mounts", "proc /proc proc rw 0 0\nfendrake://c1 " + dir_ / "mnt" + " fuse rw 0 0\n");
    std::filesystem::create_directories(dir_ / "mnt");
    NewClient();
  }
  void NewClient() {
    client_ = std::make_shared<Client>();
    client_->SetNode(kNode, "10.1.2.3");
  }
  // The messages in the node's outbox.
  std::vector<proto::OutboxMessage> Outbox() {
    auto r = client_->Get(kBg, std::string("/ha/quorix/members/outbox/") + kNode + "/", {keyvalue::WithPrefix()});
    EXPECT_TRUE(r.has_value());
    std::vector<proto::OutboxMessage> out;
    for (const auto& kv : r ? r->Kvs : std::vector<keyvalue::KeyValue>{}) {
      EXPECT_FALSE(kvclient::Unmarshal(kv.Value, out.emplace_back()));
    }
    return out;
  }

  base::Error Run(const base::Context& ctx = kBg) {
    return ExecutePostUpgradeActions(
        ctx, *client_, runner_, mounts_,
        []() -> base::Result<std::string> { return std::string("host1"); }, clock_);
  }

  static constexpr char kNode[] = "0a0b0c0d0e0f1011";
  TempDir dir_;
  std::string mounts_;
  scripting::testing::FakeRunner runner_;
  base::FakeClock clock_;
  std::shared_ptr<Client> client_;
};

TEST_F(RejoinTest, SendsTheJoinRequest) {
  dir_.Write("mnt/.quorix/md.0a0b0c0d0e0f1011/config", "A=1\nROLES=compute,,storage\nROLES=x\n");
  runner_.outputs = {"5\nvm1\n/p/vm1\n"};
  proto::ClusterState state = proto::NewClusterState();
  state.Capabilities = proto::Capabilities{"pr", "basic"};
  ASSERT_FALSE(kvclient::cluster::StoreState(kBg, *client_, state));

  testing::FakeMaster master(client_, testing::FakeMaster::Answer::Apply);
  ASSERT_FALSE(Run());
  ASSERT_THAT(master.Requests(), SizeIs(1));
  proto::OutboxMessage msg = master.Requests()[0];
  // In this build's order, limited to the cluster's.
  EXPECT_EQ(msg.Capabilities, (proto::Capabilities{"basic", "pr"}));
  EXPECT_EQ(msg.Type, "node_join");
  ASSERT_TRUE(msg.Data.NodeJoin.has_value());
  const proto::NodeJoin& j = *msg.Data.NodeJoin;
  EXPECT_EQ(j.NodeAddress, "10.1.2.3");
  EXPECT_THAT(j.Annotations,
              ElementsAre(Pair("node-capabilities", "basic,gc:rsp,ob:nsag,pr,ob:nst"),
                          Pair("node-hostname", "host1"), Pair("node-roles", "compute,storage"),
                          Pair("package-version", proto::PackageVersion)));
  ASSERT_THAT(j.Resources, SizeIs(1));
  EXPECT_EQ(j.Resources.at("vm1").Priority, 5);
  EXPECT_EQ(j.Resources.at("vm1").Path, "/p/vm1");
}

TEST_F(RejoinTest, MissingLegacyFileSendsEmptyRoles) {
  testing::FakeMaster master(client_, testing::FakeMaster::Answer::Apply);
  ASSERT_FALSE(Run());
  ASSERT_THAT(master.Requests(), SizeIs(1));
  proto::OutboxMessage msg = master.Requests()[0];
  EXPECT_EQ(msg.Capabilities, (proto::Capabilities{"basic"}));  // no stored state: ["basic"]
  ASSERT_TRUE(msg.Data.NodeJoin.has_value());
  ASSERT_TRUE(msg.Data.NodeJoin->Annotations.contains("node-roles"));
  EXPECT_EQ(msg.Data.NodeJoin->Annotations.at("node-roles"), "");
  EXPECT_THAT(msg.Data.NodeJoin->Resources, IsEmpty());
}

// The join leaves out what is registered elsewhere, and is done only once the master has
// registered the node: a join that the master refuses or does not answer, or that the node's own
// check refuses (then it is not sent), is a NotJoined that says why. A node that is registered
// already has nothing to join.
TEST_F(RejoinTest, JoinLeavesOutWhatIsElsewhereAndIsDoneOnlyOnceTheMasterRegisteredTheNode) {
  using Answer = testing::FakeMaster::Answer;
  struct Case {
    std::string name;
    Answer answer;
    std::function<void(proto::ClusterState&)> state;
    std::string error;  // empty: joined
    std::vector<std::string> sent;  // the resources of the join sent; none sent: {"-"}
    std::string listed = "\nvm1\n/p/vm1\n\nvm2\n/p/vm2\n";  // what "enumerate" prints
    std::string legacy = "ROLES=compute\n";  // the node's configuration of the earlier version
  };
  const std::string other = "00000000000000ff";
  const auto vm2Elsewhere = [&](proto::ClusterState& s) {
    s.Nodes[other] = proto::NewClusterNode("10.1.2.4", {}, {{"vm2", proto::ClusterResource{0, "/p/vm2", std::nullopt}}});
  };
  const Case cases[] = {
      {"joined", Answer::Apply, vm2Elsewhere, "", {"vm1"}},
      {"refused by the master", Answer::Refuse, vm2Elsewhere, "the master refused the join request (its log says why)",
       {"vm1"}},
      {"not answered", Answer::None, vm2Elsewhere,
       "no answer from the master within 30s; the join request stays in the outbox for the master", {"vm1"}},
      {"refused by the node's own check", Answer::Apply, [](proto::ClusterState&) {},
       "the join request was not sent, the master would refuse it: malformed \"node_join\" message: role list "
       "\"a\\x1bb\" holds a control character",
       {"-"}, "\nvm1\n/p/vm1\n", "ROLES=a\x1b" "b\n"},
      {"registered already", Answer::Apply,
       [](proto::ClusterState& s) { s.Nodes[kNode] = proto::NewClusterNode("10.1.2.3", {}, {}); }, "", {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.outputs = {c.listed};
    dir_.Write("mnt/.quorix/md.0a0b0c0d0e0f1011/config", c.legacy);
    NewClient();
    proto::ClusterState st = proto::NewClusterState();
    c.state(st);
    ASSERT_FALSE(kvclient::cluster::StoreState(kBg, *client_, st));
    testing::FakeMaster master(client_, c.answer);
    logging::CaptureLogs logs;
    base::Error err;
    base::Task run([&] { err = Run(); });
    if (c.answer == Answer::None) {
      ASSERT_TRUE(master.WaitForRequests(1));
      ASSERT_TRUE(clock_.WaitForTimers(1));
      clock_.Advance(kJoinAnswerTimeout);
    }
    run.Join();
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(err.As<NotJoined>() != nullptr, !c.error.empty());
    std::vector<std::string> sent;
    for (const auto& m : master.Requests()) {
      for (const auto& [id, res] : m.Data.NodeJoin->Resources) sent.push_back(id);
    }
    EXPECT_EQ(sent, c.sent == std::vector<std::string>{"-"} ? std::vector<std::string>{} : c.sent);
    auto loaded = kvclient::cluster::LoadState(kBg, *client_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->Nodes.contains(kNode), c.error.empty());
    EXPECT_THAT(Outbox(), SizeIs(c.answer == Answer::None ? 1 : 0));
    const nlohmann::json left = Find(logs, "listed resources that are registered elsewhere are left out");
    if (c.sent == std::vector<std::string>{"vm1"}) {
      ASSERT_FALSE(left.is_null());
      EXPECT_EQ(left["level"], "warning");
      EXPECT_EQ(left["component"], "upgrade_v1");
      EXPECT_EQ(left["resource_ids"], nlohmann::json::array({"vm2"}));
      EXPECT_EQ(left["reasons"], nlohmann::json::array({"resource \"vm2\" is already registered on node " + other}));
    }
    if (c.name == "registered already") {
      EXPECT_FALSE(Find(logs, "node is registered already, the post-upgrade join is not sent").is_null());
    }
  }
}

// A node has at most one join request waiting: a try replaces the one an earlier try left for a
// master that did not answer, so that the master registers the node with its latest list; one that
// a master applies meanwhile is the master's, and the node is done.
TEST_F(RejoinTest, ATryReplacesTheJoinRequestThatWaits) {
  const auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& m : Outbox()) {
      for (const auto& [id, res] : m.Data.NodeJoin ? m.Data.NodeJoin->Resources : proto::Resources{}) out.push_back(id);
    }
    return out;
  };
  // A try that no master answers: it ends once its wait for the answer is over.
  const auto unanswered = [&](base::Error& err) {
    testing::FakeMaster silent(client_, testing::FakeMaster::Answer::None);
    base::Task run([&] { err = Run(); });
    ASSERT_TRUE(silent.WaitForRequests(1));
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kJoinAnswerTimeout);
    run.Join();
  };
  runner_.outputs = {"\nvm1\n/p/vm1\n"};
  base::Error err;
  ASSERT_NO_FATAL_FAILURE(unanswered(err));
  ASSERT_NE(err.As<NotJoined>(), nullptr) << err.text();
  ASSERT_EQ(sent(), std::vector<std::string>{"vm1"});

  // A master takes the waiting request and registers the node as the next try deletes it.
  bool taken = false;
  client_->beforeDelete = [&](const std::string& key) {
    if (std::exchange(taken, true)) return;
    proto::ClusterState st = proto::NewClusterState();
    st.Nodes[kNode] = proto::NewClusterNode("10.1.2.3", {}, {});
    ASSERT_FALSE(kvclient::cluster::StoreState(kBg, *client_, st));
    ASSERT_FALSE(client_->Put(kBg, key, ""));
  };
  runner_.outputs = {"\nvm2\n/p/vm2\n"};
  {
    testing::FakeMaster refusing(client_, testing::FakeMaster::Answer::Refuse);  // a request sent is refused
    ASSERT_FALSE(Run());
    EXPECT_THAT(refusing.Requests(), IsEmpty());
  }
  EXPECT_TRUE(taken);
  auto r = client_->Get(kBg, std::string("/ha/quorix/members/outbox/") + kNode + "/", {keyvalue::WithPrefix()});
  ASSERT_TRUE(r && r->Kvs.size() == 1);
  EXPECT_EQ(r->Kvs[0].Value, "") << "the master's, as it left it";

  // No master: the next try's request replaces the waiting one.
  ASSERT_FALSE(client_->Delete(kBg, r->Kvs[0].Key));
  ASSERT_FALSE(client_->Delete(kBg, "/ha/quorix/master/state"));
  for (const char* id : {"vm3", "vm4"}) {
    SCOPED_TRACE(id);
    runner_.outputs = {std::string("\n") + id + "\n/p\n"};
    ASSERT_NO_FATAL_FAILURE(unanswered(err));
    EXPECT_EQ(sent(), std::vector<std::string>{id});
  }
}

// A join request of the node that the daemon did not write (the tool's, `quorix join
// --ignore-res`) is the operator's: a try withdraws only the daemon's own (also one of an earlier
// run of the daemon, known by its id), sends nothing while the tool's waits, and says why; once a
// master registered the node from the tool's request, the next try is done. A request of the
// daemon's that somebody else withdraws before a master took it is no refusal.
TEST_F(RejoinTest, AJoinRequestThatTheDaemonDidNotWriteIsNeverWithdrawn) {
  runner_.outputs = {"\nvm1\n/p/vm1\n"};
  base::Error err;
  {
    testing::FakeMaster silent(client_, testing::FakeMaster::Answer::None);
    base::Task run([&] { err = Run(); });
    ASSERT_TRUE(silent.WaitForRequests(1));
    ASSERT_TRUE(clock_.WaitForTimers(1));
    // The tool's request comes while the daemon's waits.
    proto::OutboxMessage tool;
    tool.Type = proto::OutboxMsgNodeJoin;
    tool.Data.NodeJoin = proto::NodeJoin{{}, {}, "10.1.2.3"};
    ASSERT_FALSE(kvclient::mailbox::PutOutbox(kBg, *client_, tool).second);
    clock_.Advance(kJoinAnswerTimeout);
    run.Join();
  }
  ASSERT_NE(err.As<NotJoined>(), nullptr) << err.text();
  ASSERT_THAT(Outbox(), SizeIs(2));

  // The next try withdraws the daemon's request alone and sends none.
  runner_.outputs = {"\nvm1\n/p/vm1\n"};
  err = Run();
  const auto* notJoined = err.As<NotJoined>();
  ASSERT_NE(notJoined, nullptr) << err.text();
  EXPECT_EQ(err.text(),
            "a join request that the node's daemon did not write (the tool's) waits in the outbox for a master; the "
            "post-upgrade join is not sent before a master took it");
  EXPECT_THAT(notJoined->mend(), ::testing::StartsWith("the HA master, which has not taken the join request"));
  ASSERT_THAT(Outbox(), SizeIs(1));
  EXPECT_THAT(Outbox()[0].Data.NodeJoin->Resources, IsEmpty()) << "the tool's";

  // A master registers the node from it; the next try is done.
  {
    testing::FakeMaster master(client_, testing::FakeMaster::Answer::Apply);
    auto r = client_->Get(kBg, std::string("/ha/quorix/members/outbox/") + kNode + "/", {keyvalue::WithPrefix()});
    ASSERT_TRUE(r && r->Kvs.size() == 1);
    ASSERT_FALSE(client_->Put(kBg, r->Kvs[0].Key, r->Kvs[0].Value));  // as the master's watch sees it
    ASSERT_TRUE(master.WaitForRequests(1));
  }
  EXPECT_THAT(Outbox(), IsEmpty());
  auto st = kvclient::cluster::LoadState(kBg, *client_);
  ASSERT_TRUE(st && st->Nodes.contains(kNode));
  EXPECT_THAT(st->Nodes.at(kNode).Resources, IsEmpty());
  EXPECT_FALSE(Run());

  // The daemon's own request, withdrawn by somebody else: not a refusal.
  ASSERT_FALSE(client_->Delete(kBg, "/ha/quorix/master/state"));
  runner_.outputs = {"\nvm1\n/p/vm1\n"};
  const std::string prefix = std::string("/ha/quorix/members/outbox/") + kNode + "/";
  base::Task run([&] { err = Run(); });
  ASSERT_TRUE(clock_.WaitForTimers(1));  // written, and its answer awaited
  auto r = client_->Get(kBg, prefix, {keyvalue::WithPrefix()});
  ASSERT_TRUE(r && r->Kvs.size() == 1);
  ASSERT_FALSE(client_->Delete(kBg, r->Kvs[0].Key));
  run.Join();
  EXPECT_EQ(err.text(), "the join request was withdrawn from the outbox before a master took it");
}

TEST_F(RejoinTest, FailuresStopBeforeTheWrite) {
  runner_.err = base::NewError("enumerate failed");
  EXPECT_EQ(Run().text(), "enumerate failed");
  runner_.err = base::Error();

  mounts_ = dir_.Write("mounts", "fendrake://other /x fuse rw 0 0\n");
  EXPECT_EQ(Run().text(), "mountpoint for c1 is not found in /proc/mounts");

  mounts_ = dir_.Write("mounts", "fendrake://c1 " + dir_ / "mnt" + " fuse rw 0 0\n");
  ASSERT_FALSE(client_->Put(kBg, "/ha/quorix/master/state", "garbage"));
  EXPECT_TRUE(Run());

  auto r = client_->Get(kBg, "/ha/quorix/members/outbox/", {keyvalue::WithPrefix()});
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->Kvs, IsEmpty());
}

// Every failure of a step is a NotJoined that names its cause and what to mend, but for the join's
// own end: the end of its context and a key-value error that needs a new client come back as they
// are. A registered node is done before any step that could fail: nothing runs, nothing is sent.
TEST_F(RejoinTest, FailuresAreNotJoinedButForTheJoinsOwnEnd) {
  const base::Error restart = keyvalue::NewError(base::NewError("network failure"), true);
  const std::string roles = dir_ / "mnt/.quorix/md.0a0b0c0d0e0f1011/config";
  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string text;     // of the error; empty: none
    std::string mend;     // empty: not a NotJoined
    base::Context ctx = kBg;
    base::Error itself = base::Error();  // the error returned as it is
  };
  const Case cases[] = {
      {"no storage mount", [&] { mounts_ = dir_.Write("mounts", "fendrake://other /x fuse rw 0 0\n"); },
       "mountpoint for c1 is not found in /proc/mounts", "the node's storage mount"},
      {"roles file unreadable", [&] { std::filesystem::create_directories(roles); },
       "failed to read " + roles + ": read " + roles + ": is a directory",
       "the legacy node configuration file: make it readable, or remove it to join without roles"},
      {"enumerate fails", [&] { runner_.err = base::NewError("\"/usr/share/quorix/enumerate\" failed: exit status 3"); },
       "\"/usr/share/quorix/enumerate\" failed: exit status 3",
       "the \"enumerate\" scripts: the node joins with the resources they list"},
      {"state unreadable", [&] { ASSERT_FALSE(client_->Put(kBg, "/ha/quorix/master/state", "garbage")); },
       "zlib: invalid header", "the store's answer: the connection to it, or a cluster state this version cannot read"},
      {"store read needs a new client", [&] { client_->getErr = restart; }, restart.text(), "", kBg, restart},
      {"context ended", [] {}, base::Canceled().text(), "", ended, base::Canceled()},
      {"registered, enumerate failing",
       [&] {
         proto::ClusterState st = proto::NewClusterState();
         st.Nodes[kNode] = proto::NewClusterNode("10.1.2.3", {}, {});
         ASSERT_FALSE(kvclient::cluster::StoreState(kBg, *client_, st));
         runner_.err = base::NewError("enumerate failed");
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewClient();
    mounts_ = dir_.Write("mounts", "fendrake://c1 " + dir_ / "mnt" + " fuse rw 0 0\n");
    std::filesystem::remove_all(roles);
    runner_.err = base::Error();
    c.setup();
    logging::CaptureLogs logs;
    const base::Error err = Run(c.ctx);
    EXPECT_EQ(err.text(), c.text);
    const auto* notJoined = err.As<NotJoined>();
    EXPECT_EQ(notJoined != nullptr, !c.mend.empty());
    if (notJoined != nullptr) {
      EXPECT_EQ(notJoined->mend(), c.mend);
    }
    if (c.itself) {
      EXPECT_TRUE(err.Is(c.itself)) << err.text();
    }
    client_->getErr = base::Error();
    auto r = client_->Get(kBg, "/ha/quorix/members/outbox/", {keyvalue::WithPrefix()});
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->Kvs, IsEmpty());
    if (c.name == "registered, enumerate failing") {
      EXPECT_FALSE(runner_.runs.TryRecv().has_value()) << "enumerate ran";
      EXPECT_FALSE(Find(logs, "node is registered already, the post-upgrade join is not sent").is_null());
    }
    while (runner_.runs.TryRecv()) {
    }
  }
}

}  // namespace
}  // namespace quorix::upgrade::v1
