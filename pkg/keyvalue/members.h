// Membership of the storage cluster's metadata servers: members, snapshots and the comparison of
// two snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::keyvalue {

enum MemberStatus : int {
  MemberStatusDown = 0,
  MemberStatusFollower = 1,
  MemberStatusLeader = 2,
};

// "MemberStatusDown", "MemberStatusFollower", "MemberStatusLeader"; "Undefined" otherwise.
std::string_view String(MemberStatus s);

// One metadata server.
struct Member {
  std::vector<std::string> Endpoints;
  MemberStatus Status = MemberStatusDown;
  std::string NodeId;

  Member Clone() const { return *this; }
  // Same NodeId and at least one endpoint in common.
  bool IsIdentical(const Member& other) const;
  // Same NodeId, Status and number of endpoints, and every endpoint of this member matched.
  bool Equals(const Member& other) const;
};

// Both forms of one member, in the older and in the newer snapshot.
struct ModifiedMember {
  Member Before;
  Member After;
};

class MemberEventDiff;

// One snapshot of the membership, passed by value.
struct MemberEvent {
  int64_t Epoch = 0;  // counts master epochs; 0 before the first
  std::vector<Member> Members;

  MemberEvent Clone() const { return *this; }
  // The first member whose status is leader, or null. The pointer is into this snapshot.
  const Member* GetLeader() const;
  // Epoch 0 and no members.
  bool IsEmpty() const { return Epoch == 0 && Members.empty(); }
  // The difference of this (newer) snapshot against other (older).
  MemberEventDiff Diff(const MemberEvent& other) const;
};

struct LeaderChangeResult {
  std::optional<Member> Old;
  std::optional<Member> New;
  bool Changed = false;
};

// The result of comparing two snapshots.
class MemberEventDiff {
 public:
  // Members only in the newer snapshot.
  const std::vector<Member>& Added() const { return add_; }
  // Members only in the older snapshot.
  const std::vector<Member>& Deleted() const { return del_; }
  // Members present in both whose status or endpoints changed.
  const std::vector<ModifiedMember>& Modified() const { return mod_; }
  // No member added, deleted or modified (leaders and epochs are not considered).
  bool IsEmpty() const { return add_.empty() && del_.empty() && mod_.empty(); }
  // The leaders of the older and the newer snapshot and whether the leadership changed: with no
  // leader on either side or the same member leading on both sides, it changed when the epochs
  // differ; otherwise it changed.
  LeaderChangeResult LeaderChange() const;

 private:
  friend struct MemberEvent;
  std::vector<Member> add_;
  std::vector<Member> del_;
  std::vector<ModifiedMember> mod_;
  std::optional<Member> oldLeader_;
  std::optional<Member> newLeader_;
  bool epochChanged_ = false;
};

}  // namespace quorix::keyvalue
