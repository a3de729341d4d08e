#include "pkg/quorix/monitor/idle_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/temp_dir.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/keyvalue/backend/fake/scripted.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/config/global/fake_monitor.h"
#include "pkg/quorix/kvclient/boot/boot.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/monitor/runtime/testing.h"
#include "pkg/quorix/proto/outbox/outbox.h"
#include "pkg/quorix/proto/state.h"
#include "pkg/quorix/upgrade/v1/fake_master.h"

namespace quorix::monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using base::testing::TempDir;
using runtime::testing::RecvWithin;
using runtime::testing::withMsg;

using runtime::testing::kBg;
constexpr char kNode[] = "00000000000000a1";
constexpr char kHostname[] = "node-a";

std::string heartbeatKey(const std::string& client) { return std::string("/ha/client/") + kNode + "/" + client + "/heartbeat"; }

// A loop under the idle loop as far as the idle loop can tell: it records its starts and stops,
// and the test can make the running one fail.
class StubLoop : public loop::Loop {
 public:
  StubLoop(std::string name, base::Chan<std::string> events) : name_(std::move(name)), events_(std::move(events)) {}
  ~StubLoop() override { Stop(); }
  base::Chan<base::Error> Error() const override { return errorch; }
  base::Error Start(const base::Context&) override {
    started_ = true;
    events_.TrySend(name_ + " start");
    return {};
  }
  void Stop() override {
    if (started_) {
      started_ = false;
      events_.TrySend(name_ + " stop");
    }
  }
  base::Chan<base::Error> errorch{1};

 private:
  std::string name_;
  base::Chan<std::string> events_;
  bool started_ = false;
};

class StubLoopBuilder : public loop::Builder {
 public:
  StubLoopBuilder(std::string name, base::Chan<std::string> events) : name_(std::move(name)), events_(std::move(events)) {}
  std::unique_ptr<loop::Loop> Build() override {
    auto l = std::make_unique<StubLoop>(name_, events_);
    base::MutexLock lk(mu_);
    last_ = l.get();
    return l;
  }
  // Makes the loop built last report err.
  void Fail(base::Error err) {
    base::MutexLock lk(mu_);
    last_->errorch.TrySend(std::move(err));
  }

 private:
  std::string name_;
  base::Chan<std::string> events_;
  base::Mutex mu_;
  StubLoop* last_ GUARDED_BY(mu_) = nullptr;
};

int countMsg(const std::vector<nlohmann::json>& recs, const std::string& msg) {
  int n = 0;
  for (const auto& r : recs) n += r.value("msg", "") == msg;
  return n;
}

// The index of the first record with this "msg", or -1.
int firstMsg(const std::vector<nlohmann::json>& recs, const std::string& msg) {
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].value("msg", "") == msg) return static_cast<int>(i);
  }
  return -1;
}

// Asks pred every 10 ms, for at most 10 s, until it holds (for what no event tells, such as a
// descriptor another thread opens); whether it held.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The descriptors of this process open on the file.
int OpenedOn(const std::string& path) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(fd.path(), ec) == path;
  }
  return n;
}

// A FIFO in place of a file of the storage mount, with a writer that writes nothing: it stands for
// a mount that does not answer (opens succeed, reads wait). The writer is closed when the holder
// goes, also when the test fails, and the reads end then.
class hungFile {
 public:
  explicit hungFile(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~hungFile() { Answer(""); }
  bool ok() const { return fd_ >= 0; }
  // The reads that wait get this content and their end.
  void Answer(const std::string& content) {
    if (fd_ < 0) return;
    static_cast<void>(!::write(fd_, content.data(), content.size()));
    ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Runs stop on a task of its own; whether it ended within 30 s (a stop that did not is left
// behind, with what it stops).
bool StopsInTime(std::function<void()> stop) {
  auto stopped = std::make_unique<std::future<void>>(std::async(std::launch::async, std::move(stop)));
  if (stopped->wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  static_cast<void>(stopped.release());
  return false;
}

constexpr char kNotJoinedLater[] =
    "node did not join the cluster after the upgrade; the upgrade marker stays and the join is tried again later";

// Waits until n back-off timers of a guard were started with their first wait (10ms).
bool WaitForBackoff(const logging::CaptureLogs& logs, int n) {
  return logs.WaitFor([n](const auto& recs) {
    int k = 0;
    for (const auto& r : recs) k += r.value("msg", "") == "start" && r.value("timeout", "") == "10ms";
    return k >= n;
  });
}

template <class Client>
class IdleLoopFixture : public ::testing::Test {
 protected:
  IdleLoopFixture() {
    client_->SetNode(kNode, "10.0.0.1");
    // The post-upgrade re-join runs "enumerate": no resources.
    dir_.Write("scripts/enumerate", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir_ / "scripts/enumerate", std::filesystem::perms(0755));
    dir_.Write("mnt/.kestrand.info/clientid", "7\n");
    // The in-memory client has no cluster name: its mount is the one of "fendrake://".
    dir_.Write("mounts", "proc /proc proc rw 0 0\nfendrake:// " + (dir_ / "mnt") + " tmpfs rw 0 0\n");
    opts_.runtimeDir = dir_ / "run";
    opts_.configMonitor = &conf_;
    opts_.clock = &clock_;
    opts_.scripts = &scripts_;
    opts_.hostname = [] { return std::string(kHostname); };
    opts_.activeLoopBuilder = active_;
    opts_.agentLoopBuilder = agent_;
    opts_.mountTable = dir_ / "mounts";
    opts_.upgradeMarker = dir_ / "quorix.conf.upgrade";
    opts_.localConfigPath = dir_ / "quorix.json";
  }
  ~IdleLoopFixture() override {
    if (loop_) loop_->Stop();
  }

  base::Error Start() {
    loop_ = NewIdleLoop(client_, opts_);
    return loop_->Start(kBg);
  }
  void Register(proto::Annotations annotations) {
    proto::ClusterState st = proto::NewClusterState();
    proto::ClusterNode node;
    node.Annotations = std::move(annotations);
    node.Address = "10.0.0.1";
    node.Status = proto::NodeStatusOK;
    st.Nodes[kNode] = node;
    st.UpdateCapabilities();
    ASSERT_FALSE(kvclient::cluster::StoreState(kBg, *client_, st));
  }
  std::vector<proto::OutboxMessage> Outbox() {
    std::vector<proto::OutboxMessage> out;
    auto r = client_->Get(kBg, std::string(kvclient::OutboxPrefix) + "/" + kNode + "/", {keyvalue::WithPrefix()});
    EXPECT_TRUE(r.has_value());
    if (!r) return out;
    r->Sort();
    for (const auto& kv : r->Kvs) {
      proto::OutboxMessage m;
      EXPECT_FALSE(kvclient::Unmarshal(kv.Value, m)) << kv.Key;
      out.push_back(std::move(m));
    }
    return out;
  }
  // The generation of the boot key, 0 without one.
  uint64_t BootGeneration() {
    auto r = client_->Get(kBg, kvclient::KeyGen{kNode}.BootKey());
    return r && !r->Kvs.empty() ? r->Kvs[0].Generation : 0;
  }
  // The next start or stop of a loop under the idle loop.
  std::string NextEvent() { return RecvWithin(events_).value_or("nothing within 10s"); }
  void WriteEnumerate(const std::string& body) {
    dir_.Write("scripts/enumerate", "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir_ / "scripts/enumerate", std::filesystem::perms(0755));
  }

  TempDir dir_;
  std::shared_ptr<Client> client_ = std::make_shared<Client>();
  config::global::testing::FakeMonitor conf_;
  base::FakeClock clock_;
  scripting::DirRunner scripts_{dir_ / "scripts"};
  base::Chan<std::string> events_{64};
  std::shared_ptr<StubLoopBuilder> active_ = std::make_shared<StubLoopBuilder>("active", events_);
  std::shared_ptr<StubLoopBuilder> agent_ = std::make_shared<StubLoopBuilder>("agent", events_);
  IdleLoopOptions opts_;
  std::unique_ptr<IdleLoop> loop_;
};

using IdleLoopTest = IdleLoopFixture<keyvalue::fake::Client>;
// Key watches deliver what the test sends, or fail to start.
using IdleLoopScriptedTest = IdleLoopFixture<keyvalue::fake::ScriptedClient>;

TEST_F(IdleLoopTest, AnnotationsAreSentAtStartOnlyWhenRegisteredAndChanged) {
  const proto::Annotations current = annotations::Make([] { return std::string(kHostname); });
  proto::Annotations stale = current;
  stale[proto::AnnotationPackageVersion] = "1.0.0";
  struct Case {
    const char* name;
    std::optional<proto::Annotations> registered;
    bool sent;
    std::string host = kHostname;
  } cases[] = {
      {"not registered", std::nullopt, false},
      {"registered, annotations current", current, false},
      {"registered, package version changed", stale, true},
      // The master would refuse the whole request for such a host name: it is left out, the
      // rest goes through.
      {"registered, package version changed, host name with a control character", stale, true,
       "node-b\x1b]0;x\a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.hostname = [host = c.host] { return host; };
    const size_t before = Outbox().size();
    if (c.registered) {
      Register(*c.registered);
    }
    logging::CaptureLogs logs;
    ASSERT_FALSE(Start());
    EXPECT_EQ(NextEvent(), "active start");
    EXPECT_EQ(NextEvent(), "agent start");
    loop_->Stop();
    // The guards end their loops on their own once the idle loop's context ends: in any order.
    std::vector<std::string> stops = {NextEvent(), NextEvent()};
    EXPECT_THAT(stops, ::testing::UnorderedElementsAre("agent stop", "active stop"));
    auto msgs = Outbox();
    msgs.erase(msgs.begin(), msgs.begin() + static_cast<ptrdiff_t>(before));
    if (!c.sent) {
      EXPECT_THAT(msgs, IsEmpty());
      EXPECT_EQ(countMsg(logs.Records(), "not updating node info since it is not registered in the cluster"),
                c.registered ? 0 : 1);
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_FALSE(proto::outbox::Validate(msgs[0]));
    EXPECT_EQ(msgs[0].Type, "node_set_annotations");
    ASSERT_TRUE(msgs[0].Data.NodeSetAnnotations);
    EXPECT_EQ(msgs[0].Data.NodeSetAnnotations->NodeId, kNode);
    // A cluster with guarded updates gets only the changed key, guarded by its stored value.
    EXPECT_EQ(msgs[0].Data.NodeSetAnnotations->Annotations,
              (proto::Annotations{{proto::AnnotationPackageVersion, proto::PackageVersion}}));
    EXPECT_EQ(msgs[0].Data.NodeSetAnnotations->Guard, (proto::Annotations{{proto::AnnotationPackageVersion, "1.0.0"}}));
    bool logged = false;
    for (const auto& r : logs.Records()) {
      if (r.value("msg", "") != "update node annotations") continue;
      logged = true;
      EXPECT_EQ(r["level"], "info");
      EXPECT_EQ(r["component"], "idle_loop");
      EXPECT_EQ(r["orig_annotations"]["package-version"], "1.0.0");
      EXPECT_EQ(r["new_annotations"], nlohmann::json({{"package-version", proto::PackageVersion}}));
      EXPECT_EQ(r["guard_annotations"], nlohmann::json({{"package-version", "1.0.0"}}));
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(IdleLoopTest, FirstOwnHeartbeatRunsPostUpgradeActionsAndWritesTheBootTimestampOnce) {
  logging::CaptureLogs logs;
  dir_.Write("quorix.conf.upgrade", "");
  upgrade::v1::testing::FakeMaster master(client_, upgrade::v1::testing::FakeMaster::Answer::Apply);
  ASSERT_FALSE(Start());
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r.value("msg", "") == "local node heartbeat status changed") return r["heartbeat_status"] == "NotFound";
    }
    return false;
  })) << "an initial NotFound starts and stops nothing";

  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_TRUE(logs.WaitForMsg("start periodic resource syncer"));
  // The re-join was answered before the resource syncer started.
  const auto msgs = master.Requests();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Type, "node_join");
  auto state = kvclient::cluster::LoadState(kBg, *client_);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Nodes.contains(kNode)) << "registered";
  const auto done = withMsg(logs.Records(), "post-upgrade join done, the upgrade marker is removed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["path"], dir_ / "quorix.conf.upgrade");
  const uint64_t boot = BootGeneration();
  EXPECT_GT(boot, 0u);
  EXPECT_THAT(Outbox(), IsEmpty());
  auto ts = kvclient::boot::GetTimestamp(kBg, *client_);
  ASSERT_TRUE(ts && *ts);
  EXPECT_EQ((*ts)->ClientId, "7");
  EXPECT_TRUE((*ts)->Time.Equal(clock_.Now()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quorix.conf.upgrade")) << "the upgrade is done";
  auto cfg = config::local::NewFromFileRaw(dir_ / "quorix.json");
  EXPECT_TRUE(cfg.has_value()) << "a missing local configuration is written";
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "run/boot"));

  // Lost, then back: the syncer stops and starts again, and the boot timestamp stays.
  client_->Expire(heartbeatKey("7"));
  ASSERT_TRUE(logs.WaitForMsg("stop periodic resource syncer"));
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) { return countMsg(recs, "start periodic resource syncer") == 2; }));
  EXPECT_EQ(BootGeneration(), boot);

  // A restart in the same boot finds the marker.
  loop_->Stop();
  loop_ = nullptr;
  ASSERT_FALSE(Start());
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) { return countMsg(recs, "start periodic resource syncer") == 3; }));
  EXPECT_EQ(BootGeneration(), boot);
  EXPECT_EQ(countMsg(logs.Records(), "execute post-upgrade actions"), 1);
  EXPECT_EQ(countMsg(logs.Records(), "updated node boot timestamp"), 1);
}

// The node's client record names the storage client of its accepted heartbeat: written at the
// first appearance, not again for the same client (after a loss, in a restarted loop), and anew
// when the storage mount is made anew with another client without a reboot, while the boot
// timestamp stays as it was written once in this boot.
TEST_F(IdleLoopTest, ClientRecordFollowsTheAcceptedClientAndLeavesTheBootTimestamp) {
  logging::CaptureLogs logs;
  const auto recorded = [&] {
    auto r = client_->Get(kBg, kvclient::KeyGen{kNode}.ClientKey());
    EXPECT_TRUE(r.has_value());
    std::pair<std::string, uint64_t> out;
    if (r && !r->Kvs.empty()) {
      kvclient::boot::BootTimestamp rec;
      EXPECT_FALSE(kvclient::Unmarshal(r->Kvs[0].Value, rec));
      out = {rec.ClientId, r->Kvs[0].Generation};
    }
    return out;
  };
  const auto syncerStarts = [&](int n) {
    return logs.WaitFor([n](const auto& recs) { return countMsg(recs, "start periodic resource syncer") == n; });
  };
  ASSERT_FALSE(Start());
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_TRUE(syncerStarts(1));
  const auto [first, at] = recorded();
  EXPECT_EQ(first, "7");
  const uint64_t boot = BootGeneration();
  EXPECT_GT(at, boot);

  client_->Expire(heartbeatKey("7"));
  ASSERT_TRUE(logs.WaitForMsg("stop periodic resource syncer"));
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_TRUE(syncerStarts(2));
  loop_->Stop();
  loop_ = nullptr;
  ASSERT_FALSE(Start());
  ASSERT_TRUE(syncerStarts(3));
  EXPECT_EQ(recorded().second, at);

  // The storage mount is made anew: its client ends in order and a new one starts.
  dir_.Write("mnt/.kestrand.info/clientid", "8\n");
  ASSERT_FALSE(client_->Delete(kBg, heartbeatKey("7")));
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("8"), "alive"));
  ASSERT_TRUE(syncerStarts(4));
  const auto [now, later] = recorded();
  EXPECT_EQ(now, "8");
  EXPECT_GT(later, at);
  EXPECT_EQ(BootGeneration(), boot);
  auto ts = kvclient::boot::GetTimestamp(kBg, *client_);
  ASSERT_TRUE(ts && *ts);
  EXPECT_EQ((*ts)->ClientId, "7");
  const auto records = withMsg(logs.Records(), "storage client recorded");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["client_id"], "8");
}

// A post-upgrade join that the master refuses leaves the node out of the cluster but running: an
// error says why, what to mend and when the join is tried again, the marker stays for that try,
// the boot timestamp is written and the resource syncer starts.
TEST_F(IdleLoopTest, RefusedPostUpgradeJoinKeepsTheMarkerAndTheNodeGoesOn) {
  logging::CaptureLogs logs;
  dir_.Write("quorix.conf.upgrade", "");
  upgrade::v1::testing::FakeMaster master(client_, upgrade::v1::testing::FakeMaster::Answer::Refuse);
  ASSERT_FALSE(Start());
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_TRUE(logs.WaitForMsg("start periodic resource syncer"));
  EXPECT_EQ(master.Requests().size(), 1u);
  const auto refused = withMsg(logs.Records(), kNotJoinedLater);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["level"], "error");
  EXPECT_EQ(refused[0]["retry_in"], "5s");
  EXPECT_EQ(refused[0]["error"], "the master refused the join request (its log says why)");
  EXPECT_EQ(refused[0]["mend"], "what the HA master's log gives as the reason");
  EXPECT_EQ(refused[0]["path"], dir_ / "quorix.conf.upgrade");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "quorix.conf.upgrade"));
  EXPECT_GT(BootGeneration(), 0u);
  EXPECT_FALSE(loop_->Error().TryRecv().has_value());
}

// A post-upgrade join that fails for any reason but the loop's own end leaves the node out of the
// cluster, but running: an error names the cause and what to mend, the marker stays, nothing is
// sent, the loops under the idle loop go on, the boot timestamp is written and the resource syncer
// starts. A registered node has nothing to join, whatever "enumerate" would print: the marker goes.
TEST_F(IdleLoopTest, FailingPostUpgradeJoinNeverStopsTheNode) {
  const std::string roles = dir_ / ("mnt/.quorix/md." + std::string(kNode) + "/config");
  const std::string marker = dir_ / "quorix.conf.upgrade";
  const std::string mendEnumerate = "the \"enumerate\" scripts: the node joins with the resources they list";
  struct Case {
    std::string name;
    std::string enumerate;  // the script's body
    std::string error;      // a part of the error's text; empty: the join is done
    std::string mend;
    bool unreadableRoles = false;
    bool registered = false;
  };
  const Case cases[] = {
      {"an id listed twice", "printf '\\nvm1\\n/p1\\n\\nvm1\\n/p2\\n'",
       "\"enumerate\" script output: resource \"vm1\" is listed twice (paths \"/p1\" and \"/p2\")", mendEnumerate},
      {"CRLF line ends", "printf '\\r\\nvm1\\r\\n/p1\\r\\n'",
       "\"enumerate\" script output: the priority line \"\\r\" of resource \"vm1\\r\" is not an integer", mendEnumerate},
      {"a control character", "printf '\\nvm\\0331\\n/p1\\n'",
       "\"enumerate\" script output: resource id \"vm\\x1b1\" holds a control character", mendEnumerate},
      {"a non-zero exit", "exit 3", "/scripts/enumerate\" failed: exit status 3", mendEnumerate},
      {"an unreadable roles file", "exit 0", "failed to read " + roles + ": read " + roles + ": is a directory",
       "the legacy node configuration file: make it readable, or remove it to join without roles", true},
      {"registered", "exit 3", "", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<keyvalue::fake::Client>();
    client_->SetNode(kNode, "10.0.0.1");
    std::filesystem::remove_all(dir_ / "run");
    std::filesystem::remove_all(roles);
    if (c.unreadableRoles) std::filesystem::create_directories(roles);
    dir_.Write("scripts/enumerate", "#!/bin/sh\n" + c.enumerate + "\n");
    std::filesystem::permissions(dir_ / "scripts/enumerate", std::filesystem::perms(0755));
    dir_.Write("quorix.conf.upgrade", "");
    if (c.registered) Register(annotations::Make([] { return std::string(kHostname); }));
    logging::CaptureLogs logs;
    ASSERT_FALSE(Start());
    EXPECT_EQ(NextEvent(), "active start");
    EXPECT_EQ(NextEvent(), "agent start");
    ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
    ASSERT_TRUE(logs.WaitForMsg("start periodic resource syncer", 30 * base::Second));
    EXPECT_GT(BootGeneration(), 0u);
    EXPECT_FALSE(loop_->Error().TryRecv().has_value());
    EXPECT_FALSE(events_.TryRecv().has_value()) << "no loop under the idle loop was stopped";
    EXPECT_THAT(Outbox(), IsEmpty()) << "nothing was sent";
    loop_->Stop();
    loop_ = nullptr;
    while (events_.TryRecv()) {
    }
    EXPECT_EQ(std::filesystem::exists(marker), !c.error.empty());
    const auto notJoined = withMsg(logs.Records(), kNotJoinedLater);
    if (c.error.empty()) {
      EXPECT_THAT(notJoined, IsEmpty());
      EXPECT_EQ(withMsg(logs.Records(), "node is registered already, the post-upgrade join is not sent").size(), 1u);
      continue;
    }
    ASSERT_EQ(notJoined.size(), 1u);
    EXPECT_EQ(notJoined[0]["level"], "error");
    EXPECT_THAT(notJoined[0].value("error", ""), ::testing::HasSubstr(c.error));
    EXPECT_EQ(notJoined[0]["mend"], c.mend);
    EXPECT_EQ(notJoined[0]["path"], marker);
  }
}

// A join that hangs, in its "enumerate" or waiting for a master that does not answer, holds none
// of the node's other work: the boot timestamp is written, a loss of the heartbeat is followed,
// and a fatal error of a loop below (the agent's reboot request, the active loop's client to be
// made anew) is passed up and ends the join with the loop.
TEST_F(IdleLoopTest, AHangingJoinHoldsNothingElse) {
  struct Case {
    const char* name;
    const char* enumerate;
    upgrade::v1::testing::FakeMaster::Answer answer;
    bool fromAgent;
  } cases[] = {
      {"hanging enumerate, agent's reboot request", "exec sleep 1000", upgrade::v1::testing::FakeMaster::Answer::Apply,
       true},
      {"hanging enumerate, active loop's client error", "exec sleep 1000",
       upgrade::v1::testing::FakeMaster::Answer::Apply, false},
      {"silent master, agent's reboot request", "exit 0", upgrade::v1::testing::FakeMaster::Answer::None, true},
      {"silent master, active loop's client error", "exit 0", upgrade::v1::testing::FakeMaster::Answer::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<keyvalue::fake::Client>();
    client_->SetNode(kNode, "10.0.0.1");
    std::filesystem::remove_all(dir_ / "run");
    WriteEnumerate(c.enumerate);
    dir_.Write("quorix.conf.upgrade", "");
    upgrade::v1::testing::FakeMaster master(client_, c.answer);
    logging::CaptureLogs logs;
    ASSERT_FALSE(Start());
    ASSERT_EQ(NextEvent(), "active start");
    ASSERT_EQ(NextEvent(), "agent start");
    ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
    if (c.answer == upgrade::v1::testing::FakeMaster::Answer::None) {
      ASSERT_TRUE(master.WaitForRequests(1));
    }
    ASSERT_TRUE(logs.WaitForMsg("updated node boot timestamp")) << "the boot is recorded while the join runs";
    client_->Expire(heartbeatKey("7"));
    ASSERT_TRUE(logs.WaitFor([](const auto& recs) {
      for (const auto& r : recs) {
        if (r.value("msg", "") == "local node heartbeat status changed" && r["heartbeat_status"] == "Lost") return true;
      }
      return false;
    }));

    const base::Error fatal = c.fromAgent ? runtime::NewRebootRequest({"A=1"})
                                          : keyvalue::NewError(base::NewError("connection reset"), true);
    (c.fromAgent ? agent_ : active_)->Fail(fatal);
    auto err = RecvWithin(loop_->Error(), 30 * base::Second);
    ASSERT_TRUE(err) << "the error is passed up while the join runs";
    EXPECT_TRUE(err->Is(fatal));
    // The loop leaves by itself, which it does only once the join has ended.
    ASSERT_TRUE(logs.WaitFor([](const auto& recs) {
      for (const auto& r : recs) {
        if (r.value("component", "") == "idle_loop" && r.value("msg", "") == "stop") return true;
      }
      return false;
    }, 30 * base::Second));
    loop_->Stop();
    loop_ = nullptr;
    while (events_.TryRecv()) {
    }
    EXPECT_EQ(countMsg(logs.Records(), "start periodic resource syncer"), 0);
    EXPECT_EQ(countMsg(logs.Records(), "execute post-upgrade actions"), 1);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "quorix.conf.upgrade"));
  }
}

// The resource syncer starts only once the join has ended, whatever the heartbeat did meanwhile:
// lost and back while the join runs, it starts no second join.
TEST_F(IdleLoopTest, TheResourceSyncerStartsOnlyOnceTheJoinHasEnded) {
  logging::CaptureLogs logs;
  const std::string gate = dir_ / "gate";
  WriteEnumerate("while [ ! -e " + gate + " ]; do sleep 0.01; done");
  dir_.Write("quorix.conf.upgrade", "");
  upgrade::v1::testing::FakeMaster master(client_, upgrade::v1::testing::FakeMaster::Answer::Apply);
  ASSERT_FALSE(Start());
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_TRUE(logs.WaitForMsg("updated node boot timestamp"));
  // NotFound, Ok, then Lost and Ok again.
  client_->Expire(heartbeatKey("7"));
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) { return countMsg(recs, "local node heartbeat status changed") == 3; }));
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) { return countMsg(recs, "local node heartbeat status changed") == 4; }));
  EXPECT_EQ(countMsg(logs.Records(), "start periodic resource syncer"), 0);

  dir_.Write("gate", "");
  ASSERT_TRUE(logs.WaitForMsg("start periodic resource syncer", 30 * base::Second));
  const auto recs = logs.Records();
  const int done = firstMsg(recs, "post-upgrade join done, the upgrade marker is removed");
  ASSERT_GE(done, 0);
  EXPECT_LT(done, firstMsg(recs, "start periodic resource syncer"));
  EXPECT_EQ(countMsg(recs, "execute post-upgrade actions"), 1);
  EXPECT_EQ(master.Requests().size(), 1u);
}

// A boot marker whose Exists waits until the test lets it go on, holding the idle loop's main task.
class HeldBootMarker : public runtime::RuntimeBootTimestamp {
 public:
  base::Result<bool> Exists() override {
    entered.Close();
    release.WaitFor(60 * base::Second);
    return true;
  }
  base::Error Update() override { return {}; }
  base::Signal entered = base::Signal::Make();
  base::Signal release = base::Signal::Make();
};

// A join that ends while the loop is being stopped is not waited for again: the stop ends.
TEST_F(IdleLoopTest, AJoinThatEndsAsTheLoopStopsDoesNotHoldTheStop) {
  logging::CaptureLogs logs;
  auto held = std::make_shared<HeldBootMarker>();
  opts_.rbt = held;
  const std::string gate = dir_ / "gate";
  WriteEnumerate("while [ ! -e " + gate + " ]; do sleep 0.01; done");
  dir_.Write("quorix.conf.upgrade", "");
  upgrade::v1::testing::FakeMaster master(client_, upgrade::v1::testing::FakeMaster::Answer::Apply);
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_FALSE(Start());
  // The main task waits in the boot marker while the join ends and the loop is stopped.
  ASSERT_TRUE(held->entered.WaitFor(10 * base::Second));
  dir_.Write("gate", "");
  ASSERT_TRUE(logs.WaitForMsg("post-upgrade join done, the upgrade marker is removed", 30 * base::Second));
  auto stopped = std::make_unique<std::future<void>>(std::async(std::launch::async, [&] { loop_->Stop(); }));
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r.value("component", "") == "watchdog" && r.value("msg", "") == "stop") return true;
    }
    return false;
  })) << "the loop's context has ended";
  held->release.Close();
  if (stopped->wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Left behind: the stop would never end.
    static_cast<void>(stopped.release());
    static_cast<void>(loop_.release());
    FAIL() << "the stop did not end";
  }
  EXPECT_EQ(countMsg(logs.Records(), "start periodic resource syncer"), 0);
}

// A join that failed is tried again by itself while the heartbeat lasts, after a wait that
// doubles, until the node is registered: no heartbeat flap, no restart of anything.
TEST_F(IdleLoopTest, AFailedJoinIsTriedAgainByItselfUntilTheNodeIsRegistered) {
  logging::CaptureLogs logs;
  conf_.SetQuietly(config::global::ParamWatchdogTimeout, 0);  // no timer of the watchdog's
  // Fails at its first two runs.
  const std::string runs = dir_ / "runs";
  WriteEnumerate("echo x >> " + runs + "\nif [ $(wc -l < " + runs + ") -le 2 ]; then exit 3; fi");
  dir_.Write("quorix.conf.upgrade", "");
  upgrade::v1::testing::FakeMaster master(client_, upgrade::v1::testing::FakeMaster::Answer::Apply);
  ASSERT_FALSE(Start());
  ASSERT_EQ(NextEvent(), "active start");
  ASSERT_EQ(NextEvent(), "agent start");
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  // The next try is timed before the record is written: once it is seen, the time can move on.
  ASSERT_TRUE(logs.WaitForMsg(kNotJoinedLater));
  const auto notJoined = withMsg(logs.Records(), kNotJoinedLater).back();
  EXPECT_EQ(notJoined["retry_in"], "5s");
  EXPECT_THAT(notJoined.value("error", ""), ::testing::HasSubstr("/scripts/enumerate\" failed: exit status 3"));
  EXPECT_EQ(notJoined["mend"], "the \"enumerate\" scripts: the node joins with the resources they list");
  clock_.Advance(5 * base::Second);
  // The second try fails for the same cause, which is not written again within the hour: its next
  // try is timed.
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) { return countMsg(recs, "execute post-upgrade actions") == 2; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10 * base::Second);
  ASSERT_TRUE(logs.WaitForMsg("post-upgrade join done, the upgrade marker is removed"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quorix.conf.upgrade"));
  auto state = kvclient::cluster::LoadState(kBg, *client_);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Nodes.contains(kNode));
  const auto recs = logs.Records();
  EXPECT_EQ(countMsg(recs, "execute post-upgrade actions"), 3);
  EXPECT_EQ(countMsg(recs, kNotJoinedLater), 1);
  EXPECT_EQ(countMsg(recs, "local node heartbeat status changed"), 2);  // NotFound, Ok
  EXPECT_EQ(countMsg(recs, "start periodic resource syncer"), 1) << "started after the first try, and kept";
  EXPECT_FALSE(events_.TryRecv().has_value()) << "no loop under the idle loop was stopped";
  EXPECT_FALSE(loop_->Error().TryRecv().has_value());
}

// A day without a master: the join is tried again and again, and each try's request replaces the
// one before it, so that one request waits, with the latest list, for the master that comes. The
// error of a join that keeps failing for the same cause is written once an hour.
TEST_F(IdleLoopTest, ADayWithoutAMasterLeavesOneJoinRequest) {
  conf_.SetQuietly(config::global::ParamWatchdogTimeout, 0);  // the join's timers are the only ones
  const std::string count = dir_ / "count";
  WriteEnumerate("n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1)); echo $n > " + count +
                 "; printf '\\nvm%s\\n/p\\n' $n");
  dir_.Write("quorix.conf.upgrade", "");
  logging::CaptureLogs logs(logging::Level::Info);
  ASSERT_FALSE(Start());
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  // Each try waits for the master's answer, then for the next try: one timer at a time.
  int tries = 0;
  base::Duration wait = kJoinRetryFirstWait, elapsed{0};
  for (; elapsed < 24 * base::Hour; wait = std::min(2 * wait, kJoinRetryMaxWait)) {
    ASSERT_TRUE(clock_.WaitForTimers(1)) << tries;
    clock_.Advance(upgrade::v1::kJoinAnswerTimeout);
    ++tries;
    ASSERT_TRUE(clock_.WaitForTimers(1)) << tries;
    clock_.Advance(wait);
    elapsed += upgrade::v1::kJoinAnswerTimeout + wait;
  }
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the next try waits for its answer
  const auto waiting = Outbox();
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_TRUE(waiting[0].Data.NodeJoin);
  EXPECT_THAT(waiting[0].Data.NodeJoin->Resources, ::testing::ElementsAre(::testing::Key("vm" + std::to_string(tries + 1))));
  const auto failed = withMsg(logs.Records(), kNotJoinedLater);
  EXPECT_EQ(failed.size(), 24u) << tries << " tries";
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["tries"], 1);
  EXPECT_EQ(failed.back()["error"],
            "no answer from the master within 30s; the join request stays in the outbox for the master");
  EXPECT_GT(failed.back()["tries"], 250);
  EXPECT_FALSE(loop_->Error().TryRecv().has_value());
}

// The daemon's "enumerate" scripts are stopped after their time limit, in the join and in the
// resource syncer's report alike.
TEST_F(IdleLoopTest, EnumerateIsStoppedAfterItsTimeLimit) {
  opts_.enumerateTimeLimit = 100 * base::Millisecond;
  conf_.SetQuietly(config::global::ParamWatchdogTimeout, 0);  // the syncer's is the only timer
  WriteEnumerate("exec sleep 1000");
  const std::string limit = "\"enumerate\" scripts did not end within 100ms";
  for (const bool join : {true, false}) {
    SCOPED_TRACE(join ? "join" : "resource syncer");
    std::filesystem::remove_all(dir_ / "run");
    if (join) {
      dir_.Write("quorix.conf.upgrade", "");
    } else {
      std::filesystem::remove(dir_ / "quorix.conf.upgrade");
      conf_.SetQuietly(config::global::ParamResourceSyncPeriod, 300);
    }
    logging::CaptureLogs logs;
    ASSERT_FALSE(Start());
    ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
    if (join) {
      ASSERT_TRUE(logs.WaitForMsg(kNotJoinedLater, 30 * base::Second));
      const auto notJoined = withMsg(logs.Records(), kNotJoinedLater);
      EXPECT_EQ(notJoined[0]["error"], limit);
      EXPECT_EQ(notJoined[0]["mend"], "the \"enumerate\" scripts: the node joins with the resources they list");
    } else {
      ASSERT_TRUE(clock_.WaitForTimers(1));  // the syncer's first delay
      clock_.Advance(10 * base::Minute);
      ASSERT_TRUE(logs.WaitForMsg("failed to enumerate resource", 30 * base::Second));
      EXPECT_EQ(withMsg(logs.Records(), "failed to enumerate resource")[0]["error"], limit);
    }
    loop_->Stop();
    loop_ = nullptr;
    ASSERT_FALSE(client_->Delete(kBg, heartbeatKey("7")));
  }
}

// The steps after the join fail too without stopping the node: a local configuration that cannot
// be written, a marker that cannot be removed. Each is logged with its cause and the path to mend,
// the marker stays, and the node goes on; the next try finds the node registered.
TEST_F(IdleLoopTest, FailingStepAfterThePostUpgradeJoinNeverStopsTheNode) {
  const std::string marker = dir_ / "quorix.conf.upgrade";
  struct Case {
    std::string name;
    std::string localConfig;
    bool markerIsAFullDirectory;
    std::string msg, path;
  } cases[] = {
      {"local configuration not writable", dir_ / "missing/quorix.json", false, "failed to write local config file",
       dir_ / "missing/quorix.json"},
      {"marker not removable", dir_ / "quorix.json", true, "failed to remove file", marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<keyvalue::fake::Client>();
    client_->SetNode(kNode, "10.0.0.1");
    Register(annotations::Make([] { return std::string(kHostname); }));
    std::filesystem::remove_all(dir_ / "run");
    std::filesystem::remove_all(marker);
    if (c.markerIsAFullDirectory) {
      dir_.Write("quorix.conf.upgrade/x", "");
    } else {
      dir_.Write("quorix.conf.upgrade", "");
    }
    opts_.localConfigPath = c.localConfig;
    logging::CaptureLogs logs;
    ASSERT_FALSE(Start());
    ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
    ASSERT_TRUE(logs.WaitForMsg("start periodic resource syncer", 30 * base::Second));
    EXPECT_GT(BootGeneration(), 0u);
    EXPECT_FALSE(loop_->Error().TryRecv().has_value());
    loop_->Stop();
    loop_ = nullptr;
    EXPECT_TRUE(std::filesystem::exists(marker));
    const auto failed = withMsg(logs.Records(), c.msg);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "error");
    EXPECT_EQ(failed[0]["path"], c.path);
    EXPECT_TRUE(failed[0].contains("error"));
  }
}

TEST_F(IdleLoopTest, HeartbeatOfAnotherClientThanTheMountsIsIgnored) {
  struct Case {
    const char* name;
    std::string mounts;
    std::string msg;
    std::vector<std::string> fields;
  } cases[] = {
      {"no storage mount", "proc /proc proc rw 0 0\n",
       "ignore heartbeat event since the storage mount point is not available", {"error"}},
      {"no client id", "fendrake:// " + (dir_ / "scripts") + " tmpfs rw 0 0\n",
       "ignore heartbeat event since the storage mount point is not functional", {"error", "mount_point"}},
      {"another client id", "fendrake:// " + (dir_ / "mnt") + " tmpfs rw 0 0\n",
       "ignore heartbeat event since the storage mount point client id differs from the one in the event",
       {"event_client_id", "mount_point", "mount_point_client_id"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("mounts", c.mounts);
    logging::CaptureLogs logs;
    ASSERT_FALSE(Start());
    const std::string client = std::to_string(100 + n++);
    ASSERT_FALSE(client_->Put(kBg, heartbeatKey(client), "alive"));
    ASSERT_TRUE(logs.WaitForMsg(c.msg));
    loop_->Stop();
    loop_ = nullptr;
    ASSERT_FALSE(client_->Delete(kBg, heartbeatKey(client)));
    for (const auto& r : logs.Records()) {
      if (r.value("msg", "") != c.msg) continue;
      EXPECT_EQ(r["level"], "warning");
      for (const auto& f : c.fields) EXPECT_TRUE(r.contains(f)) << f;
      if (r.contains("mount_point_client_id")) {
        EXPECT_EQ(r["mount_point_client_id"], 7);
        EXPECT_EQ(r["event_client_id"], client);
        EXPECT_EQ(r["mount_point"], dir_ / "mnt");
      }
    }
    EXPECT_EQ(countMsg(logs.Records(), "start periodic resource syncer"), 0);
    EXPECT_EQ(BootGeneration(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "run/boot"));
  }
}

// The storage mount is made anew without a reboot, and the new client's heartbeat comes before the
// mount table shows it: the mount is not listed yet, its client id cannot be read yet, or the old
// mount is still listed first. The mount is looked at again with a growing wait and without a
// record of its own, and once it shows the new client the heartbeat counts as accepted: the client
// record names it and the resource syncer starts again.
TEST_F(IdleLoopTest, ANewClientIsAcceptedOnceTheMountShowsIt) {
  conf_.SetQuietly(config::global::ParamWatchdogTimeout, 0);  // the mount's look is the only timer
  const std::string listed = "fendrake:// " + (dir_ / "mnt") + " tmpfs rw 0 0\n";
  struct Case {
    const char* name;
    std::function<void()> remount;  // the mount table when the new heartbeat comes
    const char* warning;
  } cases[] = {
      {"not listed yet", [&] { dir_.Write("mounts", "proc /proc proc rw 0 0\n"); },
       "ignore heartbeat event since the storage mount point is not available"},
      {"client id not readable yet", [&] { std::filesystem::remove(dir_ / "mnt/.kestrand.info/clientid"); },
       "ignore heartbeat event since the storage mount point is not functional"},
      {"old mount listed first",
       [&] {
         dir_.Write("old/.kestrand.info/clientid", "7\n");
         dir_.Write("mounts", "fendrake:// " + (dir_ / "old") + " tmpfs rw 0 0\n" + listed);
       },
       "ignore heartbeat event since the storage mount point client id differs from the one in the event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<keyvalue::fake::Client>();
    client_->SetNode(kNode, "10.0.0.1");
    dir_.Write("mounts", listed);
    dir_.Write("mnt/.kestrand.info/clientid", "7\n");
    logging::CaptureLogs logs;
    ASSERT_FALSE(Start());
    ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
    ASSERT_TRUE(logs.WaitForMsg("start periodic resource syncer"));

    dir_.Write("mnt/.kestrand.info/clientid", "8\n");
    c.remount();
    ASSERT_FALSE(client_->Delete(kBg, heartbeatKey("7")));
    ASSERT_FALSE(client_->Put(kBg, heartbeatKey("8"), "alive"));
    ASSERT_TRUE(logs.WaitForMsg(c.warning));
    // Looked at again and again, each wait longer, while nothing changes: nothing is written. A
    // wait is logged once its timer is armed, and the clock moves on by just that wait.
    const auto waitsIn = [](const std::vector<nlohmann::json>& recs) {
      std::vector<std::string> out;
      for (const auto& r : recs) {
        if (r.value("component", "") == "backoff_timer" && r.value("parent", "") == "idle_loop") {
          out.push_back(r.value("timeout", ""));
        }
      }
      return out;
    };
    std::vector<std::pair<std::string, base::Duration>> waits;
    for (base::Duration d = 10 * base::Millisecond; d < 20 * base::Second; d *= 2) {  // 10ms ... 10.24s
      waits.emplace_back(base::FormatDuration(d), d);
    }
    waits.emplace_back("10s", 10 * base::Second);  // after 10.24s
    for (size_t i = 0; i < waits.size(); ++i) {
      ASSERT_TRUE(logs.WaitFor([&](const auto& recs) { return waitsIn(recs).size() == i + 1; })) << i;
      ASSERT_EQ(waitsIn(logs.Records()).back(), waits[i].first);
      if (i + 1 < waits.size()) clock_.Advance(waits[i].second);
    }
    EXPECT_EQ(countMsg(logs.Records(), c.warning), 1);
    EXPECT_EQ(countMsg(logs.Records(), "storage client recorded"), 1);
    EXPECT_EQ(countMsg(logs.Records(), "start periodic resource syncer"), 1);

    // The mount settles.
    dir_.Write("mounts", listed);
    dir_.Write("mnt/.kestrand.info/clientid", "8\n");
    clock_.Advance(11 * base::Second);
    ASSERT_TRUE(logs.WaitFor([](const auto& recs) { return countMsg(recs, "start periodic resource syncer") == 2; }));
    const auto accepted = withMsg(logs.Records(), "heartbeat event accepted since the storage mount point shows its client now");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]["client_id"], "8");
    const auto recorded = withMsg(logs.Records(), "storage client recorded");
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1]["client_id"], "8");
    EXPECT_EQ(clock_.PendingTimers(), 0u) << "no more looks at the mount";
    EXPECT_FALSE(loop_->Error().TryRecv().has_value());
    loop_->Stop();
    loop_ = nullptr;
  }
}

TEST_F(IdleLoopTest, FatalErrorOfAGuardedLoopIsPassedUpAfterEverythingStopped) {
  logging::CaptureLogs logs;
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_FALSE(Start());
  ASSERT_EQ(NextEvent(), "active start");
  ASSERT_EQ(NextEvent(), "agent start");
  ASSERT_TRUE(logs.WaitForMsg("start periodic resource syncer"));

  // A plain error restarts only the failed loop.
  active_->Fail(base::NewError("master loop error"));
  EXPECT_EQ(NextEvent(), "active stop");
  ASSERT_TRUE(WaitForBackoff(logs, 1));  // the loop ran for no time
  clock_.Advance(10 * base::Millisecond);
  EXPECT_EQ(NextEvent(), "active start");

  const base::Error reboot = runtime::NewRebootRequest({"A=1"});
  agent_->Fail(reboot);
  auto err = RecvWithin(loop_->Error());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(reboot)) << "the very error, unwrapped";
  EXPECT_EQ(NextEvent(), "agent stop");  // by its guard, before it passed the error up
  loop_->Stop();
  EXPECT_EQ(NextEvent(), "active stop");

  // The stop sequence: the watchdog, the syncer, the loops, then the loop itself.
  std::vector<std::string> order;
  for (const auto& r : logs.Records()) {
    const std::string msg = r.value("msg", "");
    const std::string comp = r.value("component", "");
    if ((comp == "watchdog" && msg == "stop") || msg == "stop periodic resource syncer" ||
        (comp == "idle_loop" && msg == "stop")) {
      order.push_back(comp + ": " + msg);
    }
  }
  EXPECT_THAT(order, ElementsAre("watchdog: stop", "idle_loop: stop periodic resource syncer", "idle_loop: stop"));
  EXPECT_EQ(conf_.Subscribers(), 0u) << "the watchdog and the syncer's control gave their subscriptions back";
}

TEST_F(IdleLoopScriptedTest, FailedHeartbeatWatcherEndsTheLoopAndItsRestartSyncsAgain) {
  proto::Annotations stale = annotations::Make([] { return std::string(kHostname); });
  stale[proto::AnnotationNodeHostname] = "old-name";
  Register(stale);
  logging::CaptureLogs logs;
  auto guard = loop::NewGuard(std::make_shared<IdleLoopBuilder>(client_, opts_), clock_);
  guard->FatalAsyncErrors(runtime::FatalKVErrorFilter);
  ASSERT_FALSE(guard->Start(kBg));
  ASSERT_EQ(Outbox().size(), 1u);

  keyvalue::KeyWatchEvent failed;
  failed.Type = keyvalue::WatchError;
  failed.Error = base::NewError("lost");
  client_->events.Send(kBg, failed);
  ASSERT_TRUE(WaitForBackoff(logs, 1));
  clock_.Advance(10 * base::Millisecond);
  // The restarted loop has synced when its own heartbeat watcher reports.
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) { return countMsg(recs, "local node heartbeat status changed") == 2; }));
  guard->Stop();
  EXPECT_EQ(countMsg(logs.Records(), "update node annotations"), 2);
  EXPECT_EQ(Outbox().size(), 2u);
  for (const auto& r : logs.Records()) {
    if (r.value("msg", "") == "detected error in the guarded loop") {
      EXPECT_EQ(r["error"], "error in heartbeat watcher");
    }
  }
}

// The post-upgrade join reads the legacy roles file on a storage mount that does not answer (a FIFO
// with a writer that writes nothing stands for it): neither the loop's end nor its stop waits for
// the read. The heartbeat watcher fails and the loop is rebuilt; the next join waits for the same
// read; the guard's stop returns.
TEST_F(IdleLoopScriptedTest, AJoinReadingAMountThatDoesNotAnswerHoldsNeitherTheRebuildNorTheStop) {
  conf_.SetQuietly(config::global::ParamWatchdogTimeout, 0);  // the guard's back-off is the only timer
  auto guard = loop::NewGuard(std::make_shared<IdleLoopBuilder>(client_, opts_), clock_);
  guard->FatalAsyncErrors(runtime::FatalKVErrorFilter);
  const std::string fifo = dir_ / ("mnt/.quorix/md." + std::string(kNode) + "/config");
  hungFile hung(fifo);
  ASSERT_TRUE(hung.ok());
  // The descriptors of this process open on the FIFO: the writer's, and one while the read waits.
  const auto opened = [&] { return OpenedOn(fifo); };
  dir_.Write("quorix.conf.upgrade", "");
  logging::CaptureLogs logs;
  ASSERT_FALSE(guard->Start(kBg));
  keyvalue::KeyWatchEvent alive;
  alive.Type = keyvalue::KeyPut;
  alive.KV.emplace();
  alive.KV->Generation = 1;
  alive.KV->Key = heartbeatKey("7");
  alive.KV->Value = "alive";
  const auto statuses = [&](int n) {
    return logs.WaitFor([n](const auto& recs) { return countMsg(recs, "local node heartbeat status changed") == n; });
  };
  ASSERT_TRUE(statuses(1));  // NotFound
  client_->events.Send(kBg, alive);
  ASSERT_TRUE(Eventually([&] { return opened() == 2; })) << "the join reads the roles file";

  keyvalue::KeyWatchEvent failed;
  failed.Type = keyvalue::WatchError;
  failed.Error = base::NewError("lost");
  client_->events.Send(kBg, failed);
  ASSERT_TRUE(WaitForBackoff(logs, 1)) << "the loop has ended";
  clock_.Advance(10 * base::Millisecond);
  ASSERT_TRUE(statuses(3)) << "the rebuilt loop follows its heartbeat";  // Ok, then NotFound
  client_->events.Send(kBg, alive);
  ASSERT_TRUE(logs.WaitFor([](const auto& recs) { return countMsg(recs, "execute post-upgrade actions") == 2; }));

  const bool ended = StopsInTime([&] { guard->Stop(); });
  EXPECT_EQ(opened(), 2) << "one read left behind";
  hung.Answer("");  // the read ends with the end of the file
  if (!ended) {
    static_cast<void>(guard.release());
    FAIL() << "the stop did not end";
  }
  EXPECT_TRUE(Eventually([&] { return opened() == 0; }));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "quorix.conf.upgrade"));
}

// The storage mount stops answering while the node's own heartbeat waits for it to show its
// client: the look at the mount's client-id file waits for its read off the loop's task. The loop
// goes on meanwhile: it follows its heartbeat and passes a guard's error up, and its stop waits
// for nothing. The next loop's look waits for the same read, and once the mount answers the
// client is accepted.
TEST_F(IdleLoopTest, ALookAtAMountThatDoesNotAnswerHoldsNothing) {
  conf_.SetQuietly(config::global::ParamWatchdogTimeout, 0);
  const std::string file = dir_ / "mnt/.kestrand.info/clientid";
  hungFile hung(file);
  ASSERT_TRUE(hung.ok());
  logging::CaptureLogs logs;
  const auto statuses = [&](int n) {
    return logs.WaitFor([n](const auto& recs) { return countMsg(recs, "local node heartbeat status changed") == n; });
  };
  ASSERT_FALSE(Start());
  ASSERT_EQ(NextEvent(), "active start");
  ASSERT_EQ(NextEvent(), "agent start");
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_TRUE(Eventually([&] { return OpenedOn(file) == 2; })) << "the look reads the client id";
  ASSERT_FALSE(client_->Delete(kBg, heartbeatKey("7")));
  ASSERT_TRUE(statuses(3)) << "the loop follows its heartbeat";  // NotFound, Ok, Lost
  const base::Error reboot = runtime::NewRebootRequest({"A=1"});
  agent_->Fail(reboot);
  auto err = RecvWithin(loop_->Error());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(reboot));
  ASSERT_TRUE(StopsInTime([&] { loop_->Stop(); })) << "the stop waits for the read";
  EXPECT_EQ(OpenedOn(file), 2) << "the read goes on";
  EXPECT_EQ(countMsg(logs.Records(), "storage client recorded"), 0);

  while (events_.TryRecv()) {
  }
  ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
  ASSERT_FALSE(Start());
  ASSERT_TRUE(statuses(4));  // Ok
  // The mount answers: the read that runs ends with the client id, and so does a read that starts
  // only now (the new loop's look may come after its heartbeat's record).
  {
    std::ofstream(file + ".new") << "7\n";
  }
  std::filesystem::rename(file + ".new", file);
  hung.Answer("7\n");
  ASSERT_TRUE(logs.WaitForMsg("start periodic resource syncer"));
  const auto recorded = withMsg(logs.Records(), "storage client recorded");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["client_id"], "7");
  EXPECT_TRUE(Eventually([&] { return OpenedOn(file) + OpenedOn(file + " (deleted)") == 0; })) << "the reads ended";
  EXPECT_FALSE(loop_->Error().TryRecv().has_value());
}

TEST_F(IdleLoopScriptedTest, FailedStartUndoesTheStepsDoneInReverseOrder) {
  logging::CaptureLogs logs;
  client_->err = base::NewError("watch refused");
  base::Error err = Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "watch refused");
  EXPECT_EQ(NextEvent(), "active start");
  EXPECT_EQ(NextEvent(), "agent start");
  EXPECT_EQ(NextEvent(), "agent stop");
  EXPECT_EQ(NextEvent(), "active stop");
  EXPECT_TRUE(logs.WaitFor([](const auto& recs) {
    for (const auto& r : recs) {
      if (r.value("component", "") == "watchdog" && r.value("msg", "") == "stop") return true;
    }
    return false;
  }));
  EXPECT_EQ(conf_.Subscribers(), 0u);
}

// A value in the store that does not decode (an operator's put without encoding, a broken write)
// ends nothing: the node's own client record is written over with the client of its heartbeat, and
// a cluster state that cannot be read leaves the node's annotations alone and its records are
// written as for a new cluster. Nothing under the idle loop is stopped.
TEST_F(IdleLoopTest, AValueThatDoesNotDecodeEndsNothing) {
  struct Case {
    const char* name;
    std::string key;
    const char* warning;
  } cases[] = {
      {"own client record", kvclient::KeyGen{kNode}.ClientKey(), "client record cannot be read, it is written over"},
      {"cluster state", kvclient::StateKey, "not updating node info since the cluster state cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<keyvalue::fake::Client>();
    client_->SetNode(kNode, "10.0.0.1");
    std::filesystem::remove_all(dir_ / "run");
    ASSERT_FALSE(client_->Put(kBg, c.key, "not encoded"));
    logging::CaptureLogs logs;
    ASSERT_FALSE(Start());
    ASSERT_EQ(NextEvent(), "active start");
    ASSERT_EQ(NextEvent(), "agent start");
    ASSERT_FALSE(client_->Put(kBg, heartbeatKey("7"), "alive"));
    ASSERT_TRUE(logs.WaitForMsg("start periodic resource syncer"));
    const auto warned = withMsg(logs.Records(), c.warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "warning");
    EXPECT_EQ(warned[0]["error"], "zlib: invalid header");
    for (const auto& key : {kvclient::KeyGen{kNode}.BootKey(), kvclient::KeyGen{kNode}.ClientKey()}) {
      auto r = client_->Get(kBg, key);
      ASSERT_TRUE(r && r->Kvs.size() == 1) << key;
      kvclient::boot::BootTimestamp rec;
      ASSERT_FALSE(kvclient::Unmarshal(r->Kvs[0].Value, rec)) << key;
      EXPECT_EQ(rec.ClientId, "7") << key;
    }
    EXPECT_FALSE(loop_->Error().TryRecv().has_value());
    EXPECT_FALSE(events_.TryRecv().has_value()) << "no loop under the idle loop was stopped";
    loop_->Stop();
    loop_ = nullptr;
    while (events_.TryRecv()) {
    }
  }
}

}  // namespace
}  // namespace quorix::monitor
