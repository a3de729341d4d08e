// The invariants that hold the system up, as the fault runs of scripts/chaos check them: each is
// decided here, in one place, from what a run sees of the cluster: samples of the stored state,
// the recorder scripts' records of the script runs (harness::ScriptRecord) and the run's own
// steps.
//
// 1. Placed once: at every sampled moment a resource id is in one place only: registered on one
//    node, on its way in one transition, or in the broken list; and every resource that the run
//    expects is in one of them.
// 2. Started only after the cut-off: a "relocate" of a resource starts on a node only when every
//    other node on which the resource may still run has been cut off since it got it. A resource
//    may run on a node from the start of a "relocate" of it there that succeeded (counted from
//    its start, so that a relocation whose node was cut off while it ran does not count; one that
//    failed, or was killed, leaves no copy) and from the run's own `add` of it there. What runs on
//    a node ends when the node is cut off: its daemon killed by the run (a crash, a reboot), a
//    "revoke" of the storage client it runs with when the revoke ends, or its own "fence"
//    (EVENT=FENCE) succeeded. A node runs with the storage client it started with until the run
//    gives it a new one (NewClient: a reboot, which ends every client it had), or its storage is
//    mounted anew (Remounted: that mount's client ended in order, its key deleted, and the new
//    client takes its place), and with a second one beside it from when the run gives it one
//    (SecondClient: a second mount of the storage, or a new mount made before the old one ends).
//    A client ends on its own as real ones do (ClientEnded): one whose key expired may still hang
//    with what it ran, so the node runs with it until a reboot, however many clients come after
//    it; one whose key was deleted ended in order and runs nothing from then on. What runs on a
//    node may run with any client it runs with, whatever it ran with when it got the resource: a
//    revoke cuts the node off once every client it runs with at that moment was revoked since it
//    got the resource, also a client whose heartbeat ended first; a revoke of a client it ran
//    with earlier cuts nothing off, unless it runs with none (every client ended in order or by a
//    new one that ended in order too). A leave cuts nothing off either: what a node
//    runs when it leaves, and what it starts afterwards, still counts. So a resource that became
//    broken on a node that still runs it, and is then placed by `cleanup-broken`, breaks the
//    invariant until that node is cut off; so does the second of two relocations whose first was
//    not undone by a cut-off, also when its node left meanwhile.
// 3. Failed over: a node that is down (its heartbeat ended: crashed, its daemon not running, or
//    cut off from the store with its daemon running on, which the master cannot tell apart) has
//    its resources moved off it (none registered on it, none on its way to it) or broken within a
//    bound of the last moment at which the HA master could have been held back from it: the
//    node's loss, or any later step of the run that starts the master's settling time or the
//    master itself anew (any node lost or back, a daemon stopped or started, a new storage master,
//    a new LOCKOUT_THRESHOLD, a master loop that an error of the store ended), the end of a
//    lockout, the end of the node's suspension, or the end of a hold that the run put on its crash
//    handling on purpose (a script made to fail or to wait), plus the wait before the master's
//    next attempt when the run says so (a handling that failed before: it stays "pending" with its
//    resources until its "revoke" succeeds). No failover is due while a lockout holds (one stored
//    in the state, or as many nodes without a heartbeat as LOCKOUT_THRESHOLD: the master counts no
//    more than that), except for a node that the master released before the lockout began: its
//    handling goes on. Nor is one due for a node that is suspended, held, or not registered. The
//    run derives the bound from the faults it drew.
// 4. No false crash, decided per storage client and per release: a "revoke" of client C of node N
//    (and a "fence", EVENT=FENCE, of N, for the client N runs with) starts only when C's heartbeat
//    had ended at least the settling time before (lost and not back, or replaced by a new client
//    for good: a reboot, a storage mounted anew), or when the master released N (its "node crash"
//    record, or a sample showing N "pending") while C's heartbeat was ended, or while the key in
//    use of N (the client it runs with) had expired and C is a second client, which no record of
//    N names (such a node counts as lost, and every client it may run with is cut off, the live
//    one too): a handling the master began rightly may go on after the node is back. A client
//    that ended in order (its key deleted) runs nothing: a revoke of it is harmless (it holds a
//    failover back only if it fails, which invariant 3 finds). A node comes back from a crash
//    with a new client, as from a reboot; a node let in again after a cut comes back with the
//    client it had, whose loss then excuses nothing; the span a storage mounted anew is without
//    a heartbeat ends the old client only; a second client's heartbeat ends on its own, and when
//    the key in use is deleted while a second client is live, the node is up with that one (its
//    revoke is false). A daemon stopped or killed while its storage client lives on ends no
//    heartbeat. The master takes a loss for a crash only once the set of lost nodes has stayed
//    unchanged for the settling time, so a revoke sooner after the end did not come from it.
// 5. A lockout holds: when as many nodes as LOCKOUT_THRESHOLD are lost for certain by the
//    master's rule (registered, not suspended: without a heartbeat and none of them released
//    before, or up with nothing but second clients that its last crash handling revoked, which
//    no record of it names), a sample shows a lockout stored by the lockout's deadline, unless
//    enough of them are back by then: from the moment as many were lost (or the last step that
//    started the master's settling anew; a new master's start adds its time), the settling time,
//    a heartbeat's TTL (a cut node's key expires that much later), a sampling margin and what the
//    faults drawn hold the master's main task back with (the lockout bound); a node whose key in
//    use expired counts however many second clients of it are live (whose key in use was deleted
//    beside a live one is up with that one). The run keeps such nodes down until a sample shows the
//    lockout or its deadline passed. A lockout stored ends once fewer nodes are lost than
//    LOCKOUT_THRESHOLD (a soft one) or none (any, with a threshold above 0), by the lockout bound
//    of the last step that could change that (a return, a new threshold, a new master's start; no
//    master runs while the daemon of a node that is up is stopped). The master releases no node
//    once it has counted as many lost (its records of their losses, a second before its crash
//    processor's batch: what it learns late, a cut node's expiry or an event its busy main task
//    takes late, it may release rightly before; a node it released before counts while it is
//    down, as the master counts it); no node is released while a lockout is stored (the samples just before and just after
//    its release show one); and a lockout begins only for as many nodes lost: within the lockout
//    bound plus the soft lockout period before the first sample that shows it, and after the last
//    sample that showed the lockout before it, as many nodes as LOCKOUT_THRESHOLD (the lowest it
//    had meanwhile) were lost together by the master's rule for at least the settling time:
//    without a heartbeat, "pending" in a sample, or up with a client that a "revoke" cut off
//    (until a new client replaces it); a node up with a client no revoke cut off counts for
//    nothing, whether or not its daemon has recorded the client.
// 6. Handled once: once a sample shows a node that the run keeps down "ok" with the clients of
//    its crash ("crash_client_ids", the one it runs with among them) after the master released it
//    during this loss, no "revoke" of those clients starts and the master does not release it
//    again (which writes a second reboot request) until it is back.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/time.h"
#include "tests/harness/harness.h"

namespace quorix::e2e {

class Invariants {
 public:
  // A node of the run: its host name, its node id and its storage client's id (what "revoke" is
  // given).
  struct Node {
    std::string hostname, id, client;
  };
  // `start` is the time that the texts count from; `settle` is the master's settling time, less
  // the run's own delay in taking the moment of a step; `soft` is SOFT_LOCKOUT_PERIOD.
  Invariants(base::Time start, const std::vector<Node>& nodes, base::Duration settle, base::Duration soft);
  // What a new master's start may take (its daemon's start and first reads, the storage master's
  // change delay), beyond the settling time: the lockout's deadline after one.
  static constexpr base::Duration kMasterStart = 10 * base::Second;

  // The run's own steps, by host name: the tool's `add` of the resource on the node began at
  // `at` and succeeded; the node's daemon was killed (its scripts with it).
  void Added(const std::string& resource, const std::string& node, base::Time at);
  void Killed(const std::string& node, base::Time at);

  // The node rebooted at `at` with a new storage client: from then on it runs with that one alone,
  // and only a revoke of it cuts the node off; every old client's heartbeat has ended for good.
  void NewClient(const std::string& node, const std::string& client, base::Time at);
  // The node's storage was mounted anew at `at`: the client it runs with ended in order (its key
  // deleted) and the new one takes its place; its second clients stay as they are.
  void Remounted(const std::string& node, const std::string& client, base::Time at);
  // The node runs with a second storage client from `at` on, beside the one it runs with (a second
  // mount of the storage, or a new mount made before the old one ends), its heartbeat live; no
  // record of the node names it.
  void SecondClient(const std::string& node, const std::string& client, base::Time at);
  // A client's heartbeat ended at `at` on its own: its key expired (the node may still run with
  // it) or was deleted (it ended in order and runs nothing). The end of the key in use that
  // leaves the node without a live client is its HeartbeatLost; a deletion of it while a second
  // client is live leaves the node up with that one. ClientBack: a second client's heartbeat is
  // live again.
  enum class Ending { Expired, Deleted };
  void ClientEnded(const std::string& node, const std::string& client, base::Time at, Ending how);
  void ClientBack(const std::string& node, const std::string& client, base::Time at);

  // The run's steps for 3 to 6, by host name: the heartbeat of the client the node runs with
  // ended (a crash, a cut) or is kept again; its daemon stopped without being cut off (in order,
  // or killed while its storage client lives on) or started again (Killed stops it as well). Each
  // starts the master's settling time anew for every node.
  void HeartbeatLost(const std::string& node, base::Time at);
  void HeartbeatBack(const std::string& node, base::Time at);
  void Stopped(const std::string& node, base::Time at);
  void Started(const std::string& node, base::Time at);
  // Another step that starts the master anew (a new storage master), and a new LOCKOUT_THRESHOLD
  // (2 at the start).
  void Unsettled(base::Time at);
  void LockoutThreshold(int threshold, base::Time at);
  // What the HA master's daemons logged: a master loop ended with the error at `at` (its guard's
  // record), and the master released the node at `at` (its "node crash" record: the node is
  // "pending", its reboot request written). A loop that an error of the store ended (a request
  // answered with an error, a failed watch) starts the master anew; one that ended for anything
  // else starts nothing: a master that keeps ending, for a value that does not decode, must fail
  // nodes over all the same.
  void MasterEnded(base::Time at, const std::string& error);
  void Released(const std::string& node, base::Time at);
  // And: the master took the node's loss into its count at `at` (its record: the node's heartbeat
  // expired or was deleted, it was down at the master's start, or lost when it was resumed); its
  // crash processor released the nodes as one batch at `at` (decided as the settling time ended;
  // each node's "node crash" follows once the main task takes the batch). One text per node of the
  // batch that the master had counted lost with others, as many as LOCKOUT_THRESHOLD in all
  // (invariant 5).
  void Counted(const std::string& node, base::Time at);
  std::vector<std::string> Batch(const std::vector<std::string>& nodes, base::Time at);
  // The run holds the node's crash handling back on purpose (a script made to fail or to wait),
  // and lets it go at `at`; the master's next attempt may come up to `nextTry` later (a handling
  // that failed waits before it is tried again).
  void Hold(const std::string& node);
  void Release(const std::string& node, base::Time at, base::Duration nextTry = base::Duration::zero());

  // Invariant 1 on one sample of the state: one text per fault (none: it holds).
  std::vector<std::string> PlacedOnce(const nlohmann::json& state, const std::set<std::string>& expected) const;

  // Invariant 2 over the records written so far (the whole list, in the order written) and the
  // steps: one text per "relocate" that started while another node might still run the resource.
  // A relocation whose outcome is not recorded yet counts once it is.
  std::vector<std::string> StartedAfterCutOff(const std::vector<harness::ScriptRecord>& records) const;

  // Invariants 3 and 5 on a sample of the state taken at `now`, which also tells of the lockouts
  // stored, the nodes suspended, pending and handled since the last sample (samples come often: a
  // lockout or suspension seen ends no sooner than the first sample without it): one text per node
  // that stays down past the bound without being failed over, once per loss; one per set of lost
  // nodes that no sample showed a lockout for within the bound; one per release between two
  // samples that show a lockout stored. A release is judged once a sample after it comes.
  // `lockoutBound` is the lockout bound of invariant 5 (none: `bound`).
  std::vector<std::string> FailedOver(const nlohmann::json& state, base::Time now, base::Duration bound,
                                      std::optional<base::Duration> lockoutBound = std::nullopt);
  // The deadline of a lockout that is due (invariant 5) and that no sample has shown yet, or none;
  // and that of the end of a lockout stored that is due to end and has not, or none.
  std::optional<base::Time> LockoutDue() const;
  std::optional<base::Time> LockoutEndDue() const;
  // The moment past which the node breaks invariant 3 unless it is failed over by then, as the
  // steps and the last sample leave it (whatever the state holds of the node), or none: the node's
  // heartbeat is not ended, or no failover is due (a lockout, a hold, a suspension).
  std::optional<base::Time> Due(const std::string& node, base::Duration bound) const;

  // The faults' share of the bound of invariant 3 (the run adds what a failover takes without
  // them). The run armed a hang of `d` on the node's script at `at` (its next run there hangs),
  // or took the hangs of that script back at `at` (the script written anew); it delayed requests
  // for `d` in all. (The errors it has the store answer count where they end a master loop:
  // MasterEnded.)
  void Hang(const std::string& node, const std::string& script, base::Duration d, base::Time at);
  void Unhang(const std::string& node, const std::string& script, base::Time at);
  void Delayed(base::Duration d);
  // What they add to the bound by the records so far: each hang whose script started on its node
  // while it was armed (the recorder's record of it; a hang that never ran adds nothing), and each
  // delay.
  base::Duration Added(const std::vector<harness::ScriptRecord>& records) const;
  // The hangs armed whose script has not started since: how much later than usual a script of a
  // crash handling may start.
  base::Duration Armed(const std::vector<harness::ScriptRecord>& records) const;

  // Invariant 4 over the records written so far: one text per "revoke" or "fence" that started
  // while neither the client's heartbeat had ended at least the settling time before nor the
  // master had released its node while it was ended.
  std::vector<std::string> NoFalseCrash(const std::vector<harness::ScriptRecord>& records) const;
  // Invariant 5's last rule over the samples so far and the records: one text per lockout that a
  // sample showed first while fewer nodes than LOCKOUT_THRESHOLD were lost together for the
  // settling time within its window.
  std::vector<std::string> NoFalseLockout(const std::vector<harness::ScriptRecord>& records) const;
  // Invariant 6 over the records written so far: one text per "revoke" of a handled node's crash
  // clients and per release of it, while the run keeps it down.
  std::vector<std::string> HandledOnce(const std::vector<harness::ScriptRecord>& records) const;

 private:
  // A span of time; an open one lasts while `until` is none.
  struct span {
    base::Time from;
    std::optional<base::Time> until;
  };
  // A storage client of a node: since when the node runs with it (and until when: a new client
  // replaced it, or it ended in order), the spans in which its heartbeat was ended (once it no
  // longer runs, the last one never ends), whether it came as a second client beside the one the
  // node runs with (no record of the node names it), since when it is the one the node runs with
  // (its key in use; none: a second client still), and whether it ended in order.
  struct client {
    std::string id;
    base::Time from;
    std::optional<base::Time> until;
    std::vector<span> ended;
    bool second = false;
    std::optional<base::Time> inUse;
    bool deleted = false;
  };
  // A sample showed the node handled ("ok" with these crash clients) at `from` while it was down,
  // until it was back.
  struct handled {
    span during;
    std::set<std::string> clients;
  };
  // What the run did to one node, and what the master did with it, for 3 to 6.
  struct life {
    std::optional<base::Time> lost, stopped;  // since when its heartbeat is ended / its daemon not running
    std::vector<span> losses;                  // the spans in which its heartbeat was ended
    std::vector<client> clients;               // the last that is no second client: the one it runs with
    std::vector<base::Time> releases;          // the master's "node crash" records
    std::vector<span> pending;                 // runs of samples that showed it "pending"
    std::optional<base::Time> released;        // the first release seen since its heartbeat ended
    std::optional<base::Time> counted;         // since when the master counts it lost (this loss)
    std::optional<base::Time> back;            // its heartbeat's last return
    std::string status;                        // in the last sample (empty: not registered)
    std::set<std::string> crashClients;        // its "crash_client_ids" in the last sample
    std::vector<handled> handledAt;
    std::optional<base::Time> from;  // the end of its last suspension or hold (and the next try's wait)
    bool held = false, suspended = false;
  };
  // A set of lost nodes that needs a lockout (invariant 5).
  struct lockoutDue {
    std::set<std::string> nodes;
    base::Time deadline;
    bool shown = false, reported = false;
  };
  // Records a change of the node's heartbeat or daemon at `at`.
  void changed(const std::string& node, base::Time at, const std::function<void(life&)>& change);
  // The storage client the node runs with at `at` (its second clients aside), and every client it
  // runs with then.
  std::string clientAt(const std::string& node, base::Time at) const;
  std::vector<std::string> runsWith(const std::string& node, base::Time at) const;
  // The client the node runs with now (its second clients aside).
  static client& current(life& l);
  static const client* findClient(const life& l, const std::string& id);
  // Whether a client's heartbeat is live now.
  static bool live(const client& c) { return !c.until && (c.ended.empty() || c.ended.back().until); }
  // Whether the node's live second clients (there is one) were all revoked by its last crash
  // handling (the sample's crash clients): without the key in use it is lost for certain then,
  // whatever released it before.
  static bool revokedSecondsOnly(const life& l);
  // How many nodes the master's rule counts as lost at `at` (invariant 5), by the records of the
  // revokes that ended (client -> their ends), and which.
  std::vector<std::string> countedAt(base::Time at, const std::map<std::string, std::vector<base::Time>>& revoked) const;
  // Whether the node's client (by id) had its heartbeat ended at `at` (and since when).
  std::optional<base::Time> endedAt(const life& l, const std::string& client, base::Time at) const;
  // Whether a "revoke" of the client, or a "fence" of the node running with it, at `at` is excused
  // (invariant 4).
  bool excused(const life& l, const std::string& client, base::Time at) const;
  // Records a step that starts the master's settling time anew, and one that starts the master.
  void unsettle(base::Time at);
  // How many nodes are without a heartbeat, and whether a failover may be held back by a lockout.
  int lost() const;
  bool lockedOut() const { return lockout_ || lost() >= threshold_; }

  // Seconds since the start, for the texts.
  std::string since(base::Time t) const;
  // The host name of the node with the id (the id itself when no node has it).
  std::string hostOf(const std::string& id) const;

  base::Time start_;
  base::Duration settle_, soft_;
  std::map<std::string, std::string> hostOfId_, hostOfClient_;
  // By resource: the nodes it was added on, and when.
  std::map<std::string, std::vector<std::pair<std::string, base::Time>>> added_;
  // By node: the moments at which its daemon was killed.
  std::map<std::string, std::vector<base::Time>> ends_;
  std::map<std::string, std::string> idOfHost_;
  std::map<std::string, life> lives_;  // by host name
  base::Time unsettled_;               // the last step that started the master's settling anew
  std::optional<base::Time> restarted_;  // the last that started the master anew (after the start)
  base::Time lockoutUntil_;            // the last sample at which a lockout held back failovers
  std::optional<base::Time> lockoutFrom_;  // since when one does
  int threshold_ = 2;                   // LOCKOUT_THRESHOLD
  std::vector<std::pair<base::Time, int>> thresholds_;  // each LOCKOUT_THRESHOLD since the start, from when
  bool lockout_ = false;                // a lockout was stored at the last sample
  std::optional<lockoutDue> lockoutDue_;
  // Since when the stored lockout is due to end (invariant 5), and whether its staying was reported.
  std::optional<base::Time> endDue_, endDeadline_;
  bool endReported_ = false;
  // The samples so far (their time, and whether they showed a lockout stored), and the releases
  // still to be judged against them (node, time).
  std::vector<std::pair<base::Time, bool>> samples_;
  std::vector<std::pair<std::string, base::Time>> unjudged_;
  // The lockouts that began: the last sample without one, the first with it, the lockout bound
  // then, and the last sample that showed a lockout before (none: no lockout was shown before).
  struct lockoutBegan {
    base::Time before, shown;
    base::Duration bound;
    std::optional<base::Time> after;
  };
  std::optional<base::Time> lastShown_;  // the last sample that showed a lockout stored
  std::vector<lockoutBegan> lockoutsBegan_;
  std::set<std::pair<std::string, int64_t>> overdue_;  // the losses reported by FailedOver (node, its loss in ns)
  // The hangs armed: on the node's script, from `from` until taken back.
  struct hang {
    std::string node, script;
    base::Duration time;
    base::Time from;
    std::optional<base::Time> until;
  };
  std::vector<hang> hangs_;
  // Whether the hang's script started while it was armed.
  static bool began(const hang& h, const std::vector<harness::ScriptRecord>& records);
  base::Duration delayed_{0};
};

}  // namespace quorix::e2e
