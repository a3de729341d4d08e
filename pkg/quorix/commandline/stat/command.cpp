/*
 * Runs the stat command by checking that the local node is registered in the stored cluster state,
 * building the picture from a second round of reads, rendering it in the chosen form and writing
 * it. Each failure along the way becomes a tool error with its own code, and only a failed first
 * read keeps its original error.
 */
#include "pkg/quorix/commandline/stat/command.h"

#include <cerrno>

#include "pkg/base/quote.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/commandline/stat/aggregated.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"

namespace quorix::commandline::stat {

std::string LongHelp(std::string_view first_line) {
  return std::string(first_line) +
         "\n"
         "\n"
         "Node marked with an asterisk ('*') is the local node.\n"
         "Node marked with 'M' runs the master instance of quorix-monitor.\n"
         "Node that has roles marked with '!' is ignored as a destination for resource relocation.\n"
         "\n"
         "The node status field can have one of the following values:\n"
         "\n"
         "    Active: The fendrake filesystem is mounted on the node and the mount point is healthy.\n"
         "    Inactive: The fendrake filesystem is not mounted on the node.\n"
         "    Pending: The node has crashed and its resources are being relocated to other nodes in the HA "
         "cluster.\n"
         "    Suspended: The node membership in the HA cluster has been suspended.\n"
         "\n"
         "Resources marked with 'B' are broken.\n"
         "Resources marked with 'T' are in transit from a failed node to another node in the HA cluster.";
}

void StatFlags::Install(cli::FlagSet& fs) {
  Output.Install(fs);
  Kvstore.Install(fs);
}

base::Error StatFlags::Validate() const {
  if (base::Error e = Output.Validate()) {
    return e;
  }
  return Kvstore.Validate();
}

base::Error writeOutput(cli::Writer& out, std::string_view text) {
  base::Error e = out.Write(text);
  if (!e) {
    return {};
  }
  // Only an OS error carrying EPIPE is swallowed. Any other write failure, OS error or not,
  // becomes ErrSystem with the error's own text, e.g. ENOSPC gives "write /dev/stdout: no space
  // left on device".
  if (const auto* os = e.As<base::OSError>(); os != nullptr && os->errnum() == EPIPE) {
    return {};
  }
  return clierror::NewError(clierror::ErrSystem, e.text());
}

base::Error showStats(CommandEnvironment& env, const StatFlags& flags, cli::Writer& out) {
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(env.Ctx, *env.Client);
  if (!state) {
    return HandleKVError(state.error());
  }
  // The registration check rests on this first read only. The picture below reads the state again,
  // so the two reads may see different records.
  if (!state->Nodes.contains(env.Client->GetNodeId())) {
    return clierror::NewErrorf(clierror::ErrNotRegistered, "This node is not registered in cluster {}",
                               base::Quote(env.Client->Config().ClusterId()));
  }
  base::Result<AggregatedState> picture = ProduceAggregatedState(env.Ctx, *env.Client);
  if (!picture) {
    // A state that became unreadable since the read above keeps its own status.
    const auto* tool = picture.error().As<clierror::Error>();
    if (tool != nullptr && tool->Code() == clierror::ErrUnreadableState) {
      return picture.error();
    }
    // Any other failure, a key-value error included, loses its type here and becomes ErrTqs with
    // only its text, unlike a failure of the first read above, which keeps its type.
    return clierror::NewError(clierror::ErrTqs, picture.error().text());
  }
  std::string text;
  // XML is tested before JSON. StatFlags::Validate rejects both flags together, so the order
  // decides nothing for validated flags.
  if (flags.Output.XML) {
    text = getXMLStats(*picture);
  } else if (flags.Output.JSON) {
    text = picture->ToJSON();
  } else {
    text = picture->ToString();
  }
  // The newline is added once for all three forms, which is why each golden output ends in an
  // extra blank line.
  text += '\n';
  return writeOutput(out, text);
}

}  // namespace quorix::commandline::stat
