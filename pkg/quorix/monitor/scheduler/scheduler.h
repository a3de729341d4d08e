// Placement of resources through the administrator's "schedule" script.
//
// The scheduler writes the resources to be placed and the candidate nodes into two temporary
// files, runs the script and turns its standard output into a Decision: for each target node the
// resources to move there, and the resources that cannot be placed and become broken.
//
// Input files (created exclusively, mode 0600, in the temporary directory; removed when the run
// ends, whatever its outcome):
// - "res_list.<random>": per resource "<id>\n<priority>\n<path>\n";
// - "node_list.<random>": per candidate node whose roles are not disabled
//   "<address> <node id> <node-roles annotation>\n" (the roles value as it is, empty when the
//   node has none).
// The script finds them through NODE_LIST_FILE and RESOURCE_LIST_FILE.
//
// Output lines (empty lines are skipped; every other line splits at single spaces into exactly
// three parts, the third keeping any further spaces):
//   broken no <resource id>      the resource becomes broken
//   broken yes <resource id>     refused request to move a broken resource to the master: broken
//   <word> <node id> <resource id>   move the resource to that node
// Every resource gets one outcome: the first move line for it wins (later ones are ignored with a
// warning), a resource also named on a broken line goes to broken, and a resource moved to a node
// that was not in the node list goes to broken. Any other line, or a failed read of the output,
// fails the run whatever the script's exit status, so that no half-understood placement is used.
// Only the output of the candidate script whose run ends the runner's search counts. Lines that
// name resources that were not in the input are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/quorix/proto/state.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::scheduler {

// Resource id to resource.
using Resources = proto::Resources;

// The result of one scheduling run. Every resource in it is a copy made for it; a resource that
// goes to broken carries its broken mark.
struct Decision {
  std::map<std::string, Resources> Relocation;  // target node id -> resources to move there
  Resources Broken;

  // Adds the resource to the target's map.
  void AddRelocationItem(const std::string& target, const std::string& resId, proto::ClusterResource res);
  // Puts the resource into Broken, replacing an entry of the same id.
  void AddBrokenItem(const std::string& resId, proto::ClusterResource res);
};

Decision NewDecision();

// The broken message of resources that the script does not place.
inline constexpr char kBrokenByScheduler[] = "scheduler moves resource to broken";

// The system's temporary directory: TMPDIR when set and not empty, otherwise "/tmp".
std::string SystemTempDir();

// Writes the two input files into dir; returns (node list path, resource list path). On failure
// no file of this call is left.
base::Result<std::pair<std::string, std::string>> prepareScheduleScriptInput(
    const Resources& resources, const std::map<std::string, proto::ClusterNode>& nodes, const std::string& dir);

// Removes both files; failures are ignored.
void cleanupScheduleScriptInput(const std::string& nodeListPath, const std::string& resListPath);

// What the script's output asks for.
struct ScriptOutput {
  std::map<std::string, std::vector<std::string>> Moves;  // node id -> resource ids, in line order
  std::vector<std::string> Broken;                        // resource ids, in line order
};

// Reads one run's output to its end or to its first invalid line, logging each line's meaning.
// An invalid line, an output longer than scripting::kListOutputLimit, or a read that fails while
// scheduleCtx has not ended, is the error; a read that fails after scheduleCtx ended gives what
// was read before it (the run fails anyway then).
base::Result<ScriptOutput> parseScheduleOutput(const base::Context& scheduleCtx, base::Reader& output);

// The scheduler backed by the "schedule" script. Holds no state between runs; a run may take as
// long as the script does and holds no lock meanwhile.
class legacyScheduler {
 public:
  // tempDir: where the input files go (empty: SystemTempDir()); clock: the time of broken marks.
  explicit legacyScheduler(scripting::Interface& scripts, std::string tempDir = "",
                           const base::Clock& clock = base::RealClock());

  // Places the resources on the candidate nodes. Empty resources give no decision and no error,
  // and nothing runs. A failure to write the input, a script failure and invalid output are
  // errors, and no decision is made.
  base::Result<std::optional<Decision>> ScheduleResources(const base::Context& ctx, const Resources& resources,
                                                          const std::map<std::string, proto::ClusterNode>& nodes);

  // Runs "schedule" (first success ends the search) with the two files in its environment and
  // parses its output. Blocks until the runner returns.
  base::Result<ScriptOutput> runScript(const base::Context& ctx, const std::string& nodeListPath,
                                       const std::string& resListPath);

 private:
  scripting::Interface& scripts_;
  std::string tempDir_;
  const base::Clock& clock_;
};

legacyScheduler NewLegacyScheduler(scripting::Interface& scripts);

}  // namespace quorix::monitor::scheduler
