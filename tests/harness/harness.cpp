/*
 * Builds a cluster of test nodes on the local host around a fendrake-mds process and runs the
 * monitor daemon on each node. The Cluster constructor starts the mds, waits for its ready file
 * and stores the global configuration through its own key-value client. Only after that does it
 * set up each Node: a directory, recorder scripts, a readiness socket, and a mount and UTS
 * namespace held by a keeper shell that commands enter with nsenter. StartDaemon hands the daemon
 * to a supervisor thread that restarts it like a service manager. Its state (pid, exit list, stop
 * flag, notifications) is shared with the other methods under mu_. Run, the log, script-record and
 * metrics readers, and Keys let tests observe all of it.
 */
#include "tests/harness/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <fmt/core.h>

#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/keyvalue/client/client.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/base/json_read.h"
#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/keys.h"
#include "pkg/quorix/proto/state.h"
#include "tests/harness/daemon_log.h"

namespace quorix::harness {

namespace fs = std::filesystem;

namespace {

// Never returns, so every setup failure in this file stops the test at the point it is found
// rather than being passed back.
[[noreturn]] void fail(const std::string& what) { base::Panic("harness: " + what); }

// Replaces the file at once (a script that runs meanwhile goes on with its old text; one that
// starts finds the old or the new one whole).
void writeFile(const std::string& path, const std::string& data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  // The data goes to a sibling file that rename then puts in place; the rename swaps whole files
  // because both paths are in the same directory.
  const std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << data;
    if (!f) fail("cannot write " + tmp);
  }
  // The mode is set before the rename, so the final path never shows the file with the default
  // mode, for example a script that is not yet executable.
  fs::permissions(tmp, mode);
  fs::rename(tmp, path);
}

// Starts a program; the child dies with the thread that started it (or at once when that thread
// is already gone). Its standard output and error go to the given descriptors (or /dev/null),
// its standard input is /dev/null, it gets its own process group, no signal is blocked or
// caught, and only `env` is its environment.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out = -1, int err = -1) {
  // The argument and environment arrays are built before fork, because the child must not
  // allocate.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // Opened with O_CLOEXEC in the parent; the dup2 copies in the child do not carry that flag, so
  // they survive execve as descriptors 0 to 2.
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Taken before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG was in
  // place.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, no death signal will ever come, so the child gives up at
    // once.
    if (::getppid() != parent) ::_exit(127);
    ::setsid();  // a session of its own, which its descendants keep (a group of its own too)
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Handlers are reset for every signal; SIGKILL and SIGSTOP cannot be changed and simply fail
    // here.
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::dup2(devnull, 0);
    ::dup2(out >= 0 ? out : devnull, 1);
    ::dup2(err >= 0 ? err : devnull, 2);
    // A failed chdir ends the child with the same status 127 as a failed execve.
    if (::chdir("/") != 0) ::_exit(127);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(devnull);
  return pid;
}

// Shell convention: exit(3) gives 3, death by SIGKILL (9) gives 137, and any other state gives -1.
int exitStatus(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : (WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1); }

}  // namespace

// Output goes to temporary files in dir rather than pipes, so nothing has to read while waitpid
// blocks, however much the command writes.
CommandResult Run(const std::vector<std::string>& argv, const std::string& dir) {
  std::string outPath = dir + "/.cmd-out-XXXXXX", errPath = dir + "/.cmd-err-XXXXXX";
  const int out = ::mkostemp(outPath.data(), O_CLOEXEC);
  const int err = ::mkostemp(errPath.data(), O_CLOEXEC);
  if (out < 0 || err < 0) fail("cannot make the output files of a command in " + dir);
  // The command gets only PATH as its environment.
  const pid_t pid = spawn(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, out, err);
  ::close(out);
  ::close(err);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // An output file that cannot be read counts as empty output.
  CommandResult r{exitStatus(ws), base::ReadFile(outPath).value_or(""), base::ReadFile(errPath).value_or("")};
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

namespace {

// spawn calls setsid, so the child's pid is also its process group id, and -pid reaches what is
// left in that group. A pid of 0 or -1 would instead signal the harness's own group or every
// process, hence the guard.
void killAndReap(pid_t pid, int signo) {
  if (pid <= 0) return;
  ::kill(-pid, signo);
  ::kill(pid, signo);
  int ws;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
}

// The response body of a GET of the path at host:port, or an error.
base::Result<std::string> httpGet(const std::string& host, int port, const std::string& path) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  // The five-second receive timeout ends a read on a server that stops answering.
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(s);
    return base::Fail(base::NewOSError("connect", host, e));
  }
  // HTTP/1.0, so the server closes the connection after the response, which the read-to-end loop
  // relies on.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(s);
    return base::Fail(base::NewError("short write"));
  }
  std::string resp;
  char buf[8192];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(s);
  // "HTTP/1.1" is eight characters, so in "HTTP/1.1 200 OK" the " 200 " is found at index 8; any
  // other status fails.
  if (!resp.starts_with("HTTP/1.") || resp.find(" 200 ") != 8) {
    return base::Fail(base::NewError("bad response: " + resp.substr(0, resp.find('\r'))));
  }
  const size_t body = resp.find("\r\n\r\n");
  // The body starts after the first blank line; a response without one gives an empty body.
  return body == std::string::npos ? std::string() : resp.substr(body + 4);
}

// The recorder every script of a node starts as: it appends its name, arguments and environment
// to the node's record file, in one write, and then one line to the cluster's list of script
// runs (see Cluster::ScriptRecords); when the script ends by itself, one more line there with its
// exit status.
std::string recorder(const std::string& records, const std::string& starts, const std::string& hostname) {
  // The block written is "== name", one "-- arg" line per argument, the env output, then a blank
  // line, which is what Node::Scripts parses. Each run line holds hostname, script name, EVENT,
  // RESOURCE, CLIENT_ID ("-" when unset), pid and nanosecond time. The EXIT trap writes a second
  // line with " exit=N" and keeps the script's own status.
  return "#!/bin/sh\n"
         "rec=\"== ${0##*/}\"\n"
         "for a in \"$@\"; do rec=\"$rec\n-- $a\"; done\n"
         "rec=\"$rec\n$(/usr/bin/env)\n\"\n"
         "printf '%s\\n' \"$rec\" >> " + records + "\n"
         "record_run() { printf '%s %s %s %s client=%s pid=%s at=%s%s\\n' " + hostname +
         " \"${0##*/}\" \"${EVENT:--}\" \"${RESOURCE:--}\" \"${CLIENT_ID:--}\" $$ \"$(date +%s%N)\" \"$1\" >> " +
         starts + "; }\n"
         "trap 'st=$?; record_run \" exit=$st\"; exit $st' EXIT\n"
         "record_run ''\n";
}

// setup writes each of these as a bare recorder, so every script the daemon may start exists and
// leaves a record.
constexpr const char* kScriptNames[] = {"fence",  "reboot", "enumerate",  "notify",    "relocate",
                                        "schedule", "revoke", "node_crash", "unregister"};

// The entries of the host's /tmp that hold the given paths (the programs and files a node must
// reach), each once: a node's own /tmp would hide them.
std::set<std::string> tmpEntriesHolding(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    // The path is made absolute and canonical, then taken relative to /tmp. Its first part names
    // the top-level entry: "/tmp/build/bin/monitor" gives "/tmp/build", while a path outside /tmp
    // starts with ".." and is skipped.
    const fs::path rel = fs::weakly_canonical(fs::absolute(p)).lexically_relative("/tmp");
    if (rel.empty() || *rel.begin() == "." || *rel.begin() == "..") continue;
    out.insert("/tmp/" + rel.begin()->string());
  }
  return out;
}

// Kills every live process of the session but its leader. Looked for again while any is found,
// since one may have started another meanwhile.
void killSession(pid_t sid) {
  // At most 20 passes, each scanning all of /proc; the scan stops early once a pass finds nothing
  // left.
  for (int pass = 0; pass < 20; ++pass) {
    bool found = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      pid_t p = 0;
      // Entries that are not numbers are not processes, and the leader is skipped because
      // supervise reaps it only after this returns.
      if (std::from_chars(name.data(), name.data() + name.size(), p).ec != std::errc() || p == sid) continue;
      // "pid (comm) state ppid pgrp session ...": the command may hold blanks and parentheses.
      const std::string stat = base::ReadFile(e.path().string() + "/stat").value_or("");
      // The last ')' ends the command name, since the name itself may contain parentheses.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(stat.substr(close + 1));
      char state = 0;
      pid_t ppid = 0, pgrp = 0, session = 0;
      // Zombies are skipped: they cannot be killed again and are only waiting to be reaped.
      if (!(in >> state >> ppid >> pgrp >> session) || session != sid || state == 'Z') continue;
      ::kill(p, SIGKILL);
      found = true;
    }
    if (!found) return;
  }
}

}  // namespace

// Uses the configuration library's defaults plus the URL of the harness's own report server, so
// reports_ must already exist, as the constructor ensures.
proto::GlobalConfig Cluster::DefaultGlobalConfig() const {
  proto::GlobalConfig cfg;
  cfg.LockoutThreshold = config::global::DefaultLockoutThreshold;
  cfg.SoftLockoutPeriod = config::global::DefaultSoftLockoutPeriod;
  cfg.WatchdogTimeout = config::global::DefaultWatchdogTimeout;
  cfg.ResourceSyncPeriod = config::global::DefaultResourceSyncPeriod;
  cfg.ProblemReportServerURL = reports_->URL();
  cfg.CollectProblemReportOnNodeCrash = config::global::DefaultCollectProblemReportOnNodeCrash;
  cfg.ProblemReportLocalStoreSizeLimit = config::global::DefaultPRLocalStoreSizeLimit;
  return cfg;
}

// The predicate runs at least once, even with a zero timeout, and then every 20 ms until the
// deadline.
bool Eventually(const std::function<bool()>& pred, base::Duration timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- Node ----

Node::Node(Cluster& cluster, int index) : cluster_(cluster), index_(index) {
  // Index 1 gives id "00000000000000a1", address subnet_ + "1", client id "101" and hostname
  // "node1".
  id_ = fmt::format("{:016x}", 0xa0 + index);
  address_ = cluster.subnet_ + std::to_string(index);
  clientId_ = std::to_string(100 + index);
  hostname_ = "node" + std::to_string(index);
  dir_ = cluster.dir_ + "/" + hostname_;
}

// The supervisor thread uses notifyFd_ while it drains notifications, so the socket is closed only
// after StopDaemon has joined it; the keeper holding the namespace goes after the daemon.
Node::~Node() {
  StopDaemon();
  killAndReap(keeper_, SIGKILL);
  if (notifyFd_ >= 0) ::close(notifyFd_);
}

std::string Node::metricsAddress() const { return address_ + ":9601"; }

void Node::setup() {
  for (const char* d : {"etc-quorix", "etc-fendrake/clusters", "log", "run", "cache", "share/cluster-wide", "tmp",
                        "storage", "ns"}) {
    fs::create_directories(dir_ + "/" + d);
  }
  fs::permissions(dir_ + "/run", fs::perms(0700));
  // Sticky and world-writable like the host's /tmp, since this directory becomes the node's /tmp.
  fs::permissions(dir_ + "/tmp", fs::perms(01777));
  writeFile(dir_ + "/etc-fendrake/host_id", id_ + "\n");
  writeFile(dir_ + "/etc-fendrake/clusters/" + cluster_.opts_.name, cluster_.clusterFile(*this));
  writeFile(dir_ + "/records", "", fs::perms(0666));
  // Every script starts as a bare recorder; the reboot line below then replaces that one script.
  for (const char* name : kScriptNames) WriteScript(name, "");
  // The node does not reboot; what the daemon sees of a reboot is an empty runtime directory.
  WriteScript("reboot", "rm -f /var/run/quorix/boot\n");
  writeFile(dir_ + "/share/cluster-wide/notify", recorder(dir_ + "/records", cluster_.ScriptStartsFile(), hostname_), fs::perms(0755));
  writeFile(dir_ + "/fendrake",
            "#!/bin/sh\n"
            "# The storage cluster's tool, standing in: fixed text for every command.\n"
            "echo \"fendrake stand-in: $*\"\n",
            fs::perms(0755));
  // /etc/quorix: the harness's own with the local configuration, or as an install left it.
  const std::string& etcFrom = cluster_.opts_.etcQuorixFrom;
  // When etcFrom is given but is not a directory, etcQuorix is false and the namespace below
  // removes /etc/quorix entirely.
  const bool etcQuorix = etcFrom.empty() || fs::is_directory(etcFrom);
  if (etcFrom.empty()) {
    WriteDefaultConfig();
  } else if (etcQuorix) {
    fs::copy(etcFrom, dir_ + "/etc-quorix", fs::copy_options::recursive);
    fs::permissions(dir_ + "/etc-quorix", fs::status(etcFrom).permissions());
  }

  // Readiness notifications.
  notifyFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string sock = dir_ + "/notify.sock";
  // sun_path holds the path plus its terminating zero, so a path that fills the array is refused.
  if (sock.size() >= sizeof a.sun_path) fail("notification socket path too long: " + sock);
  std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
  if (::bind(notifyFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind " + sock);

  // The namespace, held by a keeper that reports when it is set up.
  std::string script = "set -e\nN=" + dir_ + "\n";
  script += "mount -t tmpfs -o mode=0755 harness-ns $N/ns\n";
  int k = 0;
  // Each host directory gets an overlay whose upper and work directories are numbered by k, so
  // writes inside the namespace land under $N/ns and the host's files stay as they are.
  for (const char* d : {"/etc", "/var/log", "/var/cache", "/usr/share", "/usr/bin", "/run"}) {
    script += fmt::format(
        "mkdir -p $N/ns/{0}u $N/ns/{0}w\n"
        "mount -t overlay harness-overlay -o lowerdir={1},upperdir=$N/ns/{0}u,workdir=$N/ns/{0}w {1}\n",
        k++, d);
  }
  script +=
      "mkdir -p /etc/fendrake /var/log/quorix /var/cache/quorix /usr/share/quorix /run/quorix\n";
  // Without one, not even the host's /etc/quorix shows through.
  script += etcQuorix ? "mkdir -p /etc/quorix\nmount --bind $N/etc-quorix /etc/quorix\n" : "rm -rf /etc/quorix\n";
  script +=
      "mount --bind $N/etc-fendrake /etc/fendrake\n"
      "mount --bind $N/log /var/log/quorix\n"
      "mount --bind $N/cache /var/cache/quorix\n"
      "mount --bind $N/share /usr/share/quorix\n"
      "mount --bind $N/run /run/quorix\n"
      ": > /usr/bin/fendrake\n"
      "mount --bind $N/fendrake /usr/bin/fendrake\n";
  // The node's /tmp is its own, except for the entries of the host's /tmp that hold the programs
  // or the harness's directory (a build tree or a clone below /tmp), seen at the same paths.
  for (const auto& entry : tmpEntriesHolding({cluster_.opts_.programs.monitor, cluster_.opts_.programs.tool, cluster_.dir_})) {
    // substr(5) strips the leading "/tmp/" so the entry keeps its name inside the node's own tmp
    // directory.
    const std::string from = base::ShellQuote(entry), to = "$N/tmp/" + base::ShellQuote(entry.substr(5));
    // A bind mount needs a target of the same kind as its source, so a directory or an empty file
    // is made first.
    script += fmt::format("if [ -d {0} ]; then mkdir -p {1}; else : > {1}; fi\nmount --bind {0} {1}\n", from, to);
  }
  // A recursive bind, so the entry mounts just made inside $N/tmp show up under /tmp too.
  script += "mount --rbind $N/tmp /tmp\n";
  // The keeper then blocks in sleep forever, and its pid is the target that every nsenter here
  // enters.
  script += fmt::format(
      "mount -t tmpfs -o mode=0755 fendrake://{0} $N/storage\n"
      "mkdir $N/storage/.kestrand.info\n"
      "echo {1} > $N/storage/.kestrand.info/clientid\n"
      "hostname {2}\n"
      "echo ready\n"
      "exec sleep infinity\n",
      cluster_.opts_.name, clientId_, hostname_);
  // The keeper's standard output is this pipe; setup reads "ready\n" from it, waiting at most 10
  // seconds.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) fail("pipe");
  const int log = ::open((dir_ + "/keeper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  keeper_ = spawn({"/usr/bin/unshare", "--mount", "--uts", "--propagation", "private", "/bin/sh", "-c", script},
                  {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, pipefd[1], log);
  ::close(pipefd[1]);
  ::close(log);
  pollfd p{pipefd[0], POLLIN, 0};
  char buf[16] = {};
  const bool ready = ::poll(&p, 1, 10000) == 1 && ::read(pipefd[0], buf, sizeof buf - 1) > 0;
  ::close(pipefd[0]);
  if (!ready || std::string(buf) != "ready\n") {
    fail("node " + hostname_ + " namespace: " + base::ReadFile(dir_ + "/keeper.log").value_or(""));
  }
}

void Node::WriteConfig(const std::string& json) const { writeFile(dir_ + "/etc-quorix/quorix.json", json, fs::perms(0600)); }

// With cluster name "c" and extraBackend "\"x\":1", the result is
// {"backend":{"fendrake_kv":{"cluster_name":"c","x":1}},"daemon_log_level":"debug"}. extraBackend
// is inserted as it is, so it must already be JSON member text.
void Node::WriteDefaultConfig(const std::string& extraBackend) const {
  WriteConfig(fmt::format(R"({{"backend":{{"fendrake_kv":{{"cluster_name":"{}"{}}}}},"daemon_log_level":"debug"}})",
                          cluster_.opts_.name, extraBackend.empty() ? "" : "," + extraBackend));
}

// The recorder goes first, so every run is recorded before the body runs, and its EXIT trap
// records the body's exit status.
void Node::WriteScript(const std::string& name, const std::string& body) const {
  writeFile(dir_ + "/share/" + name, recorder(dir_ + "/records", cluster_.ScriptStartsFile(), hostname_) + body, fs::perms(0755));
}

// Stopping first ensures only one supervisor thread exists at a time. Entering the keeper's mount
// and UTS namespaces gives the daemon the node's files and hostname.
void Node::StartDaemon(std::vector<std::string> extraArgs, bool restartOnFailure) {
  StopDaemon();
  std::vector<std::string> argv = {"/usr/bin/nsenter", "--target", std::to_string(keeper_), "--mount", "--uts", "--",
                                   cluster_.opts_.programs.monitor, "--cluster", cluster_.opts_.name,
                                   "--prometheus", metricsAddress()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  {
    base::MutexLock lk(mu_);
    // StopDaemon and KillDaemon leave stopping_ set, so it is cleared before the new supervisor
    // can look at it.
    stopping_ = false;
  }
  supervisor_ = std::thread([this, argv = std::move(argv), restartOnFailure] { supervise(argv, restartOnFailure); });
}

void Node::supervise(std::vector<std::string> argv, bool restart) {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "NOTIFY_SOCKET=" + dir_ + "/notify.sock"};
  env.insert(env.end(), cluster_.opts_.daemonEnvironment.begin(), cluster_.opts_.daemonEnvironment.end());
  for (;;) {
    // Opened again for each run and in append mode, so daemon.out keeps the output of every
    // restart.
    const int out = ::open((dir_ + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    {
      base::MutexLock lk(mu_);
      // A stop asked for between runs is seen here, before a new daemon is spawned.
      if (stopping_) {
        ::close(out);
        return;
      }
      // Spawned under the lock: a stop sees either no daemon or this one.
      daemon_ = spawn(argv, env, out, out);
    }
    ::close(out);
    int ws = 0;
    pid_t pid;
    {
      base::MutexLock lk(mu_);
      pid = daemon_;
    }
    // Like the service manager, which ends what is left of a service's processes when its main
    // process has ended: the scripts the daemon started die with it. They run in process groups
    // of their own, but stay in the daemon's session, which is ended before the daemon is
    // reaped, so that its id cannot be taken meanwhile.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    killSession(pid);
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    // The lock is held for the rest of the iteration, so a waiter woken by NotifyAll sees daemon_,
    // the notifications and exits_ updated together.
    base::MutexLock lk(mu_);
    daemon_ = -1;
    // The socket's queue is short: like the service manager, take what each run sent, so that a
    // daemon restarted many times never waits on a full queue.
    drainNotifications();
    exits_.push_back(exitStatus(ws));
    cv_.NotifyAll();
    // A run that ends with status 0 ends supervision; any other status, including 128 + n for a
    // signal, restarts the daemon unless a stop was asked for.
    if (!restart || stopping_ || exits_.back() == 0) {
      return;
    }
    // The service manager's pause before a restart.
    const auto pause = base::DeadlineAfter(std::chrono::milliseconds(100));
    // The wait ends when stopping_ is set or the wait reports that the pause has passed.
    while (!stopping_ && cv_.WaitUntil(mu_, pause)) {
    }
  }
}

bool Node::Signal(int signo) {
  base::MutexLock lk(mu_);
  // Returns false when no daemon is running at the moment of the call.
  if (daemon_ <= 0) return false;
  return ::kill(daemon_, signo) == 0;
}

int Node::StopDaemon() {
  // Without a supervisor there is nothing to stop; the last recorded exit, or -1 if there is none,
  // is returned.
  if (!supervisor_.joinable()) {
    base::MutexLock lk(mu_);
    return exits_.empty() ? -1 : exits_.back();
  }
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
    cv_.NotifyAll();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      // The daemon gets 30 seconds after SIGTERM; after that its group and the daemon itself are
      // killed and -1 is recorded.
      const auto deadline = base::DeadlineAfter(std::chrono::seconds(30));
      while (daemon_ > 0 && cv_.WaitUntil(mu_, deadline)) {
      }
      if (daemon_ > 0) {
        ::kill(-daemon_, SIGKILL);
        ::kill(daemon_, SIGKILL);
        exits_.push_back(-1);
      }
    }
  }
  // Joined outside the lock, because the supervisor needs mu_ to record the exit.
  supervisor_.join();
  base::MutexLock lk(mu_);
  return exits_.empty() ? -1 : exits_.back();
}

void Node::KillDaemon() {
  base::MutexLock lk(mu_);
  stopping_ = true;
  cv_.NotifyAll();
  // SIGKILL with no SIGTERM first; stopping_ keeps the supervisor from restarting the daemon.
  if (daemon_ > 0) ::kill(daemon_, SIGKILL);
  // Unlocked before the join, since the supervisor takes mu_ to finish.
  lk.Unlock();
  if (supervisor_.joinable()) supervisor_.join();
}

std::vector<int> Node::Exits() const {
  base::MutexLock lk(mu_);
  return exits_;
}

bool Node::WaitForExits(size_t n, base::Duration timeout) const {
  const auto deadline = base::DeadlineAfter(timeout);
  base::MutexLock lk(mu_);
  // n counts every exit since the node was made; this code never clears exits_.
  while (exits_.size() < n && cv_.WaitUntil(mu_, deadline)) {
  }
  return exits_.size() >= n;
}

pid_t Node::DaemonPid() const {
  base::MutexLock lk(mu_);
  return daemon_;
}

bool Node::Running() const {
  base::MutexLock lk(mu_);
  return daemon_ > 0;
}

const std::string& Node::NewClient(bool onMount) {
  // Each new client id is the old one plus 100: "101" becomes "201".
  clientId_ = std::to_string(std::stoll(clientId_) + 100);
  if (onMount) {
    ShowClientOnMount();
  } else {
    const std::string file = dir_ + "/storage/.kestrand.info/clientid";
    // Removing the client-id file leaves the mount in place with no client shown on it.
    const CommandResult r = Run(
        {"/usr/bin/nsenter", "--target", std::to_string(keeper_), "--mount", "--", "/bin/rm", "-f", file}, dir_);
    if (r.status != 0) fail("node " + hostname_ + ": cannot remove " + file + ": " + r.err);
  }
  return clientId_;
}

void Node::ShowClientOnMount() const {
  // Mounts the storage again when Unmount has removed it, then writes the current client id.
  const std::string mount = base::ShellQuote(dir_ + "/storage");
  const std::string file = dir_ + "/storage/.kestrand.info/clientid";
  // A client-id file that HangOnMount made a FIFO is put aside first and the reads that wait in
  // it are let go once the file is there.
  const CommandResult r = Run(
      {"/usr/bin/nsenter", "--target", std::to_string(keeper_), "--mount", "--", "/bin/sh", "-c",
       fmt::format("set -e\nmountpoint -q {0} || mount -t tmpfs -o mode=0755 fendrake://{1} {0}\n"
                   "mkdir -p {0}/.kestrand.info\nf={3}\nif [ -p \"$f\" ]; then mv \"$f\" \"$f.hung\"; fi\n"
                   "echo {2} > \"$f\"\n"
                   "if [ -p \"$f.hung\" ]; then exec 3<>\"$f.hung\"; echo {2} >&3; exec 3>&-; rm -f \"$f.hung\"; fi\n",
                   mount, cluster_.opts_.name, clientId_, base::ShellQuote(file))},
      dir_);
  if (r.status != 0) fail("node " + hostname_ + ": cannot write " + file + ": " + r.err);
}

void Node::Unmount() const {
  const CommandResult r = Run(
      {"/usr/bin/nsenter", "--target", std::to_string(keeper_), "--mount", "--", "/bin/umount", "-l", dir_ + "/storage"},
      dir_);
  if (r.status != 0) fail("node " + hostname_ + ": cannot unmount its storage: " + r.err);
}

void Node::HangOnMount(const std::string& file) const {
  const std::string path = base::ShellQuote(dir_ + "/storage/" + file);
  // A FIFO with no writer makes a reader's open block, so any read of this file hangs until
  // ShowClientOnMount writes it.
  const CommandResult r = Run({"/usr/bin/nsenter", "--target", std::to_string(keeper_), "--mount", "--", "/bin/sh",
                               "-c", fmt::format("set -e\nmkdir -p \"$(dirname {0})\"\nrm -f {0}\nmkfifo {0}\n", path)},
                              dir_);
  if (r.status != 0) fail("node " + hostname_ + ": cannot make " + file + " wait: " + r.err);
}

void Node::HeartbeatStart(int ttlSeconds) const {
  auto r = cluster_.Ctl({"heartbeat", id_, clientId_, "ttl=" + std::to_string(ttlSeconds)});
  if (!r) fail(r.error().text());
}
void Node::HeartbeatStop() const {
  auto r = cluster_.Ctl({"heartbeat-stop", id_, clientId_});
  if (!r) fail(r.error().text());
}
void Node::HeartbeatExpire() const {
  HeartbeatStop();
  // For node1 with client "101" the key is HeartbeatPrefix + "/00000000000000a1/101/heartbeat";
  // the heartbeat is stopped first so nothing renews the key.
  auto r = cluster_.Ctl({"expire", std::string(kvclient::HeartbeatPrefix) + "/" + id_ + "/" + clientId_ + "/heartbeat"});
  if (!r) fail(r.error().text());
}
void Node::Cut() const {
  // The node's address is cut off at the mds first, then its heartbeat stops as well.
  auto r = cluster_.Ctl({"cut", address_});
  if (!r) fail(r.error().text());
  HeartbeatStop();
}
void Node::Heal() const {
  // Heal reverses Cut in the same order: the address is healed, then the heartbeat restarts with
  // the default TTL.
  auto r = cluster_.Ctl({"heal", address_});
  if (!r) fail(r.error().text());
  HeartbeatStart();
}

// Same namespaces as the daemon, so the tool sees the node's configuration and hostname.
std::vector<std::string> Node::ToolCommand(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/nsenter", "--target", std::to_string(keeper_), "--mount", "--uts", "--",
                                   cluster_.opts_.programs.tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

CommandResult Node::Tool(const std::vector<std::string>& args) const { return Run(ToolCommand(args), dir_); }

std::string Node::LogText() const { return base::ReadFile(dir_ + "/log/quorix-monitor.log").value_or(""); }

std::vector<nlohmann::json> Node::Log() const { return ParseLog(LogText()); }

void Node::drainNotifications() {
  // Called with mu_ held. recv returns -1 once the non-blocking socket is empty; each datagram is
  // one entry, cut to 512 bytes if longer.
  char buf[512];
  for (ssize_t n; (n = ::recv(notifyFd_, buf, sizeof buf, 0)) > 0;) {
    notifications_.emplace_back(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> Node::Notifications() {
  base::MutexLock lk(mu_);
  drainNotifications();
  return notifications_;
}

std::vector<ScriptRun> Node::Scripts(const std::string& name) {
  // Records are blocks: "== <name>", then "-- <arg>" lines, then NAME=value lines, then a blank.
  const std::string text = base::ReadFile(dir_ + "/records").value_or("");
  std::vector<ScriptRun> all;
  std::istringstream in(text);
  std::string line;
  std::optional<ScriptRun> cur;
  // A block still open when the text ends, with no blank line yet, is left out and read on a later
  // call.
  while (std::getline(in, line)) {
    if (line.starts_with("== ")) {
      if (cur) all.push_back(*cur);
      cur = ScriptRun{line.substr(3), {}, {}, {}};
    } else if (!cur) {
      continue;
    } else if (line.starts_with("-- ")) {
      cur->args.push_back(line.substr(3));
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      cur->env[line.substr(0, eq)] = line.substr(eq + 1);
    } else if (line.empty()) {
      all.push_back(*cur);
      cur.reset();
    }
  }
  const base::Time now = base::Time::Now();
  // Blocks keep their order in the file, so those past the count already cached are new. Each is
  // stamped with the time of the call that first saw it, not the time it ran.
  for (size_t i = scripts_.size(); i < all.size(); ++i) {
    all[i].at = now;
    scripts_.push_back(all[i]);
  }
  std::vector<ScriptRun> out;
  for (const auto& r : scripts_) {
    if (name.empty() || r.name == name) out.push_back(r);
  }
  return out;
}

base::Result<std::string> Node::Metrics() const { return httpGet(address_, 9601, "/metrics"); }

std::optional<double> Node::Metric(const std::string& name) const {
  auto text = Metrics();
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Only a series line that is the bare name followed by a space matches, so labelled series
    // never do. "quorix_up 1" gives 1.0.
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

// ---- Cluster ----

Cluster::Cluster(Options opts) : opts_(std::move(opts)) {
  // Mounting, unshare and nsenter all need root.
  if (::geteuid() != 0) fail("needs root");
  const char* base = std::getenv("QUORIX_HARNESS_TMP");
  // The parent directory comes from opts_.parent, then QUORIX_HARNESS_TMP, then /var/tmp.
  std::string tmpl = (!opts_.parent.empty() ? opts_.parent : base ? base : "/var/tmp") + "/quorix-harness-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp " + tmpl);
  dir_ = tmpl;
  std::random_device rd;
  subnet_ = fmt::format("127.{}.{}.", 1 + rd() % 254, 1 + rd() % 254);

  for (int i = 1; i <= opts_.nodes; ++i) nodes_.push_back(std::make_unique<Node>(*this, i));

  std::vector<std::string> argv = {opts_.programs.mds};
  for (const auto& n : nodes_) {
    argv.push_back("--mds");
    argv.push_back(fmt::format("{},{},127.0.0.1:0", n->index(), n->id()));
  }
  argv.insert(argv.end(), {"--ctl", dir_ + "/mds.sock", "--ready-file", dir_ + "/mds.ready"});
  const int log = ::open((dir_ + "/mds.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  mds_ = spawn(argv, {}, log, log);
  ::close(log);
  std::string ready;
  // Waits up to 10 seconds for the ready file to contain a "ctl " line.
  if (!Eventually([&] { return (ready = base::ReadFile(dir_ + "/mds.ready").value_or("")).find("ctl ") != std::string::npos; },
                  10 * base::Second)) {
    fail("fendrake-mds did not start: " + base::ReadFile(dir_ + "/mds.log").value_or(""));
  }
  std::istringstream in(ready);
  std::string kind, id, addr;
  // Every "mds" word is followed by an id and an address; only the addresses are kept. The "ctl"
  // address is read past and not stored.
  while (in >> kind) {
    if (kind == "mds" && in >> id >> addr) mdsAddresses_.push_back(addr);
    else if (kind == "ctl") in >> addr;
  }
  // Created before any node, because every recorder script appends to it.
  writeFile(ScriptStartsFile(), "", fs::perms(0666));
  // Stored before any daemon starts, so that every daemon follows it from its start.
  reports_ = std::make_unique<problemreport::testserver::ReportServer>();
  SetGlobalConfig(DefaultGlobalConfig());
  // Nodes are set up last, because their cluster files need mdsAddresses_.
  for (auto& n : nodes_) n->setup();
}

Cluster::~Cluster() {
  nodes_.clear();  // daemons and namespaces first
  // The key-value client is closed before the mds it talks to is stopped.
  if (client_) client_->Close();
  client_.reset();
  killAndReap(mds_, SIGTERM);
  // Setting QUORIX_HARNESS_KEEP leaves the directory in place for inspection.
  if (!std::getenv("QUORIX_HARNESS_KEEP")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Cluster::ScriptStartsFile() const { return dir_ + "/script-starts"; }

std::vector<ScriptStart> Cluster::ScriptStarts() const {
  std::vector<ScriptStart> out;
  for (const ScriptRecord& r : ScriptRecords()) {
    // Exit lines are left out, so the result lists starts only.
    if (r.kind != ScriptRecord::Kind::End) out.push_back({r.node, r.name, r.event, r.resource});
  }
  return out;
}

std::vector<ScriptRecord> Cluster::ScriptRecords() const {
  std::vector<ScriptRecord> out;
  std::istringstream in(base::ReadFile(ScriptStartsFile()).value_or(""));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    ScriptRecord r;
    // The first four words are node, name, event and resource, with "-" for unset; a shorter line
    // is skipped.
    if (!(words >> r.node >> r.name >> r.event >> r.resource)) continue;
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      int64_t n = 0;
      const bool number = std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc();
      if (key == "client") {
        r.client = value;
      } else if (key == "pid" && number) {
        r.pid = static_cast<int>(n);
      } else if (key == "at" && number) {
        r.at = base::Time::UnixNano(n);
        r.kind = ScriptRecord::Kind::Start;
      } else if (key == "exit" && number) {
        r.status = static_cast<int>(n);
        r.kind = ScriptRecord::Kind::End;
      }
    }
    out.push_back(r);
  }
  return out;
}

std::vector<Node*> Cluster::nodes() {
  std::vector<Node*> out;
  for (auto& n : nodes_) out.push_back(n.get());
  return out;
}

std::string Cluster::clusterFile(const Node& n) const {
  std::string mds;
  // Addresses are joined with ", ", as in "mds = a, b".
  for (const auto& a : mdsAddresses_) mds += (mds.empty() ? "" : ", ") + a;
  return "mds = " + mds + "\nlocal_addr = " + n.address() + "\n" + opts_.clusterFileExtra;
}

base::Result<std::string> Cluster::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {opts_.programs.mdsctl, "--socket", dir_ + "/mds.sock"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = Run(argv, dir_);
  // A nonzero exit becomes an error carrying the arguments and the command's standard error.
  if (r.status != 0) {
    return base::Fail(base::NewError(fmt::format("fendrake-mdsctl {}: {}", base::Join(args, " "), r.err)));
  }
  return r.out;
}

void Cluster::MakeMaster(const Node& n) const {
  auto r = Ctl({"master", std::to_string(mdsOf(n))});
  if (!r) fail(r.error().text());
}

keyvalue::Interface& Cluster::Client() {
  // Made on first use and kept; FENDRAKE_TEST_ROOT is set for the whole harness process and points
  // at a root holding only a host id and the cluster file.
  if (client_) return *client_;
  const std::string root = dir_ + "/harness-client";
  writeFile(root + "/etc/fendrake/host_id", "00000000000000ff\n");
  std::string mds;
  for (const auto& a : mdsAddresses_) mds += (mds.empty() ? "" : ", ") + a;
  writeFile(root + "/etc/fendrake/clusters/" + opts_.name, "mds = " + mds + "\n");
  ::setenv("FENDRAKE_TEST_ROOT", root.c_str(), 1);
  keyvalue::fendrake_kv::Register();
  keyvalue::config::Backend settings = keyvalue::config::NewFendrakeKVBackend(opts_.name, {[](keyvalue::config::FendrakeKVConfig& c) {
    c.DisableTqsLogHandler = true;
    c.MasterChangeEventDelay = 0;
  }});
  auto c = keyvalue::client::NewFromConfig(base::Context::Background(), settings);
  if (!c) fail("harness client: " + c.error().text());
  client_ = *c;
  return *client_;
}

void Cluster::Register(const std::vector<Node*>& nodes, const std::map<std::string, std::string>& annotations,
                       const std::map<std::string, std::map<std::string, std::string>>& resources) {
  proto::ClusterState st = proto::NewClusterState();
  for (const Node* n : nodes) {
    proto::ClusterNode node;
    // Every node gets the same annotations; resources are looked up by node id.
    for (const auto& [k, v] : annotations) node.Annotations[k] = v;
    node.Address = n->address();
    node.Status = proto::NodeStatusOK;
    if (auto it = resources.find(n->id()); it != resources.end()) {
      for (const auto& [id, path] : it->second) node.Resources[id].Path = path;
    }
    st.Nodes[n->id()] = node;
  }
  st.UpdateCapabilities();
  if (base::Error err = kvclient::cluster::StoreState(base::Context::Background(), Client(), st)) {
    fail("store state: " + err.text());
  }
}

void Cluster::SetGlobalConfig(proto::GlobalConfig cfg) {
  // A configuration without capabilities is stored with the current ones.
  if (cfg.Capabilities.IsAbsent()) cfg.Capabilities = proto::CurrentCapabilities();
  auto v = kvclient::Marshal(cfg);
  if (!v) fail(v.error().text());
  if (base::Error err = Client().Put(base::Context::Background(), kvclient::ConfigKey, *v)) fail(err.text());
}

std::map<std::string, std::string> Cluster::Keys(const std::string& prefix) {
  std::map<std::string, std::string> out;
  // The store may refuse a read for a moment (its master just moved, a test injected an error):
  // the harness reads again for a while before it gives up.
  base::Result<keyvalue::RangeResult> r;
  // Reads again for up to 30 seconds while the store refuses; after that the last error ends the
  // test.
  Eventually([&] { return static_cast<bool>(r = Client().Get(base::Context::Background(), prefix, {keyvalue::WithPrefix()})); },
             30 * base::Second);
  if (!r) fail("get " + prefix + ": " + r.error().text());
  for (const auto& kv : r->Kvs) {
    std::string value = kv.Value;
    // Values under kvclient::Prefix are decoded and dumped again as compact JSON; any other value,
    // or one that fails to decode or parse, is kept as stored.
    if (kv.Key.starts_with(kvclient::Prefix) && !value.empty()) {
      auto text = kvclient::DecodeToString(value);
      auto j = text ? base::json::ParseFirst(*text) : base::Result<nlohmann::json>(base::Fail(text.error()));
      if (j) value = j->dump();
    }
    out[kv.Key] = value;
  }
  return out;
}

}  // namespace quorix::harness
