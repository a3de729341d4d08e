// RPC endpoints inside the client library, shared by their source files only:
//   endpoint.cpp         the endpoint record, its connection (sending, reading frames, events),
//                        messages, and the entry points common to both sides
//   endpoint_client.cpp  client endpoints: connecting, the queue of unsent requests, replies,
//                        redirects
//   endpoint_server.cpp  listening endpoints, the connections they accept and the requests
//                        that come in on them
// Everything here runs under the library lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/fendrake/internal.h"
#include "platform/fendrake/wire.h"

struct tqs_ep_impl {
  tqs_process_impl* proc = nullptr;
  enum Kind { kNone, kClient, kListen, kAccepted } kind = kNone;
  tqs_rpc_ops_t ops{};
  bool mds = false;  // the endpoint of an MDS client (log texts)

  // The connection (client and accepted endpoints) or the listening socket.
  int fd = -1;
  uint64_t fd_id = 0;
  uint64_t conn_gen = 0;  // changes whenever the connection is replaced
  std::string in;
  std::string out;
  bool hello_sent = false;
  bool broken = false;

  // Client endpoints.
  std::vector<tqs_netaddr_t> addrs;
  size_t addr_idx = 0;
  tqs_netaddr_t current{};
  bool fixed = false;
  bool follow_redirects = false;
  std::string local_ip;
  uint32_t retry_ms = 100;
  uint32_t conn_timeout_ms = 10000;
  std::deque<tqs_msg_t*> unsent;
  std::map<std::pair<uint64_t, uint64_t>, tqs_msg_t*> pending;
  uint64_t retry_timer = 0;
  uint64_t queue_timer = 0;
  uint64_t send_seq = 0;
  bool finished = false;

  // Accepted endpoints: the listening endpoint and the requests not answered yet.
  tqs_rpc_ep_t* parent = nullptr;
  std::set<tqs_msg_t*> open;
  // Listening endpoints: their accepted connections.
  std::set<tqs_rpc_ep_t*> children;
};

namespace quorix::platform::fendrake::detail {

// ---- endpoint.cpp

// "MDS " for the endpoint of an MDS client, otherwise nothing (log texts).
const char* What(const tqs_ep_impl* e);
// Sets the message's error and calls its done hook.
void Complete(tqs_msg_t* msg, uint32_t code, bool remote);
void DropEpRef(tqs_rpc_ep_t* ep);
// Epoll events of the endpoint's socket, by its kind and state.
uint32_t WantedEvents(const tqs_ep_impl* e, const tqs_rpc_ep_t* ep);
// Closes the connection and forgets what was read and not yet sent.
void CloseConn(tqs_rpc_ep_t* ep);
void Flush(tqs_rpc_ep_t* ep);
void SendFrame(tqs_rpc_ep_t* ep, uint32_t kind, uint32_t status, const void* body, size_t len,
               const void* body2 = nullptr, size_t len2 = 0);
void SendHello(tqs_rpc_ep_t* ep, uint32_t kind);
// The end of a connection: an accepted one goes away, a client's fails what is in flight and
// connects again.
void ConnLost(tqs_rpc_ep_t* ep, const char* why);
// The handler of the socket's events.
void OnEvent(tqs_rpc_ep_t* ep, uint32_t ev);

// ---- endpoint_client.cpp

// The socket of a connecting client became ready (or failed): checks the connection and sends
// the greeting. False when the connection failed and the event needs no further handling.
bool ClientConnecting(tqs_rpc_ep_t* ep, uint32_t ev);
void ClientFrame(tqs_rpc_ep_t* ep, const wire::Frame& f);
void ClientConnLost(tqs_rpc_ep_t* ep, const char* why);

// ---- endpoint_server.cpp

void ServerAccept(tqs_rpc_ep_t* lep);
void ServerFrame(tqs_rpc_ep_t* ep, const wire::Frame& f);
void ServerConnLost(tqs_rpc_ep_t* ep);
// Closes every connection a listening endpoint accepted.
void CloseAccepted(tqs_rpc_ep_t* lep);

}  // namespace quorix::platform::fendrake::detail
