// The shape of a tool command that talks to the cluster: RunCommand starts it with a command
// environment and waits for the one result it reports.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/config/local/local.h"

namespace quorix::commandline {

// What a command gets for one attempt of a run.
struct CommandEnvironment {
  // Connected, and proven to answer, for this attempt; closed when the attempt ends.
  std::shared_ptr<keyvalue::Interface> Client;
  // Ends on SIGINT or SIGTERM. It is the same context for every attempt of a run.
  base::Context Ctx;
  // The validated local configuration, with the cluster name of "--cluster" put in.
  config::local::StoredConfig Config;
};

// A command reports its outcome by sending exactly one error (empty for success) on its result
// channel, which holds one value. It must end soon after the environment's context ends.
// RunCommand calls Start again, with a new environment, when it restarts the command.
class Command {
 public:
  virtual ~Command() = default;
  virtual base::Chan<base::Error> Result() = 0;
  // Starts the command; an error only when it could not start (nothing is sent then).
  virtual base::Error Start(const CommandEnvironment& env) = 0;
};

using BasicCommandFunc = std::function<base::Error(CommandEnvironment& env)>;

// Runs a function on a task of its own per Start and sends its result. The tasks are joined at
// the next Start and when the command is destroyed.
class BasicCommand : public Command {
 public:
  explicit BasicCommand(BasicCommandFunc f) : F(std::move(f)) {}
  ~BasicCommand() override;

  base::Chan<base::Error> Result() override { return resultch_; }
  base::Error Start(const CommandEnvironment& env) override;

  const BasicCommandFunc F;

 private:
  const base::Chan<base::Error> resultch_{1};
  base::Mutex mu_;
  std::vector<base::Task> tasks_ GUARDED_BY(mu_);
};

std::shared_ptr<BasicCommand> NewBasicCommand(BasicCommandFunc f);

}  // namespace quorix::commandline
