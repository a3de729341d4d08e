// Framing between the client library and the servers (fendrake-mds and the library's own server
// endpoints) over a stream socket. Every frame is a 16-byte frame header followed by its body:
//   hello, hello-ack  a Hello record (first frame of each side)
//   request           the whole message, starting with its 24-byte RPC header
//   response          the whole response message (status 0), or only the request's RPC header
//                     (status = the storage code of the failure)
//   redirect          the request's RPC header followed by the address text of the MDS master
//                     (empty when there is none): the request is to be sent there instead
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::platform::fendrake::wire {

inline constexpr uint32_t kMagic = 0x4b524446;  // "FDRK"
inline constexpr uint32_t kFrameHeaderSize = 16;
// Frames longer than this close the connection.
inline constexpr uint32_t kMaxBody = 64u << 20;

enum Kind : uint32_t {
  kHello = 1,
  kHelloAck = 2,
  kRequest = 3,
  kResponse = 4,
  kRedirect = 5,
};

struct FrameHeader {
  uint32_t magic;
  uint32_t kind;
  uint32_t status;
  uint32_t body_len;
};
static_assert(sizeof(FrameHeader) == kFrameHeaderSize);

struct Hello {
  uint32_t version;
  uint32_t role;
  uint64_t host_id;
  uint64_t node_id;
};
static_assert(sizeof(Hello) == 24);

inline void AppendFrame(std::string& out, uint32_t kind, uint32_t status, const void* body,
                        size_t len, const void* body2 = nullptr, size_t len2 = 0) {
  FrameHeader h{kMagic, kind, status, static_cast<uint32_t>(len + len2)};
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  if (len) out.append(static_cast<const char*>(body), len);
  if (len2) out.append(static_cast<const char*>(body2), len2);
}

struct Frame {
  FrameHeader header;
  std::string_view body;
};

// Takes the next complete frame from the front of buf (start is advanced past it). nullopt when
// more bytes are needed; sets bad for a frame that is not ours or too long.
inline std::optional<Frame> NextFrame(const std::string& buf, size_t& start, bool& bad) {
  if (buf.size() - start < kFrameHeaderSize) return std::nullopt;
  Frame f;
  std::memcpy(&f.header, buf.data() + start, sizeof f.header);
  if (f.header.magic != kMagic || f.header.body_len > kMaxBody) {
    bad = true;
    return std::nullopt;
  }
  if (buf.size() - start - kFrameHeaderSize < f.header.body_len) return std::nullopt;
  f.body = std::string_view(buf).substr(start + kFrameHeaderSize, f.header.body_len);
  start += kFrameHeaderSize + f.header.body_len;
  return f;
}

}  // namespace quorix::platform::fendrake::wire
