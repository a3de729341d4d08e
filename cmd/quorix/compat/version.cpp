/*
 * Adds the version command, which writes "version: " and the package version on one line; a failed
 * write is ignored and the run returns no error.
 */
#include "cmd/quorix/compat/compat.h"
#include "pkg/quorix/proto/capabilities.h"

namespace quorix::compat {

void addVersionCommand(cli::Command& root) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "version";
  cmd->Short = "Show program version";
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) {
    (void)c.Out().Write(std::string("version: ") + proto::PackageVersion + "\n");
    return base::Error();
  };
  root.AddCommand(std::move(cmd));
}

}  // namespace quorix::compat
