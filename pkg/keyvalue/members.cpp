/*
 * Compares membership snapshots. Two members count as the same server when their NodeId matches
 * and they share at least one endpoint. CountMatches counts endpoint pairs, duplicates included,
 * and Equals and Diff compare that count with endpoint sizes rather than comparing sets. Diff
 * pairs each older member with the first newer one of the same server, records status or endpoint
 * changes, and collects the unpaired members on each side together with each side's leader.
 * LeaderChange then compares those two leaders.
 */
#include "pkg/keyvalue/members.h"

namespace quorix::keyvalue {

namespace {

// The number of endpoint matches between a and b: each endpoint of a counts once for every
// equal endpoint of b, so duplicates count as often as they appear.
size_t CountMatches(const Member& a, const Member& b) {
  size_t n = 0;
  for (const auto& ea : a.Endpoints) {
    for (const auto& eb : b.Endpoints) {
      if (ea == eb) {
        ++n;
      }
    }
  }
  return n;
}

}  // namespace

std::string_view String(MemberStatus s) {
  switch (s) {
    case MemberStatusDown:
      return "MemberStatusDown";
    case MemberStatusFollower:
      return "MemberStatusFollower";
    case MemberStatusLeader:
      return "MemberStatusLeader";
  }
  return "Undefined";
}

bool Member::IsIdentical(const Member& other) const {
  return NodeId == other.NodeId && CountMatches(*this, other) > 0;
}

bool Member::Equals(const Member& other) const {
  // Worked counts: {x,x} against {x,y} gives 2 matches for 2 endpoints, so they are equal; {x,x}
  // against {x,x} gives 4 matches, so they are not.
  return NodeId == other.NodeId && Status == other.Status &&
         Endpoints.size() == other.Endpoints.size() &&
         CountMatches(*this, other) == Endpoints.size();
}

const Member* MemberEvent::GetLeader() const {
  for (const auto& m : Members) {
    if (m.Status == MemberStatusLeader) {
      return &m;
    }
  }
  return nullptr;
}

MemberEventDiff MemberEvent::Diff(const MemberEvent& other) const {
  MemberEventDiff d;
  d.epochChanged_ = Epoch != other.Epoch;
  // One flag per newer member, set when some older member pairs with it; the unflagged ones become
  // added.
  std::vector<bool> matched(Members.size(), false);
  for (const auto& o : other.Members) {
    if (o.Status == MemberStatusLeader) {
      // With several leaders in the older snapshot, the last one listed wins.
      d.oldLeader_ = o;
    }
    bool found = false;
    for (size_t i = 0; i < Members.size(); ++i) {
      const Member& n = Members[i];
      if (n.NodeId != o.NodeId) {
        continue;
      }
      const size_t matches = CountMatches(o, n);
      if (matches == 0) {
        continue;
      }
      found = true;
      matched[i] = true;
      if (n.Status != o.Status || n.Endpoints.size() != o.Endpoints.size() ||
          matches != o.Endpoints.size()) {
        d.mod_.push_back(ModifiedMember{o, n});
      }
      // The older member pairs only with the first matching newer member.
      break;
    }
    if (!found) {
      d.del_.push_back(o);
    }
  }
  for (size_t i = 0; i < Members.size(); ++i) {
    const Member& n = Members[i];
    if (n.Status == MemberStatusLeader) {
      d.newLeader_ = n;
    }
    if (!matched[i]) {
      d.add_.push_back(n);
    }
  }
  return d;
}

LeaderChangeResult MemberEventDiff::LeaderChange() const {
  if (!oldLeader_ && !newLeader_) {
    return {std::nullopt, std::nullopt, epochChanged_};
  }
  if (oldLeader_ && newLeader_ && oldLeader_->IsIdentical(*newLeader_)) {
    return {oldLeader_, newLeader_, epochChanged_};
  }
  return {oldLeader_, newLeader_, true};
}

}  // namespace quorix::keyvalue
