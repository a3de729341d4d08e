// fendrake-mdsctl: sends one control command to a running fendrake-mds and prints the reply.
#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "platform/fendrake/mds/server.h"

namespace mds = quorix::platform::fendrake::mds;

// Exit status: 0 when the server carried out the command, 1 when it refused it or could not be
// reached, 2 for a command line without a command.
int main(int argc, char** argv) {
  std::string socket = "/run/fendrake-mds.sock";
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--socket") {
    if (i + 1 < argc) socket = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    fmt::print(stderr, "usage: fendrake-mdsctl [--socket PATH] COMMAND [ARGS...] (try help)\n");
    return 2;
  }
  std::string line;
  for (; i < argc; i++) {
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  auto reply = mds::SendControl(socket, line);
  if (!reply) {
    fmt::print(stderr, "fendrake-mdsctl: {}\n", reply.error());
    return 1;
  }
  fmt::print("{}", *reply);
  return 0;
}
