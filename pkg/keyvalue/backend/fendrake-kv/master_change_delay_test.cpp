// The master-change grace period over a scripted membership and a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"
#include "pkg/keyvalue/backend/fendrake-kv/test_fixture.h"
#include "pkg/logging/capture.h"

namespace quorix::keyvalue::fendrake_kv {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

// A member watch whose snapshots and errors the test sends.
struct ScriptedWatch {
  base::Chan<MemberEvent> events{0};
  base::Chan<base::Error> errors{0};
  base::Error watchErr;
  base::Signal closed = base::Signal::Make();
};

class ScriptedMembership : public keyvalue::Membership {
 public:
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context&) override {
    base::MutexLock lk(mu_);
    return status_;
  }
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context&) override {
    auto s = std::make_shared<ScriptedWatch>();
    {
      base::MutexLock lk(mu_);
      if (!watchErrs_.empty()) {
        s->watchErr = watchErrs_.front();
        watchErrs_.erase(watchErrs_.begin());
      }
    }
    made.Send(s);
    return std::make_unique<W>(s);
  }

  void SetStatus(base::Result<keyvalue::ClusterStatus> st) {
    base::MutexLock lk(mu_);
    status_ = std::move(st);
  }
  // The next member watches fail their Watch with these errors, in order.
  void FailWatches(std::vector<base::Error> errs) {
    base::MutexLock lk(mu_);
    watchErrs_ = std::move(errs);
  }

  base::Chan<std::shared_ptr<ScriptedWatch>> made{16};

 private:
  class W : public MemberWatcher {
   public:
    explicit W(std::shared_ptr<ScriptedWatch> s) : s_(std::move(s)) {}
    base::Chan<MemberEvent> Chan() override { return s_->events; }
    void Close() override { s_->closed.Close(); }
    base::Chan<base::Error> Error() override { return s_->errors; }
    base::Error Watch() override { return s_->watchErr; }

   private:
    std::shared_ptr<ScriptedWatch> s_;
  };

  base::Mutex mu_;
  base::Result<keyvalue::ClusterStatus> status_ GUARDED_BY(mu_) = keyvalue::ClusterStatus{};
  std::vector<base::Error> watchErrs_ GUARDED_BY(mu_);
};

// The local node is "A"; B and C are other nodes.
MemberEvent Snap(int64_t epoch, const std::string& leader, std::vector<std::string> others) {
  MemberEvent e;
  e.Epoch = epoch;
  if (!leader.empty()) e.Members.push_back(M(leader, leader + ":1", MemberStatusLeader));
  for (const auto& o : others) e.Members.push_back(M(o, o + ":1", MemberStatusFollower));
  return e;
}

constexpr base::Duration kGrace = 20 * base::Second;

class GracePeriod : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = std::make_unique<ScriptedMembership>();
    m_ = m.get();
    d_ = std::make_shared<masterChangeDelay>(std::move(m), "A", kGrace, clock_);
  }
  void TearDown() override { d_->stop(); }

  // Starts the component; its member watch delivers `first`.
  void Start(const MemberEvent& first) {
    base::Error err;
    std::thread t([&] { err = d_->start(ctx_); });
    w_ = m_->made.Recv().value();
    w_->events.Send(first);
    t.join();
    ASSERT_TRUE(err.ok()) << err.text();
  }
  // Hands a snapshot to the component (returns once the component took it).
  void Send(const MemberEvent& e) { ASSERT_TRUE(w_->events.Send(e)); }

  std::unique_ptr<MemberWatcher> Subscribe() {
    auto s = d_->NewMemberWatcher(ctx_);
    EXPECT_TRUE(s->Watch().ok());
    return s;
  }
  static std::string Next(MemberWatcher& s) {
    auto e = s.Chan().Recv();
    return e.has_value() ? Describe(*e) : "<closed>";
  }
  static bool Nothing(MemberWatcher& s) { return !s.Chan().TryRecv().has_value(); }
  std::string Status() {
    auto st = d_->ClusterStatus(ctx_);
    return st.has_value() ? st->LeaderId + "/" + std::to_string(st->EpochGeneration) : "error: " + st.error().text();
  }

  base::Context ctx_;
  base::FakeClock clock_;
  ScriptedMembership* m_ = nullptr;
  std::shared_ptr<masterChangeDelay> d_;
  std::shared_ptr<ScriptedWatch> w_;
};

TEST_F(GracePeriod, NoPeriodForTheFirstSnapshot) {
  Start(Snap(1, "A", {"B"}));
  auto s = Subscribe();
  EXPECT_EQ(Next(*s), "epoch 1: A@A:1/MemberStatusLeader B@B:1/MemberStatusFollower");
  m_->SetStatus(keyvalue::ClusterStatus{"A", 5});
  EXPECT_EQ(Status(), "A/5");
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(GracePeriod, MasterMovesToTheLocalNode) {
  logging::CaptureLogs cap;
  Start(Snap(1, "B", {"A"}));
  auto s = Subscribe();
  EXPECT_EQ(Next(*s), "epoch 1: A@A:1/MemberStatusFollower B@B:1/MemberStatusLeader");
  m_->SetStatus(keyvalue::ClusterStatus{"B", 5});
  EXPECT_EQ(Status(), "B/5");

  // The move itself is not delivered; the previous master stays the reported one.
  m_->SetStatus(keyvalue::ClusterStatus{"A", 9});
  Send(Snap(2, "A", {"B"}));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_TRUE(Nothing(*s));
  EXPECT_EQ(Status(), "B/5");
  auto started = WithMsg(cap, "start grace period", "master_change_delay");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["level"], "warning");
  EXPECT_EQ(started[0]["reported_cluster_status"], nlohmann::json::parse(R"({"LeaderId":"B","EpochGeneration":5})"));
  EXPECT_EQ(started[0]["actual_master_node_id"], "A");
  EXPECT_EQ(started[0]["grace_period"], "20s");
  auto replaced = WithMsg(cap, "replace master id in ClusterStatus() during grace period");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0]["actual_master_node_id"], "A");

  // Later snapshots show the previous master leading, one epoch lower; so does a new subscriber.
  Send(Snap(2, "A", {"B", "C"}));
  EXPECT_EQ(Next(*s), "epoch 1: A@A:1/MemberStatusFollower B@B:1/MemberStatusLeader C@C:1/MemberStatusFollower");
  auto late = Subscribe();
  EXPECT_EQ(Next(*late), "epoch 1: A@A:1/MemberStatusFollower B@B:1/MemberStatusLeader C@C:1/MemberStatusFollower");

  // At the end of the period the real view arrives.
  clock_.Advance(kGrace);
  EXPECT_EQ(Next(*s), "epoch 2: A@A:1/MemberStatusLeader B@B:1/MemberStatusFollower C@C:1/MemberStatusFollower");
  EXPECT_EQ(Next(*late), "epoch 2: A@A:1/MemberStatusLeader B@B:1/MemberStatusFollower C@C:1/MemberStatusFollower");
  EXPECT_EQ(Status(), "A/9");
  EXPECT_EQ(WithMsg(cap, "end grace period").size(), 1u);
}

TEST_F(GracePeriod, AdjustedSnapshotsShowNoLeaderWithoutAReportedMaster) {
  struct Case {
    const char* name;
    MemberEvent first, move, later;
    std::string status, want;
  };
  const Case cases[] = {
      // The previous master's member is gone.
      {"previous master left", Snap(1, "B", {"A"}), Snap(2, "A", {"B"}), Snap(2, "A", {"C"}), "B/5",
       "epoch 1: A@A:1/MemberStatusFollower C@C:1/MemberStatusFollower"},
      // There was no master before.
      {"from nowhere", Snap(0, "", {"A", "B"}), Snap(1, "A", {"B"}), Snap(1, "A", {"B", "C"}), "/0",
       "epoch 0: A@A:1/MemberStatusFollower B@B:1/MemberStatusFollower C@C:1/MemberStatusFollower"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Start(c.first);
    auto s = Subscribe();
    Next(*s);
    m_->SetStatus(keyvalue::ClusterStatus{"B", 5});
    ASSERT_EQ(Status(), "B/5");
    Send(c.move);
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_EQ(Status(), c.status);
    Send(c.later);
    EXPECT_EQ(Next(*s), c.want);
    s.reset();
    TearDown();
  }
}

TEST_F(GracePeriod, MoveAwayDuringThePeriodEndsItAtOnce) {
  logging::CaptureLogs cap;
  Start(Snap(1, "B", {"A"}));
  auto s = Subscribe();
  Next(*s);
  Send(Snap(2, "A", {"B", "C"}));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  m_->SetStatus(keyvalue::ClusterStatus{"C", 12});
  Send(Snap(3, "C", {"A", "B"}));
  EXPECT_EQ(Next(*s), "epoch 3: A@A:1/MemberStatusFollower B@B:1/MemberStatusFollower C@C:1/MemberStatusLeader");
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(Status(), "C/12");
  EXPECT_EQ(WithMsg(cap, "prematurely terminate grace period, since local node ceased to be master").size(), 1u);
}

TEST_F(GracePeriod, NewEpochOnTheLocalNodeStartsThePeriodAgainInFull) {
  logging::CaptureLogs cap;
  Start(Snap(1, "A", {"B"}));
  auto s = Subscribe();
  Next(*s);

  // The master record written again for the local MDS: a period without a reported master.
  Send(Snap(2, "A", {"B"}));
  EXPECT_EQ(Next(*s), "epoch 1: A@A:1/MemberStatusFollower B@B:1/MemberStatusFollower");
  EXPECT_EQ(Status(), "/0");
  EXPECT_EQ(WithMsg(cap, "start grace period, new master on the same node").size(), 1u);

  // Again during the period: it starts over with its full length.
  clock_.Advance(15 * base::Second);
  Send(Snap(3, "A", {"B"}));
  EXPECT_EQ(Next(*s), "epoch 2: A@A:1/MemberStatusFollower B@B:1/MemberStatusFollower");
  clock_.Advance(15 * base::Second);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_TRUE(Nothing(*s));
  clock_.Advance(5 * base::Second);
  EXPECT_EQ(Next(*s), "epoch 3: A@A:1/MemberStatusLeader B@B:1/MemberStatusFollower");
}

TEST_F(GracePeriod, ClusterStatusErrorsPassAlsoDuringThePeriod) {
  Start(Snap(1, "B", {"A"}));
  base::Error boom = base::NewError("boom");
  m_->SetStatus(base::Fail(boom));
  EXPECT_EQ(Status(), "error: boom");
  Send(Snap(2, "A", {"B"}));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  auto st = d_->ClusterStatus(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(boom));
}

// A subscriber that does not read holds up nobody: the others get every snapshot, a new
// subscription and the Close of another subscriber return at once, and so does its own Close.
TEST_F(GracePeriod, ASubscriberThatDoesNotReadHoldsUpNobody) {
  const std::string withC = "epoch 1: A@A:1/MemberStatusFollower B@B:1/MemberStatusLeader C@C:1/MemberStatusFollower";
  const std::string withoutC = "epoch 1: A@A:1/MemberStatusFollower B@B:1/MemberStatusLeader";
  Start(Snap(1, "B", {"A"}));
  auto s2 = Subscribe();
  auto s3 = Subscribe();
  auto stuck = Subscribe();  // never read
  Next(*s2);
  Next(*s3);
  Send(Snap(1, "B", {"A", "C"}));
  EXPECT_EQ(Next(*s2), withC);  // published to everybody, `stuck` included
  base::Signal returned = base::Signal::Make();
  std::unique_ptr<MemberWatcher> late;
  std::thread other([&] {
    late = d_->NewMemberWatcher(ctx_);
    EXPECT_TRUE(late->Watch().ok());
    s3->Close();
    returned.Close();
  });
  const bool quick = returned.WaitFor(10 * base::Second);
  stuck->Close();  // lets a delivery that waits for it give way, where there is one
  other.join();
  ASSERT_TRUE(quick) << "Watch or Close waited for a delivery to a subscriber that does not read";

  EXPECT_EQ(Next(*late), withC);
  Send(Snap(1, "B", {"A"}));
  EXPECT_EQ(Next(*s2), withoutC);
  EXPECT_EQ(Next(*late), withoutC);
  // What `stuck` was given before its Close stays readable; nothing came after it.
  EXPECT_EQ(Next(*stuck), withoutC);
  EXPECT_EQ(Next(*stuck), withC);
  EXPECT_TRUE(Nothing(*stuck));
}

// Stopping the component (the backend's Close) ends every subscription with one clear error;
// later subscriptions fail with it.
TEST_F(GracePeriod, StopEndsTheSubscriptions) {
  Start(Snap(1, "B", {"A"}));
  auto s = Subscribe();
  Next(*s);
  d_->stop();
  auto err = s->Error().TryRecv();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ClientClosed()));
  EXPECT_TRUE(Nothing(*s));
  EXPECT_TRUE(d_->NewMemberWatcher(ctx_)->Watch().Is(ClientClosed()));
  d_->stop();
}

// A failed member watch reaches every subscriber once, ends a running period and is made again
// (with back-off) for the subscribers that stay.
TEST_F(GracePeriod, FailedMemberWatchIsMadeAgain) {
  logging::CaptureLogs cap;
  Start(Snap(1, "B", {"A"}));
  auto s1 = Subscribe();
  auto s2 = Subscribe();
  Next(*s1);
  Next(*s2);
  Send(Snap(2, "A", {"B"}));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  m_->SetStatus(keyvalue::ClusterStatus{"A", 9});
  ASSERT_EQ(Status(), "B/0");

  base::Error boom = base::NewError("watch failed");
  m_->FailWatches({base::NewError("still failing")});
  auto first = w_;
  ASSERT_TRUE(first->errors.Send(boom));
  for (auto* s : {s1.get(), s2.get()}) {
    auto e = s->Error().Recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->Is(boom));
  }
  EXPECT_EQ(Status(), "A/9");  // the period is over
  EXPECT_EQ(WithMsg(cap, "terminate grace period, since member watch failed").size(), 1u);

  // 10 ms later a new watch whose Watch fails, 20 ms after that one that works.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10 * base::Millisecond);
  ASSERT_TRUE(m_->made.Recv().has_value());
  ASSERT_TRUE(cap.WaitForMsg("failed to restart member watch"));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(20 * base::Millisecond);
  w_ = m_->made.Recv().value();
  EXPECT_TRUE(first->closed.IsClosed());
  Send(Snap(1, "A", {"B"}));  // the epochs of the new watch start again
  EXPECT_EQ(Next(*s1), "epoch 1: A@A:1/MemberStatusLeader B@B:1/MemberStatusFollower");
  EXPECT_EQ(Next(*s2), "epoch 1: A@A:1/MemberStatusLeader B@B:1/MemberStatusFollower");
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  Send(Snap(1, "A", {"B", "C"}));
  EXPECT_EQ(Next(*s1), "epoch 1: A@A:1/MemberStatusLeader B@B:1/MemberStatusFollower C@C:1/MemberStatusFollower");
  EXPECT_EQ(Next(*s2), "epoch 1: A@A:1/MemberStatusLeader B@B:1/MemberStatusFollower C@C:1/MemberStatusFollower");
}

// A master that moved to the local node while the watch was down gets its grace period.
TEST_F(GracePeriod, MoveDuringAWatchOutageStartsThePeriod) {
  Start(Snap(1, "B", {"A"}));
  auto s = Subscribe();
  Next(*s);
  m_->SetStatus(keyvalue::ClusterStatus{"B", 5});
  ASSERT_EQ(Status(), "B/5");
  ASSERT_TRUE(w_->errors.Send(base::NewError("watch failed")));
  ASSERT_TRUE(s->Error().Recv().has_value());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10 * base::Millisecond);
  w_ = m_->made.Recv().value();
  Send(Snap(1, "A", {"B"}));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_TRUE(Nothing(*s));
  m_->SetStatus(keyvalue::ClusterStatus{"A", 9});
  EXPECT_EQ(Status(), "B/5");
  clock_.Advance(kGrace);
  EXPECT_EQ(Next(*s), "epoch 1: A@A:1/MemberStatusLeader B@B:1/MemberStatusFollower");
}

TEST_F(GracePeriod, StartFailures) {
  // The member watch's own error.
  base::Error boom = base::NewError("boom");
  m_->FailWatches({boom});
  EXPECT_TRUE(d_->start(ctx_).Is(boom));
  d_->stop();

  // The context ends before the first snapshot: the member watch is closed.
  SetUp();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  std::thread t([&, ctx = ctx] { err = d_->start(ctx); });
  auto w = m_->made.Recv().value();
  cancel();
  t.join();
  EXPECT_TRUE(err.Is(base::Canceled()));
  EXPECT_TRUE(w->closed.IsClosed());
}

// While the master arrives, no subscriber ever sees it leading before the period ends.
TEST_F(GracePeriod, NoSubscriberSeesTheArrivalBeforeThePeriod) {
  Start(Snap(1, "B", {"A"}));
  std::atomic<bool> armed{false};
  std::vector<std::string> seen;
  std::thread t([&] {
    while (!armed.load()) {
      auto s = Subscribe();
      auto e = s->Chan().Recv();
      const Member* leader = e ? e->GetLeader() : nullptr;
      seen.push_back(leader ? leader->NodeId : "-");
    }
  });
  Send(Snap(2, "A", {"B"}));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  armed = true;
  t.join();
  for (const auto& leader : seen) {
    EXPECT_EQ(leader, "B");
  }
}

}  // namespace
}  // namespace quorix::keyvalue::fendrake_kv
