// A destination that can be held: while held, the lines are kept in memory instead of written,
// up to a bound; on release they are written to the destination in their order. A program holds
// its standard-error lines while a full-screen view owns the terminal behind standard error.
//
// Any task may call any operation. Write is called by the logger under its lock; Hold and Release
// must not be called from inside the logger (by a hook, a sink or a formatter).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/logging/logging.h"

namespace quorix::logging {

class HoldingSink : public Sink {
 public:
  // Keeps at most `limit` bytes of lines while held.
  HoldingSink(std::shared_ptr<Sink> out, size_t limit) : out_(std::move(out)), limit_(limit) {}

  // Passes the line on, or keeps it while held; a line that would take the kept lines beyond
  // the bound is dropped and counted instead (so are all later ones until the release).
  void Write(std::string_view line) override;
  // Keeps the lines from now on. Holding a held sink changes nothing.
  void Hold();
  // Writes the kept lines in their order and passes every later line on again. Gives the number
  // of lines dropped since Hold (0 also when the sink was not held). Blocks while writing; lines
  // logged meanwhile wait, so that none overtakes the kept ones.
  size_t Release();

 private:
  const std::shared_ptr<Sink> out_;
  const size_t limit_;
  base::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::vector<std::string> kept_ GUARDED_BY(mu_);
  size_t keptBytes_ GUARDED_BY(mu_) = 0;
  size_t dropped_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorix::logging
