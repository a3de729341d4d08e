// Readiness for the service manager: its notification protocol is one datagram on the AF_UNIX
// datagram socket that the variable NOTIFY_SOCKET names, either a file system path ("/run/...")
// or an abstract socket name written with a leading "@".
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/base/error.h"

namespace quorix::daemon {

// How long a send may wait for room in the receiver's queue.
inline constexpr std::chrono::seconds kNotifySendTimeout{1};

// Sends `state` ("READY=1") as one datagram to the socket that `socketName` (the value of
// NOTIFY_SOCKET, or null) names. False, with nothing sent, when no socket is named (null or
// empty); an error when the name is neither an absolute path nor "@" and a name, when it is too
// long for a socket address, or when the send fails, also when the receiver's queue stays full
// for kNotifySendTimeout ("sendto <name>: resource temporarily unavailable").
//
// Threads: any. Blocks until the datagram is queued at the receiving socket, at most
// kNotifySendTimeout.
base::Result<bool> Notify(const char* socketName, std::string_view state);

}  // namespace quorix::daemon
