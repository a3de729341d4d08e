// The `top` dashboard: the aggregated cluster picture full-screen, redrawn whenever the stat
// Watcher delivers a new picture, a display mode is switched or the terminal is resized.
//
// Keys: q and Ctrl-C quit; g, i and v toggle the modes Group, Debug and All (see layout.h).
//
// Tasks: the command's task opens the terminal and runs its event loop, whose key handlers run
// on it one at a time; the redraw task receives the pictures and the mode bits and builds the
// screens, which it hands to the event loop; the stat Watcher and its watches. Quitting is a
// cancellation: a quit key cancels the loop's context, the redraw task sees it, closes the
// watcher and stops the event loop. A failure of the watcher ends the view the same way and
// NewTop reports it.
#pragma once

#include <functional>
#include <memory>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task.h"
#include "pkg/cli/flags.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/quorix/commandline/cliflags/cliflags.h"
#include "pkg/quorix/commandline/command.h"
#include "pkg/quorix/commandline/stat/aggregated.h"
#include "pkg/quorix/commandline/top/layout.h"
#include "pkg/quorix/commandline/top/terminal.h"

namespace quorix::commandline::top {

// Opens the screen that the dashboard draws on (OpenTerminal by default).
using ScreenFactory = std::function<base::Result<std::unique_ptr<Screen>>()>;

class MainLoop {
 public:
  // The loop's context is a child of ctx.
  MainLoop(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client, Screen& screen);
  // Stops the loop and waits for the redraw task.
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Starts the stat Watcher and the redraw task.
  base::Error Start();
  // Cancels the loop's context and asks the screen's event loop to stop. Any task.
  void Stop();
  // Quits: cancels the loop's context. Any task.
  void Quit() { cancel_(); }
  // Hands a mode bit to the redraw task; given up when the loop's context ends first.
  void Toggle(Mode bit) { (void)ctlch_.Send(ctx_, bit); }
  // After the redraw task ended: the watcher failed.
  bool WatchFailed() const { return watchFailed_; }
  // Waits for the redraw task.
  void Wait() { redraw_.Join(); }

  // Builds the screen of the picture in the mode and hands it to the screen.
  void print(const stat::AggregatedState& picture, Mode mode);

 private:
  void redraw();

  std::shared_ptr<keyvalue::Interface> client_;
  base::Chan<Mode> ctlch_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
  Screen& screen_;
  bool watchFailed_ = false;  // written by the redraw task, read after it ended
  base::Task redraw_;
};

// Runs the dashboard until the operator quits or ctx ends (success), or until the watcher fails
// (the tool error 2 "cluster state watch failed"). The terminal is restored on every way out. A
// terminal that cannot be opened is returned as the error. While the dashboard runs on the
// terminal that is also standard error, the log records for standard error are held back
// (HoldStderr) and written once the terminal is restored. A panic meanwhile restores the terminal
// and writes them before the process ends.
base::Error NewTop(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client,
                   const ScreenFactory& open = OpenTerminal);

// The asynchronous command `top`: Start checks that the local node is registered
// (GetCurrentNode: the tool error 5, or a store failure, before the terminal is touched) and runs
// NewTop on a task of its own, whose result it reports.
class TopCommand : public Command {
 public:
  explicit TopCommand(ScreenFactory open = OpenTerminal) : open_(std::move(open)) {}
  ~TopCommand() override { task_.Join(); }

  base::Chan<base::Error> Result() override { return resultch_; }
  base::Error Start(const CommandEnvironment& env) override;

 private:
  ScreenFactory open_;
  base::Chan<base::Error> resultch_{1};
  base::Task task_;
};

std::shared_ptr<TopCommand> NewTopCommand(ScreenFactory open = OpenTerminal);

struct TopFlags {
  cliflags::KvstoreFlags Kvstore;

  void Install(cli::FlagSet& fs) { Kvstore.Install(fs); }
  base::Error Validate() const { return Kvstore.Validate(); }
};

}  // namespace quorix::commandline::top
