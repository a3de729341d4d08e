#include "platform/fendrake/mds/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "platform/fendrake/wire.h"

namespace quorix::platform::fendrake::mds {

namespace wire = quorix::platform::fendrake::wire;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr const char* kClusterPrefix = "_/cluster";
constexpr const char* kMasterKey = "_/cluster/master";

const char* OpName(uint32_t op) {
  switch (op) {
    case TQS_MDS_KV_OP_PUT: return "put";
    case TQS_MDS_KV_OP_GET: return "get";
    case TQS_MDS_KV_OP_KEEPALIVE: return "keepalive";
    case TQS_MDS_KV_OP_GET_RANGE: return "range";
    case TQS_MDS_KV_OP_WATCH_RANGE: return "watch";
    case TQS_MDS_KV_OP_DELETE: return "delete";
    default: return "?";
  }
}

std::optional<uint32_t> OpByName(const std::string& s) {
  for (uint32_t op = 1; op <= 6; op++) {
    if (s == OpName(op)) return op;
  }
  return std::nullopt;
}

template <class T>
bool ParseNum(const std::string& s, T* out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool IsAlnum(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

bool Matches(const Match& m, uint32_t op, const std::string& key, uint64_t ep,
             const std::string& from, uint32_t flags) {
  if (m.op && *m.op != op) return false;
  if (m.key_prefix && key.compare(0, m.key_prefix->size(), *m.key_prefix) != 0) return false;
  if (m.endpoint && *m.endpoint != ep) return false;
  if (m.from && *m.from != from) return false;
  return (flags & m.flags) == m.flags;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::expected<Match, std::string> ParseMatch(const std::vector<std::string>& words) {
  Match m;
  for (const auto& w : words) {
    size_t eq = w.find('=');
    if (eq == std::string::npos) return std::unexpected("bad selector " + w);
    std::string k = w.substr(0, eq), v = w.substr(eq + 1);
    if (k == "op") {
      auto op = OpByName(v);
      if (!op) return std::unexpected("unknown operation " + v);
      m.op = *op;
    } else if (k == "key") {
      m.key_prefix = v;
    } else if (k == "ep") {
      uint64_t id;
      if (!ParseNum(v, &id)) return std::unexpected("bad endpoint id " + v);
      m.endpoint = id;
    } else if (k == "from") {
      m.from = v;
    } else if (k == "flags") {
      if (!ParseNum(v, &m.flags)) return std::unexpected("bad flags " + v);
    } else {
      return std::unexpected("bad selector " + w);
    }
  }
  return m;
}

std::string FormatLogEntry(const RequestLogEntry& e) {
  return fmt::format(
      "seq={} ep={} from={} xid={} op={} flags={} key={} end={} sgen={} igen={} items={} "
      "status={}",
      e.seq, e.endpoint, e.from, e.xid, OpName(e.op), e.flags, Quote(e.key), Quote(e.end),
      e.storage_generation, e.item_generation, e.items,
      e.status < 0 ? std::string("pending") : std::to_string(e.status));
}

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
    milliseconds delay{0};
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

  MdsServer* self = nullptr;  // the owner; outlives every control thread
  ServerOptions opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  Store store;
  std::vector<Ep> eps;
  uint64_t master = 0;
  std::map<uint64_t, Conn> conns;
  uint64_t next_conn = 1;
  std::vector<Watch> watches;
  std::vector<Fault> faults;
  std::vector<Delayed> delayed;
  std::optional<Match> hold;
  std::vector<Held> held;
  bool pause_pages = false;
  std::vector<Request> paused;
  std::map<std::string, Keeper> keepers;
  std::set<std::string> cut;
  std::vector<RequestLogEntry> log;
  uint64_t next_seq = 1;
  std::chrono::seconds clock_offset{0};
  bool stopping = false;
  int wake[2] = {-1, -1};
  std::thread io;

  int ctl_fd = -1;
  std::thread ctl_thread;
  std::mutex ctl_mu;  // guards ctl_workers (the list and each done) and ctl_conns
  struct CtlWorker {
    std::thread thread;
    bool done = false;  // it has answered; joined by the next accept or by Stop
  };
  std::list<CtlWorker> ctl_workers;
  std::set<int> ctl_conns;

  // ---- helpers, all under mu

  TimePoint Now() const { return SteadyClock::now() + clock_offset; }

  void Wake() {
    char c = 1;
    (void)!write(wake[1], &c, 1);
  }

  Ep* FindEp(uint64_t id) {
    for (auto& e : eps) {
      if (e.cfg.id == id) return &e;
    }
    return nullptr;
  }

  static std::string MdsKey(const Ep& e) {
    return fmt::format("{}/{:016x}/mds/{}", kClusterPrefix, e.cfg.host_id, e.cfg.id);
  }
  static std::string Record(const Ep& e) {
    return fmt::format(R"({{"id":{},"host_id":"{:016x}","ipaddr":"{}"}})", e.cfg.id,
                       e.cfg.host_id, e.addr);
  }
  void WriteRecord(const std::string& key, const std::string& value) {
    std::vector<KvItem> out;
    store.Put({WriteOp{key, value, 0, 0, 0}}, Now(), &out);
  }

  int Listen(const std::string& addr, std::string* actual, std::string* err) {
    tqs_netaddr_t na{};
    if (tqs_parse_netaddr(addr.c_str(), &na) != 0) {
      *err = "bad address " + addr;
      return -1;
    }
    sockaddr_storage ss{};
    socklen_t len;
    uint16_t port;
    std::memcpy(&port, na.data, 2);
    if (na.type == TQS_NETADDR_IPV4) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = port;
      std::memcpy(&sin->sin_addr, na.data + 2, 4);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = port;
      std::memcpy(&sin6->sin6_addr, na.data + 2, 16);
      len = sizeof *sin6;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) {
      *err = fmt::format("can't listen on {}: {}", addr, std::strerror(errno));
      if (fd >= 0) close(fd);
      return -1;
    }
    socklen_t slen = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen);
    char host[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
      *actual = fmt::format("{}:{}", host, ntohs(sin->sin_port));
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
      *actual = fmt::format("[{}]:{}", host, ntohs(sin6->sin6_port));
    }
    return fd;
  }

  void CloseConn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    close(it->second.fd);
    conns.erase(it);
    std::erase_if(watches, [id](const Watch& w) { return w.req.conn == id; });
  }

  void Flush(Conn& c) {
    while (!c.out.empty()) {
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
      } else {
        break;  // would block, or broken: poll reports the hang-up
      }
    }
  }

  void SendTo(uint64_t conn, const std::string& frame) {
    auto it = conns.find(conn);
    if (it == conns.end()) return;
    it->second.out += frame;
    Flush(it->second);
  }

  RequestLogEntry* LogEntryOf(uint64_t seq) {
    auto it = std::lower_bound(log.begin(), log.end(), seq,
                               [](const RequestLogEntry& e, uint64_t s) { return e.seq < s; });
    return it != log.end() && it->seq == seq ? &*it : nullptr;
  }

  bool MatchesRequest(const Match& m, const Request& r) const {
    std::string key = r.msg.items.empty() ? "" : r.msg.items[0].key;
    return Matches(m, r.msg.op, key, r.ep, r.from, r.msg.flags);
  }

  void Deliver(const Request& r, std::string frame, int64_t status) {
    if (auto* e = LogEntryOf(r.seq)) e->status = status;
    if (hold && MatchesRequest(*hold, r)) {
      held.push_back(Held{r.conn, std::move(frame)});
      cv.notify_all();
      return;
    }
    SendTo(r.conn, frame);
  }

  std::string RpcHead(const Request& r) const { return r.head.substr(0, TQS_RPC_HDR_SIZE); }

  void ReplyError(const Request& r, uint32_t code) {
    std::string frame;
    std::string h = RpcHead(r);
    wire::AppendFrame(frame, wire::kResponse, code, h.data(), h.size());
    Deliver(r, std::move(frame), code);
  }

  void Redirect(const Request& r) {
    std::string addr;
    if (Ep* m = FindEp(master); m != nullptr && m->up) addr = m->addr;
    std::string frame;
    std::string h = RpcHead(r);
    wire::AppendFrame(frame, wire::kRedirect, TQS_ERR_MDS_NOT_MASTER, h.data(), h.size(),
                      addr.data(), addr.size());
    Deliver(r, std::move(frame), TQS_ERR_MDS_NOT_MASTER);
  }

  void Reply(const Request& r, std::vector<KvItem> items, uint32_t flags) {
    KvMessage m;
    m.op = r.msg.op;
    m.flags = flags;
    m.storage_generation = store.generation();
    m.max_size = r.msg.max_size;
    m.items = std::move(items);
    std::string bytes(KvEncodedSize(m), '\0');
    std::memcpy(bytes.data(), r.head.data(), TQS_MDS_KVSTORE_HDR_SIZE);
    EncodeKvInto(bytes.data(), m);
    uint32_t len = static_cast<uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &len, 4);
    std::string frame;
    wire::AppendFrame(frame, wire::kResponse, 0, bytes.data(), bytes.size());
    Deliver(r, std::move(frame), 0);
  }

  // Answers a watch with its changes, cut to the client's largest message at a generation
  // boundary (at least one generation).
  void ReplyChanges(const Request& r, const std::vector<KvItem>& changes) {
    size_t total = TQS_MDS_KVSTORE_HDR_SIZE;
    size_t keep = 0;
    for (size_t i = 0; i < changes.size();) {
      size_t j = i;
      size_t group = 0;
      while (j < changes.size() && changes[j].generation == changes[i].generation) {
        group += TQS_MDS_KVSTORE_ITEM_HDR_SIZE + changes[j].key.size() + changes[j].value.size();
        j++;
      }
      if (keep > 0 && r.msg.max_size != 0 && total + group > r.msg.max_size) break;
      total += group;
      keep = j;
      i = j;
    }
    Reply(r, std::vector<KvItem>(changes.begin(), changes.begin() + static_cast<long>(keep)), 0);
  }

  void AfterChange() {
    for (auto it = watches.begin(); it != watches.end();) {
      auto changes = store.Changes(it->start, it->end, it->after);
      if (changes.empty()) {
        ++it;
        continue;
      }
      Request r = std::move(it->req);
      it = watches.erase(it);
      ReplyChanges(r, changes);
    }
  }

  void RedirectWatches() {
    for (auto it = watches.begin(); it != watches.end();) {
      if ((it->req.msg.flags & TQS_MDS_KV_F_STRICTLY_MASTER) && it->req.ep != master) {
        Request r = std::move(it->req);
        it = watches.erase(it);
        Redirect(r);
      } else {
        ++it;
      }
    }
  }

  void MasterChanged() {
    store.ExpireOnMasterChange();
    RedirectWatches();
  }

  static bool IsClusterKey(const std::string& key) {
    return key.compare(0, std::strlen(kClusterPrefix), kClusterPrefix) == 0;
  }

  void Execute(const Request& r) {
    Ep* ep = FindEp(r.ep);
    if (ep == nullptr || !ep->up || conns.count(r.conn) == 0) return;
    const KvMessage& m = r.msg;
    if ((m.flags & TQS_MDS_KV_F_STRICTLY_MASTER) && r.ep != master) {
      Redirect(r);
      return;
    }
    bool single = m.items.size() == 1;
    switch (m.op) {
      case TQS_MDS_KV_OP_PUT:
      case TQS_MDS_KV_OP_DELETE: {
        if (m.items.empty()) return ReplyError(r, TQS_ERR_INVAL);
        std::vector<WriteOp> ops;
        for (const auto& it : m.items) {
          if (it.key.empty()) return ReplyError(r, TQS_ERR_INVAL);
          if (IsClusterKey(it.key)) return ReplyError(r, TQS_ERR_PERM);
          ops.push_back(WriteOp{it.key, it.value, it.generation, it.ttl, it.flags});
        }
        std::vector<KvItem> out;
        uint32_t code = m.op == TQS_MDS_KV_OP_PUT ? store.Put(ops, Now(), &out)
                                                  : store.Delete(ops, &out);
        if (code != 0) return ReplyError(r, code);
        Reply(r, std::move(out), 0);
        AfterChange();
        return;
      }
      case TQS_MDS_KV_OP_GET: {
        if (!single) return ReplyError(r, TQS_ERR_INVAL);
        KvItem it;
        if (uint32_t code = store.Get(m.items[0].key, &it)) return ReplyError(r, code);
        return Reply(r, {it}, 0);
      }
      case TQS_MDS_KV_OP_KEEPALIVE: {
        if (!single) return ReplyError(r, TQS_ERR_INVAL);
        const KvItem& in = m.items[0];
        KvItem it;
        if (uint32_t code = store.KeepAlive(WriteOp{in.key, "", in.generation, in.ttl, 0}, Now(),
                                            &it)) {
          return ReplyError(r, code);
        }
        return Reply(r, {it}, 0);
      }
      case TQS_MDS_KV_OP_GET_RANGE: {
        if (!single) return ReplyError(r, TQS_ERR_INVAL);
        auto all = store.Range(m.items[0].key, m.items[0].value,
                               (m.flags & TQS_MDS_KV_F_SKIP_EQUAL) != 0);
        size_t total = TQS_MDS_KVSTORE_HDR_SIZE;
        std::vector<KvItem> page;
        uint32_t flags = 0;
        for (auto& it : all) {
          size_t sz = TQS_MDS_KVSTORE_ITEM_HDR_SIZE + it.key.size() + it.value.size();
          if (!page.empty() && m.max_size != 0 && total + sz > m.max_size) {
            flags = TQS_MDS_KV_F_MORE_DATA;
            break;
          }
          total += sz;
          page.push_back(std::move(it));
        }
        return Reply(r, std::move(page), flags);
      }
      case TQS_MDS_KV_OP_WATCH_RANGE: {
        if (!single) return ReplyError(r, TQS_ERR_INVAL);
        uint64_t after = m.storage_generation ? m.storage_generation : store.generation();
        if (after < store.horizon()) return ReplyError(r, TQS_ERR_MDS_KVSTORE_GEN_OUTDATED);
        auto changes = store.Changes(m.items[0].key, m.items[0].value, after);
        if (!changes.empty()) return ReplyChanges(r, changes);
        if (m.flags & TQS_MDS_KV_F_NON_BLOCKING) return Reply(r, {}, 0);
        watches.push_back(Watch{r, m.items[0].key, m.items[0].value, after,
                                SteadyClock::now() + opts.watch_timeout});
        return;
      }
      default:
        return ReplyError(r, TQS_ERR_INVAL);
    }
  }

  void HandleRequest(Conn& c, uint64_t conn_id, std::string_view body) {
    Request r;
    r.conn = conn_id;
    r.ep = c.ep;
    r.from = c.from;
    r.seq = next_seq++;
    r.head = std::string(body.substr(0, std::min<size_t>(body.size(), TQS_MDS_KVSTORE_HDR_SIZE)));
    tqs_rpc_hdr_t h;
    std::memcpy(&h, body.data(), sizeof h);
    RequestLogEntry e;
    e.seq = r.seq;
    e.endpoint = r.ep;
    e.from = r.from;
    e.xid = h.xid.val;
    uint32_t code = h.type == TQS_MDS_KVSTORE_MSG_TYPE ? DecodeKv(body, &r.msg) : uint32_t{TQS_ERR_PROTOCOL};
    if (code == 0) {
      e.op = r.msg.op;
      e.flags = r.msg.flags;
      e.storage_generation = r.msg.storage_generation;
      e.items = static_cast<uint32_t>(r.msg.items.size());
      if (!r.msg.items.empty()) {
        e.key = r.msg.items[0].key;
        e.item_generation = r.msg.items[0].generation;
        if (r.msg.op == TQS_MDS_KV_OP_GET_RANGE || r.msg.op == TQS_MDS_KV_OP_WATCH_RANGE) {
          e.end = r.msg.items[0].value;
        }
      }
    }
    log.push_back(e);
    cv.notify_all();
    if (code != 0) return ReplyError(r, code);
    for (auto& f : faults) {
      if (f.remaining == 0 || !MatchesRequest(f.m, r)) continue;
      if (f.remaining > 0) f.remaining--;
      if (f.code != 0) return ReplyError(r, f.code);
      delayed.push_back(Delayed{SteadyClock::now() + f.delay, std::move(r)});
      return;
    }
    if (pause_pages && r.msg.op == TQS_MDS_KV_OP_GET_RANGE &&
        (r.msg.flags & TQS_MDS_KV_F_SKIP_EQUAL)) {
      paused.push_back(std::move(r));
      cv.notify_all();
      return;
    }
    Execute(r);
  }

  // Returns false when the connection must close.
  bool HandleFrame(uint64_t id, const wire::Frame& f) {
    Conn& c = conns.at(id);
    if (f.header.kind == wire::kHello) {
      Ep* ep = FindEp(c.ep);
      wire::Hello ack{1, TQS_ROLE_MDS, ep ? ep->cfg.host_id : 0, c.ep};
      c.hello = true;
      std::string frame;
      wire::AppendFrame(frame, wire::kHelloAck, 0, &ack, sizeof ack);
      SendTo(id, frame);
      return true;
    }
    if (f.header.kind != wire::kRequest || !c.hello || f.body.size() < TQS_RPC_HDR_SIZE) {
      return false;
    }
    HandleRequest(c, id, f.body);
    return true;
  }

  void ReadConn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    char buf[65536];
    bool eof = false;
    while (true) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      eof = true;
      break;
    }
    size_t start = 0;
    bool bad = false;
    std::string in = std::move(c.in);
    c.in.clear();
    while (auto f = wire::NextFrame(in, start, bad)) {
      if (!HandleFrame(id, *f)) {
        bad = true;
        break;
      }
      if (conns.count(id) == 0) return;  // closed meanwhile
    }
    if (bad || eof) {
      CloseConn(id);
      return;
    }
    conns.at(id).in = in.substr(start);
  }

  void Accept(Ep& ep) {
    while (true) {
      sockaddr_storage ss;
      socklen_t len = sizeof ss;
      int fd = accept4(ep.lfd, reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      char host[INET6_ADDRSTRLEN] = "";
      if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
      } else if (ss.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
      }
      if (!ep.up || cut.count(host)) {
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Conn c;
      c.fd = fd;
      c.ep = ep.cfg.id;
      c.from = host;
      conns.emplace(next_conn++, std::move(c));
    }
  }

  void RunTimers() {
    auto now = SteadyClock::now();
    // Heartbeat keepers run on the store's clock, before the expiry they prevent.
    for (auto it = keepers.begin(); it != keepers.end();) {
      if (it->second.next > Now()) {
        ++it;
        continue;
      }
      KvItem out;
      if (store.KeepAlive(WriteOp{it->first, "", 0, 0, 0}, Now(), &out) != 0) {
        it = keepers.erase(it);
        continue;
      }
      it->second.next = Now() + milliseconds(it->second.ttl * 1000 / 3);
      ++it;
    }
    if (!store.ExpireDue(Now()).empty()) AfterChange();
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      Request r = std::move(it->req);
      it = watches.erase(it);
      ReplyError(r, TQS_ERR_RESPONSE_TIMEOUT);
    }
    std::vector<Request> due;
    for (auto it = delayed.begin(); it != delayed.end();) {
      if (it->at <= now) {
        due.push_back(std::move(it->req));
        it = delayed.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& r : due) Execute(r);
  }

  int NextTimeoutMs() const {
    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    auto consider = [&](SteadyClock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (auto d = store.NextDeadline()) consider(*d - clock_offset);
    for (const auto& [k, kp] : keepers) consider(kp.next - clock_offset);
    for (const auto& w : watches) consider(w.deadline);
    for (const auto& d : delayed) consider(d.at);
    if (!next) return -1;
    if (*next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<milliseconds>(*next - now).count());
  }

  void Loop() {
    std::unique_lock lk(mu);
    while (!stopping) {
      RunTimers();
      std::vector<pollfd> pfds;
      std::vector<std::pair<int, uint64_t>> who;  // 0 wake, 1 listener (ep id), 2 connection
      pfds.push_back(pollfd{wake[0], POLLIN, 0});
      who.emplace_back(0, 0);
      for (const auto& e : eps) {
        if (e.lfd >= 0) {
          pfds.push_back(pollfd{e.lfd, POLLIN, 0});
          who.emplace_back(1, e.cfg.id);
        }
      }
      for (const auto& [id, c] : conns) {
        pfds.push_back(pollfd{c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        who.emplace_back(2, id);
      }
      int timeout = NextTimeoutMs();
      lk.unlock();
      int n = poll(pfds.data(), pfds.size(), timeout);
      lk.lock();
      if (stopping) break;
      if (n <= 0) continue;
      for (size_t i = 0; i < pfds.size(); i++) {
        if (pfds[i].revents == 0) continue;
        auto [kind, id] = who[i];
        if (kind == 0) {
          char buf[64];
          while (read(wake[0], buf, sizeof buf) > 0) {
          }
        } else if (kind == 1) {
          Ep* ep = FindEp(id);
          if (ep != nullptr && ep->lfd == pfds[i].fd) Accept(*ep);
        } else {
          auto it = conns.find(id);
          if (it == conns.end()) continue;
          if (pfds[i].revents & POLLOUT) Flush(it->second);
          if (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) ReadConn(id);
        }
      }
    }
  }

  // ---- controls, under mu

  std::string DoSetMaster(uint64_t id) {
    Ep* ep = FindEp(id);
    if (ep == nullptr) return fmt::format("no endpoint {}", id);
    if (!ep->up) return fmt::format("endpoint {} is down", id);
    uint64_t old = master;
    master = id;
    WriteRecord(kMasterKey, Record(*ep));
    if (old != id) MasterChanged();
    AfterChange();
    return "";
  }

  std::string DoRemoveMaster() {
    if (master == 0) return "";
    master = 0;
    store.End(kMasterKey, false);
    MasterChanged();
    AfterChange();
    return "";
  }

  std::string DoDown(uint64_t id) {
    Ep* ep = FindEp(id);
    if (ep == nullptr) return fmt::format("no endpoint {}", id);
    if (!ep->up) return "";
    // The listener stays open (so that its port stays ours) and closes what it accepts.
    ep->up = false;
    std::vector<uint64_t> ids;
    for (const auto& [cid, c] : conns) {
      if (c.ep == id) ids.push_back(cid);
    }
    for (auto cid : ids) CloseConn(cid);
    store.End(MdsKey(*ep), false);
    if (master == id) {
      DoRemoveMaster();
    } else {
      AfterChange();
    }
    return "";
  }

  std::string DoUp(uint64_t id) {
    Ep* ep = FindEp(id);
    if (ep == nullptr) return fmt::format("no endpoint {}", id);
    if (ep->up) return "";
    ep->up = true;
    WriteRecord(MdsKey(*ep), Record(*ep));
    AfterChange();
    Wake();
    return "";
  }

  std::string DumpText() const {
    std::string out = fmt::format("generation={} horizon={}\n", store.generation(), store.horizon());
    auto now = Now();
    for (const auto& e : store.Dump()) {
      std::string state = e.live ? "live"
                          : (e.item.flags & TQS_MDS_KV_IF_EXPIRED) ? "expired" : "deleted";
      std::string expires;
      if (e.deadline) {
        expires = fmt::format(" expires_in_ms={}",
                              std::chrono::duration_cast<milliseconds>(*e.deadline - now).count());
      }
      out += fmt::format("key={} gen={} ttl={} flags={} state={}{} value={}\n", Quote(e.key),
                         e.item.generation, e.item.ttl, e.item.flags, state, expires,
                         Quote(e.item.value));
    }
    return out;
  }

  std::string StatusText() const {
    std::string out = fmt::format("generation={} horizon={} master={}\n", store.generation(),
                                  store.horizon(), master == 0 ? "none" : std::to_string(master));
    for (const auto& e : eps) {
      out += fmt::format("mds id={} host_id={:016x} addr={} state={}\n", e.cfg.id,
                         e.cfg.host_id, e.addr, e.up ? "up" : "down");
    }
    return out;
  }

  // ---- control socket

  void CtlLoop() {
    while (true) {
      pollfd pfd{ctl_fd, POLLIN, 0};
      if (poll(&pfd, 1, 200) < 0 && errno != EINTR) return;
      {
        std::lock_guard g(mu);
        if (stopping) return;
      }
      if ((pfd.revents & POLLIN) == 0) continue;
      int fd = accept4(ctl_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::list<CtlWorker> finished;
      {
        std::lock_guard g(ctl_mu);
        for (auto it = ctl_workers.begin(); it != ctl_workers.end();) {
          auto next = std::next(it);
          if (it->done) finished.splice(finished.end(), ctl_workers, it);
          it = next;
        }
        ctl_conns.insert(fd);
        CtlWorker& w = ctl_workers.emplace_back();
        w.thread = std::thread([this, fd, &w] {
          CtlServe(fd);
          std::lock_guard g(ctl_mu);
          w.done = true;
        });
      }
      for (auto& w : finished) w.thread.join();
    }
  }

  void CtlServe(int fd);
};

MdsServer::MdsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

MdsServer::~MdsServer() { Stop(); }

std::expected<std::unique_ptr<MdsServer>, std::string> MdsServer::Start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  if (options.endpoints.empty()) return std::unexpected("no MDS endpoints");
  std::set<uint64_t> ids;
  for (const auto& cfg : options.endpoints) {
    if (cfg.id == 0 || !ids.insert(cfg.id).second) {
      return std::unexpected(fmt::format("bad or repeated MDS id {}", cfg.id));
    }
    Impl::Ep ep;
    ep.cfg = cfg;
    std::string err;
    ep.lfd = impl->Listen(cfg.listen, &ep.addr, &err);
    if (ep.lfd < 0) {
      for (auto& e : impl->eps) close(e.lfd);
      return std::unexpected(err);
    }
    impl->eps.push_back(ep);
  }
  auto fail = [&](std::string err) {
    for (auto& e : impl->eps) close(e.lfd);
    for (int& fd : impl->wake) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    return std::unexpected(std::move(err));
  };
  uint64_t first_master = options.master.value_or(options.endpoints[0].id);
  if (first_master != 0 && impl->FindEp(first_master) == nullptr) {
    return fail(fmt::format("no endpoint {} to be master", first_master));
  }
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe failed");
  if (!options.ctl_socket.empty()) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (options.ctl_socket.size() >= sizeof sun.sun_path) return fail("control socket path too long");
    std::memcpy(sun.sun_path, options.ctl_socket.c_str(), options.ctl_socket.size() + 1);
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
  for (const auto& ep : impl->eps) impl->WriteRecord(Impl::MdsKey(ep), Impl::Record(ep));
  if (first_master != 0) impl->DoSetMaster(first_master);
  Impl* raw = impl.get();
  std::unique_ptr<MdsServer> server(new MdsServer(std::move(impl)));
  raw->io = std::thread([raw] { raw->Loop(); });
  if (raw->ctl_fd >= 0) raw->ctl_thread = std::thread([raw] { raw->CtlLoop(); });
  return server;
}

void MdsServer::Stop() {
  Impl* d = impl_.get();
  if (d == nullptr) return;
  {
    std::lock_guard g(d->mu);
    if (d->stopping) return;
    d->stopping = true;
    d->Wake();
    d->cv.notify_all();
  }
  if (d->io.joinable()) d->io.join();
  if (d->ctl_thread.joinable()) d->ctl_thread.join();
  {
    std::lock_guard g(d->ctl_mu);
    for (int fd : d->ctl_conns) shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : d->ctl_workers) w.thread.join();
  if (d->ctl_fd >= 0) {
    close(d->ctl_fd);
    unlink(d->opts.ctl_socket.c_str());
  }
  for (auto& [id, c] : d->conns) close(c.fd);
  d->conns.clear();
  for (auto& e : d->eps) {
    if (e.lfd >= 0) close(e.lfd);
    e.lfd = -1;
  }
  close(d->wake[0]);
  close(d->wake[1]);
}

std::string MdsServer::Address(uint64_t id) const {
  std::lock_guard g(impl_->mu);
  Impl::Ep* ep = impl_->FindEp(id);
  return ep ? ep->addr : "";
}

std::vector<uint64_t> MdsServer::EndpointIds() const {
  std::lock_guard g(impl_->mu);
  std::vector<uint64_t> ids;
  for (const auto& e : impl_->eps) ids.push_back(e.cfg.id);
  return ids;
}

uint64_t MdsServer::Generation() const {
  std::lock_guard g(impl_->mu);
  return impl_->store.generation();
}

std::string MdsServer::SetMaster(uint64_t id) {
  std::lock_guard g(impl_->mu);
  return impl_->DoSetMaster(id);
}

std::string MdsServer::RemoveMaster() {
  std::lock_guard g(impl_->mu);
  return impl_->DoRemoveMaster();
}

std::string MdsServer::Down(uint64_t id) {
  std::lock_guard g(impl_->mu);
  std::string r = impl_->DoDown(id);
  impl_->Wake();
  return r;
}

std::string MdsServer::Up(uint64_t id) {
  std::lock_guard g(impl_->mu);
  return impl_->DoUp(id);
}

std::string MdsServer::ExpireKey(const std::string& key) {
  std::lock_guard g(impl_->mu);
  impl_->keepers.erase(key);
  if (!impl_->store.End(key, true)) return "no such key " + Quote(key);
  impl_->AfterChange();
  return "";
}

std::string MdsServer::DeleteKey(const std::string& key) {
  std::lock_guard g(impl_->mu);
  impl_->keepers.erase(key);
  if (!impl_->store.End(key, false)) return "no such key " + Quote(key);
  impl_->AfterChange();
  return "";
}

void MdsServer::Compact(uint64_t upto) {
  std::lock_guard g(impl_->mu);
  impl_->store.Compact(upto);
  // Watches waiting below the new horizon can no longer be served from the store.
  for (auto it = impl_->watches.begin(); it != impl_->watches.end();) {
    if (it->after < impl_->store.horizon()) {
      Impl::Request r = std::move(it->req);
      it = impl_->watches.erase(it);
      impl_->ReplyError(r, TQS_ERR_MDS_KVSTORE_GEN_OUTDATED);
    } else {
      ++it;
    }
  }
}

void MdsServer::InjectError(const Match& m, uint32_t code, int count) {
  std::lock_guard g(impl_->mu);
  impl_->faults.push_back(Impl::Fault{m, code, milliseconds(0), count});
}

void MdsServer::InjectDelay(const Match& m, milliseconds delay, int count) {
  std::lock_guard g(impl_->mu);
  impl_->faults.push_back(Impl::Fault{m, 0, delay, count});
}

void MdsServer::ClearFaults() {
  std::lock_guard g(impl_->mu);
  impl_->faults.clear();
}

void MdsServer::Hold(const Match& m) {
  std::lock_guard g(impl_->mu);
  impl_->hold = m;
}

void MdsServer::Unhold() {
  std::lock_guard g(impl_->mu);
  impl_->hold.reset();
}

void MdsServer::PausePages(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->pause_pages = on;
}

void MdsServer::Release() {
  std::lock_guard g(impl_->mu);
  auto held = std::move(impl_->held);
  impl_->held.clear();
  for (auto& h : held) impl_->SendTo(h.conn, h.frame);
  auto paused = std::move(impl_->paused);
  impl_->paused.clear();
  for (auto& r : paused) impl_->Execute(r);
  impl_->cv.notify_all();
}

size_t MdsServer::HeldCount() const {
  std::lock_guard g(impl_->mu);
  return impl_->held.size() + impl_->paused.size();
}

bool MdsServer::WaitHeld(size_t n, milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    return impl_->stopping || impl_->held.size() + impl_->paused.size() >= n;
  }) && !impl_->stopping;
}

std::string MdsServer::StartHeartbeat(const std::string& node, const std::string& client,
                                      uint64_t ttl_seconds) {
  if (!IsAlnum(node) || !IsAlnum(client)) return "node and client ids are letters and digits";
  if (ttl_seconds == 0) return "the TTL must be at least 1 second";
  std::lock_guard g(impl_->mu);
  std::string key = fmt::format("/ha/client/{}/{}/heartbeat", node, client);
  std::vector<KvItem> out;
  impl_->store.Put({WriteOp{key, "alive", 0, ttl_seconds, 0}}, impl_->Now(), &out);
  impl_->keepers[key] =
      Impl::Keeper{ttl_seconds, impl_->Now() + milliseconds(ttl_seconds * 1000 / 3)};
  impl_->AfterChange();
  impl_->Wake();
  return "";
}

std::string MdsServer::StopHeartbeat(const std::string& node, const std::string& client) {
  std::lock_guard g(impl_->mu);
  std::string key = fmt::format("/ha/client/{}/{}/heartbeat", node, client);
  if (impl_->keepers.erase(key) == 0) return "no heartbeat kept for " + key;
  return "";
}

void MdsServer::Cut(const std::string& ip) {
  std::lock_guard g(impl_->mu);
  impl_->cut.insert(ip);
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : impl_->conns) {
    if (c.from == ip) ids.push_back(id);
  }
  for (auto id : ids) impl_->CloseConn(id);
  impl_->Wake();
}

void MdsServer::Heal(const std::string& ip) {
  std::lock_guard g(impl_->mu);
  impl_->cut.erase(ip);
}

void MdsServer::SetWatchTimeout(milliseconds t) {
  std::lock_guard g(impl_->mu);
  impl_->opts.watch_timeout = t;
}

void MdsServer::AdvanceClock(std::chrono::seconds d) {
  std::lock_guard g(impl_->mu);
  impl_->clock_offset += d;
  impl_->Wake();
}

std::string MdsServer::Dump() const {
  std::lock_guard g(impl_->mu);
  return impl_->DumpText();
}

std::string MdsServer::Status() const {
  std::lock_guard g(impl_->mu);
  return impl_->StatusText();
}

std::vector<RequestLogEntry> MdsServer::RequestLog() const {
  std::lock_guard g(impl_->mu);
  return impl_->log;
}

void MdsServer::ClearLog() {
  std::lock_guard g(impl_->mu);
  impl_->log.clear();
}

std::optional<RequestLogEntry> MdsServer::WaitRequest(const Match& m, milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  std::optional<RequestLogEntry> found;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (const auto& e : impl_->log) {
      if (Matches(m, e.op, e.key, e.endpoint, e.from, e.flags)) {
        found = e;
        return true;
      }
    }
    return impl_->stopping;
  });
  return found;
}

// ---- control commands

namespace {

const char* kHelp =
    "status                               endpoints, master, generation\n"
    "master <id>|none                     make an endpoint the master (again), or remove it\n"
    "down <id> | up <id>                  take an endpoint down or bring it back\n"
    "expire <key> | delete <key>          end a key now (expired or deleted)\n"
    "compact [generation]                 drop tombstones up to the generation\n"
    "inject <code> [selectors] [count=N]  answer matching requests with the code\n"
    "delay <ms> [selectors] [count=N]     delay matching requests\n"
    "clear-faults                         drop injected errors and delays\n"
    "hold [selectors] | hold off          keep matching responses back\n"
    "page-pause on|off                    stop continuation pages of ranged reads\n"
    "release                              send what is held, read the paused pages\n"
    "heartbeat <node> <client> [ttl=S]    keep a storage client's heartbeat key alive\n"
    "heartbeat-stop <node> <client>       stop it (the key expires after its TTL)\n"
    "cut <ip> | heal <ip>                 cut off a node's address, or let it in again\n"
    "watch-timeout <ms>                   how long a watch waits before response time-out\n"
    "dump                                 the store\n"
    "log [clear]                          the request log\n"
    "wait [selectors] [timeout=ms]        wait for a matching request in the log\n"
    "selectors: op=put|get|keepalive|range|watch|delete key=<prefix> ep=<id> from=<ip> "
    "flags=<n>\n";

// Takes "count=N"/"count=always" and "timeout=ms" out of the words.
bool TakeOption(std::vector<std::string>& words, const std::string& name, std::string* value) {
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (it->compare(0, name.size() + 1, name + "=") == 0) {
      *value = it->substr(name.size() + 1);
      words.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string MdsServer::Execute(const std::string& line, bool* ok) {
  auto words = Words(line);
  *ok = false;
  if (words.empty()) return "empty command";
  std::string cmd = words[0];
  words.erase(words.begin());
  auto done = [&](const std::string& err, std::string out = "") {
    *ok = err.empty();
    return err.empty() ? out : err;
  };
  auto need = [&](size_t n) { return words.size() == n; };
  uint64_t id = 0;
  if (cmd == "help") return done("", kHelp);
  if (cmd == "status" && need(0)) return done("", Status());
  if (cmd == "master" && need(1)) {
    if (words[0] == "none") return done(RemoveMaster());
    if (!ParseNum(words[0], &id)) return done("bad endpoint id " + words[0]);
    return done(SetMaster(id));
  }
  if ((cmd == "down" || cmd == "up") && need(1)) {
    if (!ParseNum(words[0], &id)) return done("bad endpoint id " + words[0]);
    return done(cmd == "down" ? Down(id) : Up(id));
  }
  if (cmd == "expire" && need(1)) return done(ExpireKey(words[0]));
  if (cmd == "delete" && need(1)) return done(DeleteKey(words[0]));
  if (cmd == "compact" && words.size() <= 1) {
    uint64_t g = 0;
    if (!words.empty() && !ParseNum(words[0], &g)) return done("bad generation " + words[0]);
    Compact(g);
    return done("");
  }
  if ((cmd == "inject" || cmd == "delay") && !words.empty()) {
    uint64_t n;
    if (!ParseNum(words[0], &n) || n == 0) return done("bad number " + words[0]);
    words.erase(words.begin());
    int count = -1;
    std::string c;
    if (TakeOption(words, "count", &c) && c != "always") {
      if (!ParseNum(c, &count) || count <= 0) return done("bad count " + c);
    }
    auto m = ParseMatch(words);
    if (!m) return done(m.error());
    if (cmd == "inject") {
      InjectError(*m, static_cast<uint32_t>(n), count);
    } else {
      InjectDelay(*m, milliseconds(n), count);
    }
    return done("");
  }
  if (cmd == "clear-faults" && need(0)) {
    ClearFaults();
    return done("");
  }
  if (cmd == "hold") {
    if (words.size() == 1 && words[0] == "off") {
      Unhold();
      return done("");
    }
    auto m = ParseMatch(words);
    if (!m) return done(m.error());
    Hold(*m);
    return done("");
  }
  if (cmd == "page-pause" && need(1) && (words[0] == "on" || words[0] == "off")) {
    PausePages(words[0] == "on");
    return done("");
  }
  if (cmd == "release" && need(0)) {
    Release();
    return done("");
  }
  if (cmd == "heartbeat" && (words.size() == 2 || words.size() == 3)) {
    uint64_t ttl = 10;
    std::string t;
    if (TakeOption(words, "ttl", &t) && !ParseNum(t, &ttl)) return done("bad ttl " + t);
    if (words.size() != 2) return done("usage: heartbeat <node> <client> [ttl=S]");
    return done(StartHeartbeat(words[0], words[1], ttl));
  }
  if (cmd == "heartbeat-stop" && need(2)) return done(StopHeartbeat(words[0], words[1]));
  if ((cmd == "cut" || cmd == "heal") && need(1)) {
    cmd == "cut" ? Cut(words[0]) : Heal(words[0]);
    return done("");
  }
  if (cmd == "watch-timeout" && need(1)) {
    uint64_t ms;
    if (!ParseNum(words[0], &ms) || ms == 0) return done("bad time-out " + words[0]);
    SetWatchTimeout(milliseconds(ms));
    return done("");
  }
  if (cmd == "dump" && need(0)) return done("", Dump());
  if (cmd == "log" && words.size() <= 1) {
    if (words.size() == 1) {
      if (words[0] != "clear") return done("usage: log [clear]");
      ClearLog();
      return done("");
    }
    std::string out;
    for (const auto& e : RequestLog()) out += FormatLogEntry(e) + "\n";
    return done("", out);
  }
  if (cmd == "wait") {
    uint64_t ms = 10000;
    std::string t;
    if (TakeOption(words, "timeout", &t) && !ParseNum(t, &ms)) return done("bad time-out " + t);
    auto m = ParseMatch(words);
    if (!m) return done(m.error());
    auto e = WaitRequest(*m, milliseconds(ms));
    if (!e) return done("no matching request");
    return done("", FormatLogEntry(*e) + "\n");
  }
  return done(fmt::format("bad command: {} (try help)", line));
}

void MdsServer::Impl::CtlServe(int fd) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  bool ok = false;
  std::string reply = self->Execute(line, &ok);
  if (ok) {
    if (!reply.empty() && reply.back() != '\n') reply += '\n';
    reply += "ok\n";
  } else {
    reply = "error: " + reply + "\n";
  }
  size_t off = 0;
  while (off < reply.size()) {
    // The client may be gone: no SIGPIPE for the process that runs the server.
    ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::lock_guard g(ctl_mu);
  ctl_conns.erase(fd);
  close(fd);
}

std::expected<std::string, std::string> SendControl(const std::string& socket_path,
                                                    const std::string& line) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof sun.sun_path) return std::unexpected("socket path too long");
  std::memcpy(sun.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    std::string err = fmt::format("connect {}: {}", socket_path, std::strerror(errno));
    if (fd >= 0) close(fd);
    return std::unexpected(err);
  }
  std::string req = line + "\n";
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  if (reply.compare(0, 7, "error: ") == 0) {
    std::string err = reply.substr(7);
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return std::unexpected(err);
  }
  if (reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "ok\n") == 0 &&
      (reply.size() == 3 || reply[reply.size() - 4] == '\n')) {
    return reply.substr(0, reply.size() - 3);
  }
  return std::unexpected("no complete reply from the server");
}

}  // namespace quorix::platform::fendrake::mds
