#include "cmd/quorix-monitor/entry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/core.h>
#include <prometheus/registry.h>

#include "cmd/quorix-monitor/notify.h"
#include "pkg/base/context.h"
#include "pkg/base/hostport.h"
#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/select.h"
#include "pkg/cli/flags.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/server/server.h"
#include "pkg/keyvalue/client/client.h"
#include "pkg/logging/logging.h"
#include "pkg/loop/backoff_timer.h"
#include "pkg/loop/guard.h"
#include "pkg/quorix/annotations/annotations.h"
#include "pkg/quorix/monitor/runtime/reboot.h"
#include "pkg/quorix/monitor/watchdog/watchdog.h"
#include "pkg/quorix/proto/capabilities.h"
#include "pkg/sighandler/sighandler.h"

namespace quorix::daemon {

namespace {

constexpr char kLogFileName[] = "quorix-monitor.log";
// Where the service unit takes the daemon's cluster name and options from.
constexpr char kDefaultsFile[] = "/etc/default/quorix-monitor";
constexpr base::Duration kMetricsShutdownDeadline = 5 * base::Second;

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::shared_ptr<logging::Sink> stderrSink() { return std::make_shared<logging::FdSink>(STDERR_FILENO); }

// The daemon's log file. The main task, the SIGHUP handler's task, the exit step and the reboot
// path share it; mu_ serialises them. The logger writes through its own sink, so logging while
// mu_ is held is fine.
class logFile {
 public:
  explicit logFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Opens the path for appending (made with mode 0600 when missing) and makes it the logger's
  // destination. On failure "failed to open %q for logging: %v" goes to standard error and the
  // destination stays as it is.
  bool Open() {
    base::MutexLock lk(mu_);
    return openLocked().has_value();
  }

  // Opens the path again (for rotation). The new file becomes the destination and the previous
  // one is closed. When the path cannot be opened, the previous file stays the destination and
  // the failure is logged there as well, so that nothing is lost.
  bool Reopen(const logging::Entry& log) {
    base::MutexLock lk(mu_);
    const int old = fd_;
    auto fd = openLocked();
    if (!fd) {
      log.WithError(fd.error()).WithField("log_path", path_).Warn("failed to reopen the log file");
      return false;
    }
    if (old >= 0 && ::close(old) != 0) {
      log.WithError(base::NewOSError("close", path_, errno))
          .WithField("log_path", path_)
          .Warn("failed to close the rotated log file");
    }
    return true;
  }

  // Closes the current file; the logger writes to standard error from now on. A failure is
  // written to standard error as "failed to close the log file %q: %v".
  void Close() {
    base::MutexLock lk(mu_);
    if (fd_ < 0) {
      return;
    }
    logging::Logger::Get().SetOutput(stderrSink());
    if (::close(fd_) != 0) {
      writeStderr(fmt::format("failed to close the log file {}: {}", base::Quote(path_),
                              base::NewOSError("close", path_, errno).text()));
    }
    fd_ = -1;
  }

 private:
  base::Result<int> openLocked() REQUIRES(mu_) {
    // A symbolic link in place of the file is not followed: the daemon, which runs as root,
    // writes nowhere else than at the path.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      base::Error err = base::NewOSError("open", path_, errno);
      writeStderr(fmt::format("failed to open {} for logging: {}", base::Quote(path_), err.text()));
      return base::Fail(err);
    }
    logging::Logger::Get().SetOutput(std::make_shared<logging::FdSink>(fd));
    fd_ = fd;
    return fd;
  }

  const std::string path_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
};

// A client that stands for another one, which may come later: the entry's watchdog probes the
// client being made through it (until there is one, the store counts as unreachable), and the
// master loop gets the node's own in-memory client through it. Close does nothing: the one
// behind it belongs to somebody else.
class clientHandle : public keyvalue::Interface {
 public:
  explicit clientHandle(std::shared_ptr<keyvalue::Interface> c = nullptr) : c_(std::move(c)) {}
  void Set(std::shared_ptr<keyvalue::Interface> c) {
    base::MutexLock lk(mu_);
    c_ = std::move(c);
  }

  void Close() override {}
  keyvalue::config::Backend Config() override {
    auto c = get();
    return c ? c->Config() : keyvalue::config::Backend{};
  }
  std::string GetNodeAddress() override {
    auto c = get();
    return c ? c->GetNodeAddress() : std::string();
  }
  std::string GetNodeId() override {
    auto c = get();
    return c ? c->GetNodeId() : std::string();
  }
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    auto c = get();
    return c ? c->ClusterStatus(ctx) : base::Fail(missing());
  }
  std::unique_ptr<keyvalue::MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    auto c = get();
    return c ? c->NewMemberWatcher(ctx) : nullptr;
  }
  base::Error Delete(const base::Context& ctx, std::string_view key, const keyvalue::Options& opts) override {
    auto c = get();
    return c ? c->Delete(ctx, key, opts) : missing();
  }
  base::Result<keyvalue::RangeResult> Get(const base::Context& ctx, std::string_view key,
                                          const keyvalue::Options& opts) override {
    auto c = get();
    return c ? c->Get(ctx, key, opts) : base::Fail(missing());
  }
  base::Result<std::unique_ptr<keyvalue::Keepalive>> NewKeepalive(const base::Context& ctx, std::string_view key,
                                                                  base::Duration ttl) override {
    auto c = get();
    if (!c) return base::Fail(missing());
    return c->NewKeepalive(ctx, key, ttl);
  }
  std::unique_ptr<keyvalue::Watcher> NewWatcher(const base::Context& ctx) override {
    auto c = get();
    return c ? c->NewWatcher(ctx) : nullptr;
  }
  base::Error Put(const base::Context& ctx, std::string_view key, std::string_view value,
                  const keyvalue::Options& opts) override {
    auto c = get();
    return c ? c->Put(ctx, key, value, opts) : missing();
  }

 private:
  static base::Error missing() { return base::NewError("no key-value store client"); }
  std::shared_ptr<keyvalue::Interface> get() {
    base::MutexLock lk(mu_);
    return c_;
  }

  base::Mutex mu_;
  std::shared_ptr<keyvalue::Interface> c_ GUARDED_BY(mu_);
};

// -h or --help among the flags: the parser does not know them.
bool askedForHelp(const base::Error& err) {
  const std::string text = err.text();
  return text == "unknown flag: --help" || text.starts_with("unknown shorthand flag: 'h' in ");
}

base::Error lockAllMappedPages() {
  if (::mlockall(MCL_CURRENT) != 0) {
    return base::NewOSError("mlockall", "", errno);
  }
  return {};
}

void notifyReady(const logging::Entry& log) {
  const base::Result<bool> sent = Notify(std::getenv("NOTIFY_SOCKET"), "READY=1");
  if (!sent) {
    log.WithError(sent.error()).Warn("failed to send notification to systemd");
  } else if (!*sent) {
    log.Warn("systemd notification is not supported");
  }
}

}  // namespace

base::Result<std::string> listeningPorts(const std::string& address) {
  if (address.empty()) {
    return std::string("80");
  }
  auto hp = base::SplitHostPort(address);
  if (!hp) {
    return base::Fail(hp.error());
  }
  auto [host, port] = *hp;
  if (host.empty()) {
    return port;
  }
  struct in_addr a4;
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    return host + ":" + port;
  }
  struct in6_addr a6;
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    return "[" + host + "]:" + port;
  }
  struct addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr) {
    return base::Fail(base::NewError(fmt::format("lookup {}: {}", host, rc != 0 ? ::gai_strerror(rc) : "no address")));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  return std::string(text) + ":" + port;
}

int Main(const std::vector<std::string>& args, const Options& opts) {
  // 1. The command line.
  std::string cluster;
  std::string prometheusAddress;
  cli::FlagSet flags;
  flags.StringVar(&cluster, "cluster", 'c', "", "Name of fendrake cluster");
  flags.StringVar(&prometheusAddress, "prometheus", 'p', ":9601", "The address to bind the Prometheus endpoint to");
  const std::string usage = fmt::format("usage: {} -c <cluster_name> [flags]\npossible flags:\n", opts.programName) +
                            cli::FlagUsages(flags.All());
  auto positional = cli::ParseFlags({&flags}, args);
  if (!positional) {
    writeStderr(askedForHelp(positional.error()) ? usage : positional.error().text() + "\n" + usage);
    return 2;
  }
  // Every end before the log is open says why in one line first: under the service manager that
  // line is all the journal shows of a daemon that restarts every 2 s.
  if (!positional->empty()) {
    writeStderr(fmt::format("{}: unexpected argument {}\n", opts.programName, base::Quote(positional->front())) + usage);
    return 1;
  }
  if (cluster.empty()) {
    writeStderr(fmt::format("{}: --cluster is empty: the service takes it from QUORIX_CLUSTER in {}\n",
                            opts.programName, kDefaultsFile) +
                usage);
    return 1;
  }

  // 2. The local configuration.
  auto cfg = config::local::LoadOrCreate(cluster, opts.configPath);
  if (!cfg) {
    // Reading and parsing failures name the file already; a validation failure does not.
    const std::string why = cfg.error().text();
    writeStderr(fmt::format("{}: {}\n", opts.programName,
                            why.find(opts.configPath) != std::string::npos
                                ? why
                                : fmt::format("invalid local configuration {}: {}", base::Quote(opts.configPath), why)));
    return 1;
  }

  // A write to a socket or pipe whose reader went away (the report server, a client of the
  // metrics endpoint) fails with EPIPE instead of ending the daemon. Scripts start with every
  // signal at its default action.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  // 3. The log.
  auto logs = std::make_shared<logFile>((std::filesystem::path(cfg->LogDir) / kLogFileName).lexically_normal().string());
  logs->Open();
  logging::Logger::Get().SetFormatter(std::make_shared<logging::JSONFormatter>());
  logging::Logger::Get().SetLevel(cfg->DaemonLogLevel);

  // 4. The main component.
  static const char instance = 0;
  const logging::Entry log = logging::NewComponent("quorix_monitor", &instance);
  int status = 1;
  const logging::Fields launchFields = {{"cmdline", args}, {"pid", static_cast<int64_t>(::getpid())}};
  log.WithFields({launchFields[0], launchFields[1]}).Info("launch");

  // 5. Every way out runs the steps registered from here on, last first; the first is the exit.
  std::vector<std::function<void()>> leaving;
  leaving.push_back([&] {
    log.WithFields({{"code", status}, {"pid", static_cast<int64_t>(::getpid())}}).Info("exit");
    logs->Close();
  });
  auto leave = [&]() -> int {
    for (auto it = leaving.rbegin(); it != leaving.rend(); ++it) {
      (*it)();
    }
    return status;
  };

  const monitor::IdleLoopOptions& idle = opts.idle;
  base::Clock& clock = *idle.clock;
  scripting::Interface& scripts = idle.scripts ? *idle.scripts : scripting::Default();
  config::global::Monitor& confMon = idle.configMonitor ? *idle.configMonitor : monitor::runtime::GlobalConfigMonitor();

  // 6. The root context.
  auto [root, cancel] = base::WithCancel(logging::NewChildContext(base::Context::Background(), log));
  leaving.push_back([cancel = cancel] { cancel(); });

  // 7, 8. The signal handlers.
  std::unique_ptr<sighandler::Sighandler> stopSignals = sighandler::New(
      [log, cancel = cancel](int signo) {
        log.WithField("signo", signo).Debug("received signal");
        cancel();
      },
      {SIGINT, SIGTERM});
  leaving.push_back([&] { stopSignals->Uninstall(); });

  // The fields of the "start" record, which a SIGHUP logs again.
  struct StartFields {
    base::Mutex mu;
    logging::Fields fields GUARDED_BY(mu);
  } started;
  std::unique_ptr<sighandler::Sighandler> hupSignal = sighandler::New(
      [&](int signo) {
        log.WithField("signo", signo).Info("received signal");
        if (!logs->Reopen(log)) {
          return;
        }
        log.WithField("log_path", logs->path()).Debug("successfully rotated log file");
        logging::Entry params = log;
        for (const auto& f : launchFields) params = params.WithField(f.first, f.second);
        {
          base::MutexLock lk(started.mu);
          for (const auto& f : started.fields) params = params.WithField(f.first, f.second);
        }
        params.Info("service startup parameters");
      },
      {SIGHUP});
  leaving.push_back([&] { hupSignal->Uninstall(); });

  // From here until the store answers, a watchdog of the entry's runs when an earlier run in this
  // boot saved its watchdog's state (the runtime directory is emptied at every boot): a node cut
  // off from the store fences itself also while the daemon makes its client and waits for the
  // store after the outage ended its previous run, and the state carries over from that run. At
  // the first start after a boot there is nothing to carry over: fencing starts with the idle
  // loop, so that a store that answers late at a cold start of the cluster fences no node. The
  // watchdog probes the client once there is one.
  auto probed = std::make_shared<clientHandle>();
  std::unique_ptr<monitor::watchdog::Watchdog> wd;
  const std::string wdState = idle.runtimeDir + "/watchdog";
  if (base::Result<bool> saved = monitor::runtime::PathExists(wdState); !saved) {
    log.WithError(saved.error()).WithField("path", wdState).Warn("failed to read the watchdog state");
  } else if (*saved) {
    wd = monitor::watchdog::NewWithClockAndScripts(probed, confMon, clock, scripts);
    wd->SetStateFile(wdState, /*useSavedTimeout=*/true);
    wd->Start(root);
    leaving.push_back([&] { wd->Stop(); });
  }

  // 9, 10. The key-value client.
  std::shared_ptr<keyvalue::Interface> client = opts.client;
  if (!client) {
    loop::BackoffTimer bt(clock);
    bool told = false;
    for (;;) {
      auto made = opts.newClient ? opts.newClient(root, *cfg->Backend)
                                 : keyvalue::client::NewFromConfig(root, *cfg->Backend);
      if (made) {
        client = *made;
        break;
      }
      // A cluster name without a readable cluster file (a typo in QUORIX_CLUSTER) does not mend
      // itself: the daemon ends and says why, unless a fence may be due (its own watchdog runs).
      if (made.error().As<keyvalue::ConfigError>() != nullptr) {
        if (!wd) {
          writeStderr(fmt::format("{}: {} (the service takes the cluster name from QUORIX_CLUSTER in {})\n",
                                  opts.programName, made.error().text(), kDefaultsFile));
          log.WithError(made.error()).Error("failed to create key-value store client");
          return leave();
        }
        if (!told) {
          writeStderr(fmt::format("{}: {}; trying again, since an earlier run of this boot saved the watchdog's "
                                  "state and a fence may be due\n",
                                  opts.programName, made.error().text()));
          told = true;
        }
      }
      bt.Start(root);
      bt.Wait(root.Done());
      if (root.IsDone()) {
        return leave();
      }
      log.WithError(made.error()).Info("try to re-create a key-value store client instance after previous error");
    }
  }
  leaving.push_back([&] { client->Close(); });
  probed->Set(client);

  // 11. The wait for the store.
  if (base::Error err = keyvalue::client::WhenKvstoreAvailable(root, *client, [&] { notifyReady(log); }, clock)) {
    return leave();
  }
  // The idle loop's watchdog takes over.
  if (wd) {
    wd->Stop();
  }

  // 12. The start record.
  {
    std::string hostname;
    auto h = annotations::Hostname(idle.hostname ? idle.hostname : annotations::OSHostname);
    if (h) {
      hostname = *h;
    } else {
      log.WithError(h.error()).Warn("failed to get the host name");
    }
    base::MutexLock lk(started.mu);
    started.fields = {{"node_id", client->GetNodeId()},
                      {"node_ip", client->GetNodeAddress()},
                      {"quorix_version", proto::PackageVersion},
                      {"capabilities", proto::CurrentCapabilities().Items()},
                      {"hostname", hostname}};
    logging::Entry start = log;
    for (const auto& f : started.fields) start = start.WithField(f.first, f.second);
    start.Info("start");
  }
  leaving.push_back([&] { log.Info("stop"); });

  // 13. The pages mapped now stay in memory.
  if (base::Error err = opts.lockMemory ? opts.lockMemory() : lockAllMappedPages()) {
    log.WithError(err).Warn("failed to lock memory");
  } else {
    log.Debug("memory is locked");
  }

  // 14. The idle loop under its guard.
  monitor::IdleLoopOptions idleOpts = idle;
  if (opts.client) {
    idleOpts.activeLoop.NewLocalClient =
        [own = opts.client](const base::Context& ctx,
                            const keyvalue::config::Backend& settings) -> base::Result<std::shared_ptr<keyvalue::Interface>> {
      if (settings.Fake) {
        return std::shared_ptr<keyvalue::Interface>(std::make_shared<clientHandle>(own));
      }
      return keyvalue::client::NewFromConfig(ctx, settings);
    };
  }
  std::unique_ptr<loop::Guard> guard =
      loop::NewGuard(std::make_shared<monitor::IdleLoopBuilder>(client, std::move(idleOpts)), clock);
  guard->FatalAsyncErrors(monitor::runtime::FatalKVErrorFilter);
  if (base::Error err = guard->Start(root)) {
    log.WithError(err).Error("failed to start idle loop");
    return leave();
  }
  leaving.push_back([&] { guard->Stop(); });

  // 15. The metrics endpoint.
  // The server listens once it is made; "start prometheus" follows, so that a reader of the log
  // finds it serving.
  std::unique_ptr<instrumentation::server::Server> metrics;
  base::Error listenErr;
  if (auto ports = listeningPorts(prometheusAddress); !ports) {
    listenErr = ports.error();
  } else if (auto made = instrumentation::server::Server::Listen(*ports, instrumentation::Registry()); !made) {
    listenErr = base::NewError(fmt::format("listen tcp {}: {}", prometheusAddress, made.error().text()));
  } else {
    metrics = std::move(*made);
  }
  log.WithField("prometheus_address", prometheusAddress).Debug("start prometheus");
  if (listenErr) {
    log.WithError(listenErr).Warn("prometheus server listen returned error");
  }
  leaving.push_back([&] {
    // A server that does not stop in time is left to stop while the daemon goes on leaving.
    if (metrics) {
      if (base::Error err = metrics->Shutdown(kMetricsShutdownDeadline, clock)) {
        log.WithError(err).Warn("prometheus server shutdown returned error");
        (void)metrics.release();
      }
    }
    log.Debug("stop prometheus");
  });

  // 16. The run.
  base::Error loopErr;
  base::Select()
      .Recv<base::Error>(guard->Error(), [&](std::optional<base::Error> v) { loopErr = v.value_or(base::Error()); })
      .Done(root)
      .Wait();
  if (const auto* reboot = loopErr.As<monitor::runtime::RebootRequest>()) {
    log.Warn("rebooting node");
    logs->Close();
    base::Error err = scripts.RunAll(root, "reboot",
                                     {scripting::WithEnvironment(reboot->Environment), scripting::WithExecuteAll()});
    log.WithError(err).Fatal("reboot script exited with error");
  }
  if (root.IsDone()) {
    status = 0;
  } else {
    log.WithError(loopErr).Error("idle loop returned error");
  }
  return leave();
}

}  // namespace quorix::daemon
