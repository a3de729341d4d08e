// The process-wide signal dispatcher behind every Sighandler.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/sighandler/sighandler.h"

namespace quorix::sighandler::detail {

namespace {

// The pipe's write end for the signal action; -1 until the pipe exists. The pipe is never
// closed, so a signal action never writes to a descriptor that has been reused.
std::atomic<int> g_wake_fd{-1};

// Byte 0 on the pipe asks the dispatcher thread to end; any other byte is a signal number.
constexpr unsigned char kStop = 0;

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // Acquire: the pipe made by another thread is seen complete (a lock-free load is safe here).
  const int fd = g_wake_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    // A full pipe drops the signal, as a full subscription queue would.
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

class Dispatcher {
 public:
  static Dispatcher& Get() {
    // Never destroyed: signal actions may still run while the program ends.
    static Dispatcher* const d = new Dispatcher();
    return *d;
  }

  uint64_t NewId() { return next_id_.fetch_add(1) + 1; }

  void Subscribe(uint64_t id, const std::vector<int>& signals, const base::Chan<int>& queue) {
    base::MutexLock life(life_mu_);
    EnsurePipe();
    if (!thread_.joinable()) {
      Drain();  // bytes written after the previous thread stopped belong to nobody
      thread_ = std::thread([this, fd = read_fd_] { Run(fd); });
    }
    base::MutexLock lk(mu_);
    for (int signo : signals) {
      if (std::any_of(subs_.begin(), subs_.end(), [&](const Sub& s) { return s.id == id && s.signo == signo; })) {
        continue;  // named twice
      }
      if (!Wanted(signo)) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (signo <= 0 || signo > 255 || ::sigaction(signo, &sa, nullptr) != 0) {
          base::Panic("sighandler: cannot catch signal " + std::to_string(signo));
        }
      }
      subs_.push_back(Sub{id, signo, queue});
    }
  }

  void Unsubscribe(uint64_t id) {
    base::MutexLock life(life_mu_);
    bool none_left = false;
    {
      base::MutexLock lk(mu_);
      std::vector<int> dropped;
      for (auto it = subs_.begin(); it != subs_.end();) {
        if (it->id == id) {
          dropped.push_back(it->signo);
          it = subs_.erase(it);
        } else {
          ++it;
        }
      }
      for (int signo : dropped) {
        if (!Wanted(signo)) {
          struct sigaction sa {};
          sa.sa_handler = SIG_DFL;
          sigemptyset(&sa.sa_mask);
          ::sigaction(signo, &sa, nullptr);
        }
      }
      none_left = subs_.empty();
    }
    if (none_left && thread_.joinable()) {
      WriteAll(kStop);
      thread_.join();
    }
  }

 private:
  struct Sub {
    uint64_t id;
    int signo;
    base::Chan<int> queue;
  };

  Dispatcher() = default;

  bool Wanted(int signo) const REQUIRES(mu_) {
    return std::any_of(subs_.begin(), subs_.end(), [&](const Sub& s) { return s.signo == signo; });
  }

  void EnsurePipe() REQUIRES(life_mu_) {
    if (read_fd_ >= 0) {
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      base::Panic("sighandler: " + base::NewSyscallError("pipe2", errno).text());
    }
    read_fd_ = fds[0];
    g_wake_fd.store(fds[1]);
  }

  void Drain() REQUIRES(life_mu_) {
    unsigned char buf[256];
    while (::read(read_fd_, buf, sizeof buf) > 0) {
    }
  }

  void WriteAll(unsigned char b) {
    const int fd = g_wake_fd.load();
    for (;;) {
      if (::write(fd, &b, 1) == 1) {
        return;
      }
      if (errno == EAGAIN) {
        // The pipe is full: wait until the dispatcher has read some of it.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
      } else if (errno != EINTR) {
        base::Panic("sighandler: " + base::NewSyscallError("write", errno).text());
      }
    }
  }

  // The dispatcher thread: receives every caught signal and offers it to each subscription of
  // that signal, in the order the subscriptions were made, without waiting (a full queue drops
  // it). The tests rely on that order. It reads the pipe's end `fd`, which stays open for good.
  void Run(int fd) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        continue;  // EINTR
      }
      unsigned char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kStop) {
          return;
        }
        base::MutexLock lk(mu_);
        for (const Sub& s : subs_) {
          if (s.signo == buf[i]) {
            s.queue.TrySend(s.signo);
          }
        }
      }
    }
  }

  std::atomic<uint64_t> next_id_{0};
  base::Mutex life_mu_;  // serialises Subscribe and Unsubscribe: the thread's start and stop
  base::Mutex mu_;       // taken after life_mu_
  std::vector<Sub> subs_ GUARDED_BY(mu_);  // the dispatcher thread reads it
  std::thread thread_ GUARDED_BY(life_mu_);
  int read_fd_ GUARDED_BY(life_mu_) = -1;  // set once; the thread gets it when it starts
};

}  // namespace

uint64_t NewSubscriptionId() { return Dispatcher::Get().NewId(); }

void Subscribe(uint64_t id, const std::vector<int>& signals, const base::Chan<int>& queue) {
  Dispatcher::Get().Subscribe(id, signals, queue);
}

void Unsubscribe(uint64_t id) { Dispatcher::Get().Unsubscribe(id); }

}  // namespace quorix::sighandler::detail
