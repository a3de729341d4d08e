// What tests do to requests and see of them: selectors, injected errors and delays, responses
// held back, paused continuation pages, and the request log.
#include <algorithm>

#include "pkg/base/mutex.h"
#include "platform/fendrake/mds/server_impl.h"

namespace quorix::platform::fendrake::mds {

using std::chrono::milliseconds;

namespace {

// Tries codes 1 through 6 in turn and returns the first whose OpName equals s. A name that none of
// them produce gives nullopt, which ParseMatch reports as an unknown operation.
std::optional<uint32_t> OpByName(const std::string& s) {
  for (uint32_t op = 1; op <= 6; op++) {
    if (s == OpName(op)) return op;
  }
  return std::nullopt;
}

}  // namespace

// These strings are the only names the op= selector accepts, because OpByName compares against
// them. Any other code gives "?".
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

// Each field set in m narrows the match, and an unset one accepts anything, so a default Match
// with flags 0 matches every request. The prefix tests fail when the key is shorter than the
// prefix. Every bit of m.flags must be set in flags, and extra bits are allowed: m.flags=2 matches
// flags=3 because (3&2)==2, but not flags=1.
bool Matches(const Match& m, uint32_t op, const std::string& key, const std::string& end, uint64_t ep,
             const std::string& from, uint32_t flags) {
  if (m.op && *m.op != op) return false;
  if (m.key_prefix && key.compare(0, m.key_prefix->size(), *m.key_prefix) != 0) return false;
  if (m.end_prefix && end.compare(0, m.end_prefix->size(), *m.end_prefix) != 0) return false;
  if (m.endpoint && *m.endpoint != ep) return false;
  if (m.from && *m.from != from) return false;
  return (flags & m.flags) == m.flags;
}

// Each word splits at its first '=', so a value may itself contain '='. A repeated selector
// overwrites the earlier one. One malformed word fails the whole parse, and an empty list yields
// the match-all default.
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
    } else if (k == "end") {
      m.end_prefix = v;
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

// ---- Impl

void MdsServer::Impl::NoteRequest(const Request& r, uint64_t xid, bool decoded) {
  // Every received request is logged, including undecodable ones, which get only seq, endpoint,
  // source and xid. Entries are appended in arrival order, and HandleRequest hands out seq from
  // next_seq++, so the log stays sorted by seq as LogEntryOf requires.
  RequestLogEntry e;
  e.seq = r.seq;
  e.endpoint = r.ep;
  e.from = r.from;
  e.xid = xid;
  if (decoded) {
    e.op = r.msg.op;
    e.flags = r.msg.flags;
    e.storage_generation = r.msg.storage_generation;
    e.items = static_cast<uint32_t>(r.msg.items.size());
    if (!r.msg.items.empty()) {
      e.key = r.msg.items[0].key;
      e.item_generation = r.msg.items[0].generation;
      // Range and watch requests carry the range end in the first item's value, so it is logged as
      // end.
      if (r.msg.op == TQS_MDS_KV_OP_GET_RANGE || r.msg.op == TQS_MDS_KV_OP_WATCH_RANGE) {
        e.end = r.msg.items[0].value;
      }
    }
  }
  log.push_back(e);
  // Wakes WaitRequest callers so they rescan the log.
  cv.NotifyAll();
}

RequestLogEntry* MdsServer::Impl::LogEntryOf(uint64_t seq) {
  // Binary search that relies on the seq ordering. After ClearLog, a reply to a request logged
  // before the clear finds no entry, so its status goes unrecorded.
  auto it = std::lower_bound(log.begin(), log.end(), seq,
                             [](const RequestLogEntry& e, uint64_t s) { return e.seq < s; });
  return it != log.end() && it->seq == seq ? &*it : nullptr;
}

// Derives key and end exactly as NoteRequest does, so a selector treats a live request the same
// way as its log entry.
bool MdsServer::Impl::MatchesRequest(const Match& m, const Request& r) const {
  std::string key, end;
  if (!r.msg.items.empty()) {
    key = r.msg.items[0].key;
    if (r.msg.op == TQS_MDS_KV_OP_GET_RANGE || r.msg.op == TQS_MDS_KV_OP_WATCH_RANGE) end = r.msg.items[0].value;
  }
  return Matches(m, r.msg.op, key, end, r.ep, r.from, r.msg.flags);
}

void MdsServer::Impl::Deliver(const Request& r, std::string frame, int64_t status) {
  // The status is recorded before the hold check, so a held response already shows its status in
  // the log.
  if (auto* e = LogEntryOf(r.seq)) e->status = status;
  if (hold && MatchesRequest(*hold, r)) {
    held.push_back(Held{r.conn, std::move(frame)});
    cv.NotifyAll();
    return;
  }
  SendTo(r.conn, frame);
}

// The first fault in insertion order that matches and still has uses takes the request. A negative
// remaining is never decremented, so it acts forever; a spent fault stays in the list at 0 until
// ClearFaults. A nonzero code answers with that error, and code 0 moves the request into delayed.
// On true, r has been moved from, so the caller must stop using it.
bool MdsServer::Impl::TakenByFaults(Request& r) {
  for (auto& f : faults) {
    if (f.remaining == 0 || !MatchesRequest(f.m, r)) continue;
    if (f.remaining > 0) f.remaining--;
    if (f.code != 0) {
      ReplyError(r, f.code);
      return true;
    }
    delayed.push_back(Delayed{SteadyClock::now() + f.delay, std::move(r)});
    return true;
  }
  // Only range reads with SKIP_EQUAL, the continuation pages, are paused.
  if (pause_pages && r.msg.op == TQS_MDS_KV_OP_GET_RANGE &&
      (r.msg.flags & TQS_MDS_KV_F_SKIP_EQUAL)) {
    paused.push_back(std::move(r));
    cv.NotifyAll();
    return true;
  }
  return false;
}

// Removes each request whose due time has passed, keeping queue order, and hands them to the
// caller.
std::vector<MdsServer::Impl::Request> MdsServer::Impl::DueDelayed(SteadyClock::time_point now) {
  std::vector<Request> due;
  for (auto it = delayed.begin(); it != delayed.end();) {
    if (it->at <= now) {
      due.push_back(std::move(it->req));
      it = delayed.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

// ---- controls

void MdsServer::InjectError(const Match& m, uint32_t code, int count) {
  base::MutexLock g(impl_->mu);
  // A code of 0 here becomes a zero-length delay, since TakenByFaults treats code 0 as a delay.
  impl_->faults.push_back(Impl::Fault{m, code, milliseconds(0), count});
}

void MdsServer::InjectDelay(const Match& m, milliseconds delay, int count) {
  base::MutexLock g(impl_->mu);
  impl_->faults.push_back(Impl::Fault{m, 0, delay, count});
}

void MdsServer::ClearFaults() {
  base::MutexLock g(impl_->mu);
  impl_->faults.clear();
}

void MdsServer::Hold(const Match& m) {
  base::MutexLock g(impl_->mu);
  // Only one hold selector exists, so a new call replaces the old one. Unhold does not send
  // responses that are already held; only Release does.
  impl_->hold = m;
}

void MdsServer::Unhold() {
  base::MutexLock g(impl_->mu);
  impl_->hold.reset();
}

void MdsServer::PausePages(bool on) {
  base::MutexLock g(impl_->mu);
  impl_->pause_pages = on;
}

MdsServer::Released MdsServer::Release() {
  base::MutexLock g(impl_->mu);
  // The lists are swapped out first. A paused page executed below whose response still matches the
  // hold therefore lands in the fresh held list rather than being sent. Those pages also skip
  // TakenByFaults. The clear leaves the moved-from vectors definitely empty.
  auto held = std::move(impl_->held);
  impl_->held.clear();
  for (auto& h : held) impl_->SendTo(h.conn, h.frame);
  auto paused = std::move(impl_->paused);
  impl_->paused.clear();
  for (auto& r : paused) impl_->Execute(r);
  impl_->cv.NotifyAll();
  return Released{held.size(), paused.size()};
}

size_t MdsServer::HeldCount() const {
  base::MutexLock g(impl_->mu);
  return impl_->held.size() + impl_->paused.size();
}

// Waits until held plus paused reaches n, the server stops, or WaitUntil returns false at the
// deadline. The count is checked again afterwards, so reaching n on the last wake still returns
// true.
bool MdsServer::WaitHeld(size_t n, milliseconds timeout) {
  const auto deadline = base::DeadlineAfter(timeout);
  base::MutexLock lk(impl_->mu);
  while (!impl_->stopping && impl_->held.size() + impl_->paused.size() < n &&
         impl_->cv.WaitUntil(impl_->mu, deadline)) {
  }
  return !impl_->stopping && impl_->held.size() + impl_->paused.size() >= n;
}

std::vector<RequestLogEntry> MdsServer::RequestLog() const {
  base::MutexLock g(impl_->mu);
  return impl_->log;
}

void MdsServer::ClearLog() {
  base::MutexLock g(impl_->mu);
  impl_->log.clear();
}

// The whole log is scanned, including entries from before the call, and the earliest match is
// returned. Use ClearLog first to wait only for new requests. Because timedOut starts false, the
// first scan happens before any wait, and one final scan follows a timeout.
std::optional<RequestLogEntry> MdsServer::WaitRequest(const Match& m, milliseconds timeout) {
  const auto deadline = base::DeadlineAfter(timeout);
  base::MutexLock lk(impl_->mu);
  for (bool timedOut = false;; timedOut = !impl_->cv.WaitUntil(impl_->mu, deadline)) {
    for (const auto& e : impl_->log) {
      if (Matches(m, e.op, e.key, e.end, e.endpoint, e.from, e.flags)) {
        return e;
      }
    }
    if (impl_->stopping || timedOut) {
      return std::nullopt;
    }
  }
}

}  // namespace quorix::platform::fendrake::mds
