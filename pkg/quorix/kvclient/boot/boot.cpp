/*
 * Stores and reads per-node records of one kind (boot timestamps or client records) as JSON under
 * prefix + "/" + node id in the key-value store. PutNodeRecord derives the record from the stored
 * cluster state and the clock and puts it; GetRecord reads the own node's key; ReadAll reads every
 * key under the prefix through decodeItem. TimestampWatcher::WatchAll must be called once: it
 * fetches the current range with a watch and starts run on the task group. run passes each item
 * through step, which delivers it on the unbuffered queue and only then stores it in the
 * mutex-guarded cache that Get reads.
 */
#include "pkg/quorix/kvclient/boot/boot.h"

#include "pkg/base/json_read.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::kvclient::boot {

namespace {

// Only its address is used, as the instance handed to NewComponent.
const int kInstance = 0;

// The namespace's logger: component "boot_timestamp".
const logging::Entry& Logger() {
  // A function-local static: created on the first call and shared by every later caller.
  static const logging::Entry log = logging::NewComponent("boot_timestamp", &kInstance);
  return log;
}

logging::Value CapabilitiesField(const proto::Capabilities& caps) {
  return logging::Value(caps.Items());
}

}  // namespace

// Members are written in a fixed order: capabilities, time (RFC 3339 with nanoseconds), client_id.
void BootTimestamp::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("capabilities");
  Capabilities.WriteJSON(w);
  w.Key("time").String(Time.FormatRFC3339Nano());
  w.Key("client_id").String(ClientId);
  w.EndObject();
}

// Keys match case-insensitively; error() gives the outcome of the chained reads.
base::Error DecodeJSON(const base::json::Value& j, BootTimestamp& out) {
  return base::json::ObjectReader(j, "BootTimestamp", base::json::KeyMatch::kCaseInsensitive)
      .Read("capabilities", out.Capabilities)
      .Read("time", out.Time)
      .Read("client_id", out.ClientId)
      .error();
}

std::optional<std::string> parseTimestampKey(std::string_view key) { return parseRecordKey(key, BootPrefix); }

std::optional<std::string> parseRecordKey(std::string_view key, std::string_view prefix) {
  // The size check requires at least one character after the slash: with prefix "/r", the key
  // "/r/" (3 bytes) is refused and "/r/n1" yields "n1".
  if (key.size() <= prefix.size() + 1 || !key.starts_with(prefix) || key[prefix.size()] != '/') {
    return std::nullopt;
  }
  const std::string_view id = key.substr(prefix.size() + 1);
  // Only ASCII letters and digits pass, so "node-1" or a key with a non-ASCII byte yields no id.
  for (const char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  return std::string(id);
}

// ---- one node's record ----

base::Error PutNodeRecord(const base::Context& ctx, keyvalue::Interface& client, const RecordKind& kind,
                          const std::string& node_id, const std::string& client_id, const base::Clock& clock) {
  const logging::Entry log = logging::SetParent(Logger(), ctx);
  base::Result<proto::ClusterState> state = cluster::LoadState(ctx, client);
  // Only an UnreadableState falls back; any other load error is returned at once and nothing is
  // written.
  if (!state && state.error().As<cluster::UnreadableState>() == nullptr) {
    return state.error();
  }
  if (!state) {
    log.WithError(state.error())
        .Warn("cluster state cannot be read, the " + std::string(kind.name) +
              " is written with the capabilities of a new cluster");
    state = proto::NewClusterState();
  }
  BootTimestamp rec;
  // The record claims only capabilities that both this build and the stored state have.
  rec.Capabilities = proto::CurrentCapabilities().Intersection(state->Capabilities);
  rec.Time = clock.Now();
  rec.ClientId = client_id;
  base::Result<std::string> data = Marshal(rec);
  if (!data) {
    log.WithError(data.error()).Error("failed to marshal " + std::string(kind.name));
    return data.error();
  }
  // The put runs in a child context whose logger is this one.
  return client.Put(logging::NewChildContext(ctx, log), std::string(kind.prefix) + "/" + node_id, *data);
}

base::Error PutNodeTimestamp(const base::Context& ctx, keyvalue::Interface& client,
                             const std::string& node_id, const std::string& client_id,
                             const base::Clock& clock) {
  return PutNodeRecord(ctx, client, kBootRecords, node_id, client_id, clock);
}

base::Error PutTimestamp(const base::Context& ctx, keyvalue::Interface& client,
                         const std::string& client_id, const base::Clock& clock) {
  // The node id comes from the client itself.
  return PutNodeTimestamp(ctx, client, client.GetNodeId(), client_id, clock);
}

base::Result<std::optional<TimestampEvent>> GetTimestamp(const base::Context& ctx,
                                                         keyvalue::Interface& client) {
  base::Result<std::optional<TimestampEvent>> r = GetRecord(ctx, client, kBootRecords);
  // Only an undecodable value is logged here; a failed read passes through unlogged.
  if (!r && r.error().As<UndecodableRecord>() != nullptr) {
    logging::SetParent(Logger(), ctx).WithError(r.error()).Error("failed to unmarshal boot timestamp");
  }
  return r;
}

base::Result<std::optional<TimestampEvent>> GetRecord(const base::Context& ctx, keyvalue::Interface& client,
                                                      const RecordKind& kind) {
  const logging::Entry log = logging::SetParent(Logger(), ctx);
  const base::Context child = logging::NewChildContext(ctx, log);
  const std::string node_id = client.GetNodeId();
  // A single-key read of the own node's key, not a prefix read.
  base::Result<keyvalue::RangeResult> r = client.Get(child, std::string(kind.prefix) + "/" + node_id);
  if (!r) {
    return base::Fail(r.error());
  }
  // No key means success with no record.
  if (r->Kvs.empty()) {
    return std::optional<TimestampEvent>();
  }
  TimestampEvent ev;
  // Only the stored base part is decoded; Generation and NodeId are filled in after the capability
  // check.
  if (base::Error e = Unmarshal(r->Kvs.front().Value, static_cast<BootTimestamp&>(ev))) {
    return base::Fail(base::MakeError<UndecodableRecord>(e.text()));
  }
  // A record with a capability this build lacks is treated as absent rather than as an error.
  if (!proto::CurrentCapabilities().Include(ev.Capabilities)) {
    log.WithField("capabilities", CapabilitiesField(ev.Capabilities))
        .Error(std::string(kind.name) + " has unsupported capabilities");
    return std::optional<TimestampEvent>();
  }
  // The generation comes from the stored item, not from the JSON.
  ev.Generation = r->Kvs.front().Generation;
  ev.NodeId = node_id;
  return std::optional<TimestampEvent>(std::move(ev));
}

// ---- the watcher ----

TimestampWatcher::TimestampWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                                   const RecordKind& kind)
    : parent_(ctx), kind_(kind), client_(std::move(client)) {
  // The watcher's own address identifies the component instance.
  log_ = logging::NewComponentWithInitMsg(std::string(kind_.component), this, parent_);
}

// Close joins the task, so run never touches members once the body has finished.
TimestampWatcher::~TimestampWatcher() { Close(); }

std::optional<TimestampEvent> TimestampWatcher::Get(const std::string& node_id) const {
  base::MutexLock lk(mu_);
  auto it = cache_.find(node_id);
  if (it == cache_.end()) {
    return std::nullopt;
  }
  TimestampEvent ev;
  // The cache holds only the base record and generation; the event is rebuilt on a copy taken
  // under the lock, and the node id comes from the argument.
  static_cast<BootTimestamp&>(ev) = it->second.record;
  ev.Generation = it->second.Generation;
  ev.NodeId = node_id;
  return ev;
}

base::Error TimestampWatcher::WatchAll() {
  // Starting the group is the check and the mark at once: a Close from now on waits for the
  // task, or keeps it from starting.
  if (!tasks_.Start(parent_)) {
    // Start fails either after an earlier start (a programming error) or after a Close; in the
    // second case the queue is closed so readers see the end.
    if (tasks_.Started()) {
      base::Panic(std::string(kind_.name) + " watcher started twice");
    }
    eventch_.Close();
    return base::Canceled();  // closed before it started
  }
  std::shared_ptr<keyvalue::Watcher> w =
      client_->NewWatcher(logging::NewChildContext(tasks_.ctx(), log_));
  base::Result<keyvalue::Watcher::Started> s = w->GetAndWatch(kind_.prefix, {keyvalue::WithPrefix()});
  if (!s) {
    w->Close();
    return s.error();
  }
  // Sorted before the task takes it, so the initial records reach the queue in the order Sort
  // gives.
  s->Range.Sort();
  log_.Debug("start");
  // Go fails when a Close came between Start and here; the watcher and the queue are then closed
  // by hand, since run will not do it.
  if (!tasks_.Go([this, w, initial = std::move(s->Range), events = s->Events]() mutable {
        run(std::move(w), std::move(initial), std::move(events));
      })) {
    w->Close();
    eventch_.Close();
    return base::Canceled();  // closed meanwhile
  }
  return {};
}

// On the capacity 0 queue the send waits for a reader; false when the task context is cancelled
// first.
bool TimestampWatcher::deliver(EventPtr ev) { return eventch_.Send(tasks_.ctx(), std::move(ev)); }

namespace {

// The record of a stored boot key, or none when it is not taken: a key of another form, a value
// that does not decode, a capability this build lacks. Says why through log, when given.
std::optional<TimestampEvent> decodeItem(const keyvalue::KeyValue& item, const RecordKind& kind,
                                        const logging::Entry* log) {
  // The key is checked before the value, so a malformed key is never decoded.
  std::optional<std::string> node_id = parseRecordKey(item.Key, kind.prefix);
  if (!node_id) {
    if (log) log->WithField("key", logging::Value(item.Key)).Warn("key has invalid format, ignoring it");
    return std::nullopt;
  }
  TimestampEvent ev;
  ev.Generation = item.Generation;
  ev.NodeId = *node_id;
  if (base::Error e = Unmarshal(item.Value, static_cast<BootTimestamp&>(ev))) {
    if (log) {
      log->WithError(e).WithField("key", logging::Value(item.Key)).Warn("failed to unmarshal " + std::string(kind.name) + " key");
    }
    return std::nullopt;
  }
  if (!proto::CurrentCapabilities().Include(ev.Capabilities)) {
    if (log) log->Warn(std::string(kind.name) + " has unsupported capabilities");
    return std::nullopt;
  }
  return ev;
}

}  // namespace

base::Result<std::map<std::string, TimestampEvent>> ReadAll(const base::Context& ctx, keyvalue::Interface& client,
                                                            const RecordKind& kind) {
  base::Result<keyvalue::RangeResult> r = client.Get(ctx, kind.prefix, {keyvalue::WithPrefix()});
  if (!r) {
    return base::Fail(r.error());
  }
  std::map<std::string, TimestampEvent> out;
  for (const keyvalue::KeyValue& item : r->Kvs) {
    // With a null log, rejected items are dropped silently.
    if (std::optional<TimestampEvent> ev = decodeItem(item, kind, nullptr)) {
      // The id is copied first because *ev is moved in the same call, and argument evaluation
      // order is unspecified.
      std::string node_id = ev->NodeId;
      out.insert_or_assign(std::move(node_id), std::move(*ev));
    }
  }
  return out;
}

bool TimestampWatcher::step(const keyvalue::KeyValue& item) {
  // A rejected item returns true: skipping it does not end the watch.
  std::optional<TimestampEvent> decoded = decodeItem(item, kind_, &log_);
  if (!decoded) {
    return true;
  }
  auto ev = std::make_shared<TimestampEvent>(std::move(*decoded));
  const std::string node_id = ev->NodeId;
  // The entry is copied before ev is moved into deliver.
  cacheEntry entry{*ev, ev->Generation};
  // The cache takes a record only after its delivery succeeded; a cut delivery leaves the cache as
  // before.
  if (!deliver(std::move(ev))) {
    return false;
  }
  base::MutexLock lk(mu_);
  cache_[node_id] = std::move(entry);
  return true;
}

void TimestampWatcher::run(std::shared_ptr<keyvalue::Watcher> w, keyvalue::RangeResult initial,
                           base::Chan<keyvalue::KeyWatchEvent> events) {
  const base::Context ctx = tasks_.ctx();
  // An immediately invoked lambda, so every return reaches the cleanup below.
  [&] {
    for (const keyvalue::KeyValue& item : initial.Kvs) {
      if (!step(item)) return;
    }
    for (;;) {
      base::Received<keyvalue::KeyWatchEvent> r = events.Receive(ctx);
      // done means the task context ended (Close or the parent); no null event is sent then.
      if (r.done()) {
        return;
      }
      if (r.closed() || r.value->Type == keyvalue::WatchError) {
        // A failed watch, or a queue that ended without saying why. The last delivery: the task
        // ends whether or not it was taken.
        (void)deliver(nullptr);
        return;
      }
      const keyvalue::KeyWatchEvent& ev = *r.value;
      switch (ev.Type) {
        case keyvalue::KeyPut:
          // A put without a key-value is ignored.
          if (ev.KV && !step(*ev.KV)) return;
          break;
        // Deletions and expiries are only logged; the cache keeps the last record, so Get still
        // answers for the node.
        case keyvalue::KeyDeleted:
        case keyvalue::KeyExpired:
          log_.WithFields({{"key", logging::Value(ev.KV ? ev.KV->Key : std::string())},
                           {"event", logging::Value(keyvalue::String(ev.Type))}})
              .Debug("received event for a " + std::string(kind_.name) + " key");
          break;
        default:
          break;
      }
    }
  }();
  // The group context is cancelled before the queue and the store watcher are closed.
  tasks_.Cancel();
  eventch_.Close();
  w->Close();
  w.reset();
  log_.Debug("stop");
}

std::unique_ptr<TimestampWatcher> NewTimestampWatcher(const base::Context& ctx,
                                                      std::shared_ptr<keyvalue::Interface> client,
                                                      const RecordKind& kind) {
  return std::make_unique<TimestampWatcher>(ctx, std::move(client), kind);
}

}  // namespace quorix::kvclient::boot
