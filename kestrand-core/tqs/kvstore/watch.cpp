// Paged full reads, watches and their registry.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kestrand-core/tqs/kvstore/internal.h"
#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/mutex.h"
#include "pkg/base/select.h"

namespace quorix::kvstore {

namespace tqserr = tqs_io::tqserr;
namespace rpc = tqs_io::rpc;

namespace detail {

namespace {

OpOpts concat(const OpOpts& a, std::initializer_list<OpOpt> b) {
  OpOpts all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// Orders KVs against a bare key, so std::lower_bound can search a key-sorted list without building
// a KV.
bool keyLess(const KV& kv, const std::string& key) { return kv.Key < key; }

}  // namespace

// Keeps state.KVs sorted by key. A key already present is replaced only by a strictly newer
// generation, so a replayed change at the same or an older generation is ignored; a new key is
// inserted at its sorted position.
void update(GetResponse& state, const KV& kv) {
  auto it = std::lower_bound(state.KVs.begin(), state.KVs.end(), kv.Key, keyLess);
  if (it != state.KVs.end() && it->Key == kv.Key) {
    if (it->Generation < kv.Generation) {
      *it = kv;
    }
    return;
  }
  state.KVs.insert(it, kv);
}

// Merge-walks two key-sorted lists. A key only in old is reported as a copy flagged Deleted; a key
// only in nw, or with another generation, is reported as nw's entry. Example: old {a@1, b@2}, new
// {b@3, c@4} gives a deleted, b@3, c@4.
std::vector<KV> diff(const GetResponse* old, const GetResponse* nw) {
  if (nw == nullptr) {
    return {};
  }
  if (old == nullptr) {
    return nw->KVs;
  }
  std::vector<KV> changes;
  auto deleted = [&](const KV& kv) {
    KV c = kv;
    c.Flags |= Deleted;
    changes.push_back(std::move(c));
  };
  const auto& a = old->KVs;
  const auto& b = nw->KVs;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].Key < b[j].Key)) {
      deleted(a[i++]);
    } else if (i == a.size() || b[j].Key < a[i].Key) {
      changes.push_back(b[j++]);
    } else {
      if (a[i].Generation != b[j].Generation) {
        changes.push_back(b[j]);
      }
      i++;
      j++;
    }
  }
  // A deleted key that had a TTL is taken to have expired, so it is also flagged Expired.
  for (auto& c : changes) {
    if ((c.Flags & Deleted) != 0 && c.TTL != base::Duration::zero()) {
      c.Flags |= Expired;
    }
  }
  // The stable sort orders changes by generation while keeping key order among equal generations;
  // a deletion keeps the old entry's generation.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const KV& x, const KV& y) { return x.Generation < y.Generation; });
  // iterate resumes from the last change's generation, so a trailing deletion still carrying an
  // old generation would rewind the watch; giving it the new storage generation moves the resume
  // point up to the reread.
  if (!changes.empty() && (changes.back().Flags & Deleted) != 0) {
    changes.back().Generation = nw->StorageGeneration;
  }
  return changes;
}

// Returns a reread of the whole range, with withGetRanged added and no watch, and diffs it against
// the given state. The key is copied because the string_view may not outlive the closure.
stateUpdateFn makeUpdate(const std::shared_ptr<Core>& core, const base::Context& ctx,
                         std::string_view key, const OpOpts& opts) {
  return [core, ctx, key = std::string(key),
          opts = concat(opts, {withGetRanged()})](const GetResponse* old)
             -> base::Result<stateUpdate> {
    auto r = getFullAndWatch(core, ctx, key, false, opts);
    if (!r.has_value()) {
      return base::Fail(r.error());
    }
    stateUpdate u;
    u.changes = diff(old, &r->Response);
    u.state = std::move(r->Response);
    return u;
  };
}

// Each call to get returns one page. The first page's generation is kept for the catch-up below,
// and each later page asks for keys after the last one collected (SkipEqual drops that key
// itself).
base::Result<GetFullAndWatchResult> getFullAndWatch(const std::shared_ptr<Core>& core,
                                                    const base::Context& ctx, std::string_view key,
                                                    bool watchAfter, const OpOpts& opts) {
  GetResponse result;
  uint64_t firstGen = 0;
  OpOpts extra;
  bool paged = false;
  while (true) {
    OpOpts all = opts;
    all.insert(all.end(), extra.begin(), extra.end());
    auto page = get(*core, ctx, key, all);
    if (!page.has_value()) {
      return base::Fail(page.error());
    }
    GetResponse& p = page->first;
    if (firstGen == 0) {
      firstGen = p.StorageGeneration;
    }
    result.StorageGeneration = p.StorageGeneration;
    for (auto& kv : p.KVs) {
      result.KVs.push_back(std::move(kv));
    }
    // More marks a cut answer whose remaining keys need another page.
    if (!p.More) {
      break;
    }
    if (p.KVs.empty()) {
      // Cut, yet nothing to continue after: the service's answer cannot be followed.
      return base::Fail(tqserr::New(tqserr::ErrProtocol));
    }
    extra = {WithFlags(SkipEqual), WithContinue(result.KVs.back().Key)};
    paged = true;
  }

  // The catch-up watch starts from a copy of the merged result and runs NonBlocking, so an
  // iteration with nothing new still sends an empty response that ends this loop.
  if (paged) {
    // The pages were read at different storage generations: replay the changes since the first
    // page up to the last page's generation.
    auto cu = watch(core, ctx, key, firstGen, result, makeUpdate(core, ctx, key, opts),
                    concat(opts, {WithFlags(NonBlocking)}));
    // Calls the catch-up watch's stop on every return path, including the early error returns.
    struct Stopper {
      StopFunc stop;
      ~Stopper() { stop(); }
    } stopper{cu.Stop};
    bool done = false;
    while (!done) {
      auto r = cu.Chan.Recv();
      if (!r.has_value()) {
        // The catch-up watch gave up its closing response because ctx ended: the result is not
        // consistent, so it is not one.
        if (base::Error err = ctx.Err()) {
          return base::Fail(err);
        }
        break;
      }
      // A closing response that carries an error fails the read; one without an error is handled
      // by the checks after it.
      if (r->Closed && r->Error) {
        return base::Fail(r->Error);
      }
      if (r->KVs.empty()) {
        break;
      }
      for (const auto& kv : r->KVs) {
        // Changes newer than the last page's generation are left to the follow-up watch, which
        // starts at result.StorageGeneration. Changes at or below it are applied through update,
        // which skips entries the pages already had at that generation.
        if (kv.Generation > result.StorageGeneration) {
          done = true;
          break;
        }
        update(result, kv);
      }
    }
  }

  GetFullAndWatchResult out;
  // Passing result as the starting state makes runWatch skip its first full read; the watch begins
  // right after result's generation.
  if (watchAfter) {
    auto w = watch(core, ctx, key, result.StorageGeneration, result,
                   makeUpdate(core, ctx, key, opts), opts);
    out.Chan = std::move(w.Chan);
    out.Stop = std::move(w.Stop);
  }
  out.Response = std::move(result);
  return out;
}

namespace {

// Everything one watch task owns.
struct watchState {
  std::shared_ptr<Core> core;
  uint64_t id = 0;
  base::Context pctx;  // the caller's
  base::Context wctx;  // the watch's own, derived from pctx
  // The watch's responses go out on this channel; stopWatcher closes it after offering the closing
  // response.
  WatchChan ch{1};
  // Closed by stopWatcher; Client::Close waits on it.
  base::Signal done = base::Signal::Make();
  std::string key;
  OpOpts opts;
  uint64_t generation = 0;
  // Empty until the first full read or the first decoded response.
  std::optional<GetResponse> state;
  stateUpdateFn update;
  // Reset by filter on success and doubled after each error the handler absorbs; it is capped at
  // kMaxBackoff just before each wait, so the stored value can reach twice the cap while no wait
  // is longer than it.
  base::Duration backoff = kFirstBackoff;
  // Taken from the last message built. While it is empty, any error ends the watch.
  ErrorHandler handler;
};

// Offers the closing response, closes the channel and done, and unregisters the watch.
void stopWatcher(watchState& w, base::Error err) {
  // Offers the closing response until a receiver takes it, the caller's context ends or
  // closeSendErrTimeout passes on the core's clock. Then it closes ch and done and removes the
  // watch from the registry.
  WatchResponse last;
  last.Closed = true;
  last.Error = std::move(err);
  auto timer = w.core->clock->NewTimer(closeSendErrTimeout);
  base::Select()
      .Send<WatchResponse>(w.ch, std::move(last))
      .Done(w.pctx)
      .Recv<base::Time>(timer->C())
      .Wait();
  timer->Stop();
  w.ch.Close();
  w.done.Close();
  base::MutexLock lk(w.core->watchersLock);
  w.core->watchers.erase(w.id);
}

// One long-poll iteration; its outcome goes through the error filter.
base::Error iterate(watchState& w) {
  // Long-polls for changes after w.generation. A response timeout counts as a quiet success:
  // nothing is sent and the generation stays, so the next iteration asks again from the same
  // point.
  rpc::MDSClient& mds = *w.core->mds;
  auto built = newMessage(mds, opWatchRange, w.key, {},
                          concat(w.opts, {WithStorageGeneration(w.generation)}));
  if (!built.has_value()) {
    return built.error();
  }
  w.handler = built->ctx.watchHandleErrorFn;
  // Keeps the message until the end of the function, because the response body read below belongs
  // to it.
  Releaser release(built->msg);  // after the delivery

  WatchResponse resp;
  if (base::Error err = mds.SubmitMsg(w.wctx, built->msg)) {
    if (tqserr::HasCode(err, tqserr::ErrResponseTimeout)) {
      return {};
    }
    // The service no longer holds changes from this generation. The full reread through w.update,
    // diffed against the held state, stands in for the missed changes.
    if (!tqserr::HasCode(err, tqserr::ErrMDSKVStoreGenOutdated)) {
      return err;
    }
    // The service no longer has the changes since our generation: read everything again and
    // report the difference.
    auto u = w.update(w.state ? &*w.state : nullptr);
    if (!u.has_value()) {
      return u.error();
    }
    w.state = std::move(u->state);
    resp.StorageGeneration = w.state->StorageGeneration;
    resp.KVs = std::move(u->changes);
  } else {
    auto r = built->msg->GetResponse();
    if (!r.has_value()) {
      return tqserr::New(tqserr::ErrProtocol);
    }
    const uint8_t* body = r->Body();
    // Any decode error of the items area ends the iteration with that error and sends nothing.
    base::Error derr = onEachItem(body, r->Size(), [&](const uint8_t* item) {
      resp.KVs.push_back(item2kv(item));
    });
    if (derr) {
      return derr;
    }
    resp.StorageGeneration = get64(body, kHdrStorageGeneration);
    if (!w.state) {
      w.state.emplace();
    }
    for (const auto& kv : resp.KVs) {
      update(*w.state, kv);
    }
  }

  // The next generation comes from the last change, or from the storage generation when there are
  // none. Example: changes at 7 and 9 make it 9.
  uint64_t next = resp.KVs.empty() ? resp.StorageGeneration : resp.KVs.back().Generation;
  // Empty responses reach the channel only in NonBlocking mode, which the catch-up loop in
  // getFullAndWatch relies on to stop.
  if (!resp.KVs.empty() || (built->ctx.msgFlags & NonBlocking) != 0) {
    // Blocks until the receiver takes the response or the watch's context ends.
    if (!w.ch.Send(w.wctx, std::move(resp))) {
      return w.wctx.Err();
    }
  }
  w.generation = next;
  return {};
}

// No error: start the next iteration. An error ends the watch with it.
base::Error filter(watchState& w, base::Error err) {
  // Returning no error starts the next iteration. The watch's own cancellation, ErrNoMem, an
  // absent handler or an error returned by the handler each end the watch; any other error is
  // waited out with the current backoff.
  if (!err) {
    w.backoff = kFirstBackoff;
    return {};
  }
  if (base::Error done = w.wctx.Err()) {
    return done;
  }
  if (tqserr::HasCode(err, tqserr::ErrNoMem) || !w.handler) {
    return err;
  }
  if (base::Error e = w.handler(err)) {
    return e;
  }
  w.backoff = std::min(w.backoff, kMaxBackoff);
  auto timer = w.core->clock->NewTimer(w.backoff);
  if (!timer->C().Receive(w.wctx).ok()) {
    timer->Stop();
    return w.wctx.Err();
  }
  w.backoff *= 2;
  return {};
}

// started is closed on both paths so that watch(), which waits on it, returns whether or not the
// first read failed.
void runWatch(watchState& w, const base::Signal& started) {
  if (!w.state) {
    // A new watch reports only what changes after it started.
    auto u = w.update(nullptr);
    if (!u.has_value()) {
      stopWatcher(w, u.error());
      started.Close();
      return;
    }
    w.state = std::move(u->state);
    w.generation = w.state->StorageGeneration;
  }
  started.Close();
  base::Error err;
  while (!(err = filter(w, iterate(w)))) {
  }
  // Stopped by its StopFunc or by Close: no error.
  if (err.Is(base::Canceled()) && w.wctx.IsDone() && !w.pctx.IsDone()) {
    err = base::Error();
  }
  stopWatcher(w, err);
}

}  // namespace

// Registers the watch under the lock. A watch registered while Client::Close is running is
// cancelled at once. The task holds the shared_ptr, so the state outlives this call. Waiting on
// started means the first full read has finished before the channel is returned.
WatchResult watch(const std::shared_ptr<Core>& core, const base::Context& pctx,
                  std::string_view key, uint64_t generation, std::optional<GetResponse> state,
                  stateUpdateFn update, const OpOpts& opts) {
  auto w = std::make_shared<watchState>();
  auto [wctx, cancel] = base::WithCancel(pctx);
  w->core = core;
  w->pctx = pctx;
  w->wctx = wctx;
  w->key = std::string(key);
  w->opts = opts;
  w->generation = generation;
  w->state = std::move(state);
  w->update = std::move(update);
  {
    base::MutexLock lk(core->watchersLock);
    w->id = ++core->nextWatch;
    core->watchers[w->id] = watchContext{cancel, w->done};
    if (core->closing) {
      cancel();
    }
  }
  base::Signal started = base::Signal::Make();
  core->Spawn([w, started] { runWatch(*w, started); });
  started.Wait();
  return WatchResult{w->ch, cancel};
}

}  // namespace detail

base::Result<GetResponse> Client::GetFull(const base::Context& ctx, std::string_view key,
                                          const OpOpts& opts) {
  auto r = detail::getFullAndWatch(core_, ctx, key, false, opts);
  if (!r.has_value()) {
    return base::Fail(r.error());
  }
  return std::move(r->Response);
}

base::Result<GetFullAndWatchResult> Client::GetFullAndWatch(const base::Context& ctx,
                                                            std::string_view key,
                                                            const OpOpts& opts) {
  return detail::getFullAndWatch(core_, ctx, key, true, opts);
}

// The options are parsed only to reject a storage generation, because the watch takes its start
// from its own first full read.
WatchResult Client::Watch(const base::Context& ctx, std::string_view key, const OpOpts& opts) {
  detail::opCtx scratch = detail::makeCtx(opWatchRange, key, {}, false, opts);
  if (scratch.storGen != 0) {
    base::Panic("kv: can't use WithStorageGeneration with Watch()");
  }
  return detail::watch(core_, ctx, key, 0, std::nullopt, detail::makeUpdate(core_, ctx, key, opts),
                       opts);
}

base::Error Client::Close(const base::Context& ctx) {
  // Cancel under the lock, wait without it: a watch that is resynchronising may have to
  // register the catch-up watch of a paged read before it can see its cancellation. A watch
  // registered while Close waits starts cancelled, so none can keep Close waiting.
  std::vector<std::pair<uint64_t, base::Signal>> running;
  {
    base::MutexLock lk(core_->watchersLock);
    core_->closing = true;
    for (auto& [id, w] : core_->watchers) {
      w.cancel();
      running.emplace_back(id, w.done);
    }
  }
  // Clears closing on every exit, so watches registered after Close can run uncancelled.
  auto finish = [&] {
    base::MutexLock lk(core_->watchersLock);
    core_->closing = false;
  };
  size_t left = running.size();
  for (const auto& [id, done] : running) {
    if (!done.IsClosed()) {
      base::Select().OnSignal(done).Done(ctx).Wait();
      // ctx ended before this watch stopped: Close returns ctx's error, and this and the later
      // watches stay registered.
      if (!done.IsClosed()) {
        finish();
        return ctx.Err();
      }
    }
    base::MutexLock lk(core_->watchersLock);
    core_->watchers.erase(id);
    left--;
  }
  finish();
  if (left != 0) {
    base::Panic(fmt::format("{} active watchers left after close", left));
  }
  return {};
}

}  // namespace quorix::kvstore
