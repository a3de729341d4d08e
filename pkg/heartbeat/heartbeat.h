// Node liveness from the storage clients' heartbeat keys.
//
// Every storage client (one per storage mount) keeps the key
// "/ha/client/<node id>/<client id>/heartbeat" alive with a time to live; it expires when the
// client stops refreshing it and it may also be deleted. Nothing here writes those keys or reads
// their values. A Watcher follows them and keeps, per node, the key in use and at most one
// secondary key of another client of the same node, and delivers an Event whenever a node's
// liveness changes; beside them it keeps every client it saw for the node (GetClients), for the
// master, which must cut off each one that may still run when the node is down. The key in use
// and the secondary are taken from every live client seen: when one of them ends while another
// client of the node is live, that one takes its place, so the node is up as long as any of its
// clients is.
//
// Lock order: the cache lock of a Watcher is a leaf. While holding it the watcher calls nothing
// that takes a lock of another component (events are delivered and the metrics are updated only
// after it is released), so a caller may hold its own locks when it calls GetCache or
// GetCacheEntry. The master takes its cluster-state holder's lock first and the cache lock (through
// GetCache/GetCacheEntry) second, never the reverse.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"

namespace quorix::heartbeat {

enum class Status : uint32_t {
  NotFound = 0,
  Ok = 1,
  Lost = 2,
};

// "NotFound", "Ok", "Lost"; "Undefined" for any other value.
std::string_view String(Status s);

// One change of a node's heartbeat.
struct Event {
  heartbeat::Status Status = Status::NotFound;
  std::string NodeId;
  std::string ClientId;             // empty after a deletion that left no key
  uint64_t LastSeenGeneration = 0;  // item generation of the write that made the key known

  bool operator==(const Event&) const = default;
};

// Events travel as shared references; a null reference reports a failed watch.
using EventPtr = std::shared_ptr<const Event>;

// One heartbeat key of a node.
struct KeyEntry {
  std::string Key;
  heartbeat::Status Status = Status::NotFound;
  std::string ClientId;
  uint64_t LastSeenGeneration = 0;  // generation of the write that made the key known

  bool operator==(const KeyEntry&) const = default;
};

// A node's cache entry: the key in use and at most one secondary key of another client.
struct CacheEntry : KeyEntry {
  std::optional<KeyEntry> Secondary;
  // The key in use that expired while a key of another client of the node was live, whose place
  // this key took (or a key in use before it that ended in order), with the generation of its
  // end (Status Lost); absent when the key became the key in use while none of the node's keys was
  // live. The node may still run with that client.
  std::optional<KeyEntry> Expired;

  // A deep copy (a new secondary entry when there is one).
  CacheEntry Clone() const { return *this; }
  bool operator==(const CacheEntry&) const = default;
};

// The entry exists, uses exactly this key and is Ok.
bool MatchExisting(const CacheEntry* entry, std::string_view key);
// The entry is absent or not Ok.
bool MatchNew(const CacheEntry* entry);

// What a locator makes of a key.
struct ParsedKey {
  std::string NodeId;
  std::string ClientId;
  bool IsHeartbeat = false;
};

// Ties the watched keys to nodes.
class Locator {
 public:
  virtual ~Locator() = default;
  // The key prefix to watch.
  virtual std::string Prefix() const = 0;
  // Node id, client id and whether the key is a heartbeat key; the value is not used.
  virtual ParsedKey Parse(std::string_view key, std::string_view value) const = 0;
};

// Accepts the whole keys "<prefix>/<node id>/<client id>/<suffix>", both ids being non-empty
// runs of ASCII letters and digits. Prefix and suffix go into the pattern as regular-expression
// text, unquoted; a pattern that does not compile is a programming error.
std::shared_ptr<const Locator> NewMountClientLocator(std::string_view prefix,
                                                     std::string_view suffix);

// NewMountClientLocator("/ha/client", "heartbeat"): every node's heartbeat keys.
std::shared_ptr<const Locator> DefaultLocator();

// "/ha/client/" + node id.
std::string makeHeartbeatPrefix(std::string_view node_id);

// The keys "/ha/client/<node id>/<client id>/heartbeat" of one node (the node id goes into the
// pattern unquoted).
std::shared_ptr<const Locator> newNodeLocator(std::string_view node_id);

// How many clients whose key was deleted a Watcher lists per node (GetClients).
inline constexpr size_t kDeletedKept = 8;

class Watcher {
 public:
  // An idle watcher with an empty cache. Its context is a child of ctx that names the watcher as
  // the parent of what it starts.
  Watcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client);
  // Closes the watcher.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Setters, called before Watch or WatchAll.
  // Updates the metrics after each delivered event: NotFound sets the node offline, Ok online,
  // Lost counts a heartbeat expiration.
  Watcher& Instrument(instrumentation::Metrics& metrics = instrumentation::Global());
  // The events of the initial read are not delivered (the metrics are still updated).
  Watcher& WithoutInitialEvents();
  Watcher& WithHeartbeatLocator(std::shared_ptr<const Locator> locator);

  // Watches the own node's keys. When the node has no key at the start, the first event is
  // NotFound for the own node. The initial read's error is returned and nothing runs then. One of
  // Watch and WatchAll is called once (a second start panics); after Close it fails with the
  // context's cancellation.
  base::Error Watch();
  // Watches the keys of all nodes (DefaultLocator unless another locator was set).
  base::Error WatchAll();

  // The event queue (capacity 0). A null event means the watch failed; the queue is closed after
  // it, and also when the watch ends otherwise (the watcher's context, Close), without a null
  // event then.
  base::Chan<EventPtr> Chan() const { return events_; }

  // A copy of every entry, taken under the cache lock; empty once the watch has ended.
  std::map<std::string, CacheEntry> GetCache() const;
  // A copy of the node's entry, taken under the cache lock.
  std::optional<CacheEntry> GetCacheEntry(std::string_view node_id) const;

  // Every storage client whose heartbeat key the watcher saw for the node, however the cache
  // ranks its keys (a key that was never the node's key in use, a secondary that expired or that
  // a third key replaced), in the order first seen: the key, its status (Ok: live, Lost: expired,
  // NotFound: deleted), the client and the generation of the write that made the key known or,
  // once it ended, of its end. A client is kept by how it ended: a live one and one whose key
  // expired (it may still hang with what it ran) are never dropped, however many there are; one
  // whose key was deleted ended in order, and only the last kDeletedKept of those are listed, so
  // that the reader can forget them too. Empty once the watch has ended. Taken under the cache lock.
  std::vector<KeyEntry> GetClients(std::string_view node_id) const;
  // A notice that some node's clients changed (a client not seen before, one live again, one whose
  // key expired or was deleted): capacity 1, sent without waiting and dropped when one is waiting
  // already, so that a reader that takes it and then reads GetClients and GetCacheEntry knows every
  // change until then, and a watcher nobody reads from never waits. No notice comes for the first
  // read.
  base::Chan<bool> ClientsChanged() const { return clientsChanged_; }

  // Cancels the watcher's context and waits until the watch task has ended. Idempotent; returns
  // at once for a watcher that never started. Never called from the watcher's own task.
  void Close();

 private:
  struct logLine;  // a line made under the cache lock, written after it is released
  // Starts the task group; false when the watcher was closed first.
  bool begin();
  base::Error init(std::vector<Event>& initial);
  void run(std::vector<Event> initial, bool own_node);
  void loop(const std::vector<Event>& initial);
  // Applies the change to the cache (under the cache lock) and gives the events to deliver; the
  // lines to log are added to `lines` and written after the lock is released. `changed`: the
  // node's clients changed.
  std::vector<Event> processEvent(const keyvalue::KeyWatchEvent& ev, std::vector<logLine>& lines, bool& changed);
  // Takes note of a change of one of the node's keys in its clients; true when they changed.
  bool noteClient(const std::string& node, const KeyEntry& key) REQUIRES(mu_);
  // The secondary key of the entry becomes the newest live client of the node other than the key
  // in use, if any.
  void refillSecondary(const std::string& node, CacheEntry& e) REQUIRES(mu_);
  bool sendEvent(EventPtr ev);
  void instrument(const Event& ev);
  void stop();

  base::Context parent_;  // the creator's context, naming the watcher as parent
  base::Chan<EventPtr> events_{0};

  // Set before the task starts; the task drops them when it ends.
  std::shared_ptr<keyvalue::Interface> client_;
  std::unique_ptr<keyvalue::Watcher> w_;
  base::Chan<keyvalue::KeyWatchEvent> keyEvents_;
  logging::Entry log_;
  std::string nodeId_;  // the own node (Watch only)

  // The cache lock: a leaf (see the top of this file).
  mutable base::Mutex mu_;
  std::map<std::string, CacheEntry, std::less<>> cache_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<KeyEntry>, std::less<>> clients_ GUARDED_BY(mu_);
  base::Chan<bool> clientsChanged_{1};

  instrumentation::Metrics* instrument_ = nullptr;  // the metrics hook; null when off
  bool noInitialEvents_ = false;
  std::shared_ptr<const Locator> locator_;

  base::TaskGroup tasks_;  // last: its task is joined before the other members go
};

// A new idle watcher.
std::unique_ptr<Watcher> NewWatcher(const base::Context& ctx,
                                    std::shared_ptr<keyvalue::Interface> client);

// The watcher's event queue; for an absent watcher a null queue, which never delivers.
base::Chan<EventPtr> Chan(const Watcher* w);

// The package's logger (component "heartbeat") for operations that the command-line tool adds.
const logging::Entry& log();

// One read of all heartbeat keys (DefaultLocator's prefix, "/ha/client"): Ok for every node that
// has at least one key; nodes without a key have no entry. Keys of another form are logged and
// skipped. A failed read is logged and returned unchanged. Blocks for the read.
base::Result<std::map<std::string, Status>> List(const base::Context& ctx, keyvalue::KV& client);
// The same read, with every node's keys: each Ok with its client and the generation of its last
// write, the oldest first (as a watcher that starts now ranks them).
base::Result<std::map<std::string, std::vector<KeyEntry>>> ListKeys(const base::Context& ctx, keyvalue::KV& client);

}  // namespace quorix::heartbeat
