/*
 * Keeps every item in one key-ordered map, beside a set of (deadline, key) pairs ordered by time,
 * so ranged reads walk the map and expiry takes from the front of the set. Each change raises the
 * store generation and stamps it on the changed items. Deletes and expiries keep the item as a
 * tombstone flagged Deleted, which Changes still reports and Compact later drops. SetDeadline is
 * the only code that edits the deadline set, which keeps the set and each item's deadline field in
 * step.
 */
#include "platform/fendrake/mds/store.h"

#include <algorithm>

namespace quorix::platform::fendrake::mds {

KvItem Store::ToKv(const std::string& key, const Item& it) {
  return KvItem{key, it.value, it.generation, it.ttl, it.flags};
}

// The old pair is found through the item's own deadline, so it must be erased before that field is
// overwritten; this keeps at most one pair per key.
void Store::SetDeadline(const std::string& key, Item& it, std::optional<TimePoint> when) {
  if (it.deadline) deadlines_.erase({*it.deadline, key});
  it.deadline = when;
  if (when) deadlines_.insert({*when, key});
}

uint32_t Store::Put(const std::vector<WriteOp>& ops, TimePoint now, std::vector<KvItem>* out) {
  // Check every condition against the store as the earlier items of the request leave it.
  std::map<std::string, uint64_t> live_gen;  // key -> generation (0 = not live) after earlier ops
  // live_gen lays the earlier ops of this request over the map: in [put /m/1, create /m/1] the
  // second op sees the pending generation, fails with TQS_ERR_EXISTS, and nothing is written.
  auto current = [&](const std::string& key) -> uint64_t {
    if (auto it = live_gen.find(key); it != live_gen.end()) return it->second;
    auto it = items_.find(key);
    return it != items_.end() && it->second.live ? it->second.generation : 0;
  };
  // All items of one request share this generation, and gen_ only moves once every condition has
  // passed, so a refusal leaves the store unchanged.
  const uint64_t next = gen_ + 1;
  for (const auto& op : ops) {
    uint64_t cur = current(op.key);
    // Generation 0 sets no condition. Generation 1 needs the key absent or a tombstone. Any higher
    // generation must equal the live one, so a missing key (cur 0) asked with 5 is outdated.
    if (op.generation == 1 && cur != 0) return TQS_ERR_EXISTS;
    if (op.generation > 1 && cur != op.generation) return TQS_ERR_MDS_KVSTORE_GEN_OUTDATED;
    live_gen[op.key] = next;
  }
  gen_ = next;
  out->clear();
  for (const auto& op : ops) {
    Item& it = items_[op.key];
    it.value = op.value;
    it.generation = gen_;
    it.ttl = op.ttl;
    // Of the request flags, only the expire-on-master-change bit is kept with the item.
    it.flags = op.flags & TQS_MDS_KV_IF_EXPIRE_ON_MASTER_CHANGE;
    it.live = true;
    // A ttl of 0 clears any deadline left over from an earlier write of the key.
    SetDeadline(op.key, it, op.ttl ? std::optional(now + std::chrono::seconds(op.ttl))
                                   : std::nullopt);
    out->push_back(KvItem{op.key, "", gen_, op.ttl, it.flags});
  }
  return 0;
}

uint32_t Store::Delete(const std::vector<WriteOp>& ops, std::vector<KvItem>* out) {
  std::set<std::string> gone;
  for (const auto& op : ops) {
    auto it = items_.find(op.key);
    // gone catches a key named twice in one request, so the whole request is refused.
    if (it == items_.end() || !it->second.live || gone.count(op.key)) return TQS_ERR_NOTFOUND;
    if (op.generation != 0 && op.generation != it->second.generation) {
      return TQS_ERR_MDS_KVSTORE_GEN_OUTDATED;
    }
    gone.insert(op.key);
  }
  gen_++;
  out->clear();
  for (const auto& op : ops) {
    Item& it = items_[op.key];
    // The value is left in place as the tombstone's last value, which Changes reports.
    it.live = false;
    it.generation = gen_;
    it.flags = TQS_MDS_KV_IF_DELETED;
    SetDeadline(op.key, it, std::nullopt);
    out->push_back(KvItem{op.key, "", gen_, it.ttl, it.flags});
  }
  return 0;
}

uint32_t Store::KeepAlive(const WriteOp& op, TimePoint now, KvItem* out) {
  auto it = items_.find(op.key);
  if (it == items_.end() || !it->second.live) return TQS_ERR_NOTFOUND;
  Item& item = it->second;
  if (op.generation != 0 && op.generation != item.generation) {
    return TQS_ERR_MDS_KVSTORE_GEN_OUTDATED;
  }
  // Neither the item's generation nor gen_ moves, so watches see nothing. With no ttl given and
  // none stored, no deadline is set.
  if (op.ttl != 0) item.ttl = op.ttl;
  if (item.ttl != 0) SetDeadline(op.key, item, now + std::chrono::seconds(item.ttl));
  *out = KvItem{op.key, "", item.generation, item.ttl, item.flags};
  return 0;
}

uint32_t Store::Get(const std::string& key, KvItem* out) const {
  auto it = items_.find(key);
  if (it == items_.end() || !it->second.live) return TQS_ERR_NOTFOUND;
  *out = ToKv(key, it->second);
  return 0;
}

std::vector<KvItem> Store::Range(const std::string& start, const std::string& end,
                                 bool skip_equal) const {
  std::vector<KvItem> out;
  // skip_equal lets a pager resume after the last key it received without getting it twice.
  auto it = skip_equal ? items_.upper_bound(start) : items_.lower_bound(start);
  for (; it != items_.end() && (end.empty() || it->first < end); ++it) {
    if (it->second.live) out.push_back(ToKv(it->first, it->second));
  }
  return out;
}

std::vector<KvItem> Store::Changes(const std::string& start, const std::string& end,
                                   uint64_t after) const {
  std::vector<KvItem> out;
  for (auto it = items_.lower_bound(start); it != items_.end() && (end.empty() || it->first < end);
       ++it) {
    if (it->second.generation > after) out.push_back(ToKv(it->first, it->second));
  }
  // stable_sort keeps key order among the items of one multi-key write, which share a generation.
  std::stable_sort(out.begin(), out.end(), [](const KvItem& a, const KvItem& b) {
    return a.generation < b.generation;
  });
  return out;
}

// Each ended key takes a generation of its own.
bool Store::End(const std::string& key, bool expired) {
  auto it = items_.find(key);
  if (it == items_.end() || !it->second.live) return false;
  gen_++;
  it->second.live = false;
  it->second.generation = gen_;
  it->second.flags = TQS_MDS_KV_IF_DELETED | (expired ? uint32_t{TQS_MDS_KV_IF_EXPIRED} : 0u);
  SetDeadline(key, it->second, std::nullopt);
  return true;
}

std::vector<std::string> Store::ExpireDue(TimePoint now) {
  std::vector<std::string> keys;
  // End erases the front pair through SetDeadline, so each pass shrinks the set.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    std::string key = deadlines_.begin()->second;
    End(key, true);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::string> Store::ExpireOnMasterChange() {
  std::vector<std::string> keys;
  for (const auto& [key, it] : items_) {
    if (it.live && (it.flags & TQS_MDS_KV_IF_EXPIRE_ON_MASTER_CHANGE)) keys.push_back(key);
  }
  for (const auto& key : keys) End(key, true);
  return keys;
}

void Store::Compact(uint64_t upto) {
  // For example, Compact(0) with gen_ at 9 drops every tombstone at or below 9; the horizon never
  // moves back.
  if (upto == 0 || upto > gen_) upto = gen_;
  horizon_ = std::max(horizon_, upto);
  for (auto it = items_.begin(); it != items_.end();) {
    if (!it->second.live && it->second.generation <= horizon_) {
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<TimePoint> Store::NextDeadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

std::vector<Store::Entry> Store::Dump() const {
  std::vector<Entry> out;
  for (const auto& [key, it] : items_) out.push_back(Entry{key, ToKv(key, it), it.live, it.deadline});
  return out;
}

}  // namespace quorix::platform::fendrake::mds
