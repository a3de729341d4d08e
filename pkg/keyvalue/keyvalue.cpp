/*
 * Implements the per-call options, sorting of read results, event type names and the key-value
 * error constructors. Each option is a closure that sets one KVOperation field; Apply runs the
 * options on a zero operation and then panics on conflicting combinations.
 */
#include "pkg/keyvalue/keyvalue.h"

#include <algorithm>

namespace quorix::keyvalue {

void KVOperation::ApplyOptions(const Options& opts) {
  for (const auto& opt : opts) {
    // Null options are skipped rather than called.
    if (opt) {
      opt(*this);
    }
  }
  // The checks look at the final values, so WithItemGeneration(5) followed by
  // WithItemGeneration(0) leaves no condition to conflict with.
  if (StorageGeneration != 0 && ItemGeneration != 0) {
    base::Panic("both item and storage generation cannot be set simultaneously");
  }
  if (Create && ItemGeneration != 0) {
    base::Panic("a key cannot be created along with ensuring its item generation");
  }
}

KVOperation Apply(const Options& opts) {
  KVOperation op;
  op.ApplyOptions(opts);
  return op;
}

KVOption WithPrefix() {
  return [](KVOperation& op) { op.Prefix = true; };
}

KVOption WithItemGeneration(uint64_t generation) {
  return [generation](KVOperation& op) { op.ItemGeneration = generation; };
}

KVOption WithTTL(base::Duration ttl) {
  return [ttl](KVOperation& op) { op.TTL = ttl; };
}

KVOption WithCreate() {
  return [](KVOperation& op) { op.Create = true; };
}

void RangeResult::Sort() {
  // A stable sort keeps items with equal generations in their read order.
  std::stable_sort(Kvs.begin(), Kvs.end(),
                   [](const KeyValue& a, const KeyValue& b) { return a.Generation < b.Generation; });
}

std::string_view String(KeyWatchEventType t) {
  switch (t) {
    case KeyDeleted:
      return "KeyDeleted";
    case KeyPut:
      return "KeyPut";
    case KeyExpired:
      return "KeyExpired";
    case WatchError:
      return "WatchError";
  }
  // A value outside the four cases, such as 7, falls through the switch to "Unknown".
  return "Unknown";
}

base::Error NewError(base::Error err, bool restart) {
  return base::MakeError<Error>(std::move(err), restart);
}

base::Error NewConfigError(base::Error err) { return base::MakeError<ConfigError>(std::move(err)); }

const base::Error& ClientClosed() {
  // The function-local static is built once, with thread-safe initialization, and every call
  // returns that same object, so callers can compare by identity; restart is true, so it asks for
  // a new client.
  static const base::Error err = NewError(base::NewError("key-value client closed"), true);
  return err;
}

}  // namespace quorix::keyvalue
