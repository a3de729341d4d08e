// The client and its single-message requests.
#include <utility>

#include "kestrand-core/tqs/kvstore/internal.h"
#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/mutex.h"

namespace quorix::kvstore {

namespace tqserr = tqs_io::tqserr;
namespace rpc = tqs_io::rpc;

namespace {

// A decoded response: the header's storage generation and flags and its items.
struct Decoded {
  uint64_t storageGeneration = 0;
  Flag flags = 0;
  std::vector<KV> kvs;
};

// Submits the built request with ctx, decodes the response and releases the message.
base::Result<Decoded> roundTrip(rpc::MDSClient& mds, const base::Context& ctx,
                                base::Result<detail::Built> built) {
  // A build failure is returned before anything is submitted, so no message exists to release.
  if (!built.has_value()) {
    return base::Fail(built.error());
  }
  // From here every return path, including decode failures, releases the message.
  detail::Releaser release(built->msg);
  // Submit errors, including a canceled caller context, are returned unchanged, not wrapped.
  if (base::Error err = mds.SubmitMsg(ctx, built->msg)) {
    return base::Fail(err);
  }
  auto resp = built->msg->GetResponse();
  // A submitted message with no response is reported as a protocol error.
  if (!resp.has_value()) {
    return base::Fail(tqserr::New(tqserr::ErrProtocol));
  }
  const uint8_t* body = resp->Body();
  size_t len = resp->Size();
  Decoded d;
  // Items are decoded first; on a decode error the header fields are never read and no partial
  // result escapes.
  base::Error err = detail::onEachItem(
      body, len, [&](const uint8_t* item) { d.kvs.push_back(detail::item2kv(item)); });
  if (err) {
    return base::Fail(err);
  }
  d.storageGeneration = detail::get64(body, detail::kHdrStorageGeneration);
  d.flags = detail::get32(body, detail::kHdrFlags);
  return d;
}

// Storage generation and the generation of the first item (0 without an item).
template <class R>
R single(const Decoded& d) {
  R r;
  r.StorageGeneration = d.storageGeneration;
  r.Generation = d.kvs.empty() ? 0 : d.kvs.front().Generation;
  return r;
}

template <class R>
R multi(Decoded d) {
  R r;
  r.StorageGeneration = d.storageGeneration;
  r.Items.reserve(d.kvs.size());
  for (auto& kv : d.kvs) {
    r.Items.push_back(Item{std::move(kv.Key), kv.Generation});
  }
  return r;
}

}  // namespace

std::unique_ptr<Client> NewClient(rpc::MDSClient* mds, base::Clock& clock) {
  // A null MDS client is a programming error and panics instead of returning an error.
  if (mds == nullptr) {
    base::Panic("kv: mds is nil");
  }
  auto core = std::make_shared<detail::Core>();
  core->mds = mds;
  // Only a pointer to the clock is kept, so the clock must outlive the client.
  core->clock = &clock;
  return std::unique_ptr<Client>(new Client(std::move(core)));
}

Client::Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Client::~Client() {
  {
    // Watchers are canceled under the lock, and tasks are joined only after it is released, so a
    // task that takes watchersLock while finishing can still get it.
    base::MutexLock lk(core_->watchersLock);
    for (auto& [id, w] : core_->watchers) {
      w.cancel();
    }
  }
  core_->JoinAll();
}

base::Result<std::string> Client::GetLocalAddr() const { return core_->mds->GetLocalAddr(); }

base::Result<PutResponse> Client::Put(const base::Context& ctx, std::string_view key,
                                      std::string_view val, const OpOpts& opts) {
  auto d = roundTrip(*core_->mds, ctx, detail::newMessage(*core_->mds, opPut, key, val, opts));
  if (!d.has_value()) {
    return base::Fail(d.error());
  }
  auto r = single<PutResponse>(*d);
  // Generation 0 means the service refused the write, for example when an item-generation guard no
  // longer matches.
  if (r.Generation == 0) {
    return base::Fail(tqserr::New(tqserr::ErrMDSKVStoreGenOutdated));
  }
  return r;
}

base::Result<PutResponse> Client::Create(const base::Context& ctx, std::string_view key,
                                         std::string_view val, const OpOpts& opts) {
  OpOpts all = opts;
  // Item generation 1 marks the put as create-only, so a refusal here means the key already exists
  // and the generic outdated error becomes ErrExists. Other errors pass through.
  all.push_back(WithItemGeneration(1));
  auto r = Put(ctx, key, val, all);
  if (!r.has_value() && tqserr::HasCode(r.error(), tqserr::ErrMDSKVStoreGenOutdated)) {
    return base::Fail(tqserr::New(tqserr::ErrExists));
  }
  return r;
}

base::Result<GetResponse> Client::Get(const base::Context& ctx, std::string_view key,
                                      const OpOpts& opts) {
  auto r = detail::get(*core_, ctx, key, opts);
  if (!r.has_value()) {
    return base::Fail(r.error());
  }
  // The request context returned by detail::get is dropped; only the response is kept.
  return std::move(r->first);
}

base::Result<KeepAliveResponse> Client::KeepAlive(const base::Context& ctx, std::string_view key,
                                                  const OpOpts& opts) {
  auto d =
      roundTrip(*core_->mds, ctx, detail::newMessage(*core_->mds, opKeepAlive, key, {}, opts));
  if (!d.has_value()) {
    return base::Fail(d.error());
  }
  // Keep-alive sends no value and, unlike Put and Delete, does not treat generation 0 as an error.
  return single<KeepAliveResponse>(*d);
}

base::Result<DeleteResponse> Client::Delete(const base::Context& ctx, std::string_view key,
                                            const OpOpts& opts) {
  OpOpts all = opts;
  // Transactional is always added; a reply with generation 0 then means nothing was deleted,
  // reported as ErrNotFound.
  all.push_back(WithFlags(Transactional));
  auto d = roundTrip(*core_->mds, ctx, detail::newMessage(*core_->mds, opDelete, key, {}, all));
  if (!d.has_value()) {
    return base::Fail(d.error());
  }
  auto r = single<DeleteResponse>(*d);
  if (r.Generation == 0) {
    return base::Fail(tqserr::New(tqserr::ErrNotFound));
  }
  return r;
}

base::Result<MultiPutResponse> Client::MultiPut(const base::Context& ctx,
                                                const std::vector<KV>& kvs, const OpOpts& opts) {
  auto d = roundTrip(*core_->mds, ctx, detail::newMultiMessage(*core_->mds, opPut, kvs, opts));
  if (!d.has_value()) {
    return base::Fail(d.error());
  }
  // A batch is written whole or not at all: an item the service refused (generation 0), or an
  // answer that does not account for every item, means the batch was not written.
  bool refused = d->kvs.size() != kvs.size();
  for (const auto& kv : d->kvs) {
    refused = refused || kv.Generation == 0;
  }
  if (refused) {
    return base::Fail(tqserr::New(tqserr::ErrMDSKVStoreGenOutdated));
  }
  return multi<MultiPutResponse>(std::move(*d));
}

base::Result<MultiDeleteResponse> Client::MultiDelete(const base::Context& ctx,
                                                      const std::vector<KV>& kvs,
                                                      const OpOpts& opts) {
  auto d =
      roundTrip(*core_->mds, ctx, detail::newMultiMessage(*core_->mds, opDelete, kvs, opts));
  if (!d.has_value()) {
    return base::Fail(d.error());
  }
  // Neither the number of items nor their generations are checked for deletes.
  return multi<MultiDeleteResponse>(std::move(*d));
}

namespace detail {

base::Result<std::pair<GetResponse, opCtx>> get(Core& core, const base::Context& ctx,
                                                std::string_view key, const OpOpts& opts) {
  auto built = newMessage(*core.mds, opGet, key, {}, opts);
  if (!built.has_value()) {
    return base::Fail(built.error());
  }
  // The context is copied before built is moved into roundTrip.
  opCtx c = built->ctx;
  auto d = roundTrip(*core.mds, ctx, std::move(built));
  if (!d.has_value()) {
    return base::Fail(d.error());
  }
  GetResponse r;
  r.StorageGeneration = d->storageGeneration;
  r.More = (d->flags & MoreData) != 0;
  r.KVs = std::move(d->kvs);
  return std::pair<GetResponse, opCtx>{std::move(r), std::move(c)};
}

void Core::Spawn(std::function<void()> fn) {
  // Declared before the lock, so these entries are destroyed, and joined, after the lock is
  // released at return.
  std::list<std::unique_ptr<TaskEntry>> finished;
  base::MutexLock lk(tasksMu);
  for (auto it = tasks.begin(); it != tasks.end();) {
    if ((*it)->finished.load()) {
      finished.push_back(std::move(*it));
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto e = std::make_unique<TaskEntry>();
  // The raw pointer stays valid because only the unique_ptr is moved into the list, never the
  // entry itself.
  TaskEntry* raw = e.get();
  raw->task.Start([raw, fn = std::move(fn)] {
    fn();
    raw->finished.store(true);
  });
  tasks.push_back(std::move(e));
  // `finished` is joined here; those tasks have returned from their function already.
}

// Repeats because a task being joined may call Spawn and add new entries; the loop ends only when
// a swap finds the list empty.
void Core::JoinAll() {
  while (true) {
    std::list<std::unique_ptr<TaskEntry>> all;
    {
      base::MutexLock lk(tasksMu);
      all.swap(tasks);
    }
    if (all.empty()) {
      return;
    }
    // Joining happens outside tasksMu so running tasks can still call Spawn.
    all.clear();  // joins
  }
}

}  // namespace detail
}  // namespace quorix::kvstore
