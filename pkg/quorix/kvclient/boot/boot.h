// Boot timestamps: each node records every boot in its key "/ha/quorix/members/boot/<node id>"
// once its own heartbeat shows up with the client id of the local storage mount. The agent of a
// rebooted node compares a reboot request's generation with its own record's; the master follows
// all nodes' records to tell a rebooted node from a crashed one.
//
// Client records have the same shape under "/ha/quorix/members/client/<node id>": a node's daemon
// writes its record each time its own heartbeat is accepted with another storage client than the
// one the record names (a storage mount made anew without a reboot changes the client, and the
// boot timestamp, written once per boot, does not follow it). The node's last recorded client is
// the client of whichever of its two records has the higher item generation. Only the master
// reads client records.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::kvclient::boot {

// The stored record (JSON members in this order, none omitted).
struct BootTimestamp {
  // "capabilities": what the writer's build and the cluster had in common (null when nothing).
  proto::Capabilities Capabilities;
  base::Time Time;       // "time": the writer's clock when the record was made
  std::string ClientId;  // "client_id": the client id of the node's storage mount in this boot

  void WriteJSON(base::json::Writer& w) const;
};
base::Error DecodeJSON(const base::json::Value& j, BootTimestamp& out);

// One node's record as a reader sees it.
struct TimestampEvent : BootTimestamp {
  uint64_t Generation = 0;  // item generation of the write the record came from
  std::string NodeId;       // the node that the key names
};

// A kind of per-node record of this shape: where its keys are and what the log calls it.
struct RecordKind {
  std::string_view prefix;     // a node's key is prefix + "/" + node id
  std::string_view name;       // in log messages
  std::string_view component;  // the component name of its watcher
};
inline constexpr RecordKind kBootRecords{BootPrefix, "boot timestamp", "boot_timestamp_watcher"};
inline constexpr RecordKind kClientRecords{ClientPrefix, "client record", "client_record_watcher"};

// Writes the node's record of the kind: the capabilities of this build that the stored cluster
// state has too, the clock's time and the client id. A failure to read the cluster state is
// returned unchanged and nothing is written; but a stored state that this build cannot read
// (cluster::UnreadableState: it does not decode, or it has a capability this build lacks) counts
// as a new cluster's, which every build reads, with a warning ("cluster state cannot be read, the
// record is written with the capabilities of a new cluster"): the record does not wait for the
// state to be mended.
base::Error PutNodeRecord(const base::Context& ctx, keyvalue::Interface& client, const RecordKind& kind,
                          const std::string& node_id, const std::string& client_id,
                          const base::Clock& clock = base::RealClock());
// PutNodeRecord of the boot timestamp.
base::Error PutNodeTimestamp(const base::Context& ctx, keyvalue::Interface& client,
                             const std::string& node_id, const std::string& client_id,
                             const base::Clock& clock = base::RealClock());
// PutNodeTimestamp for the client's own node.
base::Error PutTimestamp(const base::Context& ctx, keyvalue::Interface& client,
                         const std::string& client_id,
                         const base::Clock& clock = base::RealClock());

// A stored record whose value does not decode; its text is the decoder's.
class UndecodableRecord : public base::ErrorBase {
 public:
  explicit UndecodableRecord(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// The own node's record of the kind; absent when there is none or when it carries a capability
// this build does not have (a record of a newer build counts as missing, logged as an error). A
// value that does not decode is an UndecodableRecord, not logged here; a failed read is returned
// unchanged.
base::Result<std::optional<TimestampEvent>> GetRecord(const base::Context& ctx, keyvalue::Interface& client,
                                                      const RecordKind& kind);
// GetRecord of the boot timestamp; a value that does not decode is also logged ("failed to
// unmarshal boot timestamp", error).
base::Result<std::optional<TimestampEvent>> GetTimestamp(const base::Context& ctx,
                                                         keyvalue::Interface& client);

// Every node's record of the kind as stored now, by node id, as the watcher takes them (a key of
// another form, a value that does not decode or a capability this build lacks is left out,
// silently). A failed read is returned unchanged. Blocks for the read.
base::Result<std::map<std::string, TimestampEvent>> ReadAll(const base::Context& ctx, keyvalue::Interface& client,
                                                            const RecordKind& kind = kBootRecords);

// The node id of a record key: prefix + "/" + a non-empty run of ASCII letters and digits.
std::optional<std::string> parseRecordKey(std::string_view key, std::string_view prefix);
// parseRecordKey of a boot key.
std::optional<std::string> parseTimestampKey(std::string_view key);

// Follows the records of one kind of all nodes and keeps the last accepted one of each. Each
// accepted record is handed over (capacity 0) before the cache takes it. The event queue is
// closed when the watch ends; a null event before that means the watch failed (any WatchError,
// the cancellation included; a watch ended by the watcher's context or Close sends none).
class TimestampWatcher {
 public:
  using EventPtr = std::shared_ptr<const TimestampEvent>;

  TimestampWatcher(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                   const RecordKind& kind = kBootRecords);
  ~TimestampWatcher();
  TimestampWatcher(const TimestampWatcher&) = delete;
  TimestampWatcher& operator=(const TimestampWatcher&) = delete;

  // Reads all records and starts following them (once; a second call panics). A failed read
  // starts nothing. A Close before or during the call leaves nothing running: the call then fails
  // with the context's cancellation and the queue is closed.
  base::Error WatchAll();
  base::Chan<EventPtr> Chan() const { return eventch_; }
  // The node's cached record, or absent. Keeps answering after the watch has ended.
  std::optional<TimestampEvent> Get(const std::string& node_id) const;
  // Ends the watch and waits for the task; a pending delivery is dropped. Idempotent; safe from
  // any task but the watcher's own.
  void Close() { tasks_.Stop(); }

 private:
  struct cacheEntry {
    BootTimestamp record;
    uint64_t Generation = 0;
  };

  void run(std::shared_ptr<keyvalue::Watcher> w, keyvalue::RangeResult initial,
           base::Chan<keyvalue::KeyWatchEvent> events);
  // False when a delivery was cut short.
  bool step(const keyvalue::KeyValue& item);
  bool deliver(EventPtr ev);

  base::Context parent_;  // the creator's context
  RecordKind kind_;
  base::Chan<EventPtr> eventch_{0};
  std::shared_ptr<keyvalue::Interface> client_;
  logging::Entry log_;
  mutable base::Mutex mu_;
  std::map<std::string, cacheEntry> cache_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;  // last: its task is joined before the other members go
};

std::unique_ptr<TimestampWatcher> NewTimestampWatcher(const base::Context& ctx,
                                                      std::shared_ptr<keyvalue::Interface> client,
                                                      const RecordKind& kind = kBootRecords);

}  // namespace quorix::kvclient::boot
