// Key-value execution: requests decoded from their frames, answered from the store, and the
// watches that wait for changes.
#include <algorithm>
#include <cstring>

#include "pkg/base/mutex.h"
#include "platform/fendrake/mds/server_impl.h"

namespace quorix::platform::fendrake::mds {

namespace {

// Cuts the stored head down to the RPC header that replies echo. substr clamps when the body was
// shorter than that.
std::string RpcHead(const MdsServer::Impl::Request& r) { return r.head.substr(0, TQS_RPC_HDR_SIZE); }

}  // namespace

// An error frame carries only the request's RPC header, so the client can still pair it with its
// request id.
void MdsServer::Impl::ReplyError(const Request& r, uint32_t code) {
  std::string frame;
  std::string h = RpcHead(r);
  wire::AppendFrame(frame, wire::kResponse, code, h.data(), h.size());
  Deliver(r, std::move(frame), code);
}

// The master's address is sent only when that endpoint exists and is up; otherwise the address is
// empty.
void MdsServer::Impl::Redirect(const Request& r) {
  std::string addr;
  if (Ep* m = FindEp(master); m != nullptr && m->up) addr = m->addr;
  std::string frame;
  std::string h = RpcHead(r);
  wire::AppendFrame(frame, wire::kRedirect, TQS_ERR_MDS_NOT_MASTER, h.data(), h.size(),
                    addr.data(), addr.size());
  Deliver(r, std::move(frame), TQS_ERR_MDS_NOT_MASTER);
}

// Starts from the request's own header bytes, so fields EncodeKvInto leaves alone (type, request
// id, MDS header fields) are echoed. The first 4 bytes are then overwritten with the reply's full
// size. max_size is echoed as well.
void MdsServer::Impl::Reply(const Request& r, std::vector<KvItem> items, uint32_t flags) {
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

// Consecutive changes with equal generation form one group, and groups are kept whole so a reply
// never splits a generation. The first group is always kept, and max_size 0 means no limit. For
// example, with max_size = header+60 and groups of 30 and 50 bytes, the total reaches header+30,
// adding 50 would exceed the limit, and only the first group goes out.
void MdsServer::Impl::ReplyChanges(const Request& r, const std::vector<KvItem>& changes) {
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

// Each watch whose range has changed after its generation is answered once and removed; the others
// keep waiting.
void MdsServer::Impl::AfterChange() {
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

void MdsServer::Impl::RedirectWatches() {
  for (auto it = watches.begin(); it != watches.end();) {
    // Only strictly-master watches sitting on an endpoint that is no longer master get redirected.
    if ((it->req.msg.flags & TQS_MDS_KV_F_STRICTLY_MASTER) && it->req.ep != master) {
      Request r = std::move(it->req);
      it = watches.erase(it);
      Redirect(r);
    } else {
      ++it;
    }
  }
}

void MdsServer::Impl::ExpireWatches(SteadyClock::time_point now) {
  for (auto it = watches.begin(); it != watches.end();) {
    // A watch whose deadline equals now already counts as expired.
    if (it->deadline > now) {
      ++it;
      continue;
    }
    Request r = std::move(it->req);
    it = watches.erase(it);
    ReplyError(r, TQS_ERR_RESPONSE_TIMEOUT);
  }
}

void MdsServer::Impl::DropOutdatedWatches() {
  // Watches waiting below the horizon can no longer be served from the store.
  for (auto it = watches.begin(); it != watches.end();) {
    if (it->after < store.horizon()) {
      Request r = std::move(it->req);
      it = watches.erase(it);
      ReplyError(r, TQS_ERR_MDS_KVSTORE_GEN_OUTDATED);
    } else {
      ++it;
    }
  }
}

bool MdsServer::Impl::IsClusterKey(const std::string& key) {
  // Keys shorter than the prefix compare unequal and do not count.
  return key.compare(0, std::strlen(kClusterPrefix), kClusterPrefix) == 0;
}

void MdsServer::Impl::Execute(const Request& r) {
  Ep* ep = FindEp(r.ep);
  // Requests for an unknown or down endpoint are dropped with no answer at all.
  if (ep == nullptr || !ep->up) return;
  const KvMessage& m = r.msg;
  // A write that was received is carried out even when its connection has closed meanwhile (a
  // delayed one): only its answer is lost. A read or watch is dropped with its connection.
  const bool write = m.op == TQS_MDS_KV_OP_PUT || m.op == TQS_MDS_KV_OP_DELETE || m.op == TQS_MDS_KV_OP_KEEPALIVE;
  if (!write && conns.count(r.conn) == 0) return;
  // This check comes before the operation is examined, so even a read is redirected.
  if ((m.flags & TQS_MDS_KV_F_STRICTLY_MASTER) && r.ep != master) {
    Redirect(r);
    return;
  }
  bool single = m.items.size() == 1;
  switch (m.op) {
    case TQS_MDS_KV_OP_PUT:
    case TQS_MDS_KV_OP_DELETE: {
      // Every item is checked before the store is touched, so one empty or cluster key rejects the
      // whole batch.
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
      // A failed write skips AfterChange, since nothing changed.
      if (code != 0) return ReplyError(r, code);
      Reply(r, std::move(out), 0);
      // The writer's reply is delivered before any watch it wakes.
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
        // The first item is always taken. For example, with max_size = header+100 and two 60-byte
        // items, the second would bring the total to header+120, so the page stops at one item and
        // MORE_DATA is set.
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
      // A zero storage_generation starts from the current generation, so only later changes count.
      uint64_t after = m.storage_generation ? m.storage_generation : store.generation();
      if (after < store.horizon()) return ReplyError(r, TQS_ERR_MDS_KVSTORE_GEN_OUTDATED);
      auto changes = store.Changes(m.items[0].key, m.items[0].value, after);
      if (!changes.empty()) return ReplyChanges(r, changes);
      if (m.flags & TQS_MDS_KV_F_NON_BLOCKING) return Reply(r, {}, 0);
      // The deadline is fixed at registration, so a later SetWatchTimeout leaves existing watches
      // unchanged.
      watches.push_back(Watch{r, m.items[0].key, m.items[0].value, after,
                              SteadyClock::now() + opts.watch_timeout});
      return;
    }
    default:
      return ReplyError(r, TQS_ERR_INVAL);
  }
}

void MdsServer::Impl::HandleRequest(Conn& c, uint64_t conn_id, std::string_view body) {
  Request r;
  r.conn = conn_id;
  r.ep = c.ep;
  r.from = c.from;
  // Every frame gets a seq, including ones that fail to decode.
  r.seq = next_seq++;
  r.head = std::string(body.substr(0, std::min<size_t>(body.size(), TQS_MDS_KVSTORE_HDR_SIZE)));
  tqs_rpc_hdr_t h;
  std::memcpy(&h, body.data(), sizeof h);
  uint32_t code = h.type == TQS_MDS_KVSTORE_MSG_TYPE ? DecodeKv(body, &r.msg) : uint32_t{TQS_ERR_PROTOCOL};
  // Logging comes before fault handling, so injected errors and delays still show in the log.
  // Undecodable requests are answered before faults can apply.
  NoteRequest(r, h.xid.val, code == 0);
  if (code != 0) return ReplyError(r, code);
  if (TakenByFaults(r)) return;
  Execute(r);
}

void MdsServer::SetWatchTimeout(std::chrono::milliseconds t) {
  base::MutexLock g(impl_->mu);
  impl_->opts.watch_timeout = t;
}

}  // namespace quorix::platform::fendrake::mds
