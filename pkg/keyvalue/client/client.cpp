/*
 * Builds key-value clients from backend settings and holds the write and wait helpers that callers
 * share. The storage-cluster constructor sits in a process-wide registry behind a mutex;
 * NewFromConfig copies it out under the lock and calls the copy. The batch writes ask
 * AsMultipleOps for the client's batch interface and, without one, fall back to item-by-item Put,
 * with PutMultipleGenerations reading every key back through GenerationOf. WhenKvstoreAvailable is
 * WhileKvstoreAvailable with an action that always reports itself done.
 */
#include "pkg/keyvalue/client/client.h"

#include "pkg/base/mutex.h"
#include "pkg/keyvalue/backend/fake/fake.h"
#include "pkg/loop/backoff_timer.h"

namespace quorix::keyvalue::client {

namespace {

// The factory that RegisterFendrakeBackend registered.
struct Registered {
  base::Mutex mu;
  FendrakeFactory factory GUARDED_BY(mu);
};

Registered& Fendrake() {
  // A function-local static is built on first use, and that first use is thread-safe, so a
  // registration at start-up does not depend on the order in which other files' statics are set
  // up.
  static Registered r;
  return r;
}

}  // namespace

void RegisterFendrakeBackend(FendrakeFactory factory) {
  Registered& r = Fendrake();
  base::MutexLock lk(r.mu);
  r.factory = std::move(factory);
}

base::Result<std::shared_ptr<Interface>> NewFromConfig(const base::Context& ctx,
                                                       const config::Backend& backend) {
  // The etcd check comes first, so settings that also name the storage cluster or Fake still get
  // this error.
  if (backend.Etcdv3) {
    return base::Fail(base::NewError("etcdv3 backend is not supported for now"));
  }
  if (backend.FendrakeKV) {
    // The copy lets the factory run without holding mu, and a registration made meanwhile does not
    // change the factory this call uses.
    FendrakeFactory factory;
    {
      Registered& r = Fendrake();
      base::MutexLock lk(r.mu);
      factory = r.factory;
    }
    if (!factory) {
      return base::Fail(base::NewError("fendrake backend is not built into this program"));
    }
    return factory(ctx, *backend.FendrakeKV);
  }
  if (backend.Fake) {
    return std::shared_ptr<Interface>(fake::NewClient());
  }
  return base::Fail(base::NewError("unknown storage backend"));
}

namespace {

// The items written one by one, in order, stopping at the first failure.
base::Error putOneByOne(const base::Context& ctx, Interface& client, const std::vector<KeyValue>& kvs) {
  for (const auto& kv : kvs) {
    Options opts;
    // Generation 0 means no condition on the stored item, so the option is added only for a real
    // generation.
    if (kv.Generation != 0) {
      opts.push_back(WithItemGeneration(kv.Generation));
    }
    if (kv.TTL != base::Duration(0)) {
      opts.push_back(WithTTL(kv.TTL));
    }
    // The item's own Ops come last, so they can override the two options above; for example, an
    // option that clears ItemGeneration turns a write with generation 77 into an unconditional
    // one.
    opts.insert(opts.end(), kv.Ops.begin(), kv.Ops.end());
    if (base::Error e = client.Put(ctx, kv.Key, kv.Value, opts)) {
      return e;
    }
  }
  return {};
}

}  // namespace

base::Error PutMultiple(const base::Context& ctx, Interface& client, const std::vector<KeyValue>& kvs) {
  if (base::Error e = ctx.Err()) {
    return e;
  }
  if (MultipleOps* batch = AsMultipleOps(&client)) {
    // Only the batch path gets per-item generations; PutMultiple keeps just the success or the
    // error.
    base::Result<std::vector<uint64_t>> written = batch->PutMultiple(ctx, kvs);
    return written ? base::Error() : written.error();
  }
  return putOneByOne(ctx, client, kvs);
}

base::Result<std::vector<uint64_t>> PutMultipleGenerations(const base::Context& ctx, Interface& client,
                                                           const std::vector<KeyValue>& kvs) {
  if (base::Error e = ctx.Err()) {
    return base::Fail(e);
  }
  if (MultipleOps* batch = AsMultipleOps(&client)) {
    return batch->PutMultiple(ctx, kvs);
  }
  // All writes finish before any read-back, so a key written over by someone else in between reads
  // back with another value and gets 0.
  if (base::Error e = putOneByOne(ctx, client, kvs)) {
    return base::Fail(e);
  }
  std::vector<uint64_t> generations;
  generations.reserve(kvs.size());
  for (const auto& kv : kvs) {
    base::Result<uint64_t> g = GenerationOf(ctx, client, kv.Key, kv.Value);
    if (!g) {
      return base::Fail(g.error());
    }
    generations.push_back(*g);
  }
  return generations;
}

base::Result<uint64_t> GenerationOf(const base::Context& ctx, KV& client, std::string_view key,
                                    std::string_view value) {
  base::Result<RangeResult> r = client.Get(ctx, key);
  if (!r) {
    return base::Fail(r.error());
  }
  for (const KeyValue& kv : r->Kvs) {
    // Only an exact key match counts; if the value differs (x written as "mine" but now "theirs"),
    // the item is no longer the caller's and 0 is returned.
    if (kv.Key == key) {
      return kv.Value == value ? kv.Generation : 0;
    }
  }
  return 0;
}

BatchSize MeasurePutMultiple(Interface& client, const std::vector<KeyValue>& kvs) {
  if (MultipleOps* batch = AsMultipleOps(&client)) {
    return batch->MeasureBatch(kvs);
  }
  return {};
}

base::Error WhileKvstoreAvailable(const base::Context& ctx, Interface& client,
                                  const std::function<bool()>& action, base::Clock& clock) {
  loop::BackoffTimer bt(clock);
  for (;;) {
    auto status = client.ClusterStatus(ctx);
    // The context is checked after the probe, so a cancelled context still costs one probe but
    // returns its own error instead of starting a back-off.
    if (base::Error e = ctx.Err()) {
      return e;
    }
    if (!status) {
      bt.Start(ctx);
      // Wait returns when the timer fires or the context ends; the check after it tells the two
      // apart.
      bt.Wait(ctx.Done());
      if (base::Error e = ctx.Err()) {
        return e;
      }
      continue;
    }
    // Resetting here makes the next failed probe wait the first step again (10ms) rather than
    // continue the doubling.
    bt.Reset();
    // An action that returns false leads straight to the next probe, with no wait.
    if (action()) {
      return {};
    }
  }
}

base::Error WhenKvstoreAvailable(const base::Context& ctx, Interface& client,
                                 const std::function<void()>& action, base::Clock& clock) {
  return WhileKvstoreAvailable(
      ctx, client,
      [&] {
        action();
        return true;
      },
      clock);
}

}  // namespace quorix::keyvalue::client
