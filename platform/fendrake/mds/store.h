// The key-value store shared by every MDS endpoint of a server: one store-wide generation counter,
// items with their generations and time to live, tombstones that keep the last value, and
// compaction of tombstones. Not synchronised: the server guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fendrake/mds/kv_codec.h"

namespace quorix::platform::fendrake::mds {

using TimePoint = std::chrono::steady_clock::time_point;

// One entry of a write or delete request.
struct WriteOp {
  std::string key;
  std::string value;
  uint64_t generation = 0;  // condition: 0 none, 1 create only, otherwise the current generation
  uint64_t ttl = 0;         // seconds, 0 = none
  uint32_t flags = 0;       // item flags kept with the item (expire on master change)
};

class Store {
 public:
  // The generation of the last change. Generation 1 is never given to an item (a create request
  // carries the item generation 1), so the first change gets 2.
  uint64_t generation() const { return gen_; }
  // Tombstones at or below this generation are gone; watches from below it are refused.
  uint64_t horizon() const { return horizon_; }

  // All-or-nothing writes; every item gets the one new generation. Returns 0 or the refusal:
  // TQS_ERR_EXISTS (create of a live key), TQS_ERR_MDS_KVSTORE_GEN_OUTDATED (generation
  // mismatch). out receives one item per op (key and new generation).
  uint32_t Put(const std::vector<WriteOp>& ops, TimePoint now, std::vector<KvItem>* out);
  // All-or-nothing deletes: TQS_ERR_NOTFOUND for a missing key, 203 for a generation mismatch.
  uint32_t Delete(const std::vector<WriteOp>& ops, std::vector<KvItem>* out);
  // Refreshes the time to live of a live key (a new ttl when given); the generation stays.
  uint32_t KeepAlive(const WriteOp& op, TimePoint now, KvItem* out);
  // A live key, or TQS_ERR_NOTFOUND.
  uint32_t Get(const std::string& key, KvItem* out) const;
  // Live keys from start (after it with skip_equal) up to end (exclusive; empty = no bound), in
  // ascending byte order.
  std::vector<KvItem> Range(const std::string& start, const std::string& end,
                            bool skip_equal) const;
  // Keys of the range, tombstones included, changed after the generation; ascending generation.
  std::vector<KvItem> Changes(const std::string& start, const std::string& end,
                              uint64_t after) const;

  // Ends a live key now (flags Deleted, plus Expired when expired). False when it is not live.
  bool End(const std::string& key, bool expired);
  // Ends every live key whose time to live ran out by now; returns their keys.
  std::vector<std::string> ExpireDue(TimePoint now);
  // Ends every live key that carries the expire-on-master-change flag.
  std::vector<std::string> ExpireOnMasterChange();
  // Drops tombstones at or below the generation (the current one when it is 0 or above it).
  void Compact(uint64_t upto);
  std::optional<TimePoint> NextDeadline() const;

  struct Entry {
    std::string key;
    KvItem item;
    bool live;
    std::optional<TimePoint> deadline;
  };
  std::vector<Entry> Dump() const;

 private:
  struct Item {
    std::string value;
    uint64_t generation = 0;
    uint64_t ttl = 0;
    uint32_t flags = 0;       // live: kept item flags; ended: Deleted (and Expired)
    bool live = false;
    std::optional<TimePoint> deadline;
  };
  static KvItem ToKv(const std::string& key, const Item& it);
  void SetDeadline(const std::string& key, Item& it, std::optional<TimePoint> when);

  std::map<std::string, Item> items_;
  std::set<std::pair<TimePoint, std::string>> deadlines_;
  uint64_t gen_ = 1;
  uint64_t horizon_ = 0;
};

}  // namespace quorix::platform::fendrake::mds
