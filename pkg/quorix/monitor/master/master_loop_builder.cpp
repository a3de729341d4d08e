#include "pkg/quorix/monitor/master/master_loop_builder.h"

#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/quorix/monitor/master/master_loop.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::master {

namespace {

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
    return NewMasterLoop(client_, hbWatcher_, scripting::Default());
  }

 private:
  base::Mutex mu_;
  std::shared_ptr<keyvalue::Interface> client_ GUARDED_BY(mu_);
  std::shared_ptr<heartbeat::Watcher> hbWatcher_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<MasterLoopBuilder> NewMasterLoopBuilder() { return std::make_unique<masterLoopBuilder>(); }

}  // namespace quorix::monitor::master
