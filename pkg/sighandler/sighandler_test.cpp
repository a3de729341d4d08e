#include "pkg/sighandler/sighandler.h"

#include <atomic>
#include <csignal>
#include <optional>

#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"

namespace quorix::sighandler {
namespace {

// Waits for the next value, failing the test instead of hanging when none comes.
std::optional<int> Next(const base::Chan<int>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30 * base::Second);
  std::optional<int> v = ch.Recv(ctx);
  cancel();
  EXPECT_TRUE(v.has_value()) << "nothing arrived";
  return v;
}

// A handler that reports every signal on a roomy channel.
struct Recorder {
  base::Chan<int> got{64};
  Handler handler() {
    return [got = got](int signo) { got.Send(signo); };
  }
};

bool HasDefaultAction(int signo) {
  struct sigaction sa {};
  ::sigaction(signo, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(Sighandler, CallsTheHandlerWithTheSignal) {
  Recorder rec;
  auto h = New(rec.handler(), {SIGUSR1, SIGUSR2});
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(Next(rec.got), SIGUSR2);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(Next(rec.got), SIGUSR1);
  h->Uninstall();
  EXPECT_TRUE(HasDefaultAction(SIGUSR1));
  EXPECT_TRUE(HasDefaultAction(SIGUSR2));
}

TEST(Sighandler, OneWaitsWhileTheHandlerIsBusyFurtherOnesAreLost) {
  const base::Chan<int> entered(64);
  const base::Chan<int> release(0);
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  auto busy = New(
      [&](int signo) {
        if (active.fetch_add(1) != 0) overlapped = true;
        entered.Send(signo);
        release.Recv();
        active.fetch_sub(1);
      },
      {SIGUSR1, SIGUSR2});
  // Each signal is offered to the subscriptions in the order they were made, so once the probe,
  // subscribed after the busy handler, has seen a signal, the busy handler's queue has been offered
  // it too: the test knows where each signal went without sleeping.
  Recorder probe;
  auto p = New(probe.handler(), {SIGUSR1, SIGUSR2});
  // Should the test fail half-way, the handler is let go before `busy` uninstalls.
  struct LetGo {
    base::Chan<int> ch;
    ~LetGo() { ch.Close(); }
  } let_go{release};

  ::raise(SIGUSR1);
  EXPECT_EQ(Next(probe.got), SIGUSR1);
  EXPECT_EQ(Next(entered), SIGUSR1);  // the handler now blocks
  ::raise(SIGUSR2);                   // waits in the queue
  EXPECT_EQ(Next(probe.got), SIGUSR2);
  ::raise(SIGUSR1);  // lost
  EXPECT_EQ(Next(probe.got), SIGUSR1);
  ::raise(SIGUSR1);  // lost
  EXPECT_EQ(Next(probe.got), SIGUSR1);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30 * base::Second);
  EXPECT_TRUE(release.Send(ctx, 0));
  EXPECT_EQ(Next(entered), SIGUSR2);
  EXPECT_TRUE(release.Send(ctx, 0));
  cancel();
  // Nothing else was kept: the next call is for a fresh signal.
  ::raise(SIGUSR2);
  EXPECT_EQ(Next(probe.got), SIGUSR2);
  EXPECT_EQ(Next(entered), SIGUSR2);
  release.Close();  // this call and any further one return at once
  busy->Uninstall();
  EXPECT_FALSE(overlapped);
  p->Uninstall();
}

TEST(Sighandler, NotCalledAfterUninstall) {
  Recorder stays, goes;
  auto a = New(stays.handler(), {SIGUSR1});
  auto b = New(goes.handler(), {SIGUSR1});
  b->Uninstall();
  EXPECT_FALSE(HasDefaultAction(SIGUSR1));  // still wanted by a
  ::raise(SIGUSR1);
  EXPECT_EQ(Next(stays.got), SIGUSR1);
  EXPECT_FALSE(goes.got.TryRecv().has_value());
  a->Uninstall();
  EXPECT_TRUE(HasDefaultAction(SIGUSR1));

  // A new subscription after all were gone works again.
  Recorder again;
  auto c = New(again.handler(), {SIGUSR1});
  ::raise(SIGUSR1);
  EXPECT_EQ(Next(again.got), SIGUSR1);
  EXPECT_FALSE(stays.got.TryRecv().has_value());
}  // c uninstalls itself

TEST(SighandlerDeathTest, DefaultActionIsBackAfterUninstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Recorder rec;
        auto h = New(rec.handler(), {SIGUSR1});
        ::raise(SIGUSR1);
        if (Next(rec.got) != SIGUSR1) ::_exit(3);
        h->Uninstall();
        ::raise(SIGUSR1);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGUSR1), "");
}

}  // namespace
}  // namespace quorix::sighandler
