// The daemon `quorix-monitor`.
#include <pthread.h>

#include <string>
#include <vector>

#include "cmd/quorix-monitor/entry.h"
#include "pkg/keyvalue/backend/fendrake-kv/fendrake_kv.h"

namespace {

// The stack of every thread the daemon starts (its own tasks and those of the libraries it uses).
// The daemon locks every page it has mapped when its loops start, the whole stack of each thread
// alive then included, so the stacks are no larger than the deepest path needs with a wide margin:
// measured over the multi-node tests, the storage client's event thread goes deepest (about
// 90 KiB, most of it a 64 KiB receive buffer), then collecting and uploading a problem report
// (about 60 KiB); every other task stays within about 30 KiB. Decoding JSON is bounded in depth
// (the deepest document the fast parser takes costs about 140 KiB), and scripts run through
// posix_spawn, whose child has a stack of its own. The sanitizers' builds keep larger stacks:
// their frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStackSize = size_t(1) << 20;
#else
constexpr size_t kThreadStackSize = size_t(256) << 10;
#endif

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
