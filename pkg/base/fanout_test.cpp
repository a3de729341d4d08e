/*
 * Tests Fanout: first events and filters, unbounded queues that let one subscriber fall behind,
 * ending subscriptions by id, by queue and by Close under both Ending modes, and concurrent
 * publishing with subscribers coming and going. Drain empties a queue without blocking, so each
 * check sees exactly what was queued by then.
 */
#include "pkg/base/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "pkg/base/task.h"

namespace quorix::base {
namespace {

// TryRecv returns nothing on an empty queue, open or closed, so this stops at the first gap and
// never waits.
std::vector<int> Drain(const Chan<int>& ch) {
  std::vector<int> out;
  while (auto v = ch.TryRecv()) out.push_back(*v);
  return out;
}

TEST(FanoutTest, EverySubscriberGetsItsFirstEventsThenEveryLaterEventInOrder) {
  Fanout<int> f;
  auto a = f.Subscribe({-2, -1});
  // The filter keeps even values only and no first events are given, so b gets 0, 2 and 4.
  auto b = f.Subscribe({}, [](const int& v) { return v % 2 == 0; });
  for (int i = 0; i < 6; ++i) f.Publish(i);
  EXPECT_EQ(Drain(a.events), (std::vector<int>{-2, -1, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Drain(b.events), (std::vector<int>{0, 2, 4}));
}

TEST(FanoutTest, ASubscriberThatDoesNotReadDelaysNobody) {
  Fanout<int> f;
  auto stuck = f.Subscribe();
  auto reader = f.Subscribe();
  constexpr int kEvents = 10000;
  std::vector<int> got;
  // The fanout is never closed here, so the reader returns on the last value instead of waiting
  // for a closed queue.
  Task t([&] {
    while (auto v = reader.events.Recv()) {
      got.push_back(*v);
      if (*v == kEvents - 1) return;
    }
  });
  for (int i = 0; i < kEvents; ++i) f.Publish(i);  // would wedge at 32 with bounded queues
  t.Join();
  ASSERT_EQ(got.size(), size_t{kEvents});
  // Nobody reads stuck, and all 10000 events are still in its queue.
  EXPECT_EQ(stuck.events.Len(), size_t{kEvents});
}

TEST(FanoutTest, UnsubscribeAndCloseEndQueuesWithoutWaitingForReaders) {
  Fanout<int> f;
  auto a = f.Subscribe();
  auto b = f.Subscribe();
  f.Publish(1);
  // a's queue is closed but keeps the 1 queued earlier; the 2 published afterwards never reaches
  // it.
  f.Unsubscribe(a.id);
  f.Unsubscribe(a.id);  // again: nothing
  f.Publish(2);
  EXPECT_EQ(Drain(a.events), (std::vector<int>{1}));
  EXPECT_TRUE(a.events.IsClosed());
  EXPECT_EQ(f.Subscribers(), 1u);

  f.Close();
  // Close ends b's queue, yet events queued before it are still received; then Recv reports the
  // close with an empty value.
  EXPECT_EQ(b.events.Recv(), 1);
  EXPECT_EQ(b.events.Recv(), 2);
  EXPECT_FALSE(b.events.Recv().has_value());
  auto late = f.Subscribe({7});
  EXPECT_EQ(late.id, 0u);
  EXPECT_EQ(late.events.Recv(), 7) << "the first events are kept even when the fanout is closed";
  EXPECT_FALSE(late.events.Recv().has_value());
}

TEST(FanoutTest, AFilterMayTrimItsOwnCopy) {
  Fanout<std::vector<int>> f;
  auto evens = f.Subscribe({}, [](std::vector<int>& v) {
    std::erase_if(v, [](int x) { return x % 2 != 0; });
    return !v.empty();
  });
  auto all = f.Subscribe();
  f.Publish({1, 2, 3, 4});
  f.Publish({5});
  EXPECT_EQ(evens.events.TryRecv(), (std::vector<int>{2, 4}));
  // The filter drops the odd 5 and the emptied copy makes it return false.
  EXPECT_FALSE(evens.events.TryRecv().has_value()) << "an emptied copy is not queued";
  EXPECT_EQ(all.events.TryRecv(), (std::vector<int>{1, 2, 3, 4})) << "others get the event whole";
  EXPECT_EQ(all.events.TryRecv(), (std::vector<int>{5}));
}

TEST(FanoutTest, UnsubscribeByQueue) {
  Fanout<int> f;
  auto a = f.Subscribe();
  auto b = f.Subscribe();
  EXPECT_TRUE(f.Unsubscribe(a.events));
  EXPECT_FALSE(f.Unsubscribe(a.events)) << "again: nobody has it";
  // A queue no subscriber owns matches no entry.
  EXPECT_FALSE(f.Unsubscribe(Chan<int>(1)));
  f.Publish(1);
  EXPECT_TRUE(a.events.IsClosed());
  EXPECT_EQ(b.events.TryRecv(), 1);
}

TEST(FanoutTest, QueuesThatStayOpen) {
  Fanout<int> f(Fanout<int>::Ending::kKeepOpen);
  auto a = f.Subscribe();
  auto b = f.Subscribe();
  f.Publish(1);
  f.Unsubscribe(a.id);
  f.Publish(2);
  f.Close();
  // Close cleared the subscribers, so this event reaches no queue.
  f.Publish(3);
  EXPECT_EQ(Drain(a.events), (std::vector<int>{1}));
  EXPECT_EQ(Drain(b.events), (std::vector<int>{1, 2}));
  // With kKeepOpen neither Unsubscribe nor Close closes a queue.
  EXPECT_FALSE(a.events.IsClosed());
  EXPECT_FALSE(b.events.IsClosed());
  auto late = f.Subscribe({7});
  EXPECT_EQ(late.id, 0u);
  EXPECT_EQ(Drain(late.events), (std::vector<int>{7}));
  EXPECT_FALSE(late.events.IsClosed());
}

TEST(FanoutTest, ConcurrentPublishersSubscribersAndUnsubscribers) {
  Fanout<int> f;
  constexpr int kPerPublisher = 2000;
  auto watcher = f.Subscribe();
  std::atomic<bool> stop{false};
  // Subscribes, publishes a -1 marker and unsubscribes in a loop while the publishers run, so the
  // subscriber map changes between their Publish calls.
  Task churn([&] {
    while (!stop) {
      auto s = f.Subscribe();
      f.Publish(-1);
      f.Unsubscribe(s.id);
    }
  });
  std::vector<Task> pubs;
  for (int p = 0; p < 3; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) f.Publish(p * kPerPublisher + i);
    });
  }
  for (auto& t : pubs) t.Join();
  stop = true;
  churn.Join();
  // Each publisher's events arrive in its own order.
  std::vector<int> last(3, -1);
  int count = 0;
  for (int v : Drain(watcher.events)) {
    if (v < 0) continue;
    int p = v / kPerPublisher;
    EXPECT_GT(v, last[p]);
    last[p] = v;
    count++;
  }
  // The watcher subscribed before any publisher started, so it gets all 6000 of their events.
  EXPECT_EQ(count, 3 * kPerPublisher);
}

}  // namespace
}  // namespace quorix::base
