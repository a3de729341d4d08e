/*
 * Helpers shared by the version 1 cluster commands. They run a body under the tree's runner, build
 * a request sender timed by the tree's clock, write output, and make the tool errors.
 */
#include "cmd/quorix/compat/commands.h"

#include "pkg/quorix/commandline/clierror/clierror.h"

namespace quorix::compat {

base::Error runBody(const RootOptions& opts, const cliflags::KvstoreFlags& kvstore, commandline::BasicCommandFunc body) {
  // The body is wrapped in a BasicCommand whose lifetime ends with this call, after RunCommand
  // returns.
  std::shared_ptr<commandline::BasicCommand> cmd = commandline::NewBasicCommand(std::move(body));
  return commandline::RunCommand(*cmd, kvstore, opts.Runner);
}

commandline::OutboxSender newSender(const RootOptions& opts, keyvalue::Interface& c, proto::OutboxMessage msg) {
  return commandline::OutboxSender(c, std::move(msg), *opts.Runner.Clock);
}

void print(cli::Writer& w, std::string_view text) { (void)w.Write(text); }

// A record's own failure is returned before any name is checked. Names are then checked in list
// order and only the first refusal is returned; an empty list yields the empty error.
base::Error validateNames(base::Error first,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  if (first) return first;
  for (const auto& [argument, value] : names) {
    if (base::Error e = cliflags::ValidateName(argument, value)) return e;
  }
  return {};
}

base::Error systemError(const base::Error& err) {
  // Only the text of err is kept; the error is re-classified as ErrSystem.
  return commandline::clierror::NewError(commandline::clierror::ErrSystem, err.text());
}

base::Error emptyName(std::string_view argument) {
  return commandline::clierror::NewErrorf(commandline::clierror::ErrParam,
                                          "invalid value \"\" for {}: it must not be empty", argument);
}

}  // namespace quorix::compat
