/*
 * Maps a bool onto the library's profiler flag as 1 or 0, with a relaxed atomic store.
 */
#include "kestrand-core/tqs/tqs_io/profiler/profiler.h"

#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::profiler {
namespace {
void profiler_enable(int32_t on) {
  __atomic_store_n(&__tqs_profiler_enabled, on, __ATOMIC_RELAXED);
}
}  // namespace

void Enable(bool on) { profiler_enable(on ? 1 : 0); }

}  // namespace quorix::tqs_io::profiler
