// The daemon `quorix-monitor`.
#include <string>
#include <vector>

#include "cmd/quorix-monitor/entry.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"

int main(int argc, char** argv) {
  quorix::keyvalue::fendrake_kv::Register();
  quorix::daemon::Options opts;
  if (argc > 0) {
    opts.programName = argv[0];
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quorix::daemon::Main(args, opts);
}
