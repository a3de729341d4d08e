/*
 * Checks how Apply folds a list of options into one operation, how RangeResult::Sort orders its
 * entries, the names given to event types and member statuses, and how the key-value error wraps
 * another error together with a restart flag.
 */
#include "pkg/keyvalue/keyvalue.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorix::keyvalue {
namespace {

using base::Second;

TEST(ApplyOptions, LaterOptionsOverrideEarlierOnes) {
  // Options run in list order, so the second item generation (9) and TTL (2 s) win over the first
  // ones; fields that no option touches keep their defaults.
  const KVOperation op = Apply({WithItemGeneration(3), WithTTL(5 * Second), WithPrefix(),
                                WithItemGeneration(9), WithTTL(2 * Second)});
  EXPECT_TRUE(op.Prefix);
  EXPECT_EQ(op.ItemGeneration, 9u);
  EXPECT_EQ(op.TTL, 2 * Second);
  EXPECT_FALSE(op.Create);
  EXPECT_EQ(op.StorageGeneration, 0u);
}

TEST(ApplyOptions, ZeroItemGenerationIsNoConditionNextToCreate) {
  // Only a nonzero item generation conflicts with creation (see the death test below), so 0 reads
  // as no condition at all.
  const KVOperation op = Apply({WithCreate(), WithItemGeneration(0)});
  EXPECT_TRUE(op.Create);
  EXPECT_EQ(op.ItemGeneration, 0u);
}

TEST(ApplyOptionsDeathTest, ForbiddenCombinationsPanic) {
  // A plain lambda that takes the operation by reference serves as an option here, to set the
  // storage generation.
  KVOption storageGen = [](KVOperation& op) { op.StorageGeneration = 4; };
  EXPECT_DEATH(Apply({storageGen, WithItemGeneration(1)}),
               "panic: both item and storage generation cannot be set simultaneously");
  EXPECT_DEATH(Apply({WithItemGeneration(1), WithCreate()}),
               "panic: a key cannot be created along with ensuring its item generation");
}

TEST(RangeResult, SortIsStableAndUnsigned) {
  // Sort orders by the first member as unsigned 64-bit values, so 2^63 lands after 5 rather than
  // first, and the two entries with 3 keep their input order b, c.
  const uint64_t big = uint64_t{1} << 63;
  RangeResult r;
  r.Kvs = {{5, "a", "", {}, {}}, {3, "b", "", {}, {}}, {big, "d", "", {}, {}},
           {3, "c", "", {}, {}}, {std::numeric_limits<uint64_t>::max(), "e", "", {}, {}},
           {1, "f", "", {}, {}}};
  r.Sort();
  std::vector<std::string> keys;
  for (const auto& kv : r.Kvs) keys.push_back(kv.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"f", "b", "c", "a", "d", "e"}));
}

TEST(Names, EventTypesAndMemberStatuses) {
  EXPECT_EQ(String(KeyDeleted), "KeyDeleted");
  EXPECT_EQ(String(KeyPut), "KeyPut");
  EXPECT_EQ(String(KeyExpired), "KeyExpired");
  EXPECT_EQ(String(WatchError), "WatchError");
  EXPECT_EQ(String(static_cast<KeyWatchEventType>(7)), "Unknown");
  EXPECT_EQ(KeyWatchEvent{}.Type, KeyDeleted);

  EXPECT_EQ(String(MemberStatusDown), "MemberStatusDown");
  EXPECT_EQ(String(MemberStatusFollower), "MemberStatusFollower");
  EXPECT_EQ(String(MemberStatusLeader), "MemberStatusLeader");
  EXPECT_EQ(String(static_cast<MemberStatus>(-1)), "Undefined");
  EXPECT_EQ(String(static_cast<MemberStatus>(3)), "Undefined");
}

TEST(KeyValueError, WrapsTheOriginalAndCarriesTheRestartFlag) {
  const base::Error orig = base::NewError("network failure");
  for (bool restart : {true, false}) {
    const base::Error err = NewError(orig, restart);
    EXPECT_EQ(err.text(), "network failure");
    const auto* kv = err.As<Error>();
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->NeedsRestart(), restart);
    EXPECT_TRUE(kv->OriginalError().Is(orig));
  }
  EXPECT_EQ(orig.As<Error>(), nullptr);
}

}  // namespace
}  // namespace quorix::keyvalue
