// The RPC engine and the MDS client: the cluster file, the client's endpoint and its requests.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fendrake/internal.h"

using namespace quorix::platform::fendrake::detail;

struct mds_client_impl {
  std::string cluster;
  bool finished = false;
};

namespace {

// Destructor handed to NewRecord in mds_client_alloc. It frees only the impl; the endpoint in
// c->rpc is left alone, because its lifetime follows its own reference count.
void ClientDtor(void* p) {
  auto* c = static_cast<mds_client_t*>(p);
  delete c->impl;
  c->impl = nullptr;
}

// Strips spaces, tabs and carriage returns from both ends, so " \tmds = x\r" becomes "mds = x". An
// all-blank string gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Accepts only a whole decimal number that fits in uint32_t: "12" passes, while "", "-1", "12ms"
// and "4294967296" fail. For "12ms", *out already holds 12 when false comes back, but callers then
// reject the whole file.
bool ParseU32(const std::string& s, uint32_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Settings from one cluster file; a key the file does not name keeps the default below.
struct ClusterFile {
  std::vector<tqs_netaddr_t> mds;
  uint32_t max_msg_size = 1u << 20;
  std::string local_addr;
  uint32_t connect_retry_ms = 100;
  uint32_t connect_timeout_ms = 10000;
};

// The cluster file: "key = value" lines, '#' starts a comment line.
//   mds                 MDS addresses "host:port", separated by commas (required)
//   max_msg_size        largest message in bytes, header included (default 1048576)
//   local_addr          IP address the client binds before connecting (default: any)
//   connect_retry_ms    pause between connection attempts (default 100)
//   connect_timeout_ms  how long a request waits for a connection (default 10000)
int ReadClusterFile(const std::string& path, ClusterFile* cf) {
  std::string text;
  // ReadWholeFile reports failure as a negative errno, so strerror is given -r.
  if (int r = ReadWholeFile(path, &text); r != 0) {
    Log(TQS_LOG_ERR, "can't read cluster file {}: {}", path, std::strerror(-r));
    return r;
  }
  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    lineno++;
    std::string t = Trim(line);
    // A '#' counts only as the first non-blank character; a '#' later on a line stays part of the
    // value.
    if (t.empty() || t[0] == '#') continue;
    // The split is at the first '=', so a value may itself contain '='.
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      Log(TQS_LOG_ERR, "{}:{}: expected key = value", path, lineno);
      return -EINVAL;
    }
    std::string key = Trim(t.substr(0, eq));
    std::string val = Trim(t.substr(eq + 1));
    bool ok = true;
    if (key == "mds") {
      size_t start = 0;
      // Each comma-separated piece is trimmed and must parse as an address, or the whole file is
      // rejected. A second mds line appends to the list rather than replacing it.
      while (start <= val.size()) {
        size_t comma = val.find(',', start);
        std::string one = Trim(val.substr(start, comma == std::string::npos ? std::string::npos
                                                                              : comma - start));
        tqs_netaddr_t a{};
        if (tqs_parse_netaddr(one.c_str(), &a) != 0) {
          ok = false;
          break;
        }
        cf->mds.push_back(a);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (key == "max_msg_size") {
      // Values under 256 are refused: "max_msg_size = 128" fails the file.
      ok = ParseU32(val, &cf->max_msg_size) && cf->max_msg_size >= 256;
    } else if (key == "local_addr") {
      cf->local_addr = val;
    } else if (key == "connect_retry_ms") {
      ok = ParseU32(val, &cf->connect_retry_ms);
    } else if (key == "connect_timeout_ms") {
      ok = ParseU32(val, &cf->connect_timeout_ms);
    } else {
      // Unknown keys fail the whole file instead of being ignored, so a misspelt key is reported
      // with its line.
      ok = false;
    }
    if (!ok) {
      Log(TQS_LOG_ERR, "{}:{}: bad setting {}", path, lineno, t);
      return -EINVAL;
    }
  }
  // mds is the only key the file must contain.
  if (cf->mds.empty()) {
    Log(TQS_LOG_ERR, "{}: no mds addresses", path);
    return -EINVAL;
  }
  return 0;
}

}  // namespace

extern "C" {

tqs_rpc_engine_t* tqs_rpc_engine_alloc(void) { return NewRecord<tqs_rpc_engine_t>(); }

// Stores the process whose loop and lock serve this engine's endpoints. tqs_init_client_env
// refuses an engine whose proc is unset, so this call must come first.
int tqs_rpc_engine_init(tqs_process_t* proc, tqs_rpc_engine_t* eng, uint8_t role) {
  if (proc == nullptr || eng == nullptr) return -EINVAL;
  eng->proc = proc;
  eng->role = role;
  return 0;
}

void tqs_rpc_set_cluster_id(tqs_rpc_engine_t* eng, const tqs_cluster_id_t* id) {
  if (eng != nullptr && id != nullptr) eng->cluster_id = *id;
}

void tqs_rpc_set_host_id(tqs_rpc_engine_t* eng, uint64_t host_id) {
  if (eng != nullptr) eng->host_id = host_id;
}

// An xid is the host id plus a per-engine counter. The atomic increment keeps values distinct
// across threads; relaxed order suffices because only distinctness is needed. The first xid of an
// engine has val 1.
void tqs_rpc_get_new_xid(tqs_rpc_engine_t* eng, tqs_xid_t* xid) {
  xid->origin = eng->host_id;
  xid->val = __atomic_add_fetch(&eng->xid_seq, 1, __ATOMIC_RELAXED);
}

mds_client_t* mds_client_alloc(void) {
  auto* c = NewRecord<mds_client_t>(ClientDtor);
  if (c == nullptr) return nullptr;
  // If the impl cannot be allocated, the record is freed again, so a non-null client always has an
  // impl.
  c->impl = new (std::nothrow) mds_client_impl();
  if (c->impl == nullptr) {
    __tqs_free(c);
    return nullptr;
  }
  return c;
}

int tqs_init_client_env(const char* cluster, tqs_rpc_engine_t* eng, mds_client_t* client,
                        const void* reserved) {
  if (cluster == nullptr || *cluster == 0 || eng == nullptr || eng->proc == nullptr ||
      client == nullptr || reserved != nullptr || std::strchr(cluster, '/') != nullptr) {
    return -EINVAL;
  }
  // The check comes before the file is read, so a second init changes nothing.
  if (client->rpc != nullptr) return -EALREADY;
  ClusterFile cf;
  // The file is read and parsed before the big lock is taken, keeping disk I/O out of the event
  // loop's lock.
  int r = ReadClusterFile(ConfigPath(std::string("/etc/fendrake/clusters/") + cluster), &cf);
  if (r != 0) return r;
  std::lock_guard g(eng->proc->impl->big);
  tqs_rpc_ep_t* ep = NewEp(eng);
  if (ep == nullptr) return -ENOMEM;
  ep->params = tqs_rpc_params_t{TQS_RPC_HDR_SIZE, cf.max_msg_size, cf.connect_timeout_ms,
                                cf.connect_retry_ms, 0, 0, 0};
  client->impl->cluster = cluster;
  // client->rpc is set only after every failing step, so a failed init leaves the client
  // uninitialised and retryable.
  client->rpc = ep;
  ClientConfigure(ep, cf.mds, false, true, cf.local_addr, cf.connect_retry_ms,
                  cf.connect_timeout_ms);
  return 0;
}

// Pins the client to one address; the tests show a fixed target no longer follows redirects to the
// master.
int mds_client_set_target(mds_client_t* client, const tqs_netaddr_t* addr) {
  if (client == nullptr || client->rpc == nullptr || addr == nullptr ||
      addr->type == TQS_NETADDR_NONE) {
    return -EINVAL;
  }
  tqs_rpc_ep_t* ep = client->rpc;
  std::lock_guard g(ep->eng->proc->impl->big);
  ClientSetTarget(ep, *addr);
  return 0;
}

void mds_client_set_conn_timeout(mds_client_t* client, uint32_t ms) {
  if (client == nullptr || client->rpc == nullptr) return;
  std::lock_guard g(client->rpc->eng->proc->impl->big);
  ClientSetConnTimeout(client->rpc, ms);
}

tqs_msg_t* mds_client_alloc_msg(mds_client_t* client, uint32_t type, uint32_t size) {
  (void)client;
  // The client argument is unused; only the message type is written into the new message's head.
  tqs_msg_t* m = AllocMsg(size);
  if (m != nullptr) msg_inline_head(m)->type = type;
  return m;
}

// Takes no lock itself; the test helper calls it from a job on the loop thread, which already
// holds the big lock.
int mds_submit(mds_client_t* client, tqs_msg_t* msg) {
  if (client == nullptr || msg == nullptr) return -EINVAL;
  if (client->rpc == nullptr) {
    tqs_bug_at(__FILE__, __LINE__, "mds_submit on a client without endpoint");
    return -EINVAL;
  }
  ClientSubmit(client->rpc, msg);
  return 0;
}

void mds_client_fini(mds_client_t* client) {
  // The finished flag makes a second fini return at once, so the client's reference is dropped
  // only once.
  if (client == nullptr || client->rpc == nullptr || client->impl->finished) return;
  client->impl->finished = true;
  tqs_rpc_ep_t* ep = client->rpc;
  std::lock_guard g(ep->eng->proc->impl->big);
  // Ends everything in flight with TQS_ERR_INTERRUPTED and leaves the endpoint unconnected; later
  // submissions end as unavailable.
  ClientFinish(ep, TQS_ERR_INTERRUPTED, TQS_ST_UNCONN);
  // The client's own reference; the caller's keeps the endpoint record readable.
  if (ep->refcnt <= 0) {
    tqs_bug_at(__FILE__, __LINE__, "MDS client endpoint reference count at or below zero");
  } else if (--ep->refcnt == 0) {
    tqs_rpc_destroy(ep);
  }
}

}  // extern "C"
