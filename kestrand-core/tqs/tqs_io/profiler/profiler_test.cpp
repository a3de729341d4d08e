/*
 * Checks that Enable flips the library's profiler flag between 0 and 1.
 */
#include "kestrand-core/tqs/tqs_io/profiler/profiler.h"

#include <gtest/gtest.h>

#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::profiler {
namespace {

TEST(TqsProfiler, Enable) {
  // This assumes no earlier test in the process switched the profiler off.
  EXPECT_EQ(__atomic_load_n(&__tqs_profiler_enabled, __ATOMIC_RELAXED),
            1);  // the library's default
  Enable(false);
  EXPECT_EQ(__atomic_load_n(&__tqs_profiler_enabled, __ATOMIC_RELAXED), 0);
  Enable(true);
  EXPECT_EQ(__atomic_load_n(&__tqs_profiler_enabled, __ATOMIC_RELAXED), 1);
}

}  // namespace
}  // namespace quorix::tqs_io::profiler
