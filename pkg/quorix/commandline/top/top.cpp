#include "pkg/quorix/commandline/top/top.h"

#include "pkg/base/select.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/logging.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/commandline/stat/watcher.h"

namespace quorix::commandline::top {

MainLoop::MainLoop(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client, Screen& screen)
    : client_(std::move(client)), screen_(screen) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

MainLoop::~MainLoop() {
  Stop();
  redraw_.Join();
}

base::Error MainLoop::Start() {
  redraw_.Start([this] { redraw(); });
  return {};
}

void MainLoop::Stop() {
  cancel_();
  screen_.Stop();
}

void MainLoop::print(const stat::AggregatedState& picture, Mode mode) {
  screen_.Show(std::make_shared<const Painter>(compose(picture, mode)));
}

void MainLoop::redraw() {
  std::unique_ptr<stat::Watcher> watcher = stat::NewWatcher(ctx_, client_);
  const base::Chan<stat::StatePtr> pictures = watcher->Watch();
  Mode mode = 0;
  stat::StatePtr last;
  for (bool done = false; !done;) {
    base::Select()
        .Recv<stat::StatePtr>(pictures,
                              [&](std::optional<stat::StatePtr> p) {
                                if (!p || *p == nullptr) {
                                  watchFailed_ = true;
                                  done = true;
                                  return;
                                }
                                last = std::move(*p);
                                print(*last, mode);
                              })
        .Recv<Mode>(ctlch_,
                    [&](std::optional<Mode> bit) {
                      mode ^= bit.value_or(0);
                      if (last) print(*last, mode);
                    })
        .Done(ctx_, [&] { done = true; })
        .Wait();
  }
  watcher->Close();
  Stop();
}

namespace {

// While the screen is open, a panic puts the terminal back and writes the held log records
// before the process ends.
class PanicCleanup {
 public:
  PanicCleanup() : previous_(base::SetPanicCleanup(&run)) {}
  ~PanicCleanup() { base::SetPanicCleanup(previous_); }
  PanicCleanup(const PanicCleanup&) = delete;
  PanicCleanup& operator=(const PanicCleanup&) = delete;

 private:
  static void run() {
    RestoreTerminalAfterPanic();
    EndStderrHold();
  }
  base::PanicCleanup previous_;
};

}  // namespace

base::Error NewTop(const base::Context& ctx, std::shared_ptr<keyvalue::Interface> client, const ScreenFactory& open) {
  // Log records for standard error would land on the screen: they wait until the terminal has
  // been restored (the hold ends after the screen is gone), unless standard error goes elsewhere.
  StderrHold hold = HoldStderr();
  base::Result<std::unique_ptr<Screen>> screen = open();
  if (!screen) {
    return screen.error();
  }
  if (!(*screen)->SharesStandardError()) {
    hold = StderrHold();  // what was logged while the terminal opened goes out now
  }
  // Destroyed in reverse order: the loop (its redraw task) before the panic cleanup, and both
  // before the screen, which restores the terminal.
  const PanicCleanup panic;
  MainLoop loop(ctx, std::move(client), **screen);
  if (base::Error e = loop.Start()) {
    return e;
  }
  const Screen::Handlers handlers = {
      {'q', [&loop] { loop.Quit(); }},
      {KeyCtrlC, [&loop] { loop.Quit(); }},
      {'g', [&loop] { loop.Toggle(Group); }},
      {'i', [&loop] { loop.Toggle(Debug); }},
      {'v', [&loop] { loop.Toggle(All); }},
  };
  (*screen)->Run(handlers);
  loop.Wait();
  if (loop.WatchFailed()) {
    return clierror::NewError(clierror::ErrTqs, "cluster state watch failed");
  }
  return {};
}

base::Error TopCommand::Start(const CommandEnvironment& env) {
  task_.Join();  // the run of an earlier attempt has reported its result
  base::Result<proto::ClusterNode> node = GetCurrentNode(env.Ctx, *env.Client);
  if (!node) {
    return node.error();
  }
  task_.Start([ctx = env.Ctx, client = env.Client, open = open_, ch = resultch_] {
    ch.Send(NewTop(ctx, client, open));
  });
  return {};
}

std::shared_ptr<TopCommand> NewTopCommand(ScreenFactory open) { return std::make_shared<TopCommand>(std::move(open)); }

}  // namespace quorix::commandline::top
