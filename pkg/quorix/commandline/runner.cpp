/*
 * Runs one command against the key-value store. RunCommand validates the flags, builds the local
 * config, installs stop-signal handlers, then loops over attempts. Each attempt opens a client,
 * waits for the store to answer under an optional connection timer, starts the command, and waits
 * for its result or for the run's cancellation. A restartable key-value error leads to a backoff
 * and another attempt under the same request-memory context; other errors are mapped to tool error
 * codes. RunInterruptible gives a body only the cancellation by signals.
 */
#include "pkg/quorix/commandline/runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "kestrand-core/tqs/tqs_io/tqserr/tqserr.h"
#include "pkg/base/quote.h"
#include "pkg/base/select.h"
#include "pkg/base/task.h"
#include "pkg/keyvalue/client/client.h"
#include "pkg/logging/logging.h"
#include "pkg/loop/backoff_timer.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/logging.h"
#include "pkg/quorix/commandline/outbox_sender.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/sighandler/sighandler.h"

namespace quorix::commandline {

namespace local = config::local;

namespace {

// What to do when no cluster is named, on the line after the refusal.
constexpr char kNameTheCluster[] =
    "name the cluster with --cluster NAME, or join this node to a cluster first: quorix join --cluster NAME";

// Adds the advice on a second line under ErrNotRegistered: text "X" becomes "X", a newline, then
// kNameTheCluster.
base::Error noCluster(const std::string& text) {
  return clierror::NewError(clierror::ErrNotRegistered, text + "\n" + kNameTheCluster);
}

}  // namespace

// With no file, a new config named from the flag must validate. With a file, the flag's name
// replaces the stored one only when a backend is present.
base::Result<local::StoredConfig> initLocalConfig(const std::string& clusterName, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file falls back to a new config; any other stat failure is a system error.
    if (errno != ENOENT) {
      return base::Fail(clierror::NewError(clierror::ErrSystem, base::NewOSError("stat", path, errno).text()));
    }
    logging::Entry().Infof("{} config file doesn't exist, using empty one", base::Quote(path));
    local::StoredConfig c = local::New(clusterName);
    if (base::Error e = c.Validate()) {
      // With no name given, the validation failure gets the advice line.
      return base::Fail(clusterName.empty() ? noCluster(e.text())
                                            : clierror::NewError(clierror::ErrNotRegistered, e.text()));
    }
    return c;
  }
  base::Result<local::StoredConfig> c = local::NewFromFileRaw(path);
  if (!c) {
    return base::Fail(clierror::NewError(clierror::ErrSystem, c.error().text()));
  }
  // A stored name counts only when a backend exists and its cluster id is non-empty.
  const bool named = c->Backend && !c->Backend->ClusterId().empty();
  if (!named && clusterName.empty()) {
    return base::Fail(noCluster("fendrake cluster name is not defined neither in the local config nor on the command line"));
  }
  // The flag wins over the file; without a backend the flag is not applied.
  if (!clusterName.empty() && c->Backend) {
    c->Backend->SetClusterId(clusterName);
  }
  // Validated after the override, so the flag's name is what gets checked.
  if (base::Error e = c->Validate()) {
    return base::Fail(clierror::NewError(clierror::ErrSystem, e.text()));
  }
  return c;
}

// No error and key-value errors pass through untouched so that RunCommand can decide on restarts.
// An unreadable state gets its own code with the mend hint; anything else becomes ErrTqs.
base::Error HandleKVError(const base::Error& err) {
  if (!err || err.As<keyvalue::Error>() != nullptr) {
    return err;
  }
  if (err.As<kvclient::cluster::UnreadableState>() != nullptr) {
    return clierror::NewErrorf(clierror::ErrUnreadableState, "cluster state {} cannot be read ({}); mend {}",
                               base::Quote(kvclient::StateKey), err.text(), kvclient::cluster::kUnreadableStateMend);
  }
  return clierror::NewError(clierror::ErrTqs, err.text());
}

base::Result<proto::ClusterNode> GetCurrentNode(const base::Context& ctx, keyvalue::Interface& c) {
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx, c);
  if (!state) {
    return base::Fail(HandleKVError(state.error()));
  }
  // A state without this client's node id means the node is not registered in the client's
  // cluster.
  auto it = state->Nodes.find(c.GetNodeId());
  if (it == state->Nodes.end()) {
    return base::Fail(clierror::NewErrorf(clierror::ErrNotRegistered, "This node is not registered in cluster {}",
                                          base::Quote(c.Config().ClusterId())));
  }
  return it->second;
}

namespace {

// Cancels the run when the connection has not been made within the time-out. Its task runs from
// the construction until the timer fires or stop() is called.
class connectionTimer {
 public:
  // The timer comes from the given clock, so a fake clock can fire it.
  connectionTimer(base::Duration timeout, base::CancelFunc cancel, base::Clock& clock)
      : t_(clock.NewTimer(timeout)), done_(base::Signal::Make()), stopped_(base::Signal::Make()) {
    logging::Entry().WithField("timeout", base::FormatDuration(timeout)).Debug("start connection timer");
    task_.Start([this, cancel = std::move(cancel)] {
      // Waits for whichever comes first: the timer, which sets the flag and cancels the run, or
      // done_, which stops the timer.
      base::Select()
          .Recv<base::Time>(t_->C(),
                            [&](std::optional<base::Time>) {
                              logging::Entry().Debug("connection timer elapsed");
                              // Set before the cancellation, so that whoever sees the
                              // cancellation also sees the flag.
                              elapsed_.store(1);
                              cancel();
                            })
          .OnSignal(done_,
                    [&] {
                      logging::Entry().Debug("stop connection timer");
                      t_->Stop();
                    })
          .Wait();
      // Closed after either branch, which lets stop() return.
      stopped_.Close();
    });
  }
  ~connectionTimer() { stop(); }
  connectionTimer(const connectionTimer&) = delete;
  connectionTimer& operator=(const connectionTimer&) = delete;

  // Ends the timer task and waits for it; returns at once when the timer has fired.
  void stop() {
    // If the timer already fired, the task has ended and stopped_ is closed, so stop returns at
    // once.
    done_.Close();
    stopped_.Wait();
    // Joined after stopped_, so the task has finished before the members it uses are destroyed.
    task_.Join();
  }
  bool isElapsed() const { return elapsed_.load() == 1; }

 private:
  std::unique_ptr<base::Timer> t_;
  base::Signal done_;
  base::Signal stopped_;
  // Written by the timer task and read by the run's thread.
  std::atomic<int32_t> elapsed_{0};
  base::Task task_;
};

base::Error interrupted() { return clierror::NewError(clierror::ErrInterrupted, "interrupted"); }

// The state of one run that its attempts share.
struct Run {
  // cmd, config and opts are held by reference and must outlive the Run; RunCommand's locals do.
  Run(Command& c, const local::StoredConfig& cfg, const RunnerOptions& o, base::Context x, base::CancelFunc cf)
      : cmd(c), config(cfg), opts(o), ctx(std::move(x)), cancel(std::move(cf)) {}

  Command& cmd;
  const local::StoredConfig& config;
  const RunnerOptions& opts;
  // Carries the request memory that every attempt shares.
  base::Context ctx;
  base::CancelFunc cancel;
  base::Duration timeout{0};                // 0: no connection time-out
  std::unique_ptr<connectionTimer> timer;  // armed until the first connection
  bool timedOut = false;                   // the connection time-out ended the run's context

  // The cancellation counts as a time-out when the timer fired, either as recorded at stop or
  // while it is still armed.
  bool elapsed() const { return timedOut || (timer && timer->isElapsed()); }

  base::Error attempt() {
    // Made once and kept across failed attempts, so the time-out bounds the whole wait for a first
    // connection, not each attempt.
    if (timeout.count() > 0 && !timer) {
      timer = std::make_unique<connectionTimer>(timeout, cancel, *opts.Clock);
    }
    // Cloned, so the change below leaves the stored config untouched.
    keyvalue::config::Backend backend = config.Backend ? config.Backend->Clone() : keyvalue::config::Backend{};
    if (backend.FendrakeKV) {
      // The tool follows master changes without the grace period.
      backend.FendrakeKV->SetMasterChangeEventDelay(0);
    }
    base::Result<std::shared_ptr<keyvalue::Interface>> client =
        opts.NewClient ? opts.NewClient(ctx, backend) : keyvalue::client::NewFromConfig(ctx, backend);
    if (!client) {
      return client.error();
    }
    // Closes the client on every return from this attempt, including after the command ends.
    struct Closer {
      keyvalue::Interface& c;
      ~Closer() { c.Close(); }
    } closer{**client};
    // The cluster status serves as the connection probe: the timer stops only after the store has
    // answered.
    if (base::Result<keyvalue::ClusterStatus> st = (*client)->ClusterStatus(ctx); !st) {
      return st.error();
    }
    if (timer) {
      timer->stop();
      // The timer may have fired after the store answered and before it was stopped: the run's
      // context is cancelled then, and the run ends as a time-out.
      timedOut = timer->isElapsed();
      timer.reset();
      if (timedOut) {
        // timedOut is set, so RunCommand reports the connection time-out rather than an
        // interruption.
        return base::Canceled();
      }
    }
    if (base::Error e = cmd.Start(CommandEnvironment{*client, ctx, config})) {
      return e;
    }
    const base::Chan<base::Error> results = cmd.Result();
    base::Error result;
    bool done = false;
    // A closed results channel counts as success through value_or.
    base::Select()
        .Recv<base::Error>(results, [&](std::optional<base::Error> r) { result = r.value_or(base::Error()); })
        .Done(ctx, [&] { done = true; })
        .Wait();
    // The command's result is still received, so the command has ended before the client is
    // closed; the run then reports an interruption.
    if (done) {
      (void)results.Recv();  // the command must end with the context; its result is dropped
      return interrupted();
    }
    return result;
  }
};

// SIGINT and SIGTERM; SIGHUP and SIGQUIT too, unless the process was started to ignore them
// (nohup): they end a run the same way, so that the command stops in order (a full-screen view
// puts the terminal back).
std::vector<int> stopSignals() {
  std::vector<int> signals = {SIGINT, SIGTERM};
  for (int s : {SIGHUP, SIGQUIT}) {
    // A signal is added when its disposition cannot be read, or when it is not plainly SIG_IGN.
    struct sigaction current {};
    if (::sigaction(s, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_IGN) {
      signals.push_back(s);
    }
  }
  return signals;
}

}  // namespace

base::Error RunCommand(Command& cmd, const cliflags::KvstoreFlags& flags, const RunnerOptions& opts) {
  // Also for the commands whose pre-run does not validate their flags.
  if (base::Error e = flags.Validate()) {
    return e;
  }
  base::Result<local::StoredConfig> config = initLocalConfig(flags.ClusterName, opts.ConfigPath);
  if (!config) {
    return config.error();
  }
  if (std::shared_ptr<filterHook> hook = SyslogHook()) {
    hook->SetLevel(config->ToolLogLevel);
  }
  // Cancelled by a stop signal, by the connection timer, or by canceller on return.
  auto [base_ctx, cancel] = base::WithCancel(base::Context::Background());
  struct Canceller {
    base::CancelFunc f;
    ~Canceller() { f(); }
  } canceller{cancel};
  std::unique_ptr<sighandler::Sighandler> signals =
      sighandler::New([cancel = cancel](int) { cancel(); }, stopSignals());
  // Destroyed in reverse order: the handlers are uninstalled before canceller cancels the context.
  struct Uninstaller {
    sighandler::Sighandler& s;
    ~Uninstaller() { s.Uninstall(); }
  } uninstaller{*signals};

  // One request memory per run, shared by every attempt, so a restart after a write waits instead
  // of sending again.
  Run run{cmd, *config, opts, WithRequestMemory(base_ctx), cancel};
  // flags.Timeout is in seconds; 30 gives 30 s, and 0 disables the connection timer.
  run.timeout = base::Duration(static_cast<int64_t>(flags.Timeout) * base::Second.count());
  loop::BackoffTimer backoff(*opts.Clock);
  auto timeoutError = [&] {
    return clierror::NewErrorf(clierror::ErrInterrupted, "{} timeout elapsed while trying to connect to master MDS",
                               base::FormatDuration(run.timeout));
  };
  for (;;) {
    const base::Error err = run.attempt();
    if (!err) {
      return {};
    }
    // Canceled comes from the connection timer or from a signal; elapsed() tells which.
    if (err.Is(base::Canceled())) {
      return run.elapsed() ? timeoutError() : interrupted();
    }
    if (const auto* kv = err.As<keyvalue::Error>()) {
      // A key-value error that needs no restart ends the run as ErrTqs.
      if (!kv->NeedsRestart()) {
        return clierror::NewError(clierror::ErrTqs, err.text());
      }
      logging::Entry().Infof("restarting command after error ({})", err);
      backoff.Start(run.ctx);
      // The backoff waits on the run's context, so a signal or the timer during the backoff ends
      // the run.
      backoff.Wait(run.ctx.Done());
      if (run.ctx.IsDone()) {
        return run.elapsed() ? timeoutError() : interrupted();
      }
      continue;
    }
    if (err.As<tqs_io::tqserr::Error>() != nullptr) {
      return clierror::NewError(clierror::ErrTqs, err.text());
    }
    // Tool errors from the command keep their own codes.
    if (err.As<clierror::Error>() != nullptr) {
      return err;
    }
    // Any remaining error becomes a system error.
    return clierror::NewError(clierror::ErrSystem, err.text());
  }
}

// Runs body under a context cancelled by the stop signals; if a signal arrived, interrupted
// replaces whatever the body returned.
base::Error RunInterruptible(const std::function<base::Error(const base::Context&)>& body) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::unique_ptr<sighandler::Sighandler> signals =
      sighandler::New([cancel = cancel](int) { cancel(); }, stopSignals());
  base::Error err = body(ctx);
  signals->Uninstall();
  // Read before the cancel() below, which would otherwise mark the context done in every case.
  const bool signalled = ctx.IsDone();
  cancel();
  return signalled ? interrupted() : err;
}

}  // namespace quorix::commandline
