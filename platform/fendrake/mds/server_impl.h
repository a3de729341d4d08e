// The inside of MdsServer, shared by its source files only:
//   server.cpp    start and stop, the endpoints' membership records and the master, the store's
//                 controls (expiry, deletion, compaction, heartbeat keepers, the clock)
//   network.cpp   the poll loop: listeners, connections, frames, timers
//   kv.cpp        key-value execution and the watches waiting for changes
//   faults.cpp    selectors, injected errors and delays, held responses, paused pages, the
//                 request log
//   control.cpp   the text commands, the control socket and its client
// One mutex (mu) guards everything but the control socket's workers; the helpers below require
// it unless they say otherwise.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"
#include "platform/fendrake/mds/server.h"
#include "platform/fendrake/wire.h"

namespace quorix::platform::fendrake::mds {

using SteadyClock = std::chrono::steady_clock;

inline constexpr const char* kClusterPrefix = "_/cluster";
inline constexpr const char* kMasterKey = "_/cluster/master";

// "put", "get", "keepalive", "range", "watch", "delete"; "?" for any other.
const char* OpName(uint32_t op);
// The whole text as a number.
template <class T>
bool ParseNum(const std::string& s, T* out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}
// The text in double quotes, '"' and '\' escaped, other bytes outside printable ASCII as \xNN.
std::string Quote(const std::string& s);
// `end`: the range end of a ranged read or a watch, empty for other requests.
bool Matches(const Match& m, uint32_t op, const std::string& key, const std::string& end, uint64_t ep,
             const std::string& from, uint32_t flags);

struct MdsServer::Impl {
  struct Ep {
    EndpointConfig cfg;
    std::string addr;  // actual listening address
    int lfd = -1;
    bool up = true;
  };
  struct Conn {
    int fd = -1;
    uint64_t ep = 0;
    std::string from;
    std::string in, out;
    bool hello = false;
  };
  struct Request {
    uint64_t conn = 0;
    uint64_t ep = 0;
    std::string from;
    uint64_t seq = 0;
    std::string head;  // the request's first bytes (RPC header, and the key-value header)
    KvMessage msg;
  };
  struct Watch {
    Request req;
    std::string start, end;
    uint64_t after = 0;
    SteadyClock::time_point deadline;
  };
  struct Fault {
    Match m;
    uint32_t code = 0;
    std::chrono::milliseconds delay{0};
    int remaining = -1;
  };
  struct Delayed {
    SteadyClock::time_point at;
    Request req;
  };
  struct Held {
    uint64_t conn;
    std::string frame;
  };
  struct Keeper {
    uint64_t ttl;
    TimePoint next;  // on the store's clock
  };
  struct CtlWorker {
    std::thread thread;
    bool done = false;  // it has answered; joined by the next accept or by Stop
  };

  MdsServer* self = nullptr;  // the owner; outlives every control thread
  ServerOptions opts;
  mutable base::Mutex mu;
  base::CondVar cv;
  Store store GUARDED_BY(mu);
  std::vector<Ep> eps GUARDED_BY(mu);
  uint64_t master GUARDED_BY(mu) = 0;
  std::map<uint64_t, Conn> conns GUARDED_BY(mu);
  uint64_t next_conn GUARDED_BY(mu) = 1;
  std::vector<Watch> watches GUARDED_BY(mu);
  std::vector<Fault> faults GUARDED_BY(mu);
  std::vector<Delayed> delayed GUARDED_BY(mu);
  std::optional<Match> hold GUARDED_BY(mu);
  std::vector<Held> held GUARDED_BY(mu);
  bool pause_pages GUARDED_BY(mu) = false;
  std::vector<Request> paused GUARDED_BY(mu);
  std::map<std::string, Keeper> keepers GUARDED_BY(mu);
  std::set<std::string> cut GUARDED_BY(mu);
  std::vector<RequestLogEntry> log GUARDED_BY(mu);
  uint64_t next_seq GUARDED_BY(mu) = 1;
  std::chrono::seconds clock_offset GUARDED_BY(mu){0};
  bool stopping GUARDED_BY(mu) = false;
  int wake[2] = {-1, -1};
  std::thread io;

  int ctl_fd = -1;
  std::thread ctl_thread;
  base::Mutex ctl_mu;  // also guards the done of each worker
  std::list<CtlWorker> ctl_workers GUARDED_BY(ctl_mu);
  std::set<int> ctl_conns GUARDED_BY(ctl_mu);

  // ---- server.cpp

  // The store's clock: steady time moved by AdvanceClock.
  TimePoint Now() const REQUIRES(mu) { return SteadyClock::now() + clock_offset; }
  Ep* FindEp(uint64_t id) REQUIRES(mu);
  static std::string MdsKey(const Ep& e);
  static std::string Record(const Ep& e);
  void WriteRecord(const std::string& key, const std::string& value) REQUIRES(mu);
  // Expires what depends on the master and redirects the watches it no longer serves.
  void MasterChanged() REQUIRES(mu);
  std::string DoSetMaster(uint64_t id) REQUIRES(mu);
  std::string DoRemoveMaster() REQUIRES(mu);
  std::string DoDown(uint64_t id) REQUIRES(mu);
  std::string DoUp(uint64_t id) REQUIRES(mu);
  // Keeps the heartbeat keys alive that fall due (before the expiry they prevent).
  void RunKeepers() REQUIRES(mu);

  // ---- network.cpp

  // Wakes the poll loop so that it looks at its descriptors and timers again.
  void Wake();
  int Listen(const std::string& addr, std::string* actual, std::string* err);
  void CloseConn(uint64_t id) REQUIRES(mu);
  void Flush(Conn& c) REQUIRES(mu);
  void SendTo(uint64_t conn, const std::string& frame) REQUIRES(mu);
  // Returns false when the connection must close.
  bool HandleFrame(uint64_t id, const wire::Frame& f) REQUIRES(mu);
  void ReadConn(uint64_t id) REQUIRES(mu);
  void Accept(Ep& ep) REQUIRES(mu);
  void RunTimers() REQUIRES(mu);
  int NextTimeoutMs() const REQUIRES(mu);
  // The poll loop (the io thread); takes mu itself.
  void Loop();

  // ---- kv.cpp

  void ReplyError(const Request& r, uint32_t code) REQUIRES(mu);
  void Redirect(const Request& r) REQUIRES(mu);
  void Reply(const Request& r, std::vector<KvItem> items, uint32_t flags) REQUIRES(mu);
  // Answers a watch with its changes, cut to the client's largest message at a generation
  // boundary (at least one generation).
  void ReplyChanges(const Request& r, const std::vector<KvItem>& changes) REQUIRES(mu);
  // Answers the watches that the last change concerns.
  void AfterChange() REQUIRES(mu);
  void RedirectWatches() REQUIRES(mu);
  // Answers the watches whose time ran out.
  void ExpireWatches(SteadyClock::time_point now) REQUIRES(mu);
  // Answers the watches below the compaction horizon.
  void DropOutdatedWatches() REQUIRES(mu);
  static bool IsClusterKey(const std::string& key);
  void Execute(const Request& r) REQUIRES(mu);
  // Logs a request, applies the faults and holds, and executes it.
  void HandleRequest(Conn& c, uint64_t conn_id, std::string_view body) REQUIRES(mu);

  // ---- faults.cpp

  // Adds the request to the log (its message's fields when it was decoded).
  void NoteRequest(const Request& r, uint64_t xid, bool decoded) REQUIRES(mu);
  RequestLogEntry* LogEntryOf(uint64_t seq) REQUIRES(mu);
  bool MatchesRequest(const Match& m, const Request& r) const REQUIRES(mu);
  // Sends a response, or keeps it back when it matches the hold.
  void Deliver(const Request& r, std::string frame, int64_t status) REQUIRES(mu);
  // Answers, delays or pauses the request as the faults say; false when it is to be executed now.
  bool TakenByFaults(Request& r) REQUIRES(mu);
  // Takes the delayed requests that fall due.
  std::vector<Request> DueDelayed(SteadyClock::time_point now) REQUIRES(mu);

  // ---- control.cpp

  std::string DumpText() const REQUIRES(mu);
  std::string StatusText() const REQUIRES(mu);
  // The control socket's accept loop (ctl_thread) and one command's worker; they take the locks
  // themselves.
  void CtlLoop();
  void CtlServe(int fd);
};

}  // namespace quorix::platform::fendrake::mds
