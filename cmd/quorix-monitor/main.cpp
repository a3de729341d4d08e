// The daemon `quorix-monitor`.
#include <pthread.h>

#include <string>
#include <vector>

#include "cmd/quorix-monitor/entry.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"

namespace {

// The stack of every thread the daemon starts. The daemon locks the pages it has mapped when its
// loops start (all of them, unused stack included), so the stacks are kept small: no task of the
// daemon recurses deeply (JSON is parsed without recursion).
constexpr size_t kThreadStackSize = 1 << 20;

void setThreadStackSize() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    return;
  }
  if (pthread_attr_setstacksize(&attr, kThreadStackSize) == 0) {
    (void)pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

int main(int argc, char** argv) {
  setThreadStackSize();
  quorix::keyvalue::fendrake_kv::Register();
  quorix::daemon::Options opts;
  if (argc > 0) {
    opts.programName = argv[0];
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quorix::daemon::Main(args, opts);
}
