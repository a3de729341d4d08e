// The process-wide pseudo-random generator from which the resource syncer draws its delays.
// Tests seed it or put a source of their own in its place.
#pragma once

#include <cstdint>
#include <memory>

namespace quorix::monitor::resource_syncer {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Seed(uint64_t seed) = 0;
  // A number drawn uniformly from 0 to n - 1 (n > 0).
  virtual int64_t Intn(int64_t n) = 0;
};

// Seeds the process-wide source. Safe from any task.
void SeedRandom(uint64_t seed);
// A number drawn from the process-wide source, uniformly from 0 to n - 1 (n > 0). Safe from any
// task.
int64_t RandomIntn(int64_t n);
// Puts src in place of the process-wide source (null: a new default generator) and gives the
// previous one back.
std::shared_ptr<RandomSource> SetRandomSource(std::shared_ptr<RandomSource> src);

}  // namespace quorix::monitor::resource_syncer
