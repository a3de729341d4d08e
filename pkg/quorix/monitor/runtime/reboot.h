// What every loop of the daemon shares: the reboot signal that carries a reboot up the loop tree,
// the fatal-error filter of the daemon's loop guards, the runtime boot marker and the one global
// configuration monitor of the process.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/loop/loop.h"
#include "pkg/quorix/config/global/global.h"

namespace quorix::monitor::runtime {

// The error with which the agent loop hands a reboot up to the daemon's entry. It carries the
// environment ("NAME=value" entries) of the "reboot" scripts.
class RebootRequest : public base::ErrorBase {
 public:
  explicit RebootRequest(std::vector<std::string> env) : Environment(std::move(env)) {}
  std::string text() const override { return "node reboot is requested"; }

  std::vector<std::string> Environment;
};

base::Error NewRebootRequest(std::vector<std::string> env);

// The filter every guard of the daemon adds to its fatal errors: true for a key-value error that
// needs a new client and for a reboot request, by the error's own kind (a wrapping error does
// not match).
bool FatalKVErrorFilter(const base::Error& err);

// The runtime boot marker: exists once this node has written its boot timestamp during the
// current boot (the runtime directory is emptied at every boot).
class RuntimeBootTimestamp {
 public:
  virtual ~RuntimeBootTimestamp() = default;
  // Whether the marker exists; an error (and false) when the status query fails for any reason
  // other than absence.
  virtual base::Result<bool> Exists() = 0;
  // Makes the marker exist (creating its directory with mode 0700 when missing).
  virtual base::Error Update() = 0;
};

inline constexpr const char* kRuntimeDir = "/var/run/quorix";

// The marker file "boot" in dir (the daemon uses kRuntimeDir; tests pass their own).
std::unique_ptr<RuntimeBootTimestamp> NewRuntimeBootTimestamp(std::string dir = kRuntimeDir);

// (true, ok) when a status query of path succeeds, (false, ok) when the path does not exist,
// an error for any other failure.
base::Result<bool> PathExists(const std::string& path);

// The process's one global configuration monitor: started and stopped by the idle loop, read by
// the watchdog, the resource syncer, the agent loop and the master loop.
config::global::Monitor& GlobalConfigMonitor();

}  // namespace quorix::monitor::runtime
