// Memory, logging, error texts, host id and network addresses of the client library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fendrake/internal.h"

int32_t __tqs_log_level = TQS_LOG_INFO;
int32_t __tqs_profiler_enabled = 1;

namespace quorix::platform::fendrake::detail {
namespace {

// Sits in front of every block from AllocRecord. alignas(16) makes its size a multiple of 16, so
// the caller's bytes that follow keep 16-byte alignment.
struct alignas(16) RecordHeader {
  Dtor dtor;
  uint64_t magic;
};
// Written into each header by AllocRecord and checked by __tqs_free before it uses the header.
constexpr uint64_t kRecordMagic = 0x6664726b7265636bull;

// Set by tqs_set_log_handler. While it is null, LogText writes to stderr.
std::atomic<tqs_log_handler_t> g_handler{nullptr};
// Counted by tqs_bug_at and read by tqs_bug_count.
std::atomic<uint64_t> g_bugs{0};

}  // namespace

// Number of message blocks alive: AllocMsg adds one and FreeMsgBlock removes one.
std::atomic<uint64_t> g_live_msgs{0};

// One zeroed calloc holds the header and the payload. The pointer returned is just past the
// header, and __tqs_free steps back one header to find it, so only pointers from here may be
// passed to it. Returns null when calloc fails; dtor may be null.
void* AllocRecord(size_t size, Dtor dtor) {
  void* raw = std::calloc(1, sizeof(RecordHeader) + size);
  if (raw == nullptr) return nullptr;
  auto* h = static_cast<RecordHeader*>(raw);
  h->dtor = dtor;
  h->magic = kRecordMagic;
  return h + 1;
}

// A set handler gets the text without prefix or newline and replaces the stderr output entirely.
// Otherwise the line "fendrake: <text>\n" goes to stderr in a single fwrite, whose result is
// ignored.
void LogText(int level, const std::string& text) {
  tqs_log_handler_t h = g_handler.load(std::memory_order_acquire);
  if (h != nullptr) {
    h(level, text.data(), text.size());
    return;
  }
  std::string line = "fendrake: " + text + "\n";
  (void)!std::fwrite(line.data(), 1, line.size(), stderr);
}

// The test root is prepended as is, with no separator added: root "/tmp/t" and path "/etc/id" give
// "/tmp/t/etc/id". An unset or empty variable leaves the path unchanged.
std::string ConfigPath(const std::string& path) {
  const char* root = std::getenv("FENDRAKE_TEST_ROOT");
  if (root == nullptr || *root == 0) return path;
  return std::string(root) + path;
}

// Reads 4096-byte chunks until read returns 0, retrying reads interrupted by a signal. Returns 0
// or a negative errno. out is cleared only after open succeeds, and after a read error it may hold
// part of the file.
int ReadWholeFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  out->clear();
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      close(fd);
      return -e;
    }
  }
  close(fd);
  return 0;
}

// Gives a fixed text for an address tqs_format_netaddr rejects, so building a log line cannot
// fail.
std::string FormatAddr(const tqs_netaddr_t& a) {
  char buf[128];
  if (tqs_format_netaddr(buf, sizeof buf, &a) < 0) return "<bad address>";
  return buf;
}

// The port in data[0..1] is already in network byte order and is copied without conversion. The
// address follows at data+2: 4 bytes for IPv4, 16 for IPv6. Any other type returns false and
// leaves ss zeroed.
bool ToSockaddr(const tqs_netaddr_t& a, sockaddr_storage* ss, unsigned* len) {
  std::memset(ss, 0, sizeof *ss);
  uint16_t port;
  std::memcpy(&port, a.data, 2);
  if (a.type == TQS_NETADDR_IPV4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = port;
    std::memcpy(&sin->sin_addr, a.data + 2, 4);
    *len = sizeof *sin;
    return true;
  }
  if (a.type == TQS_NETADDR_IPV6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = port;
    std::memcpy(&sin6->sin6_addr, a.data + 2, 16);
    *len = sizeof *sin6;
    return true;
  }
  return false;
}

// Inverse of ToSockaddr. Other families give false and leave the address zeroed.
bool FromSockaddr(const sockaddr* sa, tqs_netaddr_t* a) {
  std::memset(a, 0, sizeof *a);
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    a->type = TQS_NETADDR_IPV4;
    std::memcpy(a->data, &sin->sin_port, 2);
    std::memcpy(a->data + 2, &sin->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a->type = TQS_NETADDR_IPV6;
    std::memcpy(a->data, &sin6->sin6_port, 2);
    std::memcpy(a->data + 2, &sin6->sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace quorix::platform::fendrake::detail

using namespace quorix::platform::fendrake::detail;

extern "C" {

// A record without a destructor; the memory is zeroed.
void* tqs_malloc(size_t size) { return AllocRecord(size, nullptr); }

// Null is ignored. A pointer without the magic in front is reported through tqs_bug_at and not
// freed. The record's destructor runs before the block is released, while the record is still
// intact.
void __tqs_free(void* ptr) {
  if (ptr == nullptr) return;
  auto* h = static_cast<RecordHeader*>(ptr) - 1;
  if (h->magic != kRecordMagic) {
    tqs_bug_at(__FILE__, __LINE__, "__tqs_free of memory the library did not allocate");
    return;
  }
  if (h->dtor != nullptr) h->dtor(ptr);
  h->magic = 0;
  std::free(h);
}

void tqs_set_log_handler(tqs_log_handler_t handler) {
  g_handler.store(handler, std::memory_order_release);
}

// Counts the bug and logs it at error level, then returns to the caller. A null file becomes "?"
// and a null text becomes an empty string.
void tqs_bug_at(const char* file, int line, const char* what) {
  g_bugs.fetch_add(1, std::memory_order_relaxed);
  LogText(TQS_LOG_ERR, fmt::format("BUG at {}:{}: {}", file ? file : "?", line, what ? what : ""));
}

// Logs first, so a set handler also sees the message, then aborts.
void tqs_fatal(const char* what) {
  LogText(TQS_LOG_ERR, fmt::format("fatal: {}", what ? what : ""));
  std::abort();
}

uint64_t tqs_live_msgs(void) { return g_live_msgs.load(std::memory_order_acquire); }
uint64_t tqs_bug_count(void) { return g_bugs.load(std::memory_order_acquire); }

const char* tqs_strerror(uint32_t code) {
  switch (code) {
    case TQS_OK: return "success";
    case TQS_ERR_NOMEM: return "out of memory";
    case TQS_ERR_PROTOCOL: return "protocol error";
    case TQS_ERR_INVAL: return "invalid argument";
    case TQS_ERR_NET: return "network error";
    case TQS_ERR_IO: return "input/output error";
    case TQS_ERR_PERM: return "operation not permitted";
    case TQS_ERR_NOTFOUND: return "not found";
    case TQS_ERR_INTERRUPTED: return "interrupted";
    case TQS_ERR_NET_ABORT: return "network connection aborted";
    case TQS_ERR_NOTCONN: return "not connected";
    case TQS_ERR_AUTH_TIMEOUT: return "authentication timed out";
    case TQS_ERR_RESPONSE_TIMEOUT: return "response timed out";
    case TQS_ERR_TIMEDOUT: return "timed out";
    case TQS_ERR_NOSPACE: return "no space left";
    case TQS_ERR_UNAVAIL: return "service unavailable";
    case TQS_ERR_TEMP_UNAVAIL: return "temporarily unavailable, try again";
    case TQS_ERR_EXISTS: return "already exists";
    case TQS_ERR_MDS_NOT_MASTER: return "MDS is not the master";
    case TQS_ERR_MDS_KVSTORE_GEN_OUTDATED: return "MDS key-value store generation outdated";
    default: return "unknown error";
  }
}

// Several errno values collapse into one code: the unreachable and refused group gives
// TQS_ERR_NET, and resets, aborts and broken pipes give TQS_ERR_NET_ABORT. Any value not listed,
// including a negative one, becomes TQS_ERR_IO.
uint32_t tqs_errno_to_err(int errnum) {
  switch (errnum) {
    case 0: return TQS_OK;
    case ENOMEM: return TQS_ERR_NOMEM;
    case EPROTO: return TQS_ERR_PROTOCOL;
    case EINVAL: return TQS_ERR_INVAL;
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ECONNREFUSED: return TQS_ERR_NET;
    case EIO: return TQS_ERR_IO;
    case EPERM:
    case EACCES: return TQS_ERR_PERM;
    case ENOENT: return TQS_ERR_NOTFOUND;
    case EINTR: return TQS_ERR_INTERRUPTED;
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE: return TQS_ERR_NET_ABORT;
    case ENOTCONN: return TQS_ERR_NOTCONN;
    case ETIMEDOUT: return TQS_ERR_TIMEDOUT;
    case ENOSPC: return TQS_ERR_NOSPACE;
    case EAGAIN: return TQS_ERR_TEMP_UNAVAIL;
    case EEXIST: return TQS_ERR_EXISTS;
    default: return TQS_ERR_IO;
  }
}

// The path is resolved through ConfigPath. A read failure is logged and returned as a negative
// errno.
int tqs_load_host_id(uint64_t* id, const char* path) {
  if (id == nullptr || path == nullptr) return -EINVAL;
  std::string full = ConfigPath(path);
  std::string text;
  if (int r = ReadWholeFile(full, &text); r != 0) {
    Log(TQS_LOG_ERR, "can't read host id from {}: {}", full, std::strerror(-r));
    return r;
  }
  // One trailing newline is allowed. The rest must be exactly 16 hex digits of either case, most
  // significant first: "00000000000001aF\n" gives 0x1af = 431. Anything else returns -EINVAL and
  // leaves *id untouched.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  uint64_t v = 0;
  bool ok = text.size() == 16;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else { ok = false; break; }
    v = v << 4 | static_cast<uint64_t>(d);
  }
  if (!ok) {
    Log(TQS_LOG_ERR, "host id file {} does not hold 16 hexadecimal digits", full);
    return -EINVAL;
  }
  *id = v;
  return 0;
}

int tqs_parse_netaddr(const char* text, tqs_netaddr_t* addr) {
  if (text == nullptr || addr == nullptr) return -EINVAL;
  std::string s(text);
  std::string host, port;
  // A bracketed host ("[::1]:8080") must be followed directly by ":" and the port. Without
  // brackets exactly one colon is allowed, so a bare IPv6 form such as "::1:80" is rejected.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return -EINVAL;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || s.find(':') != colon) return -EINVAL;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  // At most five decimal digits, then a range check: "65535" passes, while "65536", "123456" and
  // "" fail. Leading zeros are accepted, so "080" is 80.
  if (port.empty() || port.size() > 5) return -EINVAL;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -EINVAL;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return -EINVAL;
  // The only name that is resolved. Any other host must be a numeric IPv4 or IPv6 literal, tried
  // in that order. *addr is written only on success.
  if (host == "localhost") host = "127.0.0.1";
  tqs_netaddr_t a{};
  // Stored in network byte order, the layout ToSockaddr expects.
  uint16_t nport = htons(static_cast<uint16_t>(p));
  std::memcpy(a.data, &nport, 2);
  if (inet_pton(AF_INET, host.c_str(), a.data + 2) == 1) {
    a.type = TQS_NETADDR_IPV4;
  } else if (inet_pton(AF_INET6, host.c_str(), a.data + 2) == 1) {
    a.type = TQS_NETADDR_IPV6;
  } else {
    return -EINVAL;
  }
  *addr = a;
  return 0;
}

int tqs_format_netaddr(char* buf, size_t len, const tqs_netaddr_t* addr) {
  if (buf == nullptr || addr == nullptr) return -EINVAL;
  char host[INET6_ADDRSTRLEN];
  uint16_t nport;
  std::memcpy(&nport, addr->data, 2);
  std::string text;
  if (addr->type == TQS_NETADDR_IPV4) {
    inet_ntop(AF_INET, addr->data + 2, host, sizeof host);
    text = fmt::format("{}:{}", host, ntohs(nport));
  } else if (addr->type == TQS_NETADDR_IPV6) {
    inet_ntop(AF_INET6, addr->data + 2, host, sizeof host);
    text = fmt::format("[{}]:{}", host, ntohs(nport));
  } else {
    return -EINVAL;
  }
  if (text.size() + 1 > len) return -ENOSPC;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

}  // extern "C"
