/*
 * Puts the key-value interface on the storage library's protocol client: it turns key-value
 * options into protocol options, protocol responses into range results, and storage errors into
 * restart-flagged key-value errors. New makes the backend, loads the host id, starts the log
 * bridge, picks a membership with or without the grace period, then start builds the event loop,
 * RPC engine, MDS client and protocol client and publishes them under mu_. Each request takes a
 * shared hold on those objects through client(), so Close can drop lib_ while requests in flight
 * keep them alive. Get, Put, Delete and both batch calls check the context first, count a metric,
 * log failures and pass the error through handleError.
 */
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kestrand-core/tqs/kvstore/kvstore.h"
#include "kestrand-core/tqs/tqs_io/event_loop/event_loop.h"
#include "kestrand-core/tqs/tqs_io/profiler/profiler.h"
#include "kestrand-core/tqs/tqs_io/rpc/mds_client.h"
#include "kestrand-core/tqs/tqs_io/rpc/rpc.h"
#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/hostport.h"
#include "pkg/base/quote.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"
#include "pkg/keyvalue/client/client.h"

namespace quorix::keyvalue::fendrake_kv {

namespace tqserr = tqs_io::tqserr;
namespace rpc = tqs_io::rpc;

namespace {

// The grace period when the settings name none, in seconds.
constexpr uint64_t kDefaultMasterChangeEventDelay = 20;

// Why the storage library cannot read the file of the cluster, or nothing when the file can be
// read (the library then failed for another reason, such as a setting of the file that its own log
// line names). Opened without blocking: a FIFO in its place does not hold the caller.
base::Error clusterFileError(const std::string& cluster, const std::string& dir) {
  if (!config::IsClusterFileName(cluster)) {
    return base::Errorf("cluster {} is not the name of a file in {}", base::Quote(cluster), dir);
  }
  const std::string path = dir + "/" + cluster;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return base::Errorf("cluster {}: {}", base::Quote(cluster), base::NewOSError("open", path, errno));
  }
  struct stat st {};
  // Opening a directory read-only succeeds, so only fstat tells it apart from a file; it is then
  // reported as a read failing with EISDIR.
  const bool dirInPlace = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (dirInPlace) {
    return base::Errorf("cluster {}: {}", base::Quote(cluster), base::NewOSError("read", path, EISDIR));
  }
  // An empty error means the file opens and is no directory; the caller then keeps the library's
  // error as it is, not as a configuration error.
  return {};
}

// Only the keys go into the log field; values are left out.
logging::Value keyList(const std::vector<KeyValue>& kvs) {
  std::vector<std::string> keys;
  keys.reserve(kvs.size());
  for (const auto& kv : kvs) {
    keys.push_back(kv.Key);
  }
  return logging::Value(keys);
}

}  // namespace

// ---- conversions ----------------------------------------------------------------------------

kvstore::OpOpts convertAppliedOptions(const KVOperation& op) {
  // A zero generation, a zero TTL and false flags count as unset and add nothing. StrictlyMaster
  // is added unless NotStrictlyMaster is set, so by default every request asks for the master.
  kvstore::OpOpts out;
  if (op.Prefix) {
    out.push_back(kvstore::WithPrefix());
  }
  if (op.StorageGeneration != 0) {
    out.push_back(kvstore::WithStorageGeneration(op.StorageGeneration));
  }
  if (op.ItemGeneration != 0) {
    out.push_back(kvstore::WithItemGeneration(op.ItemGeneration));
  }
  if (op.TTL != base::Duration::zero()) {
    out.push_back(kvstore::WithTTL(op.TTL));
  }
  if (op.ExpireOnMasterChange) {
    out.push_back(kvstore::WithItemFlags(kvstore::ExpireOnMasterChange));
  }
  if (!op.NotStrictlyMaster) {
    out.push_back(kvstore::WithFlags(kvstore::StrictlyMaster));
  }
  return out;
}

kvstore::OpOpts convertOptions(const Options& opts) { return convertAppliedOptions(Apply(opts)); }

// Create is returned apart from the options because it picks the Create call instead of Put rather
// than travelling as an option.
std::pair<kvstore::OpOpts, bool> convertPutOptions(const Options& opts) {
  KVOperation op = Apply(opts);
  return {convertAppliedOptions(op), op.Create};
}

// Of an item's options only ExpireOnMasterChange becomes a per-item flag; otherwise the flags are
// 0.
kvstore::ItemFlag getItemFlags(const Options& opts) {
  return Apply(opts).ExpireOnMasterChange ? kvstore::ExpireOnMasterChange : 0;
}

std::pair<std::string, kvstore::OpOpts> convertGetOptions(std::string_view key,
                                                          const Options& opts) {
  KVOperation op = Apply(opts);
  // An empty key with WithPrefix becomes a read from the key made of one zero byte to the end of
  // the store (WithFromKey), instead of a prefix read of the empty key.
  if (op.Prefix && key.empty()) {
    op.Prefix = false;
    kvstore::OpOpts out = convertAppliedOptions(op);
    out.push_back(kvstore::WithFromKey());
    return {std::string(1, '\0'), std::move(out)};
  }
  return {std::string(key), convertAppliedOptions(op)};
}

// Takes the response by rvalue so keys and values are moved, not copied; the store generation is
// copied even when no item survives.
RangeResult makeRangeResult(kvstore::GetResponse&& resp) {
  RangeResult r;
  r.Generation = resp.StorageGeneration;
  r.Kvs.reserve(resp.KVs.size());
  for (auto& item : resp.KVs) {
    // A paged read replays the changes made while its pages were read; a key deleted (or
    // expired) meanwhile is in the response only as that deletion and is no longer stored.
    if ((item.Flags & (kvstore::Deleted | kvstore::Expired)) != 0) {
      continue;
    }
    KeyValue kv;
    kv.Generation = item.Generation;
    kv.Key = std::move(item.Key);
    kv.Value = std::move(item.Value);
    kv.TTL = item.TTL;
    r.Kvs.push_back(std::move(kv));
  }
  return r;
}

// Only these four codes are wrapped with the restart flag; any other error, context errors and
// non-storage errors included, is returned unchanged.
base::Error handleError(const base::Error& err) {
  if (const auto* e = err.As<tqserr::Error>()) {
    switch (e->code()) {
      case tqserr::ErrNet:
      case tqserr::ErrNetAbort:
      case tqserr::ErrAuthTimeout:
      case tqserr::ErrMDSNotMaster:
        return NewError(err, true);
      default:
        break;
    }
  }
  return err;
}

// Expired is tested first, so an item flagged both expired and deleted reports KeyExpired.
KeyWatchEventType eventType(kvstore::ItemFlag flags) {
  if ((flags & kvstore::Expired) != 0) {
    return KeyExpired;
  }
  if ((flags & kvstore::Deleted) != 0) {
    return KeyDeleted;
  }
  return KeyPut;
}

// ---- registration ---------------------------------------------------------------------------

void Register() {
  tqs_io::profiler::Enable(false);
  client::RegisterFendrakeBackend(
      [](const base::Context& ctx,
         const config::FendrakeKVConfig& settings) -> base::Result<std::shared_ptr<Interface>> {
        // Adapts New's shared_ptr<Fendrake> to the shared_ptr<Interface> the factory expects.
        auto f = New(ctx, settings);
        if (!f.has_value()) {
          return base::Fail(f.error());
        }
        return std::shared_ptr<Interface>(std::move(*f));
      });
}

// ---- the backend ----------------------------------------------------------------------------

Fendrake::Fendrake(const config::FendrakeKVConfig& settings, const Deps& deps)
    : config_(settings), log_(logging::NewComponent("fendrake_kv_backend", this)), deps_(deps) {
  // Null dependencies fall back to the real clock and the process's log bridge.
  if (deps_.clock == nullptr) {
    deps_.clock = &base::RealClock();
  }
  if (deps_.logs == nullptr) {
    deps_.logs = &processLogContext();
  }
}

// Close sees closed_ and returns at once when Close already ran or New gave up.
Fendrake::~Fendrake() { Close(); }

base::Result<std::shared_ptr<Fendrake>> New(const base::Context& ctx,
                                            const config::FendrakeKVConfig& settings,
                                            const Deps& deps) {
  // Plain new because the constructor is private; make_shared could not reach it.
  std::shared_ptr<Fendrake> f(new Fendrake(settings, deps));
  // Setting closed_ makes the destructor's Close a no-op, since start has already freed or never
  // made the library objects.
  auto giveUp = [&f] {
    {
      base::MutexLock lk(f->mu_);
      f->closed_ = true;
    }
    // As at a close: the library's lines about the failure are written before the caller's.
    f->deps_.logs->flush();
  };
  if (!f->nodeId_.LoadHostId()) {
    giveUp();
    f->log_.Error("failed to load node identifier");
    return base::Fail(base::NewError("fendrake backend: failed to load node identifier"));
  }
  if (!settings.DisableTqsLogHandler) {
    f->deps_.logs->start(settings.TqsLogLevel);
  }
  // The setting is in seconds; e.g. absent gives 20, timed as 20 * base::Second by the clock, and
  // 0 selects the plain membership.
  uint64_t delay = settings.MasterChangeEventDelay.value_or(kDefaultMasterChangeEventDelay);
  if (delay != 0) {
    // membership_ points into whichever of d_ or plain_ owns the membership; it does not own it.
    f->d_ = std::make_shared<masterChangeDelay>(newMembership(f.get()), f->nodeId_.String(),
                                                static_cast<int64_t>(delay) * base::Second,
                                                *f->deps_.clock);
    f->membership_ = f->d_.get();
  } else {
    f->plain_ = newMembership(f.get());
    f->membership_ = f->plain_.get();
  }
  // start runs after the membership is chosen because it starts d_ when there is one.
  if (base::Error err = f->start(ctx)) {
    giveUp();
    return base::Fail(err);
  }
  return f;
}

base::Error Fendrake::start(const base::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  const base::Context child = logging::NewChildContext(ctx, log_);
  // The objects are built in a local holder and published only after the event loop runs, so
  // client() sees either null or the full set.
  auto lib = std::make_shared<library>();

  lib->eventLoop = tqs_io::event_loop::New();
  if (!lib->eventLoop) {
    base::Error err = base::NewError("failed to create event loop");
    log_.WithError(err).Error("");
    return err;
  }
  lib->engine = rpc::NewEngine(*lib->eventLoop, rpc::ROLE_TOOL);
  auto mds = rpc::NewMDSClient(*lib->engine, config_.ClusterName);
  if (!mds.has_value()) {
    base::Error err = mds.error();
    // Only when the MDS client cannot be made is the cluster file examined; an explanation turns
    // the error into a ConfigError reading "library error: why".
    if (base::Error why = clusterFileError(config_.ClusterName, deps_.clustersDir)) {
      err = keyvalue::NewConfigError(base::Errorf("{}: {}", err, why));
    }
    log_.WithError(err).Error("failed to create new RPC engine");
    // Each failure path undoes the steps done so far in reverse; the engine and any other objects
    // left go with lib when it is dropped at return.
    lib->eventLoop->Free();
    return err;
  }
  lib->mdsClient = std::move(*mds);
  if (!config_.Endpoint.empty()) {
    if (base::Error err = lib->mdsClient->SetTarget(config_.Endpoint)) {
      log_.WithError(err).Error("failed to set target MDS");
      lib->mdsClient->Close();
      lib->eventLoop->Free();
      return err;
    }
    log_.WithField("target_mds_address", config_.Endpoint).Debug("set target MDS address");
  }
  lib->kv = kvstore::NewClient(lib->mdsClient.get());
  if (!lib->eventLoop->Start("fendrake backend")) {
    // Nothing ran on the client yet: its close cannot fail.
    (void)lib->kv->Close(child);
    lib->mdsClient->Close();
    lib->eventLoop->Free();
    base::Error err = base::NewError("failed to start the event loop");
    log_.WithError(err).Error("");
    return err;
  }
  {
    base::MutexLock lk(mu_);
    lib_ = lib;
    ctx_ = child;
    // A negative MaxMsgSize is clamped to 0 before the cast to unsigned.
    maxMsgSize_ = static_cast<uint64_t>(std::max(lib->mdsClient->MaxMsgSize(), 0));
  }
  // d_ starts only once lib_ and ctx_ are set; if it fails the library is stopped and unpublished,
  // and New's giveUp then marks the backend closed.
  if (d_) {
    if (base::Error err = d_->start(ctx)) {
      stopFendrakeClient(*lib);
      base::MutexLock lk(mu_);
      lib_.reset();
      ctx_ = base::Context();
      return err;
    }
  }
  log_.Debug("start");
  return {};
}

// Order matters: the protocol client, then the MDS client, then the event loop is stopped, its
// thread waited for, and freed.
void Fendrake::stopFendrakeClient(library& lib) {
  base::Context ctx;
  {
    base::MutexLock lk(mu_);
    // The context is copied under the lock and used without it, so the blocking close never holds
    // mu_.
    ctx = ctx_;
  }
  // Only the backend's context can cut this short; a watch still running then is stopped when
  // the protocol client goes away.
  (void)lib.kv->Close(ctx);
  lib.mdsClient->Close();
  lib.eventLoop->Stop();
  lib.eventLoop->Wait();
  lib.eventLoop->Free();
}

std::shared_ptr<kvstore::Client> Fendrake::client() const {
  base::MutexLock lk(mu_);
  if (!lib_) {
    return nullptr;
  }
  // The aliasing constructor points at kv but shares ownership of the whole library, keeping every
  // object alive while the caller uses it, even after Close resets lib_.
  return std::shared_ptr<kvstore::Client>(lib_, lib_->kv.get());
}

void Fendrake::Close() {
  std::shared_ptr<library> lib;
  {
    base::MutexLock lk(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    lib = std::move(lib_);  // from now on every call finds the backend closed
  }
  // The grace period stops before the library it reads through goes away.
  if (d_) {
    d_->stop();
  }
  if (lib) {
    stopFendrakeClient(*lib);
  }
  // What the library logged up to its end (the event loop's last line included) is written
  // before the backend's own "stop", and before anything its owner logs after the close.
  deps_.logs->flush();
  {
    base::MutexLock lk(mu_);
    // ctx_ is cleared only after the flush, once nothing more runs under it.
    ctx_ = base::Context();
  }
  log_.Debug("stop");
}

base::Result<keyvalue::ClusterStatus> Fendrake::ClusterStatus(const base::Context& ctx) {
  return membership_->ClusterStatus(ctx);
}

std::unique_ptr<MemberWatcher> Fendrake::NewMemberWatcher(const base::Context& ctx) {
  return membership_->NewMemberWatcher(ctx);
}

config::Backend Fendrake::Config() {
  config::Backend b;
  b.FendrakeKV = config_;
  return b;
}

std::string Fendrake::GetNodeId() { return nodeId_.String(); }

std::string Fendrake::GetNodeAddress() {
  auto kv = client();
  // After Close the missing client becomes a ClientClosed error, which is logged like a failed
  // lookup.
  auto addr = kv ? kv->GetLocalAddr() : base::Result<std::string>(base::Fail(ClientClosed()));
  if (!addr.has_value()) {
    log_.WithError(addr.error()).Error("failed to obtain node address");
    return "";
  }
  auto hp = base::SplitHostPort(*addr);
  if (!hp.has_value()) {
    return "";
  }
  return hp->first;
}

base::Result<RangeResult> Fendrake::Get(const base::Context& ctx, std::string_view key,
                                        const Options& opts) {
  auto kv = client();
  if (!kv) {
    return base::Fail(ClientClosed());
  }
  auto [k, o] = convertGetOptions(key, opts);
  // An ended context sends nothing.
  auto r = ctx.IsDone() ? base::Result<kvstore::GetResponse>(base::Fail(ctx.Err())) : kv->GetFull(ctx, k, o);
  // The metric counts both sent and unsent requests, labelled with the raw error before
  // handleError.
  instrumentation::IncKVRequests("get", r.has_value() ? base::Error() : r.error());
  if (r.has_value()) {
    return makeRangeResult(std::move(*r));
  }
  // A missing key is an empty result with generation 0 and is not logged, though the metric above
  // counted it as ErrNotFound.
  if (tqserr::HasCode(r.error(), tqserr::ErrNotFound)) {
    return RangeResult{};
  }
  logging::SetParent(log_, ctx)
      .WithError(r.error())
      .WithField("key", std::string(key))
      .Error("Get failed");
  return base::Fail(handleError(r.error()));
}

base::Error Fendrake::Put(const base::Context& ctx, std::string_view key, std::string_view value,
                          const Options& opts) {
  auto kv = client();
  if (!kv) {
    return ClientClosed();
  }
  auto [o, create] = convertPutOptions(opts);
  base::Error err = ctx.Err();  // an ended context sends nothing
  if (!err) {
    auto r = create ? kv->Create(ctx, key, value, o) : kv->Put(ctx, key, value, o);
    if (!r.has_value()) err = r.error();
  }
  instrumentation::IncKVRequests("put", err);
  if (err) {
    logging::SetParent(log_, ctx)
        .WithError(err)
        .WithField("key", std::string(key))
        .Error("Put failed");
  }
  // On success err is empty and passes through handleError unchanged.
  return handleError(err);
}

base::Result<std::vector<uint64_t>> Fendrake::PutMultiple(const base::Context& ctx,
                                                          const std::vector<KeyValue>& kvs,
                                                          const Options& opts) {
  auto client = this->client();
  if (!client) {
    return base::Fail(ClientClosed());
  }
  std::vector<kvstore::KV> items;
  items.reserve(kvs.size());
  for (const auto& kv : kvs) {
    // Of the item's own options only Create and ExpireOnMasterChange are used below.
    KVOperation own = Apply(kv.Ops);
    kvstore::KV item;
    item.Key = kv.Key;
    item.Value = kv.Value;
    // Create sends generation 1 whatever the item's own; e.g. an item with Generation 77 and
    // WithCreate goes out with 1.
    item.Generation = own.Create ? 1 : kv.Generation;
    item.Flags = own.ExpireOnMasterChange ? kvstore::ExpireOnMasterChange : 0;
    item.TTL = kv.TTL;
    items.push_back(std::move(item));
  }
  base::Error err = ctx.Err();  // an ended context sends nothing
  std::vector<uint64_t> generations;
  if (!err) {
    // The batch-wide options from opts apply to every item alike.
    auto r = client->MultiPut(ctx, items, convertOptions(opts));
    if (r.has_value()) {
      // One response item per request item, in the order of the request (the protocol client
      // refuses any other answer).
      for (const kvstore::Item& item : r->Items) generations.push_back(item.Generation);
    } else {
      err = r.error();
    }
  }
  instrumentation::IncKVRequests("put", err);
  if (err) {
    logging::SetParent(log_, ctx)
        .WithError(err)
        .WithField("keys", keyList(kvs))
        .Error("Put multiple keys failed");
    // On failure no generations are returned, only the translated error.
    return base::Fail(handleError(err));
  }
  return generations;
}

base::Error Fendrake::Delete(const base::Context& ctx, std::string_view key, const Options& opts) {
  auto kv = client();
  if (!kv) {
    return ClientClosed();
  }
  base::Error err = ctx.Err();  // an ended context sends nothing
  if (!err) {
    auto r = kv->Delete(ctx, key, convertOptions(opts));
    err = r.has_value() ? base::Error() : r.error();
  }
  instrumentation::IncKVRequests("delete", err);
  if (err) {
    logging::SetParent(log_, ctx)
        .WithError(err)
        .WithField("key", std::string(key))
        .Error("Delete failed");
  }
  return handleError(err);
}

base::Error Fendrake::DeleteMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                                     const Options& opts) {
  auto client = this->client();
  if (!client) {
    return ClientClosed();
  }
  std::vector<kvstore::KV> items;
  items.reserve(kvs.size());
  for (const auto& kv : kvs) {
    kvstore::KV item;
    item.Key = kv.Key;
    item.Value = kv.Value;
    // The item's generation travels as its condition; 0 leaves the item unconditioned on this
    // side.
    item.Generation = kv.Generation;
    item.Flags = getItemFlags(kv.Ops);
    items.push_back(std::move(item));
  }
  base::Error err = ctx.Err();  // an ended context sends nothing
  if (!err) {
    auto r = client->MultiDelete(ctx, items, convertOptions(opts));
    err = r.has_value() ? base::Error() : r.error();
  }
  instrumentation::IncKVRequests("delete", err);
  if (err) {
    logging::SetParent(log_, ctx)
        .WithError(err)
        .WithField("keys", keyList(kvs))
        .Error("Delete multiple keys failed");
  }
  return handleError(err);
}

// The size comes from the item count and the summed key and value bytes; maxMsgSize_ is never
// reset by Close, so the limit is still given afterwards. With a limit of 512, padding one value
// by Limit - Size makes the batch measure exactly 512.
BatchSize Fendrake::MeasureBatch(const std::vector<KeyValue>& kvs) {
  uint64_t payload = 0;
  for (const auto& kv : kvs) {
    payload += kv.Key.size() + kv.Value.size();
  }
  base::MutexLock lk(mu_);
  return BatchSize{kvstore::MultiMessageSize(kvs.size(), payload), maxMsgSize_};
}

std::unique_ptr<Watcher> Fendrake::NewWatcher(const base::Context& ctx) {
  // After Close the watcher gets a null client.
  return newWatcher(ctx, client());
}

base::Result<std::unique_ptr<Keepalive>> Fendrake::NewKeepalive(const base::Context& ctx,
                                                                std::string_view key,
                                                                base::Duration ttl) {
  auto kv = client();
  if (!kv) {
    return base::Fail(ClientClosed());
  }
  // The keep-alive shares ownership of the library, so it may outlive Close.
  return newKeepalive(ctx, std::move(kv), key, ttl, *deps_.clock);
}

}  // namespace quorix::keyvalue::fendrake_kv
