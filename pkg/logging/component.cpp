/*
 * Tags log entries with a component name and an instance id, and carries the starting component
 * through contexts. NewChildContext stores an entry's component and instance id under one context
 * key, and SetParent copies them onto a later entry as parent and parent_id.
 */
#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "pkg/logging/logging.h"

namespace quorix::logging {

namespace {

// The component that started the work a context belongs to.
struct ParentRecord {
  std::string parent;
  std::string parent_id;
};

const base::ContextKey<ParentRecord> kParentKey;

// A missing or non-string field yields an empty string.
std::string TextField(const Entry& entry, std::string_view key) {
  const Value* v = entry.Field(key);
  if (v == nullptr) {
    return {};
  }
  const std::string* s = v->AsString();
  return s != nullptr ? *s : std::string();
}

}  // namespace

Entry NewComponent(std::string_view name, const void* instance) {
  // The instance id is the address in lower-case hex, without a prefix.
  return Entry().WithFields({
      {"component", Value(name)},
      {"instance_id", Value(fmt::format("{:x}", reinterpret_cast<uintptr_t>(instance)))},
  });
}

Entry NewComponentWithInitMsg(std::string_view name, const void* instance, const base::Context& parent) {
  Entry e = NewComponent(name, instance);
  ComponentInitMsg(e, parent);
  return e;
}

void ComponentInitMsg(const Entry& entry, const base::Context& ctx) { SetParent(entry, ctx).Debug("init"); }

base::Context NewChildContext(const base::Context& ctx, const Entry& entry) {
  return base::WithValue(ctx, kParentKey,
                         ParentRecord{TextField(entry, "component"), TextField(entry, "instance_id")});
}

Entry SetParent(const Entry& entry, const base::Context& ctx) {
  const ParentRecord* rec = ctx.Value(kParentKey);
  // A context that never went through NewChildContext leaves the entry as it is.
  if (rec == nullptr) {
    return entry;
  }
  return entry.WithFields({{"parent", Value(rec->parent)}, {"parent_id", Value(rec->parent_id)}});
}

}  // namespace quorix::logging
