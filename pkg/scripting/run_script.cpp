#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/scanner.h"
#include "pkg/base/select.h"
#include "pkg/base/task.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/logging.h"
#include "pkg/scripting/internal.h"
#include "pkg/scripting/scripting.h"

namespace quorix::scripting {

namespace {

// After the pipes were closed: how long the reading tasks, and a killed script, may take to end.
constexpr base::Duration kReaderGrace = 5 * base::Second;
// After the script has ended: how long its output is still read while children hold the pipes.
constexpr base::Duration kOutputGrace = 2 * base::Second;
// After SIGTERM to a cancelled script's group: how long the script may take to end.
constexpr base::Duration kTermGrace = 2 * base::Second;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

base::Error MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::NewSyscallError("pipe2", errno);
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return {};
}

// Closing the reading side of a run: wakes every blocked read of the run's pipes, and makes
// every later read fail, or end the output once the pipe is empty. Closing a descriptor does not
// wake a thread blocked on it, so the readers wait on an event descriptor as well.
class Closer {
 public:
  static base::Result<std::shared_ptr<Closer>> Make() {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
      return base::Fail(base::NewSyscallError("eventfd", errno));
    }
    return std::make_shared<Closer>(Fd(fd));
  }
  explicit Closer(Fd fd) : fd_(std::move(fd)) {}

  // Later reads fail ("file already closed"), or with atEnd give what the pipe holds and then the
  // end of the output. The first close decides.
  void Close(bool atEnd = false) {
    int open = kOpen;
    state_.compare_exchange_strong(open, atEnd ? kAtEnd : kFailing);
    uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  bool closed() const { return state_.load() != kOpen; }
  bool atEnd() const { return state_.load() == kAtEnd; }
  int fd() const { return fd_.get(); }

 private:
  enum { kOpen, kFailing, kAtEnd };
  Fd fd_;
  std::atomic<int> state_{kOpen};
};

// The reading end of one of the script's pipes, as handed to a reading task.
class PipeReader : public base::Reader {
 public:
  PipeReader(Fd fd, std::shared_ptr<Closer> closer) : fd_(std::move(fd)), closer_(std::move(closer)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (closer_->closed()) {
        if (closer_->atEnd()) {
          return ReadHeld(buf, n);
        }
        return base::Fail(base::NewError("read |0: file already closed"));
      }
      struct pollfd p[2] = {{fd_.get(), POLLIN, 0}, {closer_->fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::NewOSError("read", "|0", errno));
      }
      if (p[1].revents != 0) {
        continue;  // closed: reported at the top
      }
      if (p[0].revents == 0) {
        continue;
      }
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(base::NewOSError("read", "|0", errno));
      }
      return static_cast<size_t>(got);
    }
  }

 private:
  // After the output was ended: the bytes that the pipe held when this reader first came here
  // (everything the script wrote before it ended, however late the reader runs), then the end.
  // Only this reader takes from the pipe, so these reads never wait for a writer.
  base::Result<size_t> ReadHeld(char* buf, size_t n) {
    if (!held_) {
      int avail = 0;
      if (::ioctl(fd_.get(), FIONREAD, &avail) < 0) {
        return base::Fail(base::NewOSError("read", "|0", errno));
      }
      held_ = static_cast<size_t>(std::max(avail, 0));
    }
    if (*held_ == 0 || n == 0) {
      return size_t{0};
    }
    ssize_t got;
    while ((got = ::read(fd_.get(), buf, std::min(n, *held_))) < 0 && errno == EINTR) {
    }
    if (got < 0) {
      return base::Fail(base::NewOSError("read", "|0", errno));
    }
    *held_ = got == 0 ? 0 : *held_ - static_cast<size_t>(got);
    return static_cast<size_t>(got);
  }

  Fd fd_;
  std::shared_ptr<Closer> closer_;
  std::optional<size_t> held_;  // bytes still to give after the end, once counted
};

// Counts the reading tasks still running; done closes when the last one has returned.
struct Readers {
  std::atomic<int> running{0};
  base::Signal done = base::Signal::Make();
  void Finished() {
    if (running.fetch_sub(1) == 1) {
      done.Close();
    }
  }
};

// The script's process as the run and its exit watcher share it. The watcher notes the script's
// end without reaping it: until the run reaps it, its pid, and with it the id of its process
// group, cannot be given to another process, so signals to the group reach only the script's own.
// A run that gives the script up leaves the watcher behind to reap it whenever it ends.
struct Child {
  base::Mutex mu;
  pid_t pid GUARDED_BY(mu) = -1;      // once started; -1 when the start failed or was not tried
  bool ended GUARDED_BY(mu) = false;  // ended (not reaped yet), or the watch failed
  bool succeeded GUARDED_BY(mu) = false;  // exited with status 0
  int watchErrno GUARDED_BY(mu) = 0;
  bool givenUp GUARDED_BY(mu) = false;  // the run has returned without it: the watcher reaps it
  base::Signal started = base::Signal::Make();  // the start was tried
  base::Signal exited = base::Signal::Make();   // ended, or the watch failed
};

void WatchChild(const std::shared_ptr<Child>& child) {
  child->started.Wait();
  pid_t pid;
  {
    base::MutexLock lk(child->mu);
    pid = child->pid;
  }
  if (pid < 0) {
    return;
  }
  siginfo_t info{};
  int err = 0;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  {
    base::MutexLock lk(child->mu);
    if (!child->givenUp) {
      child->ended = true;
      child->succeeded = err == 0 && info.si_code == CLD_EXITED && info.si_status == 0;
      child->watchErrno = err;
      lk.Unlock();
      child->exited.Close();
      return;
    }
  }
  int status;
  while (err == 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Error SpawnProcess(const std::string& path, std::vector<std::string> argv, std::vector<std::string> envp,
                         int in_r, int out_w, int err_w, pid_t* pid, bool new_group) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) {
    return base::NewOSError("fork/exec", path, rc);
  }
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return base::NewOSError("fork/exec", path, rc);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // sigfillset leaves out the real-time signals that the C library keeps for itself, and the
  // spawn then starts the program with those ignored. Name them by hand so that they get their
  // default action as well (signal n is bit n-1 of the set, as the kernel lays it out).
  constexpr int kBits = 8 * sizeof(unsigned long);
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
  int rc = in_r >= 0 ? posix_spawn_file_actions_adddup2(&fa, in_r, 0)
                     : posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = out_w >= 0 ? posix_spawn_file_actions_adddup2(&fa, out_w, 1)
                    : posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, err_w, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0 && new_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
    rc = posix_spawnattr_setflags(&attr, flags);
  }
  if (rc == 0) {
    std::vector<char*> a = CStrings(argv);
    std::vector<char*> e = CStrings(envp);
    rc = posix_spawn(pid, path.c_str(), &fa, &attr, a.data(), e.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? base::Error() : base::NewOSError("fork/exec", path, rc);
}

base::Error RunScript(const base::Context& ctx, const std::string& path, const std::vector<Op>& ops,
                      base::Clock& clock) {
  ScriptOps o;
  o.Apply(ops);

  // Every way out counts one execution with the error of the last step reached.
  base::Error metric_err;
  struct CountOnExit {
    const std::string& path;
    base::Error& err;
    ~CountOnExit() { instrumentation::IncScriptExecution(path, err); }
  } count{o.MetricName.empty() ? path : o.MetricName, metric_err};

  const logging::Entry log = logging::SetParent(detail::Log(), ctx);

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    metric_err = base::NewOSError("stat", path, e);
    if (e == ENOENT) {
      if (o.IgnoreMissingScript) {
        log.WithField("path", path).Debug("ignore missing script");
        return {};
      }
      log.WithField("path", path).Error("script is absent");
      return base::Errorf("{} script is absent", base::Quote(path));
    }
    log.WithError(metric_err).WithField("path", path).Error("failed to stat script file");
    return base::Errorf("failed to stat {} script: {}", base::Quote(path), metric_err);
  }

  std::vector<std::string> args = o.Args.value_or(std::vector<std::string>{});
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{kCallerMarker};
  env.insert(env.end(), o.Environment.begin(), o.Environment.end());

  Fd out_r, out_w, err_r, err_w;
  if (o.OutputHandler) {
    if (base::Error e = MakePipe(out_r, out_w)) {
      metric_err = e;
      return e;
    }
  }
  if (base::Error e = MakePipe(err_r, err_w)) {
    metric_err = e;
    return e;
  }
  auto closer = Closer::Make();
  if (!closer) {
    metric_err = closer.error();
    return closer.error();
  }

  // The helper tasks: the readers and the exit watcher. They start before the script, so that a
  // thread that the system refuses leaves no script behind; the readers then see the end of the
  // pipes as soon as the write ends below are closed. They own their pipe ends and share only
  // owned state, since a task that does not return in time is left behind.
  auto readers = std::make_shared<Readers>();
  auto child = std::make_shared<Child>();
  std::vector<std::thread> tasks;
  std::thread watcher;
  readers->running = o.OutputHandler ? 2 : 1;
  base::Error task_err;
  {
    auto reader = std::make_shared<PipeReader>(std::move(err_r), *closer);
    auto t = base::TryThread([reader = std::move(reader), readers, log, path]() mutable {
      base::LineScanner lines(*reader);
      while (lines.Scan()) {
        log.WithFields({{"path", path}, {"stderr", std::string(lines.Text())}}).Debug("");
      }
      if (base::Error e = lines.Err()) {
        log.WithError(e).Warn("failed to read stderr from script");
        // Keep draining, so that the script cannot block on a full pipe.
        char buf[4096];
        for (;;) {
          auto got = reader->Read(buf, sizeof buf);
          if (!got || *got == 0) break;
        }
      }
      reader.reset();
      readers->Finished();
    });
    if (t) {
      tasks.push_back(std::move(*t));
    } else {
      task_err = t.error();
      readers->Finished();
    }
  }
  if (o.OutputHandler) {
    base::Result<std::thread> t = base::Fail(task_err);
    if (!task_err) {
      t = base::TryThread([reader = std::make_shared<PipeReader>(std::move(out_r), *closer), readers,
                           handler = o.OutputHandler]() mutable {
        handler(*reader);
        readers->Finished();
        // What the handler left unread is discarded until the run ends, so that the script
        // neither blocks on a full pipe nor gets a broken pipe for writing more.
        char buf[4096];
        for (;;) {
          auto got = reader->Read(buf, sizeof buf);
          if (!got || *got == 0) break;
        }
      });
    }
    if (t) {
      tasks.push_back(std::move(*t));
    } else {
      task_err = t.error();
      readers->Finished();
    }
  }
  if (!task_err) {
    auto t = base::TryThread([child] { WatchChild(child); });
    if (t) {
      watcher = std::move(*t);
    } else {
      task_err = t.error();
    }
  }

  const logging::Entry run_log = log.WithFields({{"path", path}, {"args", args}, {"env", env}});
  run_log.Debug("execute script");
  const base::Duration start = clock.Monotonic();

  pid_t pid = -1;
  base::Error start_err = task_err;
  if (!start_err) {
    start_err = ctx.Err();
  }
  if (!start_err) {
    start_err = SpawnProcess(path, argv, env, -1, o.OutputHandler ? out_w.get() : -1, err_w.get(), &pid,
                             /*new_group=*/true);
  }
  {
    base::MutexLock lk(child->mu);
    child->pid = start_err ? -1 : pid;
  }
  child->started.Close();
  out_w.Reset();
  err_w.Reset();

  // The script runs until it ends or ctx does. When ctx ends first, its group gets SIGTERM, and
  // SIGKILL once the script has ended or the grace has passed.
  bool canceled = false;
  if (!start_err && base::Select().OnSignal(child->exited).Done(ctx).Wait() == 1 && !child->exited.IsClosed()) {
    canceled = true;
    ::kill(-pid, SIGTERM);
    auto timer = clock.NewTimer(kTermGrace);
    base::Select().OnSignal(child->exited).Recv(timer->C()).Wait();
    timer->Stop();
    ::kill(-pid, SIGKILL);
  }

  // The script has ended, or was never started: its output is read until every writer has
  // closed the pipes, or for kOutputGrace while children that outlive the script hold them.
  if (!canceled) {
    auto timer = clock.NewTimer(kOutputGrace);
    base::Select().OnSignal(readers->done).Recv(timer->C()).Done(ctx).Wait();
    timer->Stop();
  }
  // Then the pipes are closed, and the readers and a killed script get kReaderGrace to end.
  // After a script that succeeded, output that its children still hold open ends there: what the
  // script wrote counts, also the part that is still in the pipe.
  bool readers_returned = true;
  bool script_ended = true;
  if (!readers->done.IsClosed() || (!start_err && !child->exited.IsClosed())) {
    bool atEnd = false;
    if (!canceled && !start_err && !ctx.IsDone() && !readers->done.IsClosed()) {
      base::MutexLock lk(child->mu);
      atEnd = child->succeeded;
    }
    if (atEnd) {
      run_log.Warn("stop reading output that children of the script keep open");
    }
    (*closer)->Close(atEnd);
    auto timer = clock.NewTimer(kReaderGrace);
    for (;;) {
      const base::Signal readers_done = readers->done.IsClosed() ? base::Signal() : readers->done;
      const base::Signal script_done = start_err || child->exited.IsClosed() ? base::Signal() : child->exited;
      if (readers_done.IsNull() && script_done.IsNull()) {
        break;
      }
      if (base::Select().OnSignal(readers_done).OnSignal(script_done).Recv(timer->C()).Wait() == 2) {
        break;
      }
    }
    timer->Stop();
    if (!readers->done.IsClosed()) {
      run_log.Warn("timeout elapsed while waiting for stdout and stderr handlers to finish");
      readers_returned = false;
    }
    if (!start_err && !child->exited.IsClosed()) {
      // A script that has ended, and whose end the watcher is about to note, is waited for.
      siginfo_t info{};
      int rc;
      while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
             errno == EINTR) {
      }
      if (rc != 0 || info.si_pid == pid) {
        child->exited.Wait();
      } else {
        // The script outlasts SIGKILL (a process in uninterruptible sleep): the run goes on
        // without it, and its watcher reaps it whenever it ends.
        base::MutexLock lk(child->mu);
        if (!child->ended) {
          child->givenUp = true;
          script_ended = false;
        }
      }
    }
  }
  if (!readers_returned) {
    for (auto& t : tasks) t.detach();
  }
  // At the end of the run: stop discarding unread output and wait for the reading tasks.
  struct JoinOnExit {
    std::shared_ptr<Closer> closer;
    std::vector<std::thread>& tasks;
    ~JoinOnExit() {
      closer->Close();
      for (auto& t : tasks) {
        if (t.joinable()) t.join();
      }
    }
  } join_readers{*closer, tasks};

  if (!script_ended) {
    watcher.detach();
    metric_err = base::Errorf("{} has not ended after SIGKILL", base::Quote(path));
    run_log.Warn("script has not ended after SIGKILL; it is reaped when it ends");
    run_log.Debug("script executed");
    return metric_err;
  }
  if (watcher.joinable()) {
    watcher.join();
  }
  if (start_err) {
    metric_err = start_err;
    run_log.Debug("script executed");
    return start_err;
  }

  base::Error wait_err;
  int status = 0;
  int watch_errno;
  {
    base::MutexLock lk(child->mu);
    watch_errno = child->watchErrno;
  }
  if (watch_errno != 0) {
    wait_err = base::NewSyscallError("wait", watch_errno);
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        wait_err = base::NewSyscallError("wait", errno);
        break;
      }
    }
  }
  if (wait_err) {
    metric_err = wait_err;
    run_log.Debug("script executed");
    return wait_err;
  }

  const ExitState state(pid, status);
  run_log.WithFields({{"exit_status", state.String()}, {"run_time", clock.Monotonic() - start}})
      .Debug("script executed");
  if (state.Success()) {
    return {};
  }
  metric_err = base::NewError(state.String());
  return base::MakeError<Error>(fmt::format("{} failed: {}", base::Quote(path), state.String()), state);
}

}  // namespace quorix::scripting
