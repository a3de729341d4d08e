// Paged full reads, watches and Close against the in-process MDS stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/kvstore/test_fixture.h"
#include "pkg/base/signal.h"

namespace quorix::kvstore {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT

using KvWatch = KvServerTest;

const base::Context kBg = base::Context::Background();

std::vector<std::string> Keys(const std::vector<KV>& kvs) {
  std::vector<std::string> out;
  for (const auto& kv : kvs) out.push_back(kv.Key);
  return out;
}

// The next response, or a failure after a while (a missing delivery must not hang the test).
std::optional<WatchResponse> Next(const WatchChan& ch, base::Duration wait = 20s) {
  auto [ctx, cancel] = base::WithTimeout(kBg, wait);
  auto r = ch.Recv(ctx);
  if (!r.has_value() && ctx.IsDone()) ADD_FAILURE() << "no response from the watch";
  cancel();
  return r;
}

// Stops the watch and expects {Closed, no error} and then the closed channel.
void ExpectStopped(const WatchResult& w) {
  w.Stop();
  w.Stop();  // again: nothing more
  while (true) {
    auto r = Next(w.Chan);
    ASSERT_TRUE(r.has_value()) << "closed without a closing response";
    if (r->Closed) {
      EXPECT_TRUE(r->Error.ok()) << r->Error.text();
      break;
    }
  }
  EXPECT_FALSE(Next(w.Chan).has_value());
}

// Puts n keys prefix + two digits with values of `size` bytes.
std::vector<uint64_t> PutKeys(Client& kv, const std::string& prefix, int n, size_t size = 20) {
  std::vector<uint64_t> gens;
  for (int i = 0; i < n; i++) {
    auto r = kv.Put(kBg, fmt::format("{}{:02d}", prefix, i), std::string(size, 'a' + i % 26));
    EXPECT_TRUE(r.has_value());
    gens.push_back(r.has_value() ? r->Generation : 0);
  }
  return gens;
}

TEST_F(KvWatch, PagedFullRead) {
  // Items of 56 + 5 + 20 bytes: five to a page of 512 bytes.
  Open("max_msg_size = 512\n");
  PutKeys(kv(), "/p/", 40);
  PutKeys(kv(), "/q/", 2);
  server_->ClearLog();

  auto r = kv().GetFull(kBg, "/p/", {WithPrefix(), WithFlags(StrictlyMaster)});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->KVs.size(), 40u);
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(r->KVs[i].Key, fmt::format("/p/{:02d}", i));
    EXPECT_EQ(r->KVs[i].Value, std::string(20, 'a' + i % 26));
  }
  EXPECT_FALSE(r->More);
  EXPECT_EQ(r->StorageGeneration, server_->Generation());

  auto pages = Log(opGetRange);
  ASSERT_EQ(pages.size(), 8u);
  EXPECT_EQ(pages[0].key, "/p/");
  EXPECT_EQ(pages[0].flags, StrictlyMaster);
  for (size_t i = 1; i < pages.size(); i++) {
    // Each page continues after the previous page's last key, up to the prefix end.
    EXPECT_EQ(pages[i].key, fmt::format("/p/{:02d}", 5 * i - 1));
    EXPECT_EQ(pages[i].end, "/p0");
    EXPECT_EQ(pages[i].flags, StrictlyMaster | SkipEqual);
  }
  // The catch-up ran, from the first page's generation.
  auto watches = Log(opWatchRange);
  ASSERT_FALSE(watches.empty());
  EXPECT_EQ(watches[0].flags, StrictlyMaster | NonBlocking);

  // A read that fits one page runs no catch-up.
  server_->ClearLog();
  auto one = kv().GetFull(kBg, "/q/", {WithPrefix()});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(Keys(one->KVs), (std::vector<std::string>{"/q/00", "/q/01"}));
  auto reads = Log(opGetRange);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].key, "/q/");
  for (const auto& e : Log(opWatchRange)) {
    EXPECT_NE(e.key, "/q/");  // the stopped catch-up of /p/ may still have sent one
  }

  // A single missing key is not found; as a range of one key it is an empty read.
  EXPECT_EQ(CodeOf(kv().GetFull(kBg, "/p/none").error()), tqserr::ErrNotFound);
  EXPECT_EQ(CodeOf(kv().GetFullAndWatch(kBg, "/p/none").error()), tqserr::ErrNotFound);
}

TEST_F(KvWatch, ChangesBetweenPagesAreReplayed) {
  Open("max_msg_size = 512\n");
  PutKeys(kv(), "/p/", 10);  // two pages
  server_->PausePages(true);
  auto read =
      std::async(std::launch::async, [&] { return kv().GetFull(kBg, "/p/", {WithPrefix()}); });
  ASSERT_TRUE(server_->WaitHeld(1, 20000ms));
  // The first page is read; the second waits.
  auto rewritten = kv().Put(kBg, "/p/01", "new");
  ASSERT_TRUE(rewritten.has_value());
  auto deleted = kv().Delete(kBg, "/p/02");
  ASSERT_TRUE(deleted.has_value());
  auto later = kv().Put(kBg, "/p/07", "later");
  ASSERT_TRUE(later.has_value());
  server_->PausePages(false);
  server_->Release();

  auto r = read.get();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->StorageGeneration, later->Generation);
  ASSERT_EQ(r->KVs.size(), 10u);
  EXPECT_EQ(r->KVs[1], (KV{"/p/01", "new", rewritten->Generation, 0, {}}));
  EXPECT_EQ(r->KVs[2].Key, "/p/02");
  EXPECT_EQ(r->KVs[2].Flags, Deleted);
  EXPECT_EQ(r->KVs[2].Generation, deleted->Generation);
  EXPECT_EQ(r->KVs[7], (KV{"/p/07", "later", later->Generation, 0, {}}));
  EXPECT_EQ(r->KVs[9].Key, "/p/09");
}

TEST_F(KvWatch, FullReadWhoseContextEndsDuringTheCatchUp) {
  Open("max_msg_size = 512\n");
  PutKeys(kv(), "/p/", 10);  // two pages
  server_->Hold(OnOp(opWatchRange));
  auto [ctx, cancel] = base::WithCancel(kBg);
  auto read = std::async(std::launch::async,
                         [&, ctx = ctx] { return kv().GetFull(ctx, "/p/", {WithPrefix()}); });
  ASSERT_TRUE(server_->WaitHeld(1, 20000ms));  // the catch-up's answer
  cancel();
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  server_->Unhold();
  server_->Release();
}

TEST_F(KvWatch, WatchOfAKeyThatDoesNotExistYet) {
  Open();
  auto w = kv().Watch(kBg, "/w");
  EXPECT_TRUE(w.Chan.TryRecv() == std::nullopt);  // a new watch reports only later changes

  auto put = kv().Put(kBg, "/w", "1");
  ASSERT_TRUE(put.has_value());
  auto r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Closed);
  EXPECT_EQ(r->KVs, (std::vector<KV>{KV{"/w", "1", put->Generation, 0, {}}}));
  EXPECT_EQ(r->StorageGeneration, put->Generation);

  // Other keys are outside a single-key watch, even those it is a prefix of.
  ASSERT_TRUE(kv().Put(kBg, "/w/x", "2").has_value());
  auto del = kv().Delete(kBg, "/w");
  ASSERT_TRUE(del.has_value());
  r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->KVs.size(), 1u);
  EXPECT_EQ(r->KVs[0].Key, "/w");
  EXPECT_EQ(r->KVs[0].Flags, Deleted);
  EXPECT_EQ(r->KVs[0].Generation, del->Generation);
  ExpectStopped(w);
}

TEST_F(KvWatch, GetFullAndWatchContinuesFromTheRead) {
  Open();
  PutKeys(kv(), "/g/", 2);
  server_->ClearLog();
  auto r = kv().GetFullAndWatch(kBg, "/g/", {WithPrefix(), WithFlags(StrictlyMaster)});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(Keys(r->Response.KVs), (std::vector<std::string>{"/g/00", "/g/01"}));
  auto put = kv().Put(kBg, "/g/02", "x");
  ASSERT_TRUE(put.has_value());
  auto got = Next(r->Chan);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Keys(got->KVs), (std::vector<std::string>{"/g/02"}));
  auto watches = Log(opWatchRange);
  ASSERT_FALSE(watches.empty());
  EXPECT_EQ(watches[0].storage_generation, r->Response.StorageGeneration);
  EXPECT_EQ(watches[0].flags, StrictlyMaster);
  EXPECT_EQ(watches[0].end, "/g0");
  ExpectStopped(WatchResult{r->Chan, r->Stop});
}

TEST_F(KvWatch, HowAWatchEnds) {
  Open();
  // A failed start-up read is the closing response.
  server_->InjectError(OnOp(opGetRange), tqserr::ErrNet, 1);
  auto w = kv().Watch(kBg, "/e");
  auto r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Closed);
  EXPECT_EQ(CodeOf(r->Error), tqserr::ErrNet);
  EXPECT_FALSE(Next(w.Chan).has_value());

  // Without an error handler a failed iteration ends the watch with its error.
  server_->InjectError(OnOp(opWatchRange), 5, 1);
  w = kv().Watch(kBg, "/e");
  r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Closed);
  EXPECT_EQ(CodeOf(r->Error), 5u);

  // A handler that returns an error ends it with that error.
  base::Error stop = base::NewError("enough");
  server_->InjectError(OnOp(opWatchRange), 5, 1);
  w = kv().Watch(kBg, "/e", {WithErrorHandler([&](const base::Error& err) {
                   EXPECT_EQ(CodeOf(err), 5u);
                   return stop;
                 })});
  r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Error.Is(stop));

  // The end of the caller's context ends the watch with the context's error, if the closing
  // response gets through at all.
  auto [ctx, cancel] = base::WithCancel(kBg);
  w = kv().Watch(ctx, "/e");
  cancel();
  while (auto last = Next(w.Chan)) {
    EXPECT_TRUE(last->Closed);
    EXPECT_TRUE(last->Error.Is(base::Canceled()));
  }
}

TEST_F(KvWatch, ResponseTimeoutKeepsTheGeneration) {
  Open();
  server_->InjectError(OnOp(opWatchRange), tqserr::ErrResponseTimeout, 2);
  auto w = kv().Watch(kBg, "/t");
  ASSERT_TRUE(server_->WaitRequest(OnOp(opWatchRange), 20000ms).has_value());
  auto put = kv().Put(kBg, "/t", "x");
  ASSERT_TRUE(put.has_value());
  auto r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Keys(r->KVs), (std::vector<std::string>{"/t"}));
  EXPECT_FALSE(w.Chan.TryRecv().has_value());  // the timed-out iterations delivered nothing
  auto watches = Log(opWatchRange);
  ASSERT_GE(watches.size(), 3u);
  EXPECT_EQ(watches[0].status, tqserr::ErrResponseTimeout);
  EXPECT_EQ(watches[1].status, tqserr::ErrResponseTimeout);
  EXPECT_EQ(watches[2].status, 0);
  EXPECT_EQ(watches[1].storage_generation, watches[0].storage_generation);
  EXPECT_EQ(watches[2].storage_generation, watches[0].storage_generation);
  ExpectStopped(w);
}

TEST_F(KvWatch, BackOffBetweenFailedIterations) {
  base::FakeClock clock;
  Open("", clock);
  std::atomic<int> failures{0};
  auto retry = [&](const base::Error& err) {
    EXPECT_EQ(CodeOf(err), 5u);
    failures++;
    return base::Error();
  };
  // Five failures, a success (an unanswered iteration), one more failure.
  server_->InjectError(OnOp(opWatchRange), 5, 5);
  server_->InjectError(OnOp(opWatchRange), tqserr::ErrResponseTimeout, 1);
  server_->InjectError(OnOp(opWatchRange), 5, 1);
  auto w = kv().Watch(kBg, "/b", {WithErrorHandler(retry)});

  for (auto d : {10ms, 20ms, 40ms, 80ms, 160ms, 10ms}) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(d - 1ns);
    EXPECT_EQ(clock.PendingTimers(), 1u) << base::FormatDuration(d) << " not waited";
    clock.Advance(1ns);
  }
  ASSERT_TRUE(kv().Put(kBg, "/b", "x").has_value());
  auto r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Keys(r->KVs), (std::vector<std::string>{"/b"}));
  EXPECT_EQ(failures.load(), 6);
  ExpectStopped(w);
}

TEST_F(KvWatch, ResynchronisationReportsTheDifference) {
  Open();
  ASSERT_TRUE(kv().Put(kBg, "/r/a", "a").has_value());
  ASSERT_TRUE(kv().Put(kBg, "/r/b", "b").has_value());
  auto c = kv().Put(kBg, "/r/c", "c", {WithTTL(60s)});
  ASSERT_TRUE(c.has_value());

  // The first iteration fails; while its handler holds the watch, the store changes and forgets
  // the changes (compaction), so that the next iteration has to resynchronise.
  base::Signal failed = base::Signal::Make();
  base::Signal go = base::Signal::Make();
  server_->InjectError(OnOp(opWatchRange), 5, 1);
  auto w = kv().Watch(kBg, "/r/", {WithPrefix(), WithErrorHandler([&](const base::Error&) {
                                     failed.Close();
                                     go.Wait();
                                     return base::Error();
                                   })});
  failed.Wait();
  ASSERT_EQ(server_->ExpireKey("/r/c"), "");
  auto d = kv().Put(kBg, "/r/d", "d");
  ASSERT_TRUE(d.has_value());
  auto b = kv().Put(kBg, "/r/b", "b2");
  ASSERT_TRUE(b.has_value());
  // A write outside the range: the store's generation moves past the range's last change.
  auto outside = kv().Put(kBg, "/s", "s");
  ASSERT_TRUE(outside.has_value());
  server_->Compact(b->Generation);
  // The first resynchronisation read fails; the watch keeps its state and reports against it
  // once a read succeeds.
  server_->InjectError(OnOp(opGetRange, "/r/"), 5, 1);
  go.Close();

  auto r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->StorageGeneration, outside->Generation);
  EXPECT_EQ(r->KVs, (std::vector<KV>{KV{"/r/c", "c", c->Generation, Deleted | Expired, 60s},
                                     KV{"/r/d", "d", d->Generation, 0, {}},
                                     KV{"/r/b", "b2", b->Generation, 0, {}}}));
  // The watch goes on from b's generation: the next change is reported alone.
  auto e = kv().Put(kBg, "/r/e", "e");
  ASSERT_TRUE(e.has_value());
  r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Keys(r->KVs), (std::vector<std::string>{"/r/e"}));
  bool resynced = false;
  bool fromB = false;
  for (const auto& entry : Log(opWatchRange)) {
    resynced = resynced || entry.status == tqserr::ErrMDSKVStoreGenOutdated;
    fromB = fromB || (entry.storage_generation == b->Generation && entry.status == 0);
  }
  EXPECT_TRUE(resynced);
  EXPECT_TRUE(fromB);  // the last change's generation, not the read's
  auto reads = Log(opGetRange);
  ASSERT_GE(reads.size(), 3u);  // start-up, the failed and the good resynchronisation
  EXPECT_EQ(reads[1].status, 5);
  ExpectStopped(w);
}

TEST_F(KvWatch, CloseWithAReceiverThatDoesNotRead) {
  Open();
  base::Signal failed = base::Signal::Make();
  base::Signal go = base::Signal::Make();
  auto w = kv().Watch(kBg, "/u", {WithErrorHandler([&](const base::Error&) {
                         failed.Close();
                         go.Wait();
                         return base::Error();
                       })});
  // The first iteration is at the service; the next one fails.
  ASSERT_TRUE(server_->WaitRequest(OnOp(opWatchRange), 20000ms).has_value());
  server_->InjectError(OnOp(opWatchRange), 5, 1);
  auto first = kv().Put(kBg, "/u", "1");
  ASSERT_TRUE(first.has_value());
  // The change waits in the channel, unread; the watch waits in its error handler.
  failed.Wait();

  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_TRUE(kv().Close(ended).Is(base::Canceled()));
  go.Close();
  // The stopped watch offers its closing response to a full channel and gives up.
  EXPECT_TRUE(kv().Close(kBg).ok());
  auto r = Next(w.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Closed);
  EXPECT_EQ(r->KVs[0].Generation, first->Generation);
  EXPECT_FALSE(Next(w.Chan).has_value());

  // Watches started after Close work as before.
  auto again = kv().Watch(kBg, "/u");
  ASSERT_TRUE(kv().Put(kBg, "/u", "3").has_value());
  r = Next(again.Chan);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->KVs[0].Value, "3");
  ExpectStopped(again);
}

TEST_F(KvWatch, WatchStartedWhileCloseWaitsStartsCancelled) {
  Open();
  base::Signal failed = base::Signal::Make();
  base::Signal go = base::Signal::Make();
  auto held = kv().Watch(kBg, "/h", {WithErrorHandler([&](const base::Error&) {
                            failed.Close();
                            go.Wait();
                            return base::Error();
                          })});
  auto observer = kv().Watch(kBg, "/observer");
  ASSERT_TRUE(server_->WaitRequest(OnOp(opWatchRange, "/h"), 20000ms).has_value());
  server_->InjectError(OnOp(opWatchRange, "/h"), 5, 1);
  ASSERT_TRUE(kv().Put(kBg, "/h", "1").has_value());
  failed.Wait();  // the watch is held in its error handler: Close has to wait for it
  auto closing = std::async(std::launch::async, [&] { return kv().Close(kBg); });
  // The observer stops once Close has cancelled the watches it found.
  auto stopped = Next(observer.Chan);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->Closed);
  // A watch started while Close still waits ends at once instead of keeping it waiting.
  auto late = kv().Watch(kBg, "/late");
  std::optional<WatchResponse> r;
  do {
    r = Next(late.Chan);
  } while (r.has_value() && !r->Closed);
  EXPECT_TRUE(r.has_value() && r->Closed);
  go.Close();
  EXPECT_TRUE(closing.get().ok());
  while (Next(held.Chan)) {
  }
}

TEST_F(KvWatch, CloseWhileAWatchResynchronisesWithAPagedRead) {
  Open("max_msg_size = 512\n");
  base::Signal failed = base::Signal::Make();
  base::Signal go = base::Signal::Make();
  auto w = kv().Watch(kBg, "/c/", {WithPrefix(), WithErrorHandler([&](const base::Error&) {
                                     failed.Close();
                                     go.Wait();
                                     return base::Error();
                                   })});
  auto observer = kv().Watch(kBg, "/observer");
  // The first iteration reports the first change; the second fails and is held in the handler
  // while the range grows to two pages and the service forgets its changes.
  ASSERT_TRUE(server_->WaitRequest(OnOp(opWatchRange, "/c/"), 20000ms).has_value());
  server_->InjectError(OnOp(opWatchRange, "/c/"), 5, 1);
  PutKeys(kv(), "/c/", 10);
  failed.Wait();
  server_->Compact(0);
  server_->PausePages(true);
  go.Close();
  // The resynchronisation has read its first page; Close begins while the second waits. The
  // read then needs to register its catch-up watch.
  ASSERT_TRUE(server_->WaitHeld(1, 20000ms));
  auto [closeCtx, giveUp] = base::WithCancel(kBg);
  auto closing =
      std::async(std::launch::async, [&, closeCtx = closeCtx] { return kv().Close(closeCtx); });
  // Close has cancelled every watch once the observer is stopped.
  auto stopped = Next(observer.Chan);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->Closed);
  server_->PausePages(false);
  server_->Release();
  if (closing.wait_for(20s) != std::future_status::ready) {
    giveUp();  // lets the watch end, and so the test
    while (Next(w.Chan)) {
    }
    FAIL() << "Close hangs";
  }
  EXPECT_TRUE(closing.get().ok());

  // Stopped by Close: what was delivered, and a closing response without error if there was
  // room for it, then the end.
  while (auto r = Next(w.Chan)) {
    if (r->Closed) {
      EXPECT_TRUE(r->Error.ok()) << r->Error.text();
    }
  }
}

TEST_F(KvWatch, ConcurrentRequestsAndAWatch) {
  Open();
  auto w = kv().Watch(kBg, "/cc/", {WithPrefix()});
  constexpr int kTasks = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string key = fmt::format("/cc/{}/{:02d}", t, i);
        auto put = kv().Put(kBg, key, key);
        ASSERT_TRUE(put.has_value());
        auto get = kv().Get(kBg, key);
        ASSERT_TRUE(get.has_value());
        EXPECT_EQ(get->KVs[0].Generation, put->Generation);
      }
    });
  }
  std::set<std::string> seen;
  uint64_t last = 0;
  while (seen.size() < kTasks * kEach) {
    auto r = Next(w.Chan);
    ASSERT_TRUE(r.has_value());
    for (const auto& kv : r->KVs) {
      EXPECT_GT(kv.Generation, last);  // in the order of the store
      last = kv.Generation;
      seen.insert(kv.Key);
    }
  }
  for (auto& t : tasks) t.join();
  ExpectStopped(w);
}

}  // namespace
}  // namespace quorix::kvstore
