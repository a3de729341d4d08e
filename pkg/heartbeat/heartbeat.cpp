/*
 * Tracks which client holds each node's heartbeat key in the key-value store. Locators turn keys
 * under a prefix into node and client ids. List and ListKeys read these once, while a Watcher
 * reads them and then follows the store's watch. Watch or WatchAll may be called once: it picks
 * the locator, fills the cache from the initial range and starts a task that sends Events until
 * the watch ends. Per node, the cache holds the key in use and at most one secondary to promote,
 * and clients_ records the clients seen, from which a new secondary is chosen.
 */
#include "pkg/heartbeat/heartbeat.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <utility>

namespace quorix::heartbeat {

namespace {

constexpr char kHeartbeatPrefix[] = "/ha/client";
constexpr char kHeartbeatSuffix[] = "heartbeat";

std::string_view EventName(keyvalue::KeyWatchEventType t) {
  // Only delete and expiry events reach this, so anything that is not a delete is named expired.
  return t == keyvalue::KeyDeleted ? "deleted" : "expired";
}

// "<prefix>/<node>/<client>/<suffix>" with both ids taken from the key.
class MountClientLocator : public Locator {
 public:
  // Both ids must be one or more alphanumeric characters: /ha/client/n1/c1/heartbeat gives node n1
  // and client c1, while a hyphen in either id fails the match; prefix and suffix go into the
  // pattern as given.
  MountClientLocator(std::string_view prefix, std::string_view suffix)
      : prefix_(prefix), re_(fmt::format("^{}/([[:alnum:]]+)/([[:alnum:]]+)/{}$", prefix, suffix)) {
    // A pattern RE2 cannot compile ends the process instead of yielding a locator that matches
    // nothing.
    if (!re_.ok()) {
      base::Panic(fmt::format("invalid heartbeat key pattern: {}", re_.error()));
    }
  }

  std::string Prefix() const override { return prefix_; }

  ParsedKey Parse(std::string_view key, std::string_view /*value*/) const override {
    ParsedKey out;
    // The pattern is anchored at both ends, so PartialMatch accepts only the whole key.
    out.IsHeartbeat = RE2::PartialMatch(key, re_, &out.NodeId, &out.ClientId);
    if (!out.IsHeartbeat) {
      // A fresh value is returned, so a non-heartbeat key carries no ids.
      return ParsedKey{};
    }
    return out;
  }

 private:
  std::string prefix_;
  RE2 re_;
};

// "/ha/client/<node>/<client>/heartbeat" for one given node.
class NodeLocator : public Locator {
 public:
  // Matches keys of one node only: the node id is part of the fixed prefix (n1 gives
  // /ha/client/n1), and only the client id is captured.
  explicit NodeLocator(std::string_view node_id)
      : nodeId_(node_id),
        prefix_(makeHeartbeatPrefix(node_id)),
        re_(fmt::format("^{}/([[:alnum:]]+)/{}$", prefix_, kHeartbeatSuffix)) {
    if (!re_.ok()) {
      base::Panic(fmt::format("invalid heartbeat key pattern: {}", re_.error()));
    }
  }

  std::string Prefix() const override { return prefix_; }

  ParsedKey Parse(std::string_view key, std::string_view /*value*/) const override {
    ParsedKey out;
    if (!RE2::PartialMatch(key, re_, &out.ClientId)) {
      return ParsedKey{};
    }
    // The node id comes from the constructor, not the key, since the pattern captures only the
    // client.
    out.NodeId = nodeId_;
    out.IsHeartbeat = true;
    return out;
  }

 private:
  std::string nodeId_;
  std::string prefix_;
  RE2 re_;
};

}  // namespace

// Values outside the three named statuses give Undefined.
std::string_view String(Status s) {
  switch (s) {
    case Status::NotFound:
      return "NotFound";
    case Status::Ok:
      return "Ok";
    case Status::Lost:
      return "Lost";
  }
  return "Undefined";
}

// True only for a live cache entry under exactly this key.
bool MatchExisting(const CacheEntry* entry, std::string_view key) {
  return entry != nullptr && entry->Key == key && entry->Status == Status::Ok;
}

// True when there is no entry or the entry is not live; an entry that is live under another key
// satisfies neither this nor MatchExisting.
bool MatchNew(const CacheEntry* entry) { return entry == nullptr || entry->Status != Status::Ok; }

std::shared_ptr<const Locator> NewMountClientLocator(std::string_view prefix,
                                                     std::string_view suffix) {
  return std::make_shared<MountClientLocator>(prefix, suffix);
}

std::shared_ptr<const Locator> DefaultLocator() {
  // Built on first use and shared by every later caller; C++ initializes function-local statics
  // once, even across threads.
  static const std::shared_ptr<const Locator> locator =
      NewMountClientLocator(kHeartbeatPrefix, kHeartbeatSuffix);
  return locator;
}

std::string makeHeartbeatPrefix(std::string_view node_id) {
  return fmt::format("{}/{}", kHeartbeatPrefix, node_id);
}

std::shared_ptr<const Locator> newNodeLocator(std::string_view node_id) {
  return std::make_shared<NodeLocator>(node_id);
}

const logging::Entry& log() {
  // The address of this static, fixed for the life of the process, is passed to NewComponent along
  // with the name.
  static const int instance = 0;
  static const logging::Entry entry = logging::NewComponent("heartbeat", &instance);
  return entry;
}

// Every node with at least one parseable heartbeat key is reported Ok; nodes without keys are
// absent rather than NotFound.
base::Result<std::map<std::string, Status>> List(const base::Context& ctx, keyvalue::KV& client) {
  base::Result<std::map<std::string, std::vector<KeyEntry>>> keys = ListKeys(ctx, client);
  if (!keys) {
    return base::Fail(keys.error());
  }
  std::map<std::string, Status> out;
  for (const auto& [node, entries] : *keys) out[node] = Status::Ok;
  return out;
}

// Reads all keys under the default locator's prefix in one request, whatever locator a Watcher was
// given. It groups them by node in the order Sort leaves, and logs and skips keys the locator
// rejects.
base::Result<std::map<std::string, std::vector<KeyEntry>>> ListKeys(const base::Context& ctx, keyvalue::KV& client) {
  const logging::Entry entry = logging::SetParent(log(), ctx);
  const base::Context child = logging::NewChildContext(ctx, entry);
  const std::shared_ptr<const Locator> locator = DefaultLocator();
  const std::string prefix = locator->Prefix();
  base::Result<keyvalue::RangeResult> r = client.Get(child, prefix, {keyvalue::WithPrefix()});
  if (!r) {
    entry.WithError(r.error())
        .WithField("prefix", prefix)
        .Error("cannot get initial heartbeat state due to an error in the key-value store client");
    return base::Fail(r.error());
  }
  r->Sort();
  std::map<std::string, std::vector<KeyEntry>> out;
  for (const auto& kv : r->Kvs) {
    ParsedKey p = locator->Parse(kv.Key, kv.Value);
    if (!p.IsHeartbeat) {
      entry.WithField("key", kv.Key).Warn("key has invalid format, ignoring it");
      continue;
    }
    out[p.NodeId].push_back(KeyEntry{kv.Key, Status::Ok, p.ClientId, kv.Generation});
  }
  return out;
}

// ---- watcher ----

struct Watcher::logLine {
  // A deferred log call: init and processEvent collect these while mu_ is held, and the lines are
  // written after the lock is released.
  logging::Entry entry;
  logging::Level level;
  std::string_view msg;  // one of the fixed texts below
};

// Only sets up logging; nothing is read from the store until Watch or WatchAll.
Watcher::Watcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client)
    : client_(std::move(client)) {
  log_ = logging::NewComponentWithInitMsg("heartbeat_watcher", this, ctx);
  parent_ = logging::NewChildContext(ctx, log_);
}

Watcher::~Watcher() { Close(); }

std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx,
                                    std::shared_ptr<keyvalue::Interface> client) {
  return std::make_unique<Watcher>(ctx, std::move(client));
}

base::Chan<EventPtr> Chan(const Watcher* w) {
  // A null watcher gives a default-constructed channel instead of a dereference.
  return w != nullptr ? w->Chan() : base::Chan<EventPtr>();
}

Watcher& Watcher::Instrument(instrumentation::Metrics& metrics) {
  // Only a pointer is kept, so metrics must outlive the watcher; events reach it through
  // instrument.
  instrument_ = &metrics;
  return *this;
}

Watcher& Watcher::WithoutInitialEvents() {
  // Initial events are then not sent, but loop still passes them to the metrics hook.
  noInitialEvents_ = true;
  return *this;
}

Watcher& Watcher::WithHeartbeatLocator(std::shared_ptr<const Locator> locator) {
  // Must be set before Watch or WatchAll, which install their own locator only when none is set.
  locator_ = std::move(locator);
  return *this;
}

// There are three outcomes: started now; already started, which panics; or closed before starting,
// which returns false.
bool Watcher::begin() {
  if (tasks_.Start(parent_)) {
    return true;
  }
  if (tasks_.Started()) {
    log_.Panic("already started");
  }
  return false;
}

base::Error Watcher::Watch() {
  if (!begin()) {
    return base::Canceled();  // closed before it started
  }
  // Watch follows only this node, whose id fixes the prefix of the default NodeLocator.
  nodeId_ = client_->GetNodeId();
  if (!locator_) {
    locator_ = newNodeLocator(nodeId_);
  }
  std::vector<Event> initial;
  if (base::Error err = init(initial)) {
    return err;
  }
  log_.Debug("start");
  // The initial events move into the task; own_node true lets run report a missing local
  // heartbeat.
  if (!tasks_.Go(
          [this, initial = std::move(initial)]() mutable { run(std::move(initial), true); })) {
    // If the tasks were stopped between begin and Go, no task will call stop, so it is done here
    // to close the channel and the key watch.
    stop();  // closed meanwhile
  }
  return {};
}

base::Error Watcher::WatchAll() {
  if (!begin()) {
    return base::Canceled();  // closed before it started
  }
  if (!locator_) {
    // Covers all nodes under the default prefix; own_node false means no NotFound is sent for an
    // empty range.
    locator_ = DefaultLocator();
  }
  std::vector<Event> initial;
  if (base::Error err = init(initial)) {
    return err;
  }
  log_.Debug("start");
  if (!tasks_.Go(
          [this, initial = std::move(initial)]() mutable { run(std::move(initial), false); })) {
    stop();  // closed meanwhile
  }
  return {};
}

// Fills initial with one Ok event per node, for that node's first key in range order. Later keys
// of the same node overwrite Secondary in turn: clients a, b and c of node n1, in that order, make
// a primary and c secondary, while all three enter clients_.
base::Error Watcher::init(std::vector<Event>& initial) {
  const std::string prefix = locator_->Prefix();
  log_ = log_.WithField("key", prefix);
  w_ = client_->NewWatcher(tasks_.ctx());
  auto started = w_->GetAndWatch(prefix, {keyvalue::WithPrefix()});
  if (!started) {
    log_.WithError(started.error())
        .Error("cannot get initial state due to an error in the key-value store client");
    // Closed here because this path returns before any task exists to call stop.
    w_->Close();
    return started.error();
  }
  // These are the changes after the initial range; loop reads them.
  keyEvents_ = started->Events;
  keyvalue::RangeResult& range = started->Range;
  range.Sort();
  std::vector<logLine> lines;
  {
    // Readers such as GetCache take the same lock from other threads.
    base::MutexLock lk(mu_);
    for (const auto& kv : range.Kvs) {
      ParsedKey p = locator_->Parse(kv.Key, kv.Value);
      if (!p.IsHeartbeat) {
        lines.push_back({log_.WithField("key", kv.Key), logging::Level::Warning,
                         "key has invalid format, ignoring it"});
        continue;
      }
      noteClient(p.NodeId, KeyEntry{kv.Key, Status::Ok, p.ClientId, kv.Generation});
      auto it = cache_.find(p.NodeId);
      if (it == cache_.end()) {
        lines.push_back({log_.WithFields({{"key", kv.Key}, {"node_id", p.NodeId}}),
                         logging::Level::Debug, "found primary heartbeat key"});
        CacheEntry e;
        e.Key = kv.Key;
        e.Status = Status::Ok;
        e.ClientId = p.ClientId;
        e.LastSeenGeneration = kv.Generation;
        cache_.emplace(p.NodeId, std::move(e));
        initial.push_back(Event{Status::Ok, p.NodeId, p.ClientId, kv.Generation});
      } else {
        lines.push_back({log_.WithFields({{"key", kv.Key}, {"node_id", p.NodeId}}),
                         logging::Level::Debug, "found secondary heartbeat key"});
        it->second.Secondary = KeyEntry{kv.Key, Status::Ok, p.ClientId, kv.Generation};
      }
    }
  }
  for (const logLine& l : lines) {
    l.entry.Log(l.level, l.msg);
  }
  return {};
}

void Watcher::run(std::vector<Event> initial, bool own_node) {
  // Only for Watch: an empty initial range means this node has no heartbeat key, which is sent as
  // NotFound before the loop.
  if (own_node && initial.empty()) {
    log_.Info("local node heartbeat is not found");
    // Not passed to the metrics hook: the node's absence is not known to be an outage.
    if (!sendEvent(std::make_shared<const Event>(Event{Status::NotFound, nodeId_, "", 0}))) {
      // A refused send ends the task without entering the loop.
      stop();
      return;
    }
  }
  loop(initial);
  stop();
}

void Watcher::loop(const std::vector<Event>& initial) {
  // Initial events go out in the order init built them.
  for (const Event& ev : initial) {
    if (!noInitialEvents_ && !sendEvent(std::make_shared<const Event>(ev))) {
      return;
    }
    instrument(ev);
  }

  const base::Context ctx = tasks_.ctx();
  for (;;) {
    base::Received<keyvalue::KeyWatchEvent> r = keyEvents_.Receive(ctx);
    // done ends the task quietly, with no final event; run still calls stop.
    if (r.done()) {
      return;
    }
    if (r.closed()) {
      // The key-value watch ended its queue without reporting an error: the watch is over all
      // the same, and it failed.
      (void)sendEvent(nullptr);  // the last delivery: the task ends whether or not it was taken
      return;
    }
    const keyvalue::KeyWatchEvent& kev = *r.value;
    // A cancelled context is a normal end and sends nothing; any other watch error sends the null
    // event that marks a failed watch.
    if (kev.Type == keyvalue::WatchError) {
      if (base::IsContextError(kev.Error)) {
        log_.Debug("exiting since key watcher is cancelled");
      } else {
        (void)sendEvent(nullptr);  // the last delivery: the task ends whether or not it was taken
      }
      return;
    }
    std::vector<logLine> lines;
    bool changed = false;
    std::vector<Event> events = processEvent(kev, lines, changed);
    for (const logLine& l : lines) {
      l.entry.Log(l.level, l.msg);
    }
    if (changed) {
      clientsChanged_.TrySend(true);  // one waiting stands for this one too
    }
    // Each event reaches metrics only after it was sent; a refused send ends the task.
    for (const Event& ev : events) {
      if (!sendEvent(std::make_shared<const Event>(ev))) {
        return;
      }
      instrument(ev);
    }
  }
}

// Turns one key event into zero, one or two Events while updating clients_ and cache_ under mu_.
// With no live entry, a put makes its key the primary. With a live one, a put from another client
// becomes the secondary. The end of the primary promotes the secondary or ends the node, and the
// end of the secondary picks another live client.
std::vector<Event> Watcher::processEvent(const keyvalue::KeyWatchEvent& kev,
                                         std::vector<logLine>& lines, bool& changed) {
  if (!kev.KV) {
    return {};  // an event without an item tells nothing about any key
  }
  if (kev.Type != keyvalue::KeyPut && kev.Type != keyvalue::KeyDeleted &&
      kev.Type != keyvalue::KeyExpired) {
    return {};
  }
  const std::string& K = kev.KV->Key;
  const uint64_t G = kev.KV->Generation;
  ParsedKey p = locator_->Parse(K, kev.KV->Value);
  if (!p.IsHeartbeat) {
    // Logged directly, since mu_ is not yet held.
    log_.WithField("key", K).Warn("key has invalid format, ignoring it");
    return {};
  }
  const std::string& node = p.NodeId;
  const std::string& C = p.ClientId;
  const bool put = kev.Type == keyvalue::KeyPut;

  std::vector<Event> out;
  base::MutexLock lk(mu_);
  const Status now = put ? Status::Ok : kev.Type == keyvalue::KeyDeleted ? Status::NotFound : Status::Lost;
  // changed tells loop whether clients_ changed, independently of any Event returned.
  changed = noteClient(node, KeyEntry{K, now, C, G});
  auto it = cache_.find(node);
  // No entry, or an entry that already ended: only a put revives the node, and a delete or expiry
  // then only logs.
  if (it == cache_.end() || it->second.Status != Status::Ok) {
    if (put) {
      lines.push_back({log_.WithFields({{"key", K}, {"node_id", node}, {"generation", G}}),
                       logging::Level::Info, "using key as a heartbeat key"});
      CacheEntry e;
      e.Key = K;
      e.Status = Status::Ok;
      e.ClientId = C;
      e.LastSeenGeneration = G;
      cache_.insert_or_assign(node, std::move(e));
      out.push_back(Event{Status::Ok, node, C, G});
    } else {
      lines.push_back(
          {log_.WithFields({{"key", K}, {"event", EventName(kev.Type)}, {"node_id", node}}),
           logging::Level::Warning, "event for a heartbeat key, which is not used for node"});
    }
    return out;
  }

  CacheEntry& e = it->second;
  if (put) {
    // Matched by client id; no Event is made, and the entry's generation is not updated.
    if (C == e.ClientId) {
      return out;  // a refresh of the key in use
    }
    if (!e.Secondary) {
      lines.push_back({log_.WithFields({{"key", K}, {"node_id", node}, {"generation", G}}),
                       logging::Level::Debug, "using key as a secondary key"});
    } else {
      lines.push_back(
          {log_.WithFields({{"old_key", e.Secondary->Key}, {"new_key", K}, {"node_id", node}}),
           logging::Level::Debug, "replacing secondary key"});
    }
    // Only one secondary is kept; a newer put from another client replaces it, and the older one
    // stays in clients_.
    e.Secondary = KeyEntry{K, Status::Ok, C, G};
    return out;
  }

  const std::string_view event = EventName(kev.Type);
  if (K == e.Key) {
    lines.push_back({log_.WithFields({{"key", K}, {"event", event}, {"node_id", node}}),
                     logging::Level::Info, "heartbeat key event"});
    if (e.Secondary) {
      lines.push_back({log_.WithFields({{"primary_key", e.Key},
                                        {"secondary_key", e.Secondary->Key},
                                        {"event", event},
                                        {"node_id", node}}),
                       logging::Level::Debug, "replacing primary key with secondary key on event"});
      // The old primary is reported Lost whether it was deleted or expired, then Ok follows for
      // the promoted client: two Events for one key event.
      out.push_back(Event{Status::Lost, node, e.ClientId, e.LastSeenGeneration});
      // A key in use that expired beside a live one may still run what the node ran; one deleted
      // ended in order and leaves the one its place went to before.
      if (kev.Type == keyvalue::KeyExpired) {
        e.Expired = KeyEntry{e.Key, Status::Lost, e.ClientId, G};
      }
      KeyEntry next = std::move(*e.Secondary);
      e.Secondary.reset();
      // Only the KeyEntry part is overwritten, so the Expired set just above survives the
      // promotion.
      static_cast<KeyEntry&>(e) = KeyEntry{std::move(next.Key), Status::Ok,
                                           std::move(next.ClientId), next.LastSeenGeneration};
      // noteClient above marked the demoted client as ended in clients_, so it is not chosen
      // again.
      refillSecondary(node, e);
      out.push_back(Event{Status::Ok, node, e.ClientId, e.LastSeenGeneration});
    } else if (kev.Type == keyvalue::KeyDeleted) {
      // With no secondary, a delete resets the entry to empty ids and NotFound but keeps the node
      // in cache_.
      e = CacheEntry{};
      e.Status = Status::NotFound;
      out.push_back(Event{Status::NotFound, node, "", 0});
    } else {
      // Expiry keeps the key and client, so GetCache still shows who was lost; Expired is dropped
      // because the entry itself is now Lost.
      e.Status = Status::Lost;
      e.Expired.reset();
      out.push_back(Event{Status::Lost, node, e.ClientId, e.LastSeenGeneration});
    }
    return out;
  }
  if (e.Secondary && K == e.Secondary->Key) {
    lines.push_back({log_.WithFields({{"key", K}, {"event", event}, {"node_id", node}}),
                     logging::Level::Debug, "secondary key event"});
    e.Secondary.reset();
    // The end of a secondary produces no Event; a replacement is looked up at once.
    refillSecondary(node, e);
    return out;
  }
  lines.push_back({log_.WithFields({{"key", K}, {"event", event}, {"node_id", node}}),
                   logging::Level::Warning,
                   "event for a heartbeat key, which is not used for node"});
  return out;
}

// Returns whether clients_ changed. Ended keys of a node or client not yet listed are ignored, so
// entries are only added by puts.
bool Watcher::noteClient(const std::string& node, const KeyEntry& key) {
  if (key.Status != Status::Ok && !clients_.contains(node)) return false;
  // Reached for an unknown node only with a live key, because ended keys of unknown nodes returned
  // above.
  std::vector<KeyEntry>& clients = clients_[node];
  auto known = std::find_if(clients.begin(), clients.end(),
                            [&](const KeyEntry& e) { return e.ClientId == key.ClientId; });
  if (known == clients.end()) {
    if (key.Status != Status::Ok) return false;  // the end of a key never seen put tells nothing
    clients.push_back(key);
    return true;
  }
  // A refresh changes nothing; an end, or a key live again, is taken with its generation.
  if (known->Status == key.Status) return false;
  *known = key;
  // With more ended clients listed than kDeletedKept, NotFound entries are erased from the front
  // until kDeletedKept remain.
  if (key.Status == Status::NotFound) {
    // Ended in order: only the last few are listed. Live and expired clients are never dropped.
    size_t deleted = std::count_if(clients.begin(), clients.end(),
                                   [](const KeyEntry& e) { return e.Status == Status::NotFound; });
    for (auto it = clients.begin(); deleted > kDeletedKept;) {
      if (it->Status == Status::NotFound) {
        it = clients.erase(it);
        --deleted;
      } else {
        ++it;
      }
    }
  }
  return true;
}

// Scans from the back, where the most recently added clients are, and leaves Secondary unset when
// no other live client exists.
void Watcher::refillSecondary(const std::string& node, CacheEntry& e) {
  auto it = clients_.find(node);
  if (it == clients_.end()) return;
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if (c->Status == Status::Ok && c->ClientId != e.ClientId) {
      e.Secondary = *c;
      return;
    }
  }
}

// The result, false when the send is refused, decides whether loop goes on.
bool Watcher::sendEvent(EventPtr ev) { return events_.Send(tasks_.ctx(), std::move(ev)); }

// Without metrics this does nothing; each status maps to one metrics call.
void Watcher::instrument(const Event& ev) {
  if (instrument_ == nullptr) {
    return;
  }
  switch (ev.Status) {
    case Status::NotFound:
      instrument_->SetNodeOffline(ev.NodeId);
      break;
    case Status::Ok:
      instrument_->SetNodeOnline(ev.NodeId);
      break;
    case Status::Lost:
      instrument_->IncHeartbeatExpirations(ev.NodeId);
      break;
  }
}

// Closing events_ ends the channel for receivers. The key watch and store client are released and
// the caches emptied, so later GetCache, GetCacheEntry and GetClients calls find nothing.
void Watcher::stop() {
  events_.Close();
  if (w_) {
    w_->Close();
    w_.reset();
  }
  client_.reset();
  {
    base::MutexLock lk(mu_);
    cache_.clear();
    clients_.clear();
  }
  log_.Debug("stop");
}

// Copies are made with Clone while mu_ is held.
std::map<std::string, CacheEntry> Watcher::GetCache() const {
  base::MutexLock lk(mu_);
  std::map<std::string, CacheEntry> out;
  for (const auto& [node, entry] : cache_) {
    out.emplace(node, entry.Clone());
  }
  return out;
}

std::optional<CacheEntry> Watcher::GetCacheEntry(std::string_view node_id) const {
  base::MutexLock lk(mu_);
  auto it = cache_.find(node_id);
  if (it == cache_.end()) {
    return std::nullopt;
  }
  return it->second.Clone();
}

// Copied under the lock; an unknown node gives an empty list.
std::vector<KeyEntry> Watcher::GetClients(std::string_view node_id) const {
  base::MutexLock lk(mu_);
  auto it = clients_.find(node_id);
  return it != clients_.end() ? it->second : std::vector<KeyEntry>{};
}

// Stops the tasks; the destructor also calls this.
void Watcher::Close() { tasks_.Stop(); }

}  // namespace quorix::heartbeat
