// The storage-cluster backend: the key-value Interface (and MultipleOps) on the key-value service
// of the storage cluster's metadata servers (MDS).
//
// One backend owns one event loop of the storage library (its thread is named "fendrake
// backend"), one RPC engine, one MDS client and one protocol client (kvstore). Every read, write,
// delete and watch asks to be served strictly by the MDS master. Storage errors after which the
// client must be made anew (ErrNet 4, ErrNetAbort 10, ErrAuthTimeout 12, ErrMDSNotMaster 200)
// come back as a keyvalue::Error with NeedsRestart(); every other error, context errors included,
// comes back unchanged. A request whose context has already ended is not sent: the operation
// fails with the context's own error and the store sees nothing of it.
//
// Membership (ClusterStatus, NewMemberWatcher) comes from the MDS records under "_/cluster";
// unless the settings' master-change grace period is 0 (absent means 20 s) a change of master to
// the local node is reported only after that period.
//
// Programs call Register() once at start-up, before they make a client: it switches the storage
// library's profiler off and makes client::NewFromConfig build this backend from storage-cluster
// settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrand-core/tqs/tqs_io/types/types.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"

namespace quorix::kvstore {
class Client;
}
namespace quorix::tqs_io::event_loop {
class EvtLoop;
}
namespace quorix::tqs_io::rpc {
class Engine;
class MDSClient;
}  // namespace quorix::tqs_io::rpc

namespace quorix::keyvalue::fendrake_kv {

class logContext;
class masterChangeDelay;

// Switches the storage library's profiler off and installs New as the storage-cluster backend of
// client::NewFromConfig. Calling it again does the same again.
void Register();

// Where a backend takes its time and its library log bridge from (tests replace them).
struct Deps {
  // Times the grace period, the keep-alive refreshes and the re-creation of a failed member watch.
  base::Clock* clock = &base::RealClock();
  // The library log bridge; null means the process's one.
  logContext* logs = nullptr;
  // Where the storage library finds the cluster files, for telling why it could not read one.
  std::string clustersDir = config::kFendrakeClustersDir;
};

class Fendrake;

// Makes a started backend, or gives the error of the step that failed (nothing stays running
// then). When the storage library cannot make its MDS client because it cannot read the cluster's
// file (missing, unreadable, or the cluster name names no file in the directory), the error is a
// keyvalue::ConfigError whose text adds the cluster and why to the library's, as in
// "can't initialize MDS client: -2: cluster "c9": open /etc/fendrake/clusters/c9: no such file or
// directory". The context is kept for the backend's whole life: its end ends the requests and
// watches that run under it.
base::Result<std::shared_ptr<Fendrake>> New(const base::Context& ctx,
                                            const config::FendrakeKVConfig& settings,
                                            const Deps& deps = {});

// Safe for concurrent use by any number of tasks, Close included. The library objects (event
// loop, RPC engine, MDS client, protocol client) are shared by the backend and by the watchers
// and keep-alives it handed out, and freed when the last of them lets go; so a watcher or
// keep-alive may outlive Close, and a request that runs while Close stops the clients fails
// instead of touching freed memory.
class Fendrake final : public Interface, public MultipleOps {
 public:
  ~Fendrake() override;
  Fendrake(const Fendrake&) = delete;
  Fendrake& operator=(const Fendrake&) = delete;

  // Stops the grace period, the protocol client, the MDS client and the event loop. Requests in
  // flight are failed by the MDS client; every later call fails with keyvalue::ClientClosed();
  // running watches end with a WatchError event. Returns once the library's log lines up to the
  // end of its event loop have been written (a wait of at most 5 s for the log bridge), so that
  // none comes after what the caller logs next. A second call does nothing.
  void Close() override;
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
  // A Backend holding only the settings the backend was made with.
  config::Backend Config() override;
  // A missing key is an error (ErrNotFound 8).
  base::Error Delete(const base::Context& ctx, std::string_view key,
                     const Options& opts = {}) override;
  // A missing key gives an empty result with generation 0; an empty key with WithPrefix reads the
  // whole store.
  base::Result<RangeResult> Get(const base::Context& ctx, std::string_view key,
                                const Options& opts = {}) override;
  // The host part of the local address of the MDS connection; empty when it cannot be had
  // (also after Close).
  std::string GetNodeAddress() override;
  // The host id as 16 lower-case hexadecimal digits.
  std::string GetNodeId() override;
  base::Result<std::unique_ptr<Keepalive>> NewKeepalive(const base::Context& ctx,
                                                        std::string_view key,
                                                        base::Duration ttl) override;
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override;
  std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx) override;
  // WithCreate writes only when the key does not exist (ErrExists 70 otherwise); a stale
  // WithItemGeneration gives ErrMDSKVStoreGenOutdated (203).
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const Options& opts = {}) override;

  // One request for the whole batch. Of an item's own options only WithCreate (sent as item
  // generation 1) and ExpireOnMasterChange take effect; an item's Generation travels as its
  // condition. The service applies the batch whole or not at all; PutMultiple gives the
  // generations of the service's answer.
  base::Error DeleteMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                             const Options& opts = {}) override;
  base::Result<std::vector<uint64_t>> PutMultiple(const base::Context& ctx, const std::vector<KeyValue>& kvs,
                                                  const Options& opts = {}) override;
  // The limit is the MDS connection's largest message ("kv: max message size exceeded" above
  // it); still answered after Close.
  BatchSize MeasureBatch(const std::vector<KeyValue>& kvs) override;

 private:
  friend base::Result<std::shared_ptr<Fendrake>> New(const base::Context&,
                                                     const config::FendrakeKVConfig&, const Deps&);
  Fendrake(const config::FendrakeKVConfig& settings, const Deps& deps);

  // The library objects, in the order they are made; destroyed in the reverse order when the last
  // holder lets go (after Close or a failed start has stopped them).
  struct library {
    std::unique_ptr<tqs_io::event_loop::EvtLoop> eventLoop;
    std::unique_ptr<tqs_io::rpc::Engine> engine;
    std::unique_ptr<tqs_io::rpc::MDSClient> mdsClient;
    std::unique_ptr<kvstore::Client> kv;
  };

  base::Error start(const base::Context& ctx);
  void stopFendrakeClient(library& lib);
  // The protocol client, sharing the ownership of every library object; null after Close.
  std::shared_ptr<kvstore::Client> client() const;

  config::FendrakeKVConfig config_;
  tqs_io::types::NodeId nodeId_;
  Membership* membership_ = nullptr;      // d_ or plain_
  std::shared_ptr<masterChangeDelay> d_;  // with a grace period
  std::unique_ptr<Membership> plain_;     // without one
  logging::Entry log_;
  Deps deps_;

  mutable base::Mutex mu_;
  std::shared_ptr<library> lib_ GUARDED_BY(mu_);
  base::Context ctx_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t maxMsgSize_ GUARDED_BY(mu_) = 0;  // of the MDS client, fixed when it is made
};

}  // namespace quorix::keyvalue::fendrake_kv
