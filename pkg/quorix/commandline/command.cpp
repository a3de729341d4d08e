/*
 * BasicCommand runs its function once per Start on a new task that sends the result on the
 * one-slot channel. Earlier tasks are joined at the next Start and at destruction.
 */
#include "pkg/quorix/commandline/command.h"

namespace quorix::commandline {

BasicCommand::~BasicCommand() {
  std::vector<base::Task> tasks;
  {
    base::MutexLock lk(mu_);
    tasks.swap(tasks_);
  }
  // The tasks join as the vector goes away.
}

base::Error BasicCommand::Start(const CommandEnvironment& env) {
  // Declared before the lock, so the earlier tasks join only after the lock is released.
  std::vector<base::Task> finished;
  base::MutexLock lk(mu_);
  finished.swap(tasks_);
  tasks_.emplace_back([f = F, e = env, ch = resultch_]() mutable { ch.Send(f(e)); });
  return {};
}

std::shared_ptr<BasicCommand> NewBasicCommand(BasicCommandFunc f) {
  return std::make_shared<BasicCommand>(std::move(f));
}

}  // namespace quorix::commandline
