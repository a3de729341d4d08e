// A cluster of quorix nodes on one machine, for tests that run the real programs.
//
// One `fendrake-mds` serves one metadata server (MDS) per node; the first node's MDS is the master
// at the start. Each node is a mount and host-name namespace (made with unshare, held by a keeper
// process) that sees its own:
//   /etc/quorix, /etc/fendrake (host id; the cluster file with the node's own local address),
//   /var/log/quorix, /var/run/quorix, /var/cache/quorix, /usr/share/quorix (recorder scripts),
//   /tmp, /usr/bin/fendrake (a stand-in printing fixed text),
// and a tmpfs mounted with the source "fendrake://<cluster>" whose ".kestrand.info/clientid" holds
// the node's storage client id. The entries of the host's /tmp that hold the programs or the
// harness's directory (a build tree or a clone below /tmp) are seen at the same paths in the
// node's /tmp. The node's storage client is stood in for by the server's keep-alive of its
// heartbeat key (`fendrake-mdsctl heartbeat`). Its daemon runs inside the namespace under a
// supervisor that, like the service manager, kills the scripts the daemon left when it ends and
// starts it again when it ended with a failure; its readiness notifications arrive on a socket of
// the harness.
//
// Each cluster runs a report server on the host's loopback address (the nodes share the host's
// network) and stores, before any node is set up, the global configuration with that server as
// PROBLEM_REPORT_SERVER_URL: the problem reports of its daemons are uploaded there and nowhere
// else, and a test reads them from Reports().
//
// Everything lives under one temporary directory (below $QUORIX_HARNESS_TMP, or /var/tmp, which
// the nodes share with the host) that is removed at the end. Every process the harness starts dies with the thread that
// started it, and a namespace's mounts go with its last process, so a test that is killed leaves
// no mount behind. Node addresses are 127.X.Y.N with X.Y random per cluster, so clusters of tests
// that run at the same time do not meet. Needs root.
//
// Threads: a Cluster and its nodes are used by the test's own thread; each node's supervisor has
// a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/time.h"
#include "pkg/keyvalue/keyvalue.h"
#include "pkg/problemreport/testserver/report_server.h"
#include "pkg/quorix/proto/global_config.h"

namespace quorix::harness {

// Where the programs under test are.
struct Programs {
  std::string monitor;  // quorix-monitor
  std::string tool;     // quorix
  std::string mds;      // fendrake-mds
  std::string mdsctl;   // fendrake-mdsctl
};

// Waits until pred holds, asking it about every 20 ms, for at most `timeout`; true when it held.
bool Eventually(const std::function<bool()>& pred, base::Duration timeout);

// The end of a command the harness ran: its exit status (128 + the signal when one ended it) and
// its standard output and error.
struct CommandResult {
  int status = -1;
  std::string out, err;
};

// Runs a program to its end with PATH only as its environment and /dev/null as its input; its
// outputs are kept in files of dir while it runs (of this run only: several may run at once).
CommandResult Run(const std::vector<std::string>& argv, const std::string& dir);

// One run of a script as its recorder saw it.
struct ScriptRun {
  std::string name;                         // the script's file name
  std::vector<std::string> args;
  std::map<std::string, std::string> env;   // the environment it ran with
  base::Time at;                            // when the harness read it first (not exact)
};

// The start of a script run, as its recorder wrote it into the cluster's list of script starts.
struct ScriptStart {
  std::string node;      // the host name of the node that ran it
  std::string name;      // the script's file name
  std::string event;     // its EVENT, or "-"
  std::string resource;  // its RESOURCE, or "-"

  bool operator==(const ScriptStart&) const = default;
};

// A line of the cluster's list of script runs: the start or the end of a run, as its recorder
// wrote it, or a mark that a script wrote itself ("<node> <name> <event> <resource>").
struct ScriptRecord {
  enum class Kind { Start, End, Mark };
  Kind kind = Kind::Mark;
  std::string node, name, event, resource;  // as in ScriptStart
  std::string client = "-";                 // its CLIENT_ID, or "-"
  int pid = 0;                              // the script's process (a start and its end share it)
  base::Time at;                            // when the recorder wrote the line (a mark: zero)
  int status = 0;                           // an end's exit status
};

class Cluster;

class Node {
 public:
  Node(Cluster& cluster, int index);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  int index() const { return index_; }
  const std::string& id() const { return id_; }            // the host id, 16 hex digits
  const std::string& address() const { return address_; }  // 127.X.Y.N
  const std::string& clientId() const { return clientId_; }
  const std::string& hostname() const { return hostname_; }
  // The node's directory in the harness; its files are seen inside the node at the fixed paths.
  const std::string& dir() const { return dir_; }
  // The metrics address the daemon is started with (address:9601).
  std::string metricsAddress() const;

  // Writes /etc/quorix/quorix.json (nothing is written by the harness otherwise).
  void WriteConfig(const std::string& json) const;
  // The local configuration with the storage cluster's settings; extra members are added to
  // the backend settings.
  void WriteDefaultConfig(const std::string& extraBackend = "") const;
  // Replaces a script under /usr/share/quorix (made executable). All scripts record themselves;
  // the "reboot" script also removes the boot marker, as a reboot empties /var/run.
  void WriteScript(const std::string& name, const std::string& body) const;

  // Starts the daemon with the cluster's name and the node's metrics address (plus extra
  // arguments); the supervisor starts it again whenever it ends with a status other than 0. When
  // the daemon has ended, however, the supervisor kills what is left of its processes (the
  // scripts it started).
  void StartDaemon(std::vector<std::string> extraArgs = {}, bool restartOnFailure = true);
  // Sends a signal to the running daemon; false when none runs.
  bool Signal(int signo);
  // Stops the supervisor's restarts, sends SIGTERM and waits (at most 30 s) for the daemon's end;
  // its exit status, or -1 when it did not end (it is killed then).
  int StopDaemon();
  // Kills the daemon (SIGKILL) without a restart.
  void KillDaemon();
  // The exit statuses of the daemon's runs so far (a signal's end counts as 128 + the signal).
  std::vector<int> Exits() const;
  // Waits (at most `timeout`) until the daemon has ended n times; true when it has.
  bool WaitForExits(size_t n, base::Duration timeout) const;
  bool Running() const;
  // The running daemon's process id, or -1.
  pid_t DaemonPid() const;

  // The node's storage client is replaced by a new one, as a reboot replaces it: its mount's
  // client-id file names the new client from now on, and the heartbeat calls below keep the new
  // client's key. The new client's id. With onMount false, the client-id file is removed instead,
  // as the new mount's is before the mount can answer, until ShowClientOnMount writes it (and
  // mounts the storage again first when Unmount ended the mount).
  const std::string& NewClient(bool onMount = true);
  void ShowClientOnMount() const;
  // The node's storage mount ends: the mount table no longer lists it until ShowClientOnMount. At
  // once, also while a read waits on it (that read stays with the old mount).
  void Unmount() const;
  // A file of the node's storage mount (a path below the mount point) stops answering, as on a
  // mount whose storage is out: it becomes a FIFO that no one writes, so that a read of it waits
  // in its open. The client-id file answers again with ShowClientOnMount (the reads that wait
  // then end); any other with a mount made anew (Unmount, then ShowClientOnMount).
  void HangOnMount(const std::string& file) const;
  // The storage client: starts or stops keeping its heartbeat key alive, or expires it now.
  void HeartbeatStart(int ttlSeconds = 10) const;
  void HeartbeatStop() const;
  void HeartbeatExpire() const;
  // Cuts the node's connections to the metadata servers (and stops its storage client's
  // heartbeat, which is cut off as well) / lets it in again (and restarts the heartbeat).
  void Cut() const;
  void Heal() const;

  // Runs the tool `quorix` with the arguments inside the node (its namespace, with PATH only as
  // its environment) and waits for its end.
  CommandResult Tool(const std::vector<std::string>& args) const;
  // The command line that runs the tool with the arguments inside the node.
  std::vector<std::string> ToolCommand(const std::vector<std::string>& args) const;

  // The daemon's log file (the current one) as text, and its records.
  std::string LogText() const;
  std::vector<nlohmann::json> Log() const;
  // The readiness notifications received so far.
  std::vector<std::string> Notifications();
  // The script runs recorded so far, in order; only those of the named script when given.
  std::vector<ScriptRun> Scripts(const std::string& name = "");
  // The text of the daemon's metrics endpoint, or an error.
  base::Result<std::string> Metrics() const;
  // The value of a metric line "name value" (labels included in the name), or none.
  std::optional<double> Metric(const std::string& name) const;

 private:
  friend class Cluster;
  void setup();
  void supervise(std::vector<std::string> argv, bool restart);
  void drainNotifications() REQUIRES(mu_);

  Cluster& cluster_;
  const int index_;
  std::string id_, address_, clientId_, hostname_, dir_;
  pid_t keeper_ = -1;
  int notifyFd_ = -1;
  std::vector<ScriptRun> scripts_;

  mutable base::Mutex mu_;
  std::vector<std::string> notifications_ GUARDED_BY(mu_);
  mutable base::CondVar cv_;
  pid_t daemon_ GUARDED_BY(mu_) = -1;      // the running daemon, or -1
  bool stopping_ GUARDED_BY(mu_) = false;  // no restart
  std::vector<int> exits_ GUARDED_BY(mu_);
  std::thread supervisor_;
};

class Cluster {
 public:
  struct Options {
    int nodes = 3;
    std::string name = "c1";
    Programs programs;
    // Extra lines of every node's cluster file (such as "connect_timeout_ms = 2000").
    std::string clusterFileExtra;
    // The directory below which the cluster's directory is made (empty: $QUORIX_HARNESS_TMP, or
    // /var/tmp).
    std::string parent;
    // Each node's /etc/quorix. Empty: a directory of the harness with the local configuration
    // for the cluster. Otherwise a copy of this directory (its mode included), as an install
    // that made it leaves a node, without a local configuration; when it does not exist, the
    // node has no /etc/quorix at all.
    std::string etcQuorixFrom;
    // Extra entries ("NAME=value") of every daemon's environment.
    std::vector<std::string> daemonEnvironment;
  };

  // Makes the directories, starts the metadata servers and the report server, stores the global
  // configuration (DefaultGlobalConfig) and sets up every node's namespace; a failure panics (the
  // test cannot go on).
  explicit Cluster(Options opts);
  // Stops every daemon, the namespaces and the servers and removes the directory.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const Options& options() const { return opts_; }
  const std::string& dir() const { return dir_; }
  Node& node(int index) { return *nodes_.at(index - 1); }  // 1-based
  std::vector<Node*> nodes();
  // The MDS id of a node (its index).
  int mdsOf(const Node& n) const { return n.index(); }

  // Runs `fendrake-mdsctl` with the arguments; its output, or an error with its standard error.
  base::Result<std::string> Ctl(const std::vector<std::string>& args) const;
  // Makes the node's MDS the master / takes it down / up again.
  void MakeMaster(const Node& n) const;

  // A key-value client of the harness itself (not of any node), made on first use.
  keyvalue::Interface& Client();
  // Registers the nodes in the stored cluster state (status "ok", the node's address, the given
  // annotations), replacing the state. `resources` gives some of them resources: node id ->
  // resource id -> path.
  void Register(const std::vector<Node*>& nodes, const std::map<std::string, std::string>& annotations = {},
                const std::map<std::string, std::map<std::string, std::string>>& resources = {});
  // The global configuration record that the cluster stores when it starts: the daemons'
  // defaults, with the cluster's report server as PROBLEM_REPORT_SERVER_URL.
  proto::GlobalConfig DefaultGlobalConfig() const;
  // Stores the global configuration record (its capabilities default to this build's). A stored
  // record replaces the defaults: its lockout threshold, soft lockout period and watchdog time-out
  // read as 0 when left 0, so start from DefaultGlobalConfig.
  void SetGlobalConfig(proto::GlobalConfig cfg);
  // The cluster's report server (on 127.0.0.1): what the daemons uploaded to it.
  const problemreport::testserver::ReportServer& Reports() const { return *reports_; }
  // The start of every script run on any node, in the order in which they started (each script's
  // recorder appends one line to one file of the cluster, below the directory that the nodes share
  // with the host). A script that writes lines "<node> <name> <event> <resource>" into
  // ScriptStartsFile() itself marks later moments of its run in the same order.
  std::vector<ScriptStart> ScriptStarts() const;
  // The same list with the recorders' ends of runs: every start and every end of a run that
  // ended by itself (one killed by a signal has none), with its time, process and exit status,
  // and the marks, in the order in which they were written.
  std::vector<ScriptRecord> ScriptRecords() const;
  std::string ScriptStartsFile() const;
  // Every key under the prefix with its decoded value (records under "/ha/quorix/" as JSON).
  std::map<std::string, std::string> Keys(const std::string& prefix);

 private:
  friend class Node;
  std::string clusterFile(const Node& n) const;

  Options opts_;
  std::string dir_;
  std::string subnet_;  // "127.X.Y."
  pid_t mds_ = -1;
  std::vector<std::string> mdsAddresses_;
  std::unique_ptr<problemreport::testserver::ReportServer> reports_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::shared_ptr<keyvalue::Interface> client_;
};

}  // namespace quorix::harness
