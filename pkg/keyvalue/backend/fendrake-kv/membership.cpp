// Membership of the metadata servers, read from the records they keep under "_/cluster".
#include <re2/re2.h>

#include <utility>

#include "pkg/base/json_read.h"
#include "pkg/base/task_group.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/keyvalue/backend/fendrake-kv/internal.h"

namespace quorix::keyvalue::fendrake_kv {

// Each of the three fields is read into out. The tests show that "{}" and "null" still decode: id
// becomes 0, and host and address stay empty.
base::Error DecodeJSON(const base::json::Value& j, mdsStatus& out) {
  return base::json::ObjectReader(j, "mdsStatus")
      .Read("id", out.Id)
      .Read("host_id", out.HostId)
      .Read("ipaddr", out.Address)
      .error();
}

namespace {

constexpr std::string_view kClusterPrefix = "_/cluster";
constexpr std::string_view kMasterKey = "_/cluster/master";

const RE2& reMemberKey() {
  // Only two key forms match: "_/cluster/master", or "_/cluster/<alnum>/mds/<alnum>" with nothing
  // after it. The one capture holds either "master" or the whole "<alnum>/mds/<alnum>" tail, and
  // getMdsStatus compares it with "master". Keys such as "_/cluster/a-b/mds/1" or
  // "_/cluster/master/x" fail the full match.
  static const RE2* const re = new RE2("^_/cluster/(master|[[:alnum:]]+/mds/[[:alnum:]]+)$");
  return *re;
}

// Decodes value into a fresh record that replaces out only on success.
base::Error unmarshal(std::string_view value, mdsStatus& out) {
  // A parse failure returns the parser's error, and out is left as it was.
  auto j = base::json::ParseDocument(value);
  if (!j.has_value()) {
    return j.error();
  }
  mdsStatus s;
  if (base::Error err = base::json::Decode(j->root(), s)) {
    return err;
  }
  out = std::move(s);
  return {};
}

// ---- member watcher -------------------------------------------------------------------------

// Its task runs in a task group of its own, whose context ends only with Close.
class memberWatcher final : public MemberWatcher {
 public:
  // The store watcher is made from kv once, here, under ctx. Watch later uses it for its single
  // GetAndWatch.
  memberWatcher(const base::Context& ctx, KV* kv)
      : w_(kv->NewWatcher(ctx)),
        log_(logging::NewComponentWithInitMsg("member_watcher", this, ctx)) {}
  // Closing here joins the task before w_, members_ and the channels are destroyed.
  ~memberWatcher() override { Close(); }

  base::Chan<MemberEvent> Chan() override { return eventch_; }
  base::Chan<base::Error> Error() override { return errorch_; }

  // Also returns at once when Watch never succeeded.
  void Close() override {
    // Stopping the task group first means run has returned, or never started, before w_ is closed
    // and dropped.
    tasks_.Stop();
    if (w_) {  // the task has ended (or never ran): nobody else touches w_
      w_->Close();
      w_.reset();
    }
  }

  base::Error Watch() override {
    // Start fails in two cases. A second Watch panics. A Watch after Close returns Canceled, and
    // w_ is never used.
    if (!tasks_.Start(base::Context::Background())) {
      if (tasks_.Started()) {
        base::Panic("member watcher started twice");
      }
      return base::Canceled();  // closed before it started
    }
    // One call returns every record under the prefix along with a queue of the changes that
    // follow. A failure is returned as it is, not passed through handleError.
    auto r = w_->GetAndWatch(kClusterPrefix, {WithPrefix()});
    instrumentation::IncKVRequests("get", r.has_value() ? base::Error() : r.error());
    if (!r.has_value()) {
      return r.error();
    }
    instrumentation::IncKVRequests("watch", base::Error());
    log_.Debug("start");
    tasks_.Go([this, range = std::move(r->Range), events = r->Events] { run(range, events); });
    return {};
  }

 private:
  // Applying the whole initial range before the first snapshot makes that snapshot independent of
  // record order. After that, each queue event is followed by exactly one snapshot, except watch
  // errors.
  void run(const RangeResult& range, const base::Chan<KeyWatchEvent>& events) {
    const base::Context done = tasks_.ctx();  // ends with Close
    for (const auto& kv : range.Kvs) {
      processKey(kv.Key, kv.Value);
    }
    // The first snapshot is sent even for an empty store. It is then the zero event.
    if (sendEvent(done)) {
      for (;;) {
        base::Received<KeyWatchEvent> r = events.Receive(done);
        if (r.done()) {
          break;
        }
        // The task then idles until Close ends done, so no further snapshots or errors come.
        if (r.closed()) {
          // A closed queue delivers nothing more.
          done.Done().Wait();
          break;
        }
        const KeyWatchEvent& ev = *r.value;
        // A watch error goes only to the error channel. members_ is unchanged and no snapshot
        // follows.
        if (ev.Type == WatchError) {
          if (!sendError(done, ev.Error)) {
            break;
          }
          continue;
        }
        if (ev.KV.has_value()) {
          const KeyValue& kv = *ev.KV;
          log_.WithField("event", String(ev.Type))
              .WithField("key", kv.Key)
              .WithField("value", kv.Value)
              .Debug("key event");
          // Deletions decode the value the event carries. Deleting "_/cluster/master" therefore
          // drops the member whose id is in that record, even when its own mds key still exists.
          if (ev.Type == KeyDeleted || ev.Type == KeyExpired) {
            deleteKey(kv.Key, kv.Value);
          } else if (ev.Type == KeyPut) {
            processKey(kv.Key, kv.Value);
          }
        }
        // A snapshot follows every event with a value, including keys that don't match and values
        // that don't decode.
        if (!sendEvent(done)) {
          break;
        }
      }
    }
    stop();
  }

  void processKey(const std::string& key, const std::string& value) {
    // The record is ignored when the key doesn't match or the value doesn't decode.
    auto s = getMdsStatus(key, value);
    if (!s.has_value()) {
      return;
    }
    MemberStatus status = MemberStatusFollower;
    // Every master record starts a new epoch, even an identical one: the initial master record
    // gives epoch 1, and the same record put again gives epoch 2. The demotion loop keeps at most
    // one leader.
    if (s->master) {
      epoch_++;
      for (auto& [id, m] : members_) {
        if (id != s->Id && m.Status == MemberStatusLeader) {
          m.Status = MemberStatusFollower;
        }
      }
      status = MemberStatusLeader;
    } else if (auto it = members_.find(s->Id);
               it != members_.end() && it->second.Status == MemberStatusLeader) {
      // A plain mds record for the current leader keeps it leading. For example, a new address for
      // the leader h1 leaves h1 as Leader and the epoch as it was.
      status = MemberStatusLeader;
    }
    // The entry is replaced whole, so endpoint and node id always come from the latest record.
    Member m;
    m.Endpoints = {s->Address};
    m.Status = status;
    m.NodeId = s->HostId;
    members_[s->Id] = std::move(m);
  }

  void deleteKey(const std::string& key, const std::string& value) {
    if (auto s = getMdsStatus(key, value)) {
      members_.erase(s->Id);
    }
  }

  MemberEvent snapshot() const {
    MemberEvent e;
    // With no members the event keeps its defaults, including epoch 0, even when epoch_ is higher.
    if (members_.empty()) {
      return e;
    }
    e.Epoch = epoch_;
    // Members come out in id order, as cloned copies, so the task's map is never shared.
    for (const auto& [id, m] : members_) {
      e.Members.push_back(m.Clone());
    }
    return e;
  }

  // Hand-offs: true when the receiver took it, false when Close came first.
  bool sendEvent(const base::Context& done) { return eventch_.Send(done, snapshot()); }
  bool sendError(const base::Context& done, const base::Error& err) {
    return errorch_.Send(done, err);
  }

  // This runs on the task once it leaves its loop. Close can also close w_ again afterwards.
  void stop() {
    w_->Close();
    log_.Debug("stop");
  }

  std::unique_ptr<Watcher> w_;
  std::map<uint64_t, Member> members_;  // by MDS id; only the task touches it
  // This counter only ever grows; deletions never lower it.
  int64_t epoch_ = 0;
  // Both channels are unbuffered. Every Send waits for a receiver or for Close, so a consumer that
  // stops reading holds the task.
  base::Chan<base::Error> errorch_{0};
  base::Chan<MemberEvent> eventch_{0};
  logging::Entry log_;
  base::TaskGroup tasks_;  // last: its task is joined before the other members go
};

class membership final : public Membership {
 public:
  explicit membership(KV* kv) : kv_(kv) {}

  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override {
    // Only the master key is read. Its first record that decodes supplies the leader's host id and
    // the record's generation.
    auto r = kv_->Get(ctx, kMasterKey);
    instrumentation::IncKVRequests("get", r.has_value() ? base::Error() : r.error());
    if (!r.has_value()) {
      // The error goes through handleError. For a network failure, the tests show this yields an
      // Error that needs a restart.
      return base::Fail(handleError(r.error()));
    }
    for (const auto& kv : r->Kvs) {
      if (auto s = getMdsStatus(kv.Key, kv.Value)) {
        return keyvalue::ClusterStatus{s->HostId, kv.Generation};
      }
    }
    // With no master record, or none that decodes, the result is an empty leader id and generation
    // 0.
    return keyvalue::ClusterStatus{};
  }

  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override {
    // kv_ is not owned. Each watcher takes its own store watcher from it.
    return std::make_unique<memberWatcher>(ctx, kv_);
  }

 private:
  KV* kv_;
};

}  // namespace

std::optional<mdsStatus> getMdsStatus(std::string_view key, std::string_view value) {
  std::string which;
  // Keys that don't match return nothing and log nothing.
  if (!RE2::FullMatch(key, reMemberKey(), &which)) {
    return std::nullopt;
  }
  mdsStatus s;
  if (base::Error err = unmarshal(value, s)) {
    // The bare entry carries no component field, as the tests check.
    logging::Entry().Error(err.text());
    return std::nullopt;
  }
  s.master = which == "master";
  return s;
}

std::unique_ptr<Membership> newMembership(KV* kv) { return std::make_unique<membership>(kv); }

}  // namespace quorix::keyvalue::fendrake_kv
