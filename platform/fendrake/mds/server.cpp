// Start and stop, the endpoints' membership records and the master, and the controls of the
// store.
#include "platform/fendrake/mds/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pkg/base/mutex.h"
#include "platform/fendrake/mds/server_impl.h"

namespace quorix::platform::fendrake::mds {

using std::chrono::milliseconds;

namespace {

// Each byte goes through unsigned char because std::isalnum requires a value representable as
// unsigned char.
bool IsAlnum(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

// The reason why the ids do not name a heartbeat key, or "".
std::string CheckHeartbeatIds(const std::string& node, const std::string& client) {
  // Exactly 16 characters of 0-9 and a-f; upper-case digits such as "ABCDEF0123456789" fail.
  bool hex = node.size() == 16 && std::all_of(node.begin(), node.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  if (!hex) return "node id " + Quote(node) + " is not 16 lower-case hexadecimal digits";
  if (!IsAlnum(client)) return "client id " + Quote(client) + " is not letters and digits";
  return "";
}

}  // namespace

// ---- Impl: endpoints and the master

MdsServer::Impl::Ep* MdsServer::Impl::FindEp(uint64_t id) {
  // The returned pointer stays valid only while eps is not resized, which happens only in Start.
  for (auto& e : eps) {
    if (e.cfg.id == id) return &e;
  }
  return nullptr;
}

std::string MdsServer::Impl::MdsKey(const Ep& e) {
  // Host id 0x1f and id 2 give "_/cluster/000000000000001f/mds/2".
  return fmt::format("{}/{:016x}/mds/{}", kClusterPrefix, e.cfg.host_id, e.cfg.id);
}

std::string MdsServer::Impl::Record(const Ep& e) {
  return fmt::format(R"({{"id":{},"host_id":"{:016x}","ipaddr":"{}"}})", e.cfg.id,
                     e.cfg.host_id, e.addr);
}

void MdsServer::Impl::WriteRecord(const std::string& key, const std::string& value) {
  std::vector<KvItem> out;
  store.Put({WriteOp{key, value, 0, 0, 0}}, Now(), &out);
}

void MdsServer::Impl::MasterChanged() {
  store.ExpireOnMasterChange();
  RedirectWatches();
}

std::string MdsServer::Impl::DoSetMaster(uint64_t id) {
  Ep* ep = FindEp(id);
  if (ep == nullptr) return fmt::format("no endpoint {}", id);
  if (!ep->up) return fmt::format("endpoint {} is down", id);
  // The record is written even for the same id, but expiry and redirects run only on a real
  // change; AfterChange then answers watches on the record.
  uint64_t old = master;
  master = id;
  WriteRecord(kMasterKey, Record(*ep));
  if (old != id) MasterChanged();
  AfterChange();
  return "";
}

std::string MdsServer::Impl::DoRemoveMaster() {
  // 0 means no master, so removing none succeeds and changes nothing.
  if (master == 0) return "";
  master = 0;
  // Ends the record as DeleteKey does (false), not as ExpireKey does (true).
  store.End(kMasterKey, false);
  MasterChanged();
  AfterChange();
  return "";
}

std::string MdsServer::Impl::DoDown(uint64_t id) {
  Ep* ep = FindEp(id);
  if (ep == nullptr) return fmt::format("no endpoint {}", id);
  // Downing a down endpoint succeeds without changes.
  if (!ep->up) return "";
  // The listener stays open (so that its port stays ours) and closes what it accepts.
  ep->up = false;
  // Ids are gathered first because CloseConn erases from conns.
  std::vector<uint64_t> ids;
  for (const auto& [cid, c] : conns) {
    if (c.ep == id) ids.push_back(cid);
  }
  for (auto cid : ids) CloseConn(cid);
  store.End(MdsKey(*ep), false);
  // DoRemoveMaster calls AfterChange itself, so it runs once on either path.
  if (master == id) {
    DoRemoveMaster();
  } else {
    AfterChange();
  }
  return "";
}

std::string MdsServer::Impl::DoUp(uint64_t id) {
  Ep* ep = FindEp(id);
  if (ep == nullptr) return fmt::format("no endpoint {}", id);
  if (ep->up) return "";
  ep->up = true;
  // Writes back the membership record that DoDown ended.
  WriteRecord(MdsKey(*ep), Record(*ep));
  AfterChange();
  Wake();
  return "";
}

void MdsServer::Impl::RunKeepers() {
  for (auto it = keepers.begin(); it != keepers.end();) {
    if (it->second.next > Now()) {
      ++it;
      continue;
    }
    KvItem out;
    // A non-zero result drops the keeper, so the key is renewed no more; erase returns the next
    // iterator to continue from.
    if (store.KeepAlive(WriteOp{it->first, "", 0, 0, 0}, Now(), &out) != 0) {
      it = keepers.erase(it);
      continue;
    }
    // Renews three times per TTL: a 10 second TTL gives the next renewal 3333 ms later, 1 second
    // gives 333 ms.
    it->second.next = Now() + milliseconds(it->second.ttl * 1000 / 3);
    ++it;
  }
}

// ---- start and stop

MdsServer::MdsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

// Stop returns early once stopping is set, so an explicit Stop followed by destruction closes
// nothing twice.
MdsServer::~MdsServer() { Stop(); }

std::expected<std::unique_ptr<MdsServer>, std::string> MdsServer::Start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  if (options.endpoints.empty()) return std::unexpected("no MDS endpoints");
  {
    // No other thread sees the server yet; the lock is there for the helpers' contracts.
    base::MutexLock setup(impl->mu);
    std::set<uint64_t> ids;
    for (const auto& cfg : options.endpoints) {
      // Id 0 is refused because 0 stands for no master; a repeated id would be hidden, since
      // FindEp returns the first match.
      if (cfg.id == 0 || !ids.insert(cfg.id).second) {
        return std::unexpected(fmt::format("bad or repeated MDS id {}", cfg.id));
      }
      Impl::Ep ep;
      ep.cfg = cfg;
      std::string err;
      ep.lfd = impl->Listen(cfg.listen, &ep.addr, &err);
      if (ep.lfd < 0) {
        // A failing Listen closes the listeners opened for earlier endpoints before returning.
        for (auto& e : impl->eps) close(e.lfd);
        return std::unexpected(err);
      }
      impl->eps.push_back(ep);
    }
    // Undoes everything opened so far, the listeners and the wake pipe, setting the pipe's
    // descriptors back to -1.
    auto fail = [&](std::string err) REQUIRES(impl->mu) {
      for (auto& e : impl->eps) close(e.lfd);
      for (int& fd : impl->wake) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
      return std::unexpected(std::move(err));
    };
    // An unset master defaults to the first endpoint; an explicit 0 starts without one.
    uint64_t first_master = options.master.value_or(options.endpoints[0].id);
    if (first_master != 0 && impl->FindEp(first_master) == nullptr) {
      return fail(fmt::format("no endpoint {} to be master", first_master));
    }
    // The pipe is non-blocking so that Wake never blocks and Loop can read it until empty.
    if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe failed");
    if (!options.ctl_socket.empty()) {
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      // sun_path needs room for the terminating NUL that the copy of size + 1 bytes includes, so a
      // path as long as sun_path is refused.
      if (options.ctl_socket.size() >= sizeof sun.sun_path) return fail("control socket path too long");
      std::memcpy(sun.sun_path, options.ctl_socket.c_str(), options.ctl_socket.size() + 1);
      // A socket file left at the path would make bind fail.
      unlink(options.ctl_socket.c_str());
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
          listen(fd, 16) != 0) {
        std::string err = fmt::format("can't listen on {}: {}", options.ctl_socket,
                                      std::strerror(errno));
        if (fd >= 0) close(fd);
        return fail(err);
      }
      impl->ctl_fd = fd;
    }
    // Membership records are written before the master record, and both before any thread serves a
    // client.
    for (const auto& ep : impl->eps) impl->WriteRecord(Impl::MdsKey(ep), Impl::Record(ep));
    if (first_master != 0) impl->DoSetMaster(first_master);
  }
  Impl* raw = impl.get();
  // The constructor sets impl->self; raw keeps the Impl reachable after it moves into the server,
  // and threads start only after that.
  std::unique_ptr<MdsServer> server(new MdsServer(std::move(impl)));
  raw->io = std::thread([raw] { raw->Loop(); });
  if (raw->ctl_fd >= 0) raw->ctl_thread = std::thread([raw] { raw->CtlLoop(); });
  return server;
}

void MdsServer::Stop() {
  Impl* d = impl_.get();
  if (d == nullptr) return;
  {
    base::MutexLock g(d->mu);
    // A second Stop, including the one from the destructor, returns here.
    if (d->stopping) return;
    d->stopping = true;
    // Wake ends the poll and NotifyAll the waiters on cv; each then sees stopping.
    d->Wake();
    d->cv.NotifyAll();
  }
  // Both threads take mu themselves, so they are joined without holding it.
  if (d->io.joinable()) d->io.join();
  if (d->ctl_thread.joinable()) d->ctl_thread.join();
  std::list<Impl::CtlWorker> workers;
  {
    base::MutexLock g(d->ctl_mu);
    // Shutting the control connections down unblocks workers still reading or writing them.
    for (int fd : d->ctl_conns) shutdown(fd, SHUT_RDWR);
    // Workers are moved out under ctl_mu but joined after releasing it, because a finishing worker
    // takes ctl_mu to mark itself done.
    workers.splice(workers.end(), d->ctl_workers);  // a worker still marks itself done in it
  }
  for (auto& w : workers) w.thread.join();
  if (d->ctl_fd >= 0) {
    close(d->ctl_fd);
    unlink(d->opts.ctl_socket.c_str());
  }
  // Descriptors are closed only after every thread that uses them has ended.
  base::MutexLock g(d->mu);
  for (auto& [id, c] : d->conns) close(c.fd);
  d->conns.clear();
  for (auto& e : d->eps) {
    if (e.lfd >= 0) close(e.lfd);
    e.lfd = -1;
  }
  close(d->wake[0]);
  close(d->wake[1]);
}

// ---- endpoints and the master

std::string MdsServer::Address(uint64_t id) const {
  base::MutexLock g(impl_->mu);
  Impl::Ep* ep = impl_->FindEp(id);
  return ep ? ep->addr : "";
}

std::vector<uint64_t> MdsServer::EndpointIds() const {
  base::MutexLock g(impl_->mu);
  std::vector<uint64_t> ids;
  for (const auto& e : impl_->eps) ids.push_back(e.cfg.id);
  return ids;
}

uint64_t MdsServer::Generation() const {
  base::MutexLock g(impl_->mu);
  return impl_->store.generation();
}

std::string MdsServer::SetMaster(uint64_t id) {
  base::MutexLock g(impl_->mu);
  return impl_->DoSetMaster(id);
}

std::string MdsServer::RemoveMaster() {
  base::MutexLock g(impl_->mu);
  return impl_->DoRemoveMaster();
}

std::string MdsServer::Down(uint64_t id) {
  base::MutexLock g(impl_->mu);
  std::string r = impl_->DoDown(id);
  impl_->Wake();
  return r;
}

std::string MdsServer::Up(uint64_t id) {
  base::MutexLock g(impl_->mu);
  return impl_->DoUp(id);
}

// ---- the store

std::string MdsServer::ExpireKey(const std::string& key) {
  base::MutexLock g(impl_->mu);
  // Dropping the keeper first keeps RunKeepers from renewing the key being ended; it stays dropped
  // even when the key is missing.
  impl_->keepers.erase(key);
  if (!impl_->store.End(key, true)) return "no such key " + Quote(key);
  impl_->AfterChange();
  return "";
}

std::string MdsServer::DeleteKey(const std::string& key) {
  base::MutexLock g(impl_->mu);
  impl_->keepers.erase(key);
  if (!impl_->store.End(key, false)) return "no such key " + Quote(key);
  impl_->AfterChange();
  return "";
}

uint64_t MdsServer::Compact(uint64_t upto) {
  base::MutexLock g(impl_->mu);
  impl_->store.Compact(upto);
  // Compaction can move the horizon past the generation a watch waits after; such watches are
  // answered here.
  impl_->DropOutdatedWatches();
  return impl_->store.horizon();
}

std::string HeartbeatKey(const std::string& node, const std::string& client) {
  // Node "0123456789abcdef" and client "c1" give "/ha/client/0123456789abcdef/c1/heartbeat".
  return fmt::format("/ha/client/{}/{}/heartbeat", node, client);
}

std::string MdsServer::StartHeartbeat(const std::string& node, const std::string& client,
                                      uint64_t ttl_seconds) {
  // The ids are checked before taking mu since the check reads no shared state.
  if (std::string err = CheckHeartbeatIds(node, client); !err.empty()) return err;
  if (ttl_seconds == 0) return "the TTL must be at least 1 second";
  base::MutexLock g(impl_->mu);
  std::string key = HeartbeatKey(node, client);
  std::vector<KvItem> out;
  impl_->store.Put({WriteOp{key, "alive", 0, ttl_seconds, 0}}, impl_->Now(), &out);
  // Starting again for the same key writes it anew and replaces its keeper; the first renewal
  // comes at a third of the TTL, as in RunKeepers.
  impl_->keepers[key] =
      Impl::Keeper{ttl_seconds, impl_->Now() + milliseconds(ttl_seconds * 1000 / 3)};
  impl_->AfterChange();
  // The loop's current timeout ignores this keeper, so it is woken to take the new deadline into
  // account.
  impl_->Wake();
  return "";
}

std::string MdsServer::StopHeartbeat(const std::string& node, const std::string& client) {
  if (std::string err = CheckHeartbeatIds(node, client); !err.empty()) return err;
  base::MutexLock g(impl_->mu);
  std::string key = HeartbeatKey(node, client);
  // Only the keeper goes; the key stays until its TTL runs out.
  if (impl_->keepers.erase(key) == 0) return "no heartbeat kept for " + key;
  return "";
}

void MdsServer::AdvanceClock(std::chrono::seconds d) {
  base::MutexLock g(impl_->mu);
  // Moving the store's clock brings every TTL deadline closer in steady time, so the loop is woken
  // to recompute its timeout and run expiry.
  impl_->clock_offset += d;
  impl_->Wake();
}

std::string MdsServer::Dump() const {
  base::MutexLock g(impl_->mu);
  return impl_->DumpText();
}

std::string MdsServer::Status() const {
  base::MutexLock g(impl_->mu);
  return impl_->StatusText();
}

}  // namespace quorix::platform::fendrake::mds
