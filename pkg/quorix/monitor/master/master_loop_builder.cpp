#include "pkg/quorix/monitor/master/master_loop_builder.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/base/strings.h"
#include "pkg/quorix/monitor/master/master_loop.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::master {

namespace {

// Divides the waits before a failed crash handling is tried again, for the tests that run the
// daemon and must see many attempts in little time. It is no setting of the daemon: the service
// never sets it and no operator's guide names it.
constexpr char kCrashRetryDivisorVar[] = "QUORIX_TEST_CRASH_RETRY_DIVISOR";

// The divisor of the waits: 1 unless the variable holds a number from 2 to 1000.
int64_t crashRetryDivisor() {
  const char* text = std::getenv(kCrashRetryDivisorVar);
  if (text == nullptr) return 1;
  base::Result<int64_t> n = base::ParseInt(text);
  return n && *n >= 2 && *n <= 1000 ? *n : 1;
}

// Shared by the active loop, which sets the client and the heartbeat watcher, and the master
// loop's guard, which builds; mu_ serialises them.
class masterLoopBuilder : public MasterLoopBuilder {
 public:
  void SetClient(std::shared_ptr<keyvalue::Interface> client) override {
    base::MutexLock lk(mu_);
    client_ = std::move(client);
  }

  void SetHeartbeatWatcher(std::shared_ptr<heartbeat::Watcher> watcher) override {
    base::MutexLock lk(mu_);
    hbWatcher_ = std::move(watcher);
  }

  std::unique_ptr<loop::Loop> Build() override {
    base::MutexLock lk(mu_);
    std::unique_ptr<MasterLoop> loop = NewMasterLoop(client_, hbWatcher_, scripting::Default());
    if (retryDivisor_ > 1) {
      loop->setCrashRetry(kCrashFirstRetry / retryDivisor_, kCrashLastRetry / retryDivisor_);
    }
    return loop;
  }

 private:
  const int64_t retryDivisor_ = crashRetryDivisor();
  base::Mutex mu_;
  std::shared_ptr<keyvalue::Interface> client_ GUARDED_BY(mu_);
  std::shared_ptr<heartbeat::Watcher> hbWatcher_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<MasterLoopBuilder> NewMasterLoopBuilder() { return std::make_unique<masterLoopBuilder>(); }

}  // namespace quorix::monitor::master
