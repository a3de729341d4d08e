// Inner parts of the client library, shared by its source files only.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "pkg/base/mutex.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::platform::fendrake::detail {

using Clock = std::chrono::steady_clock;

// ---- memory: every record handed out for __tqs_free carries a header with its destructor.

using Dtor = void (*)(void*);
void* AllocRecord(size_t size, Dtor dtor);

template <class T>
T* NewRecord(Dtor dtor = nullptr) {
  void* p = AllocRecord(sizeof(T), dtor);
  if (p == nullptr) return nullptr;
  return new (p) T{};
}

// Messages allocated and not yet freed.
extern std::atomic<uint64_t> g_live_msgs;

// ---- logging

void LogText(int level, const std::string& text);

template <class... Args>
void Log(int level, fmt::format_string<Args...> f, Args&&... args) {
  if (level > __atomic_load_n(&__tqs_log_level, __ATOMIC_RELAXED)) return;
  LogText(level, fmt::format(f, std::forward<Args>(args)...));
}

// The configuration path with FENDRAKE_TEST_ROOT in front when that is set.
std::string ConfigPath(const std::string& path);
// Reads a whole file through a descriptor that is never inherited by child processes; 0 or a
// negative errno.
int ReadWholeFile(const std::string& path, std::string* out);

// ---- addresses

std::string FormatAddr(const tqs_netaddr_t& a);
bool ToSockaddr(const tqs_netaddr_t& a, struct sockaddr_storage* ss, unsigned* len);
bool FromSockaddr(const struct sockaddr* sa, tqs_netaddr_t* a);

// ---- the event loop of a process

}  // namespace quorix::platform::fendrake::detail

struct tqs_process_impl {
  using Clock = quorix::platform::fendrake::detail::Clock;
  explicit tqs_process_impl(tqs_process_t* pub);
  ~tqs_process_impl();

  // Runs fn on the loop thread, or at once inside the bracket when the loop does not run.
  void Post(std::function<void()> fn);
  // Queues fn behind the running job even when called on the loop thread; like Post otherwise.
  void Defer(std::function<void()> fn) { Post(std::move(fn)); }

  // Under the library lock only.
  uint64_t AddFd(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  void SetFdEvents(uint64_t id, int fd, uint32_t events);
  void RemoveFd(uint64_t id, int fd);
  uint64_t AddTimer(std::chrono::milliseconds after, std::function<void()> fn);
  void CancelTimer(uint64_t id);

  int Start(const char* name);
  void Terminate();
  void Wait();
  void Shutdown();  // terminate, wait, release

  tqs_process_t* pub;
  // The library lock; the coroutine bracket holds it, and the loop thread holds it except while
  // waiting for events. It stays a plain std::recursive_mutex, outside the compiler's lock
  // checks: the library's calls take it again while their caller holds it (callbacks call back
  // into the library), and the bracket takes it in one call and gives it back in another, which
  // the checks cannot follow.
  std::recursive_mutex big;

 private:
  void Loop();
  void Wake();
  void RunJobs();
  void RunTimers();
  int NextTimeoutMs();

  quorix::base::Mutex qmu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(qmu_);
  enum { kIdle, kRunning, kEnded } qstate_ GUARDED_BY(qmu_) = kIdle;
  bool started_ GUARDED_BY(qmu_) = false;
  std::atomic<bool> terminate_{false};
  quorix::base::Mutex join_mu_;  // serialises the joins of thread_
  std::thread thread_;   // set by the one Start, before the loop runs
  int epfd_ = -1;
  int evfd_ = -1;

  // Under big.
  struct FdEntry {
    int fd;
    std::function<void(uint32_t)> fn;
  };
  std::unordered_map<uint64_t, FdEntry> fds_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, Clock::time_point> timer_at_;
  uint64_t next_id_ = 1;
};

// ---- messages: one block [tqs_msg | tqs_msg_impl | message bytes]

struct tqs_msg_impl {
  using Clock = quorix::platform::fendrake::detail::Clock;
  uint32_t size = 0;        // bytes at head
  bool response = false;    // a response made by the library (freed through its done hook)
  uint32_t status = 0;      // error responses of server endpoints: the code to send
  tqs_msg_t* request = nullptr;  // responses of server endpoints: the request answered
  Clock::time_point queued_at{};
  int redirects = 0;
  uint64_t seq = 0;         // order of sending, for requeueing
};

namespace quorix::platform::fendrake::detail {

tqs_msg_t* AllocMsg(uint32_t size);
// A response message holding a copy of bytes; _iocount 1, done frees it.
tqs_msg_t* MakeResponse(const void* bytes, uint32_t size);
void FreeMsgBlock(tqs_msg_t* m);
tqs_msg_t* MsgFromHead(void* head);

// ---- endpoints

// Client side of an endpoint (the MDS client's, or a plain client endpoint).
void ClientSubmit(tqs_rpc_ep_t* ep, tqs_msg_t* msg);
void ClientFinish(tqs_rpc_ep_t* ep, uint32_t code, unsigned long final_state);
void ClientConfigure(tqs_rpc_ep_t* ep, std::vector<tqs_netaddr_t> addrs, bool fixed,
                     bool follow_redirects, std::string local_ip, uint32_t retry_ms,
                     uint32_t conn_timeout_ms);
void ClientSetConnTimeout(tqs_rpc_ep_t* ep, uint32_t ms);
// Fixes the one address to use, keeping the other settings; reconnects when it changed.
void ClientSetTarget(tqs_rpc_ep_t* ep, const tqs_netaddr_t& addr);
tqs_rpc_ep_t* NewEp(tqs_rpc_engine_t* eng);

}  // namespace quorix::platform::fendrake::detail
