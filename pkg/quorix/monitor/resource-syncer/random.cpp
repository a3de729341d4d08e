/*
 * Keeps one process-wide random source behind a single lock. Seeding, drawing and replacing all
 * take the same mutex, and the default source is a 64-bit Mersenne Twister. Replacing the source
 * with null installs a fresh default generator, so a source is always present.
 */
#include "pkg/quorix/monitor/resource-syncer/random.h"

#include <random>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace quorix::monitor::resource_syncer {
namespace {

class MersenneSource : public RandomSource {
 public:
  void Seed(uint64_t seed) override { engine_.seed(seed); }
  // The range is 0 to n - 1 inclusive; RandomIntn rejects n <= 0 before this is reached, since the
  // distribution needs a non-empty range.
  int64_t Intn(int64_t n) override { return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_); }

 private:
  // Starts from seed 1, so the draws repeat from run to run until SeedRandom is called.
  std::mt19937_64 engine_{1};
};

// Every draw and every seeding happens under the lock, so the source needs no lock of its own.
base::Mutex& mu() {
  static base::Mutex m;
  return m;
}

std::shared_ptr<RandomSource>& current() REQUIRES(mu()) {
  static std::shared_ptr<RandomSource> src = std::make_shared<MersenneSource>();
  return src;
}

}  // namespace

void SeedRandom(uint64_t seed) {
  base::MutexLock lk(mu());
  current()->Seed(seed);
}

int64_t RandomIntn(int64_t n) {
  if (n <= 0) {
    base::Panic("invalid argument to RandomIntn");
  }
  base::MutexLock lk(mu());
  return current()->Intn(n);
}

std::shared_ptr<RandomSource> SetRandomSource(std::shared_ptr<RandomSource> src) {
  base::MutexLock lk(mu());
  // The old source is moved out before the new one is stored, so the caller gets it back even when
  // src is null.
  std::shared_ptr<RandomSource> prev = std::move(current());
  current() = src ? std::move(src) : std::make_shared<MersenneSource>();
  return prev;
}

}  // namespace quorix::monitor::resource_syncer
