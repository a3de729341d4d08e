#include "pkg/quorix/upgrade/v1/v1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/temp_dir.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/proto/messages.h"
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

  auto roles = getNodeRoles("n1", mount.path());
  ASSERT_TRUE(roles.has_value());
  EXPECT_THAT(*roles, IsEmpty());
  auto r = Find(logs, "legacy node config " + path + " is not found, assuming empty roles set");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["level"], "warning");

  mount.Write(".quorix/md.n1/config", "A=1\nROLESX=y\n ROLES=z\n");
  roles = getNodeRoles("n1", mount.path());
  ASSERT_TRUE(roles.has_value());
  EXPECT_THAT(*roles, IsEmpty());
  r = Find(logs, "roles configuration is not found in node config " + path +
                     ", assuming empty roles set");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["level"], "warning");

  mount.Write(".quorix/md.n1/config", "A=1\nROLES=compute,,storage\nROLES=other\n");
  roles = getNodeRoles("n1", mount.path());
  ASSERT_TRUE(roles.has_value());
  EXPECT_THAT(*roles, ElementsAre("compute", "", "storage"));
}

TEST(RolesTest, UnreadableFile) {
  TempDir mount;
  std::filesystem::create_directories(mount / ".quorix/md.n1/config");  // a directory
  auto roles = getNodeRoles("n1", mount.path());
  ASSERT_FALSE(roles.has_value());
  const std::string path = mount / ".quorix/md.n1/config";
  EXPECT_EQ(roles.error().text(), "failed to read " + path + ": read " + path + ": is a directory");
}

// ---- the re-join ----

// The in-memory client, bound to the storage cluster "c1".
class Client : public keyvalue::fake::Client {
 public:
  keyvalue::config::Backend Config() override {
    return keyvalue::config::NewFendrakeKVBackend("c1");
  }
};

class RejoinTest : public ::testing::Test {
 protected:
  RejoinTest() {
    client_->SetNode("0a0b0c0d0e0f1011", "10.1.2.3");
    mounts_ = dir_.Write(
        "mounts", "proc /proc proc rw 0 0\nfendrake://c1 " + dir_ / "mnt" + " fuse rw 0 0\n");
    std::filesystem::create_directories(dir_ / "mnt");
  }

  // The one message in the node's outbox.
  proto::OutboxMessage Sent() {
    auto r =
        client_->Get(kBg, "/ha/quorix/members/outbox/0a0b0c0d0e0f1011/", {keyvalue::WithPrefix()});
    EXPECT_TRUE(r.has_value());
    EXPECT_THAT(r->Kvs, SizeIs(1));
    proto::OutboxMessage msg;
    if (r->Kvs.size() == 1) {
      EXPECT_FALSE(kvclient::Unmarshal(r->Kvs[0].Value, msg));
    }
    return msg;
  }

  base::Error Run() {
    return ExecutePostUpgradeActions(
        kBg, *client_, runner_, mounts_,
        []() -> base::Result<std::string> { return std::string("host1"); });
  }

  TempDir dir_;
  std::string mounts_;
  scripting::testing::FakeRunner runner_;
  std::shared_ptr<Client> client_ = std::make_shared<Client>();
};

TEST_F(RejoinTest, SendsTheJoinRequest) {
  dir_.Write("mnt/.quorix/md.0a0b0c0d0e0f1011/config", "A=1\nROLES=compute,,storage\nROLES=x\n");
  runner_.outputs = {"5\nvm1\n/p/vm1\n"};
  proto::ClusterState state = proto::NewClusterState();
  state.Capabilities = proto::Capabilities{"pr", "basic"};
  ASSERT_FALSE(kvclient::cluster::StoreState(kBg, *client_, state));

  ASSERT_FALSE(Run());
  proto::OutboxMessage msg = Sent();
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
  ASSERT_FALSE(Run());
  proto::OutboxMessage msg = Sent();
  EXPECT_EQ(msg.Capabilities, (proto::Capabilities{"basic"}));  // no stored state: ["basic"]
  ASSERT_TRUE(msg.Data.NodeJoin.has_value());
  ASSERT_TRUE(msg.Data.NodeJoin->Annotations.contains("node-roles"));
  EXPECT_EQ(msg.Data.NodeJoin->Annotations.at("node-roles"), "");
  EXPECT_THAT(msg.Data.NodeJoin->Resources, IsEmpty());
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

}  // namespace
}  // namespace quorix::upgrade::v1
