// The one-iteration run of every benchmark among the tests (bench_<name>.OneShortIteration,
// quorix_bench in cmake/quorix.cmake) sets QUORIX_BENCH_SMOKE: it is there to show that each
// benchmark still runs, so a benchmark whose input takes long to make or to go through takes a
// small one there. scripts/bench measures the full sizes.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace quorix::bench {

inline bool Smoke() { return std::getenv("QUORIX_BENCH_SMOKE") != nullptr; }

// full, or small in the tests' one-iteration run.
inline int64_t Sized(int64_t full, int64_t small) { return Smoke() ? small : full; }

}  // namespace quorix::bench
