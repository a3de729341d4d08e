// Processes: one event-loop thread each, running jobs, timers and socket I/O under the library
// lock; the coroutine bracket takes the same lock.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fendrake/internal.h"

using namespace quorix::platform::fendrake::detail;

// The eventfd is registered with id 0, and Loop treats id 0 as a wake-up rather than a socket.
tqs_process_impl::tqs_process_impl(tqs_process_t* p) : pub(p) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  evfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev);
}

tqs_process_impl::~tqs_process_impl() {
  Shutdown();
  if (evfd_ >= 0) close(evfd_);
  if (epfd_ >= 0) close(epfd_);
}

// Adds one to the eventfd counter, which makes a blocked epoll_wait return. The eventfd is
// non-blocking, so the write never stalls the caller.
void tqs_process_impl::Wake() {
  uint64_t one = 1;
  (void)!write(evfd_, &one, sizeof one);
}

// While the loop runs, the job is queued and the loop woken. Before Start or after the loop has
// ended, it runs at once on the caller's thread under the big lock. qmu_ is released before big is
// taken.
void tqs_process_impl::Post(std::function<void()> fn) {
  {
    quorix::base::MutexLock g(qmu_);
    if (qstate_ == kRunning) {
      jobs_.push_back(std::move(fn));
      Wake();
      return;
    }
  }
  std::lock_guard g(big);
  fn();
}

uint64_t tqs_process_impl::AddFd(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  uint64_t id = next_id_++;
  fds_[id] = FdEntry{fd, std::move(fn)};
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void tqs_process_impl::SetFdEvents(uint64_t id, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

// Erasing the entry means any event already returned by epoll_wait for this id is skipped in Loop.
void tqs_process_impl::RemoveFd(uint64_t id, int fd) {
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  fds_.erase(id);
}

// Timers are keyed by (deadline, id), so equal deadlines stay separate entries. timer_at_ lets
// CancelTimer rebuild the key. The wake makes the loop recompute its epoll timeout.
uint64_t tqs_process_impl::AddTimer(std::chrono::milliseconds after, std::function<void()> fn) {
  uint64_t id = next_id_++;
  auto at = Clock::now() + after;
  timers_.emplace(std::make_pair(at, id), std::move(fn));
  timer_at_[id] = at;
  Wake();
  return id;
}

void tqs_process_impl::CancelTimer(uint64_t id) {
  auto it = timer_at_.find(id);
  if (it == timer_at_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_at_.erase(it);
}

// Only the first call starts a thread. qstate_ turns running first, so jobs posted right after
// Start are queued for the loop. The name is cut to 15 characters for the platform's thread-name
// limit.
int tqs_process_impl::Start(const char* name) {
  quorix::base::MutexLock g(qmu_);
  if (started_) return -EALREADY;
  started_ = true;
  qstate_ = kRunning;
  std::string n = name ? name : "";
  thread_ = std::thread([this, n] {
    std::string short_name = n.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    Loop();
  });
  return 0;
}

void tqs_process_impl::Terminate() {
  terminate_.store(true);
  Wake();
}

// join_mu_ keeps two concurrent waiters from joining the same thread.
void tqs_process_impl::Wait() {
  quorix::base::MutexLock g(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void tqs_process_impl::Shutdown() {
  Terminate();
  Wait();
  quorix::base::MutexLock g(qmu_);
  qstate_ = kEnded;
}

// The queue is swapped out under qmu_ and run without it, so a job may post further jobs; those
// run on the next pass, in order.
void tqs_process_impl::RunJobs() {
  std::deque<std::function<void()>> batch;
  {
    quorix::base::MutexLock g(qmu_);
    batch.swap(jobs_);
  }
  for (auto& fn : batch) fn();
}

void tqs_process_impl::RunTimers() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // The timer is removed before its callback runs, so the callback may add timers or cancel its
    // own id harmlessly.
    auto node = timers_.extract(timers_.begin());
    timer_at_.erase(node.key().second);
    node.mapped()();
  }
}

// Pending jobs give 0 so epoll_wait does not block; no timers give -1, which waits without limit.
// Rounding up keeps the loop from waking before a deadline: 1.2 ms becomes 2.
int tqs_process_impl::NextTimeoutMs() {
  {
    quorix::base::MutexLock g(qmu_);
    if (!jobs_.empty()) return 0;
  }
  if (timers_.empty()) return -1;
  auto d = timers_.begin()->first.first - Clock::now();
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

void tqs_process_impl::Loop() {
  // The loop holds big at all times except inside epoll_wait, so callbacks, jobs and timers never
  // run alongside a coroutine bracket.
  std::unique_lock lk(big);
  __atomic_store_n(&pub->loop_entered, 1, __ATOMIC_RELEASE);
  Log(TQS_LOG_DEBUG, "event loop started");
  std::vector<epoll_event> events(64);
  while (true) {
    RunTimers();
    RunJobs();
    if (terminate_.load()) break;
    int timeout = NextTimeoutMs();
    lk.unlock();
    int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeout);
    lk.lock();
    for (int i = 0; i < n; i++) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t v;
        while (read(evfd_, &v, sizeof v) > 0) {
        }
        continue;
      }
      auto it = fds_.find(id);
      if (it == fds_.end()) continue;
      // The callback is copied first, so it may remove its own fd and erase the entry while
      // running.
      auto fn = it->second.fn;
      fn(events[i].events);
    }
  }
  // Jobs posted from here on run at once on their caller's thread.
  while (true) {
    {
      // kEnded is set under qmu_ only when the queue is empty, so a concurrent Post either lands
      // in the queue drained here or runs inline; no job is lost.
      quorix::base::MutexLock g(qmu_);
      if (jobs_.empty()) {
        qstate_ = kEnded;
        break;
      }
    }
    RunJobs();
  }
  Log(TQS_LOG_DEBUG, "event loop ended");
  __atomic_store_n(&pub->loop_entered, 0, __ATOMIC_RELEASE);
}

namespace {

// This thread's open brackets, innermost last, so tqs_move_from_coroutine unlocks the process
// locked most recently.
thread_local std::vector<tqs_process_t*> t_bracket;

void ProcessDtor(void* p) {
  auto* proc = static_cast<tqs_process_t*>(p);
  delete proc->impl;
  proc->impl = nullptr;
}

}  // namespace

extern "C" {

int tqs_process_alloc(tqs_process_t** out) {
  if (out == nullptr) return -EINVAL;
  auto* p = NewRecord<tqs_process_t>(ProcessDtor);
  if (p == nullptr) return -ENOMEM;
  p->impl = new (std::nothrow) tqs_process_impl(p);
  if (p->impl == nullptr) {
    __tqs_free(p);
    return -ENOMEM;
  }
  *out = p;
  return 0;
}

int tqs_process_start(tqs_process_t* proc, const char* name) { return proc->impl->Start(name); }

int tqs_process_terminate(tqs_process_t* proc) {
  proc->impl->Terminate();
  return 0;
}

int tqs_process_wait(tqs_process_t* proc) {
  proc->impl->Wait();
  return 0;
}

void tqs_process_fini(tqs_process_t* proc) {
  if (proc == nullptr || proc->impl == nullptr) return;
  proc->impl->Shutdown();
}

// Shuts the loop down before freeing the record; the record's destructor then deletes the impl.
void tqs_process_free(tqs_process_t* proc) {
  if (proc == nullptr) return;
  tqs_process_fini(proc);
  __tqs_free(proc);
}

int tqs_call_in_job(tqs_process_t* proc, tqs_job_fn fn, void* arg) {
  proc->impl->Post([fn, arg] { fn(arg); });
  return 0;
}

int tqs_call_in_job2(tqs_process_t* proc, tqs_job2_fn fn, void* arg1, void* arg2) {
  proc->impl->Post([fn, arg1, arg2] { fn(arg1, arg2); });
  return 0;
}

// Blocks while the loop is busy outside epoll_wait. It must be paired with tqs_move_from_coroutine
// on the same thread, since t_bracket is thread-local.
void tqs_move_to_coroutine(tqs_process_t* proc) {
  proc->impl->big.lock();
  t_bracket.push_back(proc);
}

void tqs_move_from_coroutine(void) {
  // An unmatched call is reported as a bug and unlocks nothing.
  if (t_bracket.empty()) {
    tqs_bug_at(__FILE__, __LINE__, "tqs_move_from_coroutine outside the coroutine bracket");
    return;
  }
  tqs_process_t* proc = t_bracket.back();
  t_bracket.pop_back();
  proc->impl->big.unlock();
}

}  // extern "C"
