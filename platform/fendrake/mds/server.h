// The MDS stand-in: one server serving several MDS endpoints on TCP that share one store, with
// the membership records under "_/cluster", a movable master and the controls that tests use
// (also reachable as text commands over a local socket, see Execute).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fendrake/mds/store.h"

namespace quorix::platform::fendrake::mds {

struct EndpointConfig {
  uint64_t id = 0;        // MDS id
  uint64_t host_id = 0;   // host id of the node that runs this MDS
  std::string listen;     // "host:port"; port 0 picks a free one
};

struct ServerOptions {
  std::vector<EndpointConfig> endpoints;
  // The first master: an endpoint id, 0 for none; unset means the first endpoint.
  std::optional<uint64_t> master;
  // How long a watch request waits for a change before it is answered with
  // TQS_ERR_RESPONSE_TIMEOUT.
  std::chrono::milliseconds watch_timeout{10000};
  // Path of the control socket; empty for none.
  std::string ctl_socket;
};

// Selects requests for faults, holds and waits. Unset fields match everything.
struct Match {
  std::optional<uint32_t> op;
  std::optional<std::string> key_prefix;
  std::optional<std::string> end_prefix;  // of a ranged read's or a watch's range end
  std::optional<uint64_t> endpoint;
  std::optional<std::string> from;  // the client's IP address
  uint32_t flags = 0;               // message flags the request must carry
};

// Parses "op=put key=/ha/ end=/hb ep=1 from=127.0.0.2 flags=2" (op: put get keepalive range
// watch delete). Unknown words are errors.
std::expected<Match, std::string> ParseMatch(const std::vector<std::string>& words);

struct RequestLogEntry {
  uint64_t seq = 0;
  uint64_t endpoint = 0;
  std::string from;
  uint64_t xid = 0;
  uint32_t op = 0;
  uint32_t flags = 0;
  std::string key;  // first item
  std::string end;  // first item's value of a ranged read or watch
  uint64_t storage_generation = 0;
  uint64_t item_generation = 0;  // first item
  uint32_t items = 0;
  int64_t status = -1;  // the code answered; -1 while unanswered, 200 for a redirect
};

std::string FormatLogEntry(const RequestLogEntry& e);

class MdsServer {
 public:
  static std::expected<std::unique_ptr<MdsServer>, std::string> Start(ServerOptions options);
  ~MdsServer();
  MdsServer(const MdsServer&) = delete;
  MdsServer& operator=(const MdsServer&) = delete;

  void Stop();

  // The address an endpoint listens on ("127.0.0.1:port"); empty for an unknown id.
  std::string Address(uint64_t id) const;
  std::vector<uint64_t> EndpointIds() const;
  uint64_t Generation() const;

  // Controls. Those returning text give "" on success, otherwise the reason.
  std::string SetMaster(uint64_t id);  // writes the master record again also for the same id
  std::string RemoveMaster();
  std::string Down(uint64_t id);
  std::string Up(uint64_t id);
  std::string ExpireKey(const std::string& key);
  std::string DeleteKey(const std::string& key);
  // Drops tombstones up to the generation (0: the current one); returns the new horizon.
  uint64_t Compact(uint64_t upto);
  // Answers the next count matching requests (-1: all) with the code, or delays them.
  void InjectError(const Match& m, uint32_t code, int count);
  void InjectDelay(const Match& m, std::chrono::milliseconds delay, int count);
  void ClearFaults();
  // Matching responses are kept back until Release.
  void Hold(const Match& m);
  void Unhold();
  // Continuation pages of ranged reads wait before they are read until Release.
  void PausePages(bool on);
  // Sends the responses kept back and reads the paused pages.
  struct Released {
    size_t responses = 0;
    size_t pages = 0;
  };
  Released Release();
  size_t HeldCount() const;
  bool WaitHeld(size_t n, std::chrono::milliseconds timeout);
  // Keeps "/ha/client/<node>/<client>/heartbeat" alive with the TTL until stopped; after the stop
  // the key expires when its TTL runs out. The node id is 16 lower-case hexadecimal digits, the
  // client id letters and digits.
  std::string StartHeartbeat(const std::string& node, const std::string& client,
                             uint64_t ttl_seconds);
  std::string StopHeartbeat(const std::string& node, const std::string& client);
  // Closes the connections from the IP address and refuses new ones until healed.
  void Cut(const std::string& ip);
  void Heal(const std::string& ip);
  void SetWatchTimeout(std::chrono::milliseconds t);
  // Moves the clock of time-to-live expiry forward.
  void AdvanceClock(std::chrono::seconds d);

  std::string Dump() const;
  std::string Status() const;
  std::vector<RequestLogEntry> RequestLog() const;
  void ClearLog();
  // Waits until a request matching m is in the request log.
  std::optional<RequestLogEntry> WaitRequest(const Match& m, std::chrono::milliseconds timeout);

  // Runs one control command line; ok tells success; the text is the reply.
  std::string Execute(const std::string& line, bool* ok);

  struct Impl;

 private:
  explicit MdsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "/ha/client/<node>/<client>/heartbeat".
std::string HeartbeatKey(const std::string& node, const std::string& client);

// Sends one command line to a server's control socket; the reply text and whether it succeeded.
std::expected<std::string, std::string> SendControl(const std::string& socket_path,
                                                    const std::string& line);

}  // namespace quorix::platform::fendrake::mds
