// Plain RPC endpoints of the library: a server endpoint that listens and hands each incoming
// request to a handler task, and a client endpoint that calls one peer. The system's own requests
// go through the MDS client (mds_client.h); these serve library-to-library RPC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestrand-core/tqs/tqs_io/rpc/internal.h"
#include "kestrand-core/tqs/tqs_io/rpc/rpc.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::rpc {

class Ep {
 public:
  virtual ~Ep();
  Ep(const Ep&) = delete;
  Ep& operator=(const Ep&) = delete;

  // The endpoint's state. Panics with "RPC endpoint is already closed" after Close.
  EpState_t State() const;
  bool IsAborted() const { return State() == st_ABORT; }
  // Aborts the endpoint's connection on the loop (its requests complete with code 10).
  void Abort();
  // Closes the endpoint (on the loop when it runs, waiting for it). Panics with "RPC endpoint is
  // already closed" when called again.
  virtual void Close();

  tqs_rpc_ep_t* CPtr() const { return ptr_; }
  Engine& eng() const { return *eng_; }

 protected:
  explicit Ep(Engine& eng) : eng_(&eng) {}
  // Allocates, configures and attaches the library endpoint; false when the library gives none.
  bool Create(const Params& params);
  void CloseEp();

  Engine* eng_;
  tqs_rpc_ep_t* ptr_ = nullptr;
};

class SrvReqMsg;
class SrvRespMsg;

class SrvEp : public Ep {
 public:
  ~SrvEp() override;

  // Listens on the address ("host:port", port 0 for any). Called before the loop runs (panics with
  // "Event loop already running on RPC Listen call" otherwise); true when the library listens.
  bool Listen(const std::string& address);
  // Stops serving: no more handler tasks start, the endpoint is closed, then the running
  // handlers are joined.
  void Close() override;

 private:
  friend class Engine;
  friend int serveInputMsg(tqs_rpc_ep_t* ep, tqs_msg_t* msg);
  SrvEp(Engine& eng, SrvHandler handler) : Ep(eng), handler_(std::move(handler)) {}

  SrvHandler handler_;
  detail::TaskSet handlers_;
};

class ClntEp : public Ep {
 public:
  // The peer's address ("host:port"); true when the library took it.
  bool SetPeerAddress(const std::string& address);
  void SetPeerId(types::NodeId node, Role_t role);
  // A request of the type with room for payloadSize bytes after the header, one reference, no
  // release action. A library without memory for it ends the program ("allocation failed").
  std::shared_ptr<ClntReqMsg> NewReqMsg(uint32_t type, uint32_t payloadSize);
  // Sends the request with a fresh request id and waits for its completion (no context).
  void Submit(const std::shared_ptr<ClntReqMsg>& msg);

 private:
  friend class Engine;
  explicit ClntEp(Engine& eng) : Ep(eng) {}
};

// A request received by a server endpoint. It belongs to the handler until it is answered with
// Send of a response.
class SrvReqMsg : public Msg {
 public:
  SrvReqMsg(tqs_msg_t* msg, SrvEp* ep) : Msg(msg), ep_(ep) {}
  SrvEp& ep() const { return *ep_; }
  // A response with room for payloadSize bytes after the header.
  SrvRespMsg AllocResp(uint32_t payloadSize) const;
  // An error response with the storage code, for the endpoint.
  SrvRespMsg AllocErrResp(Ep& ep, uint32_t code) const;

 private:
  SrvEp* ep_;
};

class SrvRespMsg : public Msg {
 public:
  SrvRespMsg(tqs_msg_t* msg, tqs_msg_t* request) : Msg(msg), req_(request) {}
  // Sends the response on its request's connection; the library then frees both messages, and
  // this record no longer refers to them.
  void Send();

 private:
  tqs_msg_t* req_;
};

}  // namespace quorix::tqs_io::rpc
