// Restartable loops: the shape every long-running loop of the daemon has, the builders that make
// them for a guard, and the predicate that tells a guard which loop errors are fatal.
#pragma once

#include <functional>
#include <memory>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quorix::loop {

class Loop {
 public:
  virtual ~Loop() = default;
  // The loop's error queue (capacity 1): the loop puts an error into it when it fails.
  virtual base::Chan<base::Error> Error() const = 0;
  // Starts the loop under ctx; an error when it cannot start.
  virtual base::Error Start(const base::Context& ctx) = 0;
  // Stops the loop and returns when it has stopped. Idempotent and safe before Start.
  virtual void Stop() = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  // A new loop that has not been started yet.
  virtual std::unique_ptr<Loop> Build() = 0;
};

// True when the error is fatal: the guard reports it instead of rebuilding the loop.
using ErrorFilter = std::function<bool(const base::Error&)>;

// The filter every guard starts with: true exactly for the two context errors themselves
// (base::Canceled() and base::DeadlineExceeded()), never for errors that wrap them.
bool DefaultFatalErrorFilter(const base::Error& err);

}  // namespace quorix::loop
