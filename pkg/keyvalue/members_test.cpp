/*
 * Exercises member identity and equality and the snapshot diff, using table cases and small
 * snapshots: pairing by node id and a shared endpoint, duplicate endpoints, first-match pairing
 * and the leader-change rules.
 */
#include "pkg/keyvalue/members.h"

#include <gtest/gtest.h>

namespace quorix::keyvalue {
namespace {

Member M(std::string id, std::vector<std::string> eps, MemberStatus st = MemberStatusFollower) {
  // Member is an aggregate of endpoints, status and node id, in that order; M defaults to a
  // follower.
  return Member{std::move(eps), st, std::move(id)};
}

std::vector<std::string> Ids(const std::vector<Member>& ms) {
  std::vector<std::string> out;
  // Renders each member as its node id, "@" and its first endpoint (nothing after "@" when there
  // are no endpoints), so that lists compare as strings.
  for (const auto& m : ms) out.push_back(m.NodeId + "@" + (m.Endpoints.empty() ? "" : m.Endpoints[0]));
  return out;
}

TEST(Member, IdentityAndEqualityCountDuplicateEndpoints) {
  struct Case {
    const char* name;
    Member a, b;
    bool identical, equals;
  };
  // Worked counts for the duplicate cases: {x,x} against {x,y} matches x twice, 2 of 2 endpoints,
  // so the members are equal; {x,x} against {x,x} matches 4 times for 2 endpoints, so they are
  // identical but not equal.
  const Case cases[] = {
      {"same", M("n", {"x"}), M("n", {"x"}), true, true},
      {"other node", M("n", {"x"}), M("m", {"x"}), false, false},
      {"no common endpoint", M("n", {"x"}), M("n", {"y"}), false, false},
      {"status differs", M("n", {"x"}), M("n", {"x"}, MemberStatusLeader), true, false},
      {"one common of two", M("n", {"x", "y"}), M("n", {"x", "z"}), true, false},
      {"count differs", M("n", {"x"}), M("n", {"x", "y"}), true, false},
      // Each endpoint counts once per equal endpoint of the other member.
      {"duplicate on one side", M("n", {"x", "x"}), M("n", {"x", "y"}), true, true},
      {"duplicates on both sides", M("n", {"x", "x"}), M("n", {"x", "x"}), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.IsIdentical(c.b), c.identical) << c.name;
    EXPECT_EQ(c.a.Equals(c.b), c.equals) << c.name;
  }
}

TEST(MemberEvent, LeaderEmptinessAndClone) {
  MemberEvent ev{0, {}};
  EXPECT_TRUE(ev.IsEmpty());
  EXPECT_EQ(ev.GetLeader(), nullptr);
  // With two leaders, GetLeader returns the first one listed, b.
  ev.Members = {M("a", {"1"}), M("b", {"2"}, MemberStatusLeader), M("c", {"3"}, MemberStatusLeader)};
  EXPECT_FALSE(ev.IsEmpty());
  ASSERT_NE(ev.GetLeader(), nullptr);
  EXPECT_EQ(ev.GetLeader()->NodeId, "b");
  // A nonzero epoch alone makes a snapshot non-empty.
  EXPECT_FALSE((MemberEvent{1, {}}).IsEmpty());

  MemberEvent copy = ev.Clone();
  // The clone holds its own endpoint strings, so the change leaves the original at "1".
  copy.Members[0].Endpoints[0] = "changed";
  EXPECT_EQ(ev.Members[0].Endpoints[0], "1");
}

TEST(Diff, EqualSnapshots) {
  const MemberEvent a{3, {M("a", {"1"}, MemberStatusLeader), M("b", {"2"})}};
  // Same members and epoch: nothing is modified, the same leader is on both sides, and nothing
  // changed.
  const auto d = a.Clone().Diff(a);
  EXPECT_TRUE(d.IsEmpty());
  const auto lc = d.LeaderChange();
  ASSERT_TRUE(lc.Old && lc.New);
  EXPECT_EQ(lc.Old->NodeId, "a");
  EXPECT_EQ(lc.New->NodeId, "a");
  EXPECT_FALSE(lc.Changed);
}

TEST(Diff, EndpointOnlyChangeIsDeletePlusAdd) {
  const MemberEvent older{1, {M("a", {"old"}), M("b", {"2"})}};
  // The new endpoint shares nothing with the old one, so a is not paired and shows up as deleted
  // plus added; the reordering of b plays no part.
  const MemberEvent newer{1, {M("b", {"2"}), M("a", {"new"})}};
  const auto d = newer.Diff(older);
  EXPECT_EQ(Ids(d.Deleted()), (std::vector<std::string>{"a@old"}));
  EXPECT_EQ(Ids(d.Added()), (std::vector<std::string>{"a@new"}));
  EXPECT_TRUE(d.Modified().empty());
  EXPECT_FALSE(d.IsEmpty());
}

TEST(Diff, LeaderMoveModifiesBothMembers) {
  const MemberEvent older{1, {M("a", {"1"}, MemberStatusLeader), M("b", {"2"}), M("c", {"3"})}};
  const MemberEvent newer{2, {M("a", {"1"}), M("b", {"2"}, MemberStatusLeader), M("c", {"3"})}};
  // Both status changes count as modified, listed in the order of the older snapshot; leaders a
  // and b are not identical, so the leadership would change even at an equal epoch.
  const auto d = newer.Diff(older);
  ASSERT_EQ(d.Modified().size(), 2u);
  EXPECT_EQ(d.Modified()[0].Before.NodeId, "a");
  EXPECT_EQ(d.Modified()[0].Before.Status, MemberStatusLeader);
  EXPECT_EQ(d.Modified()[0].After.Status, MemberStatusFollower);
  EXPECT_EQ(d.Modified()[1].Before.NodeId, "b");
  EXPECT_EQ(d.Modified()[1].After.Status, MemberStatusLeader);
  EXPECT_TRUE(d.Added().empty());
  EXPECT_TRUE(d.Deleted().empty());
  const auto lc = d.LeaderChange();
  EXPECT_TRUE(lc.Changed);
  EXPECT_EQ(lc.Old->NodeId, "a");
  EXPECT_EQ(lc.New->NodeId, "b");
}

TEST(Diff, EndpointCountsAndDuplicatesMakeAModification) {
  // Paired by node id and a common endpoint; modified when the counts differ or when the match
  // count (duplicates counted) differs from the older member's endpoint count.
  const MemberEvent older{1, {M("a", {"1"}), M("b", {"2", "2"}), M("c", {"3", "4"})}};
  const MemberEvent newer{1, {M("a", {"1", "9"}), M("b", {"2", "2"}), M("c", {"3", "3"})}};
  const auto d = newer.Diff(older);
  std::vector<std::string> mod;
  for (const auto& m : d.Modified()) mod.push_back(m.Before.NodeId);
  // a: counts differ; b: 4 matches for 2 endpoints; c: "3" matches twice, "4" never: 2 == 2.
  EXPECT_EQ(mod, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(d.Added().empty());
  EXPECT_TRUE(d.Deleted().empty());
}

TEST(Diff, AnOldMemberPairsWithTheFirstMatchingNewMember) {
  // The new snapshot lists the same member twice: only the first copy is paired, the second one
  // counts as added.
  const MemberEvent older{1, {M("a", {"1"}), M("z", {"9"})}};
  const MemberEvent newer{1, {M("a", {"1"}), M("a", {"1"})}};
  const auto d = newer.Diff(older);
  EXPECT_EQ(Ids(d.Deleted()), (std::vector<std::string>{"z@9"}));
  EXPECT_EQ(Ids(d.Added()), (std::vector<std::string>{"a@1"}));  // the second, never paired
}

TEST(Diff, LeaderChangeRules) {
  struct Case {
    const char* name;
    MemberEvent older, newer;
    bool hasOld, hasNew, changed;
  };
  // In "same leader, epoch moved" the new leader adds endpoint 5 but still shares 1, so it is
  // identical and only the epoch makes the change; in "leader moved endpoint" nothing is shared,
  // so the leadership changes at the same epoch.
  const Case cases[] = {
      {"no leaders, same epoch", {1, {M("a", {"1"})}}, {1, {M("a", {"1"})}}, false, false, false},
      {"no leaders, epoch moved", {1, {M("a", {"1"})}}, {2, {M("a", {"1"})}}, false, false, true},
      {"same leader, epoch moved",
       {1, {M("a", {"1"}, MemberStatusLeader)}},
       {2, {M("a", {"1", "5"}, MemberStatusLeader)}},
       true, true, true},
      {"leader appears", {1, {M("a", {"1"})}}, {1, {M("a", {"1"}, MemberStatusLeader)}}, false, true, true},
      {"leader disappears", {1, {M("a", {"1"}, MemberStatusLeader)}}, {1, {M("a", {"1"})}}, true, false, true},
      {"leader moved endpoint",
       {1, {M("a", {"1"}, MemberStatusLeader)}},
       {1, {M("a", {"2"}, MemberStatusLeader)}},
       true, true, true},
  };
  for (const auto& c : cases) {
    const auto lc = c.newer.Diff(c.older).LeaderChange();
    EXPECT_EQ(lc.Old.has_value(), c.hasOld) << c.name;
    EXPECT_EQ(lc.New.has_value(), c.hasNew) << c.name;
    EXPECT_EQ(lc.Changed, c.changed) << c.name;
  }
}

TEST(Diff, LaterLeaderReplacesEarlierAndCopiesAreIndependent) {
  MemberEvent older{1, {M("a", {"1"}, MemberStatusLeader), M("b", {"2"}, MemberStatusLeader)}};
  // Both snapshots list a and then b as leaders, and Diff keeps the last one on each side.
  const auto d = older.Diff(older);
  // The diff holds its own copies of the leaders, so renaming b afterwards does not reach them.
  older.Members[1].NodeId = "changed";
  const auto lc = d.LeaderChange();
  EXPECT_EQ(lc.Old->NodeId, "b");
  EXPECT_EQ(lc.New->NodeId, "b");
}

}  // namespace
}  // namespace quorix::keyvalue
