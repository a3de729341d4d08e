// The client factory, and the helpers every caller of the key-value store shares: a batch write
// that uses the backend's batch interface when it has one, and two waits that hold an action back
// until the store answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/keyvalue/keyvalue.h"

namespace quorix::keyvalue::client {

// Makes the storage-cluster backend from its settings. The context is the one the backend keeps
// for its whole life.
using FendrakeFactory = std::function<base::Result<std::shared_ptr<Interface>>(
    const base::Context& ctx, const config::FendrakeKVConfig& settings)>;

// Installs the storage-cluster backend's constructor for NewFromConfig. The backend's package
// calls it (the programs do so at start-up, before they make a client), so that this package does
// not depend on the storage libraries. Installing again replaces the earlier one.
void RegisterFendrakeBackend(FendrakeFactory factory);

// Turns backend settings into a client, by the first rule that applies:
// 1. etcd settings: error "etcdv3 backend is not supported for now" (also next to storage-cluster
//    settings);
// 2. storage-cluster settings: the registered storage backend's client or its error, unchanged
//    (without a registered backend: "fendrake backend is not built into this program");
// 3. Fake: a new in-memory client;
// 4. otherwise: error "unknown storage backend".
// The settings are not validated here.
base::Result<std::shared_ptr<Interface>> NewFromConfig(const base::Context& ctx,
                                                       const config::Backend& backend);

// Writes the items. A client with MultipleOps gets one PutMultiple call with the whole list and
// no call options. Otherwise each item is written with Put, in list order, with
// WithItemGeneration (when its Generation is not 0), WithTTL (when its TTL is not 0) and then its
// own Ops; the first failure ends the call with that error, items before it stay written and
// items after it are not written. With ctx already ended nothing is written (not even asked of
// the client): the context's own error.
base::Error PutMultiple(const base::Context& ctx, Interface& client, const std::vector<KeyValue>& kvs);

// PutMultiple that also gives the generation each item got, in the order of the items. A client
// with MultipleOps writes the batch whole or not at all and reports the generations itself.
// Otherwise the items are written one by one as PutMultiple writes them and then read back: an
// item that no longer holds the value written gets 0 (somebody wrote or deleted it meanwhile).
// Blocks on the store's answers.
base::Result<std::vector<uint64_t>> PutMultipleGenerations(const base::Context& ctx, Interface& client,
                                                           const std::vector<KeyValue>& kvs);

// The generation of the key's item when it holds the value; 0 when it holds another value or
// none. Blocks on the read.
base::Result<uint64_t> GenerationOf(const base::Context& ctx, KV& client, std::string_view key,
                                    std::string_view value);

// The batch of PutMultiple with these items measured against the client's limit for one batch
// (MultipleOps::MeasureBatch); without batch writes there is no such limit. Sends nothing.
BatchSize MeasurePutMultiple(Interface& client, const std::vector<KeyValue>& kvs);

// Probes the store with ClusterStatus until a probe succeeds, then calls action; repeats while
// the action returns false. After a failed probe it waits with a growing back-off (10ms, 20ms,
// ... 10s) before probing again; a successful probe starts the back-off over. Returns success
// when the action returns true, and the context's own error when the context ends (checked after
// every probe and during the waits). Probe failures are neither logged nor returned.
base::Error WhileKvstoreAvailable(const base::Context& ctx, Interface& client,
                                  const std::function<bool()>& action,
                                  base::Clock& clock = base::RealClock());

// Waits until one probe succeeds, runs the action once and returns success; or returns the
// context's error if it ends first.
base::Error WhenKvstoreAvailable(const base::Context& ctx, Interface& client,
                                 const std::function<void()>& action,
                                 base::Clock& clock = base::RealClock());

}  // namespace quorix::keyvalue::client
