// Control: the text commands (MdsServer::Execute), their texts, the control socket that serves
// them to fendrake-mdsctl, and the client side of that socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pkg/base/mutex.h"
#include "platform/fendrake/mds/server_impl.h"

namespace quorix::platform::fendrake::mds {

using std::chrono::milliseconds;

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

// One line per entry, with key and end quoted. A negative status means no answer yet and is
// printed as "pending".
std::string FormatLogEntry(const RequestLogEntry& e) {
  return fmt::format(
      "seq={} ep={} from={} xid={} op={} flags={} key={} end={} sgen={} igen={} items={} "
      "status={}",
      e.seq, e.endpoint, e.from, e.xid, OpName(e.op), e.flags, Quote(e.key), Quote(e.end),
      e.storage_generation, e.item_generation, e.items,
      e.status < 0 ? std::string("pending") : std::to_string(e.status));
}

std::string MdsServer::Impl::DumpText() const {
  std::string out = fmt::format("generation={} horizon={}\n", store.generation(), store.horizon());
  // expires_in_ms is the deadline minus now, so it is negative for an entry whose deadline has
  // already passed.
  auto now = Now();
  for (const auto& e : store.Dump()) {
    // Anything not live counts as expired when TQS_MDS_KV_IF_EXPIRED is set, and as deleted
    // otherwise.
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

std::string MdsServer::Impl::StatusText() const {
  std::string out = fmt::format("generation={} horizon={} master={}\n", store.generation(),
                                store.horizon(), master == 0 ? "none" : std::to_string(master));
  for (const auto& e : eps) {
    // host_id is printed as 16 zero-padded hex digits, the same form that --mds takes.
    out += fmt::format("mds id={} host_id={:016x} addr={} state={}\n", e.cfg.id,
                       e.cfg.host_id, e.addr, e.up ? "up" : "down");
  }
  return out;
}

namespace {

// Splits on runs of whitespace and drops empty words, so "  a  b " gives ["a", "b"]. Quoting is
// not understood, so a word can never contain a space.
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
    "selectors: op=put|get|keepalive|range|watch|delete key=<prefix> end=<prefix> ep=<id> "
    "from=<ip> flags=<n>\n";

// Takes "count=N"/"count=always" and "timeout=ms" out of the words.
bool TakeOption(std::vector<std::string>& words, const std::string& name, std::string* value) {
  // Takes out only the first word that starts with name=. Any later word with the same name stays
  // in words and goes on to ParseMatch.
  for (auto it = words.begin(); it != words.end(); ++it) {
    // The "=" is part of the prefix, so "count" does not match a word such as "counter=5".
    if (it->compare(0, name.size() + 1, name + "=") == 0) {
      *value = it->substr(name.size() + 1);
      words.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

// The first word picks the command. Each branch also checks the number of arguments, so a known
// command with the wrong count falls through to "bad command". *ok is false until done sees an
// empty error.
std::string MdsServer::Execute(const std::string& line, bool* ok) {
  auto words = Words(line);
  *ok = false;
  if (words.empty()) return "empty command";
  std::string cmd = words[0];
  words.erase(words.begin());
  // The reply: the error, or the output (for commands that change something, one line that
  // says what was done).
  auto done = [&](const std::string& err, std::string out) {
    *ok = err.empty();
    return err.empty() ? out : err;
  };
  // Exact argument count after the command word has been removed.
  auto need = [&](size_t n) { return words.size() == n; };
  uint64_t id = 0;
  // help ignores any words that follow it.
  if (cmd == "help") return done("", kHelp);
  if (cmd == "status" && need(0)) return done("", Status());
  if (cmd == "master" && need(1)) {
    if (words[0] == "none") return done(RemoveMaster(), "no master");
    if (!ParseNum(words[0], &id)) return done("bad endpoint id " + words[0], "");
    return done(SetMaster(id), fmt::format("endpoint {} is the master", id));
  }
  if ((cmd == "down" || cmd == "up") && need(1)) {
    if (!ParseNum(words[0], &id)) return done("bad endpoint id " + words[0], "");
    return done(cmd == "down" ? Down(id) : Up(id), fmt::format("endpoint {} is {}", id, cmd));
  }
  if (cmd == "expire" && need(1)) return done(ExpireKey(words[0]), "expired " + Quote(words[0]));
  if (cmd == "delete" && need(1)) return done(DeleteKey(words[0]), "deleted " + Quote(words[0]));
  if (cmd == "compact" && words.size() <= 1) {
    uint64_t g = 0;
    if (!words.empty() && !ParseNum(words[0], &g)) return done("bad generation " + words[0], "");
    // The reply reports the generation that Compact returns. With no argument, 0 is passed.
    return done("", fmt::format("tombstones dropped up to generation {}", Compact(g)));
  }
  if ((cmd == "inject" || cmd == "delay") && !words.empty()) {
    uint64_t n;
    // n is the error code for inject and the delay in milliseconds for delay. 0 is rejected for
    // both.
    if (!ParseNum(words[0], &n) || n == 0) return done("bad number " + words[0], "");
    words.erase(words.begin());
    // -1 stands for always: no count option, or count=always. count=1 reads "once" and count=3
    // reads "3 times".
    int count = -1;
    std::string c;
    if (TakeOption(words, "count", &c) && c != "always") {
      if (!ParseNum(c, &count) || count <= 0) return done("bad count " + c, "");
    }
    auto m = ParseMatch(words);
    if (!m) return done(m.error(), "");
    std::string times = count < 0    ? "always"
                        : count == 1 ? "once"
                                     : fmt::format("{} times", count);
    if (cmd == "inject") {
      InjectError(*m, static_cast<uint32_t>(n), count);
      return done("", fmt::format("answering matching requests with {} ({})", n, times));
    }
    InjectDelay(*m, milliseconds(n), count);
    return done("", fmt::format("delaying matching requests by {} ms ({})", n, times));
  }
  if (cmd == "clear-faults" && need(0)) {
    ClearFaults();
    return done("", "injected errors and delays dropped");
  }
  if (cmd == "hold") {
    // Only a single "off" turns holding off. Any other words are parsed as selectors.
    if (words.size() == 1 && words[0] == "off") {
      Unhold();
      return done("", "holding no responses");
    }
    auto m = ParseMatch(words);
    if (!m) return done(m.error(), "");
    Hold(*m);
    return done("", "holding the responses of matching requests");
  }
  if (cmd == "page-pause" && need(1) && (words[0] == "on" || words[0] == "off")) {
    PausePages(words[0] == "on");
    return done("", words[0] == "on" ? "continuation pages paused" : "continuation pages read");
  }
  if (cmd == "release" && need(0)) {
    Released r = Release();
    return done("", fmt::format("released {} held responses and {} paused pages", r.responses,
                                r.pages));
  }
  // 2 or 3 words are accepted before ttl= is taken out, and exactly 2 must remain. "heartbeat n1
  // c1 ttl=30" uses 30 s, while "heartbeat n1 c1 x" gets the usage text. The default TTL is 10 s.
  if (cmd == "heartbeat" && (words.size() == 2 || words.size() == 3)) {
    uint64_t ttl = 10;
    std::string t;
    if (TakeOption(words, "ttl", &t) && !ParseNum(t, &ttl)) return done("bad ttl " + t, "");
    if (words.size() != 2) return done("usage: heartbeat <node> <client> [ttl=S]", "");
    return done(StartHeartbeat(words[0], words[1], ttl),
                fmt::format("keeping {} alive (TTL {} s)", HeartbeatKey(words[0], words[1]), ttl));
  }
  if (cmd == "heartbeat-stop" && need(2)) {
    return done(StopHeartbeat(words[0], words[1]),
                fmt::format("no longer keeping {} alive: it expires when its TTL runs out",
                            HeartbeatKey(words[0], words[1])));
  }
  if (cmd == "cut" && need(1)) {
    Cut(words[0]);
    return done("", "cut off " + words[0]);
  }
  if (cmd == "heal" && need(1)) {
    Heal(words[0]);
    return done("", "healed " + words[0]);
  }
  if (cmd == "watch-timeout" && need(1)) {
    uint64_t ms;
    if (!ParseNum(words[0], &ms) || ms == 0) return done("bad time-out " + words[0], "");
    SetWatchTimeout(milliseconds(ms));
    return done("", fmt::format("watches time out after {} ms", ms));
  }
  if (cmd == "dump" && need(0)) return done("", Dump());
  if (cmd == "log" && words.size() <= 1) {
    if (words.size() == 1) {
      if (words[0] != "clear") return done("usage: log [clear]", "");
      ClearLog();
      return done("", "request log cleared");
    }
    std::string out;
    for (const auto& e : RequestLog()) out += FormatLogEntry(e) + "\n";
    return done("", out);
  }
  if (cmd == "wait") {
    // The default wait is 10000 ms, unless timeout= is given.
    uint64_t ms = 10000;
    std::string t;
    if (TakeOption(words, "timeout", &t) && !ParseNum(t, &ms)) return done("bad time-out " + t, "");
    auto m = ParseMatch(words);
    if (!m) return done(m.error(), "");
    auto e = WaitRequest(*m, milliseconds(ms));
    if (!e) return done("no matching request", "");
    return done("", FormatLogEntry(*e) + "\n");
  }
  // The message shows the whole line as received.
  return done(fmt::format("bad command: {} (try help)", line), "");
}

// Accepts control connections and serves each on its own thread until stopping is set. The 200 ms
// poll timeout means stopping is checked at least that often even when no client connects. Workers
// marked done are spliced out under ctl_mu and joined after the lock is released.
void MdsServer::Impl::CtlLoop() {
  while (true) {
    pollfd pfd{ctl_fd, POLLIN, 0};
    // EINTR leaves revents at 0 and the loop goes round again. Any other poll error ends the loop.
    if (poll(&pfd, 1, 200) < 0 && errno != EINTR) return;
    {
      base::MutexLock g(mu);
      if (stopping) return;
    }
    if ((pfd.revents & POLLIN) == 0) continue;
    int fd = accept4(ctl_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::list<CtlWorker> finished;
    {
      base::MutexLock g(ctl_mu);
      for (auto it = ctl_workers.begin(); it != ctl_workers.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), ctl_workers, it);
        it = next;
      }
      ctl_conns.insert(fd);
      CtlWorker& w = ctl_workers.emplace_back();
      // The thread keeps a reference to its list element. std::list keeps element addresses across
      // emplace_back and splice, so w stays valid until the thread is joined.
      w.thread = std::thread([this, fd, &w] {
        CtlServe(fd);
        base::MutexLock g(ctl_mu);
        w.done = true;
      });
    }
    for (auto& w : finished) w.thread.join();
  }
}

// Reads until a newline, end of input or a read error, and executes the text before the first
// newline. Anything after it is discarded. A carried-out command is answered with its output,
// ending in a newline, then "ok\n". A refused one gets "error: " plus the message. SendControl
// parses exactly this shape.
void MdsServer::Impl::CtlServe(int fd) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    // At end of input without a newline, the partial text is still executed. A client that sent
    // nothing gets "error: empty command".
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
  // fd is removed from ctl_conns before it is closed. If it were closed first, a new connection
  // could reuse the number and this erase would remove the new connection's entry.
  base::MutexLock g(ctl_mu);
  ctl_conns.erase(fd);
  close(fd);
}

std::expected<std::string, std::string> SendControl(const std::string& socket_path,
                                                    const std::string& line) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The path and its terminating zero must fit in sun_path, so a path exactly sizeof sun_path long
  // is already refused.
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
  // A short or failed send just stops sending. The reply is still read, since the server executes
  // whatever line it received.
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
  // Success needs "ok" as a line of its own: either the whole reply, or preceded by a newline.
  // "status...\nok\n" returns "status...\n", but "look\n" is refused because the character before
  // "ok\n" is not a newline.
  if (reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "ok\n") == 0 &&
      (reply.size() == 3 || reply[reply.size() - 4] == '\n')) {
    return reply.substr(0, reply.size() - 3);
  }
  // This covers a reply cut short, for example a server that closed before sending "ok".
  return std::unexpected("no complete reply from the server");
}

}  // namespace quorix::platform::fendrake::mds
