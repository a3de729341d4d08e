// The storage library's RPC layer as used by this system: roles and endpoint states, the RPC
// engine, messages and reference-counted request messages.
//
// Threads. The library's loop thread (event_loop::EvtLoop) runs every job this package posts and
// every completion hook. Other threads call the library only inside the coroutine bracket of the
// engine's process, or before the loop runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrand-core/tqs/tqs_io/event_loop/event_loop.h"
#include "kestrand-core/tqs/tqs_io/types/types.h"
#include "pkg/base/error.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::tqs_io::rpc {

// Size of the RPC header that starts every message: length (u32, the whole message), type (u32),
// request id (origin node id u64, sequence number u64).
inline constexpr uint32_t HeaderSize = 24;

enum Role_t : uint8_t {
  ROLE_TEST = 0,
  ROLE_CN = 1,
  ROLE_CS = 2,
  ROLE_MDS = 3,
  ROLE_TOOL = 4,
  ROLE_SVC = 5,
};

enum EpState_t : unsigned long {
  st_UNCONN = 0,
  st_CONNECT = 1,
  st_AUTH = 2,
  st_AUTHWAIT = 3,
  st_APPWAIT = 4,
  st_WORK = 5,
  st_HOLDDOWN = 6,
  st_ABORT = 7,
  st_DESTROY = 8,
};

// "TOOL", ...; any other value gives "<unknown role N>".
std::string String(Role_t role);
// "WORK", ...; any other value gives "<unknown state N>".
std::string String(EpState_t state);

// Endpoint parameters (plain endpoints only).
struct Params {
  tqs_rpc_params_t p{};

  // Header size 24, maximum message size maxPayload + 24, the time-outs given in seconds stored
  // in milliseconds, hold-down 1000 ms, the retry count, no flags.
  void Init(uint32_t maxPayload, uint32_t connectTimeout, uint32_t responseTimeout,
            uint32_t retries);
};

// A library message seen through its head; does not own the message. The accessors may be used
// only while the library is not handling the message (before its submission, or after its
// completion and before its final release).
class Msg {
 public:
  Msg() = default;
  explicit Msg(tqs_msg_t* ptr) : ptr_(ptr) {}

  tqs_msg_t* CPtr() const { return ptr_; }

  // The first byte of the message (its RPC header).
  uint8_t* Body() const { return static_cast<uint8_t*>(static_cast<void*>(msg_inline_head(ptr_))); }
  // The whole length, header included.
  uint32_t Size() const { return msg_inline_head(ptr_)->len; }
  uint32_t Type() const { return msg_inline_head(ptr_)->type; }
  // The bytes after the RPC header.
  uint8_t* Payload() const { return Body() + HeaderSize; }
  uint32_t PayloadSize() const { return Size() - HeaderSize; }

  // The peer of the message's endpoint: its address ("host:port"), role, node id and host id.
  // A message without an endpoint is reported to the library as a fault and gives empty values.
  std::string GetPeerAddress() const;
  Role_t GetPeerRole() const;
  types::NodeId GetPeerNode() const;
  types::NodeId GetPeerHost() const;

 protected:
  tqs_msg_t* ptr_ = nullptr;
};

// A request message with a reference count. It starts with one reference; the final Release
// frees the library message (and the response it kept) and runs the release action.
class ClntReqMsg : public Msg {
 public:
  ClntReqMsg(tqs_msg_t* msg, tqs_process_t* proc, std::function<void()> done)
      : Msg(msg), proc_(proc), done_(std::move(done)) {}
  ClntReqMsg(const ClntReqMsg&) = delete;
  ClntReqMsg& operator=(const ClntReqMsg&) = delete;

  // The request completed with a storage code other than 0.
  bool IsFailed() const;
  // The storage code of the completion as an error; success for code 0.
  base::Error GetError() const;
  // The response kept by the completion, readable until the final Release.
  std::optional<Msg> GetResponse() const;

  // Adds a reference. Panics with "getting already released message, refCnt: N" when the
  // message was already finally released.
  void Get();
  // Drops a reference; the last one frees the message. Panics with "releasing already released
  // message, refCnt: N" below zero.
  void Release();

 private:
  tqs_process_t* proc_;
  std::atomic<int32_t> refCnt_{1};
  std::function<void()> done_;
};

class SrvEp;
class ClntEp;
class SrvReqMsg;
// Runs in a task of its own for each request a server endpoint receives.
using SrvHandler = std::function<void(SrvReqMsg)>;

// The library's RPC engine. It records the process of the loop it was made on. The engine record
// is freed with this object: destroy it only after every client and endpoint made on it is
// closed.
class Engine {
 public:
  explicit Engine(tqs_rpc_engine_t* ptr) : ptr_(ptr) {}
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  tqs_rpc_engine_t* CPtr() const { return ptr_; }
  // The process handle read from the engine record.
  tqs_process_t* Proc() const { return ptr_->proc; }

  void SetClusterId(const types::ClusterId& id);
  void SetHostId(types::NodeId id);
  // Stores the id as the engine's local id and marks it set.
  void SetNodeId(types::NodeId id);

  // A listening endpoint whose requests go to handler; null when the library gives none.
  std::unique_ptr<SrvEp> NewSrvEp(SrvHandler handler, const Params& params);
  // A client endpoint; null when the library gives none.
  std::unique_ptr<ClntEp> NewClntEp(const Params& params);

 private:
  tqs_rpc_engine_t* ptr_;
};

// Allocates and initialises an engine on the loop's process with the role (ROLE_TOOL for both
// programs). No failure is reported.
std::unique_ptr<Engine> NewEngine(event_loop::EvtLoop& loop, Role_t role);

}  // namespace quorix::tqs_io::rpc
