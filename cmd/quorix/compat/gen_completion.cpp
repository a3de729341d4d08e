/*
 * Adds gen-completion, whose Run writes a bash completion script to the command's output. The
 * script is generated at run time from the command's root, so it covers every command in the tree.
 * A failed write becomes a system-class error that names the cause.
 */
#include "cmd/quorix/compat/compat.h"
#include "pkg/quorix/commandline/clierror/clierror.h"

namespace quorix::compat {

void addGenCompletionCommand(cli::Command& root) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "gen-completion";
  cmd->Short = "Generate bash completion scripts and print them to the standard output";
  cmd->Example =
      "  # Load the completion of quorix into the running bash shell\n"
      "  source <(quorix gen-completion)";
  cmd->Run = [](cli::Command& c, const std::vector<std::string>&) {
    if (base::Error e = c.Out().Write(cli::GenBashCompletion(c.Root()))) {
      return commandline::clierror::NewErrorf(commandline::clierror::ErrSystem,
                                              "failed to generate bashcomp scripts: {}", e);
    }
    return base::Error();
  };
  root.AddCommand(std::move(cmd));
}

}  // namespace quorix::compat
