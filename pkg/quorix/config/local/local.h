// The node's local configuration file, "/etc/quorix/quorix.json": which key-value backend to use,
// the log levels of the daemon and of the command-line tool, and the daemon's log directory.
//
// Reading accepts member names in any letter case at every level and ignores members it does not
// know. Writing uses tab indentation, one blank after each colon and no newline at the end, and
// escapes <, > and & inside texts. Save replaces the file atomically: a crash leaves either the
// old or the new content, never a partial file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/json_value.h"
#include "pkg/base/json_writer.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/logging/logging.h"

namespace quorix::config::local {

inline constexpr char kConfigPath[] = "/etc/quorix/quorix.json";
inline constexpr char kDefaultLogDir[] = "/var/log/quorix";

struct StoredConfig {
  std::optional<keyvalue::config::Backend> Backend;  // "backend", null when absent
  std::string DaemonLogLevelRaw;                     // "daemon_log_level"
  logging::Level DaemonLogLevel = logging::Level::Panic;  // parsed by Validate
  std::string ToolLogLevelRaw;                       // "tool_log_level"
  logging::Level ToolLogLevel = logging::Level::Panic;    // parsed by Validate
  std::string LogDir;                                // "log_dir"

  // Checks, in this order: a backend is defined, only one is, the backend's own settings, the
  // daemon's level, the tool's level. Fills the parsed levels (empty texts mean debug and info)
  // and an empty log directory with the default.
  base::Error Validate();

  // Writes the file: into a temporary file of the same directory (mode 0600, or the mode of the
  // file it replaces), synced, renamed over the path, and the directory synced. A failure is
  // logged at error level as well.
  base::Error Save(const std::string& path) const;

  void WriteJSON(base::json::Writer& w) const;
};

// Makes sure that Save(path) can write the file, before anything depends on it: creates the
// file's directory (mode 0700) when it is missing, and creates and removes a temporary file
// there, as Save does. Only the last directory of the path is made. A failure ("cannot write
// config to %q: %v") leaves nothing behind: a directory made here is removed again.
base::Error PrepareSave(const std::string& path);

base::Error DecodeJSON(const base::json::Value& j, StoredConfig& out);

// Storage-cluster settings for the cluster, "debug", "info" and the default log directory. The
// parsed levels are set only by Validate.
StoredConfig New(const std::string& cluster_name);

using AdjustFunc = std::function<void(StoredConfig&)>;

// Reads and decodes the file, applies adjust (when given) and validates.
base::Result<StoredConfig> NewFromFileModified(const std::string& path, const AdjustFunc& adjust);
// Reads, decodes and validates the file.
base::Result<StoredConfig> NewFromFile(const std::string& path);
// Reads and decodes the file without validating it: the parsed levels stay unset and no default
// log directory is filled in.
base::Result<StoredConfig> NewFromFileRaw(const std::string& path);

// The configuration file with the cluster name put in (when not empty), or, when there is no
// file, the validated defaults for the cluster. Nothing is written.
base::Result<StoredConfig> LoadOrCreate(const std::string& cluster_name, const std::string& path = kConfigPath);

}  // namespace quorix::config::local
