/*
 * Unit and stress tests for Chan and Select. They cover rendezvous and bounded sends, close
 * behaviour, context-bounded waits, select over channels, contexts and signals, and fairness
 * between ready cases. Tasks act as the concurrent peers. Counters they update are checked only
 * after the tasks are joined or their vector leaves scope.
 */
#include "pkg/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/task.h"

namespace quorix::base {
namespace {

TEST(ChanTest, RendezvousSendNeedsAReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "a rendezvous channel must not buffer";

  // The 20 ms timeout makes Send give up; the test then checks the context's own error and that
  // the abandoned value never became receivable.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * Millisecond);
  EXPECT_FALSE(ch.Send(ctx, 2));
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  EXPECT_FALSE(ch.TryRecv().has_value()) << "an abandoned send must leave nothing behind";
  cancel();
}

TEST(ChanTest, RendezvousSendReturnsAfterTheReceiverTookTheValue) {
  Chan<int> ch(0);
  std::atomic<bool> returned{false};
  Task sender([&] {
    EXPECT_TRUE(ch.Send(7));
    returned = true;
  });
  // Recv blocks until the sender task reaches Send; the sender is then expected to have returned,
  // because a rendezvous send completes once its value is taken.
  std::optional<int> v = ch.Recv();
  ASSERT_EQ(v, 7);
  sender.Join();
  EXPECT_TRUE(returned);
}

TEST(ChanTest, BlockedSendGivesUpWhenContextEndsOrChannelCloses) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> results{0};
  // The task may reach Send before or after cancel() runs; either way Send must return false.
  Task a([&] { EXPECT_FALSE(ch.Send(ctx, 1)); results++; });
  cancel();
  a.Join();

  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  // With the single slot filled, Send(2) blocks until Close wakes it with a failure.
  Task b([&] { EXPECT_FALSE(full.Send(2)); results++; });
  full.Close();
  b.Join();
  EXPECT_EQ(results, 2);
  // The buffered value survives the close; then the channel reads as closed.
  EXPECT_EQ(full.Recv(), 1);
  EXPECT_FALSE(full.Recv().has_value());
}

TEST(ChanTest, CloseWakesEveryBlockedReceiver) {
  Chan<int> ch(0);
  constexpr int kReceivers = 8;
  std::atomic<int> woke{0};
  std::vector<Task> tasks;
  for (int i = 0; i < kReceivers; ++i) {
    tasks.emplace_back([&] {
      // A receiver counts only a wake-up that yields no value, which a close of an empty channel
      // gives.
      if (!ch.Recv().has_value()) woke++;
    });
  }
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "closing twice is harmless";
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(woke, kReceivers);
  EXPECT_FALSE(ch.Send(1)) << "a send on a closed channel reports failure instead of crashing";
  bool closed = false;
  // TryRecv reports through the pointer whether its empty result came from a closed channel.
  EXPECT_FALSE(ch.TryRecv(&closed).has_value());
  EXPECT_TRUE(closed);
}

TEST(ChanTest, BoundedChannelKeepsOrder) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 3u);
  // A blocked sender moves into the queue when a slot frees up, behind the earlier values.
  Task sender([&] { EXPECT_TRUE(ch.Send(3)); });
  // Receives 0, 1 and 2 from the buffer, then 3 once the blocked sender's value has moved in.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ch.Recv(), i);
  sender.Join();
}

TEST(SelectTest, NullChannelNeverFires) {
  Chan<int> null_ch;
  int taken = -2;
  // Both cases name the null channel, so only Default can be chosen; taken starts at -2 so the
  // check sees what Wait really returned.
  taken = Select().Recv<int>(null_ch).Send<int>(null_ch, 1).Default().Wait();
  EXPECT_EQ(taken, Select::kDefault);

  Chan<int> ready(1);
  ready.TrySend(5);
  std::optional<int> got;
  // Wait returns the zero-based index of the chosen case: the null channel's case is 0 and the
  // ready channel's is 1.
  int idx = Select().Recv<int>(null_ch).Recv<int>(ready, [&](std::optional<int> v) { got = v; }).Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 5);
}

TEST(SelectTest, SendCaseHandsOverToAWaitingReceiver) {
  Chan<std::string> ch(0);
  std::optional<std::string> got;
  Task receiver([&] { got = ch.Recv(); });
  bool sent = false;
  // The Send case can complete only by handing "hello" to the receiver task, so ok is true.
  Select().Send<std::string>(ch, "hello", [&](bool ok) { sent = ok; }).Wait();
  receiver.Join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, "hello");
}

TEST(SelectTest, ContextEndAndSignalFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Chan<int> never(0);
  Task canceller([&] { cancel(); });
  // Done(ctx) is case 1 and fires once the canceller task has run.
  int idx = Select().Recv<int>(never).Done(ctx).Wait();
  EXPECT_EQ(idx, 1);
  canceller.Join();

  Signal s = Signal::Make();
  s.Close();
  EXPECT_EQ(Select().Recv<int>(never).OnSignal(s).Wait(), 1);
  // The background context never ends: only the default can be taken.
  EXPECT_EQ(Select().Done(Context::Background()).Default().Wait(), Select::kDefault);
}

TEST(SelectTest, NoReadySourceStarves) {
  Chan<int> a(1), b(1);
  int picked[2] = {0, 0};
  for (int i = 0; i < 100; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    // Both channels may hold a value each round, so either case can be ready; over 100 rounds each
    // must be picked at least once. The unpicked value stays buffered and the next TrySend on that
    // channel just fails.
    int idx = Select().Recv<int>(a).Recv<int>(b).Wait();
    picked[idx]++;
  }
  EXPECT_GT(picked[0], 0);
  EXPECT_GT(picked[1], 0);
}

// Many producers and consumers over rendezvous and bounded channels: nothing is lost or
// duplicated, and closing ends every consumer.
TEST(ChanTest, ConcurrentTrafficDeliversEveryValueOnce) {
  for (size_t cap : {size_t{0}, size_t{4}}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<Task> consumers;
    for (int i = 0; i < kConsumers; ++i) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          count++;
        }
      });
    }
    {
      // Leaving this scope destroys the producer tasks before Close is called.
      std::vector<Task> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
        });
      }
    }
    ch.Close();
    for (auto& c : consumers) c.Join();
    // Values run from 1 to 8000 with each produced once, so the sum must be 8000 × 8001 / 2 =
    // 32004000.
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(count, n) << "capacity " << cap;
    EXPECT_EQ(sum, n * (n + 1) / 2) << "capacity " << cap;
  }
}

// Selects that race each other for one counterpart: exactly one wins each value.
TEST(SelectTest, CompetingSelectsTakeEachValueOnce) {
  Chan<int> ch(0);
  Signal stop = Signal::Make();
  std::atomic<int> received{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      for (;;) {
        bool done = false;
        // One iteration takes either one value or the stop signal; only the signal case sets done.
        Select().Recv<int>(ch, [&](std::optional<int> v) { if (v) received++; }).OnSignal(stop, [&] { done = true; }).Wait();
        if (done) return;
      }
    });
  }
  // Each rendezvous Send completes only when some select takes the value, so all 1000 are
  // delivered before stop closes.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(i));
  stop.Close();
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(received, 1000);
}

TEST(ChanTest, ReceiveTellsValueClosedAndContextEndApart) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ch.TrySend(3);
  auto r = ch.Receive(ctx);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, 3);

  // Cancelling from another task and joining it leaves ctx ended before the next Receive.
  Task t([&] { cancel(); });
  t.Join();
  r = ch.Receive(ctx);
  EXPECT_TRUE(r.done());
  EXPECT_FALSE(r.value.has_value());

  ch.Close();
  r = ch.Receive(Context::Background());
  EXPECT_TRUE(r.closed());
  // ctx.Err() is the Canceled() singleton itself.
  EXPECT_TRUE(IsContextError(ctx.Err()));
  EXPECT_FALSE(IsContextError(Errorf("wrapped: {}", Canceled()))) << "only the errors themselves";
}

}  // namespace
}  // namespace quorix::base
