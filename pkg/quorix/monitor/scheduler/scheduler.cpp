/*
 * Implements the script-backed scheduler. ScheduleResources writes the resources and the nodes
 * whose roles are not disabled into two temporary files. runScript then runs the "schedule"
 * candidates through the runner with both paths in the environment, and each candidate's standard
 * output goes through parseScheduleOutput. A parseState shared by pointer links the output
 * handlers to the run: each handler overwrites the output, the first parse failure is kept, and
 * after the run marks the state closed, handlers change nothing. The moves and broken ids are then
 * turned into a Decision of cloned resources, and a scope guard removes the input files on every
 * return once they exist.
 */
#include "pkg/quorix/monitor/scheduler/scheduler.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"
#include "pkg/base/scanner.h"
#include "pkg/base/strings.h"
#include "pkg/logging/logging.h"

namespace quorix::monitor::scheduler {

namespace {

// Every line of the scheduler carries "component" = "scheduler" and no instance.
const logging::Entry& log() {
  // Built once on first call and never destroyed.
  static const logging::Entry* entry = new logging::Entry(logging::Entry().WithField("component", "scheduler"));
  return *entry;
}

// Creates a new file "<dir>/<prefix>XXXXXX" exclusively with mode 0600, writes data and closes
// it; returns its path. A failure leaves no file.
base::Result<std::string> writeTempFile(const std::string& dir, const std::string& prefix, const std::string& data) {
  const std::string pattern = dir + "/" + prefix + "XXXXXX";
  std::string path = pattern;
  // mkostemp replaces the six X's in path itself, so path then names the created file, which
  // mkostemp makes with mode 0600. O_CLOEXEC keeps the descriptor out of the scripts that are
  // started later. On failure the error names the pattern, since no file was created.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::NewOSError("open", pattern, errno));
  }
  size_t done = 0;
  while (done < data.size()) {
    // write may store fewer bytes than asked, so the loop continues from done until everything is
    // written. EINTR is retried.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(base::NewOSError("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that surfaced late, so its failure also removes the file.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return base::Fail(base::NewOSError("close", path, e));
  }
  return path;
}

// The ids of the nodes that get a line in the node list.
std::set<std::string> listedNodes(const std::map<std::string, proto::ClusterNode>& nodes) {
  std::set<std::string> ids;
  for (const auto& [id, node] : nodes) {
    // This must apply the same filter as prepareScheduleScriptInput, so that the candidates match
    // exactly the nodes the script was shown.
    if (!node.Annotations.AreRolesDisabled()) ids.insert(id);
  }
  return ids;
}

// What the output handlers of one run share with the run: only the output of the candidate
// script read last counts, and nothing changes once the run is over.
struct parseState {
  base::Mutex mu;
  // Set by runScript once RunAll has returned; handlers that finish later see it and leave out and
  // invalid alone.
  bool closed GUARDED_BY(mu) = false;
  ScriptOutput out GUARDED_BY(mu);
  base::Error invalid GUARDED_BY(mu);  // the first invalid line or failed read of the run
};

}  // namespace

void Decision::AddRelocationItem(const std::string& target, const std::string& resId, proto::ClusterResource res) {
  // operator[] creates the target's map on first use; a second entry with the same id for the same
  // target replaces the first.
  Relocation[target][resId] = std::move(res);
}

void Decision::AddBrokenItem(const std::string& resId, proto::ClusterResource res) {
  Broken[resId] = std::move(res);
}

Decision NewDecision() { return Decision{}; }

std::string SystemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

base::Result<std::pair<std::string, std::string>> prepareScheduleScriptInput(
    const Resources& resources, const std::map<std::string, proto::ClusterNode>& nodes, const std::string& dir) {
  std::string resText;
  for (const auto& [id, res] : resources) {
    // Three lines per resource, in the map's iteration order. For example, id "vm-3" with priority
    // 0 and an empty path gives "vm-3\n0\n\n".
    resText += fmt::format("{}\n{}\n{}\n", id, res.Priority, res.Path);
  }
  std::string nodeText;
  for (const auto& [id, node] : nodes) {
    if (node.Annotations.AreRolesDisabled()) continue;
    auto roles = node.Annotations.find(proto::AnnotationNodeRoles);
    nodeText += fmt::format("{} {} {}\n", node.Address, id, roles == node.Annotations.end() ? "" : roles->second);
  }
  auto resPath = writeTempFile(dir, "res_list.", resText);
  if (!resPath) {
    return base::Fail(resPath.error());
  }
  auto nodePath = writeTempFile(dir, "node_list.", nodeText);
  if (!nodePath) {
    ::unlink(resPath->c_str());
    return base::Fail(nodePath.error());
  }
  return std::make_pair(*nodePath, *resPath);
}

void cleanupScheduleScriptInput(const std::string& nodeListPath, const std::string& resListPath) {
  ::unlink(nodeListPath.c_str());
  ::unlink(resListPath.c_str());
}

legacyScheduler::legacyScheduler(scripting::Interface& scripts, std::string tempDir, const base::Clock& clock)
    : scripts_(scripts), tempDir_(tempDir.empty() ? SystemTempDir() : std::move(tempDir)), clock_(clock) {}

legacyScheduler NewLegacyScheduler(scripting::Interface& scripts) { return legacyScheduler(scripts); }

base::Result<ScriptOutput> parseScheduleOutput(const base::Context& scheduleCtx, base::Reader& output) {
  ScriptOutput out;
  std::map<std::string, std::string> moved;  // resource id -> target of its first move line
  // Reads past kListOutputLimit fail. For example, a 13-byte line followed by limit-13 newlines is
  // accepted, and one byte more fails the parse.
  base::LimitedReader limited(output, scripting::kListOutputLimit, "schedule script output");
  base::LineScanner lines(limited);
  while (lines.Scan()) {
    const std::string_view line = lines.Text();
    if (line.empty()) continue;
    // At most three parts, the last keeping its blanks: "x node1 a b" gives ["x", "node1", "a b"],
    // and "x  vm-1" gives an empty node id, which later counts as no candidate.
    const std::vector<std::string> parts = base::SplitN(line, " ", 3);
    const bool isBroken = parts.size() == 3 && parts[0] == "broken";
    // Lines of any other shape end the parse at once, and the whole output is rejected, including
    // moves already logged.
    if (parts.size() != 3 || (isBroken && parts[1] != "no" && parts[1] != "yes")) {
      log().WithField("output", std::string(line)).Warn("invalid output from schedule script");
      return base::Fail(base::Errorf("invalid output from schedule script: {}", base::Quote(line)));
    }
    const std::string& resId = parts[2];
    if (isBroken) {
      // Broken ids are kept even when a move names the same resource; ScheduleResources settles
      // that conflict.
      out.Broken.push_back(resId);
      if (parts[1] == "no") {
        log().WithField("resource_id", resId).Warn("move resource to broken");
      } else {
        log().WithField("resource_id", resId)
            .Warn("ignore request to move broken resource to master node, moving it to broken");
      }
      continue;
    }
    const std::string& nodeId = parts[1];
    // Only the first move line of a resource counts, whether the later line names the same target
    // or another one.
    if (auto first = moved.find(resId); first != moved.end()) {
      log().WithFields({{"resource_id", resId}, {"node_id", nodeId}, {"scheduled_node_id", first->second}})
          .Warn("ignore repeated relocation of resource");
      continue;
    }
    moved.emplace(resId, nodeId);
    out.Moves[nodeId].push_back(resId);
    log().WithFields({{"resource_id", resId}, {"node_id", nodeId}}).Info("relocate resource to node");
  }
  // A read that fails because the run was cancelled is not a fault of the output.
  if (!lines.Err().ok() && (!scheduleCtx.IsDone() || limited.Exceeded())) {
    log().WithError(lines.Err()).Warn("failed to parse output from schedule script");
    return base::Fail(base::Errorf("failed to parse output from schedule script: {}", lines.Err()));
  }
  return out;
}

base::Result<ScriptOutput> legacyScheduler::runScript(const base::Context& ctx, const std::string& nodeListPath,
                                                      const std::string& resListPath) {
  // The child context lets a handler stop the scripts on invalid output, and lets the run end any
  // handler left over once RunAll returns.
  auto [scheduleCtx, cancel] = base::WithCancel(ctx);
  auto state = std::make_shared<parseState>();

  // Runs in a task of the runner, once per candidate script; it may outlive the run (the runner
  // leaves a handler behind that does not return after a cancellation), so it holds only shared
  // state.
  auto handler = [state, cancel, scheduleCtx](base::Reader& stdoutStream) {
    auto out = parseScheduleOutput(scheduleCtx, stdoutStream);
    if (!out) {
      // Cancelling happens before taking the lock, so it does not wait on the run.
      cancel();  // kills the script if it still runs
    }
    base::MutexLock lk(state->mu);
    if (state->closed) return;
    // Each handler overwrites the output, so the candidate read last decides, and a failed parse
    // clears what an earlier candidate produced.
    state->out = out ? std::move(*out) : ScriptOutput();
    // Only the first parse failure is kept; it fails the run even when a later candidate succeeds.
    if (!out && !state->invalid) state->invalid = out.error();
  };

  const base::Error err =
      scripts_.RunAll(scheduleCtx, "schedule",
                      {scripting::WithEnvironment({"NODE_LIST_FILE=" + nodeListPath, "RESOURCE_LIST_FILE=" + resListPath}),
                       scripting::WithOutputHandler(handler)});
  // Leftover handlers now read under an ended context, so their read failures are not counted as
  // invalid output.
  cancel();

  base::MutexLock lk(state->mu);
  // Marked under the lock, so no handler can change the state after the checks below.
  state->closed = true;
  // The checks are ordered: the caller's cancellation first, then invalid output (even when the
  // script also exited with a failure), then the runner's own error.
  if (err && ctx.IsDone()) {
    return base::Fail(err);  // the caller ended the run
  }
  if (state->invalid) {
    return base::Fail(state->invalid);
  }
  if (err) {
    return base::Fail(err);
  }
  return std::move(state->out);
}

base::Result<std::optional<Decision>> legacyScheduler::ScheduleResources(
    const base::Context& ctx, const Resources& resources, const std::map<std::string, proto::ClusterNode>& nodes) {
  // Nothing is written and no script runs.
  if (resources.empty()) {
    return std::optional<Decision>();
  }
  auto files = prepareScheduleScriptInput(resources, nodes, tempDir_);
  if (!files) {
    return base::Fail(files.error());
  }
  struct Cleanup {
    const std::pair<std::string, std::string>& f;
    // Holds a reference to files, so the files are removed on every return below, including
    // failures of runScript.
    ~Cleanup() { cleanupScheduleScriptInput(f.first, f.second); }
  } cleanup{*files};

  auto output = runScript(ctx, files->first, files->second);
  if (!output) {
    return base::Fail(output.error());
  }

  const std::set<std::string> candidates = listedNodes(nodes);
  const std::set<std::string> brokenIds(output->Broken.begin(), output->Broken.end());
  Decision decision = NewDecision();
  auto toBroken = [&](const std::string& resId, const proto::ClusterResource& res) {
    proto::ClusterResource copy = res.Clone();
    // The copy is marked, not the caller's resource; the mark's time comes from clock_.
    copy.SetBroken(kBrokenByScheduler, clock_);
    decision.AddBrokenItem(resId, std::move(copy));
  };
  for (const auto& [nodeId, resIds] : output->Moves) {
    for (const std::string& resId : resIds) {
      auto res = resources.find(resId);
      // Ids the script invented are ignored.
      if (res == resources.end()) continue;
      if (brokenIds.count(resId) > 0) {
        log().WithFields({{"resource_id", resId}, {"node_id", nodeId}})
            .Warn("resource is named for relocation and as broken, moving it to broken");
        // The broken loop below adds it, so a resource named both ways ends up only in Broken.
        continue;  // placed below with the broken lines
      }
      // A target outside the node list, such as a node with disabled roles or an empty id, sends
      // the resource to broken.
      if (candidates.count(nodeId) == 0) {
        log().WithFields({{"resource_id", resId}, {"node_id", nodeId}})
            .Warn("schedule script moves resource to a node that is not a candidate, moving it to broken");
        toBroken(resId, res->second);
        continue;
      }
      decision.AddRelocationItem(nodeId, resId, res->second.Clone());
    }
  }
  // A resource named on two broken lines is marked twice, and AddBrokenItem keeps one entry.
  for (const std::string& resId : output->Broken) {
    auto res = resources.find(resId);
    if (res == resources.end()) continue;
    toBroken(resId, res->second);
  }
  return std::optional<Decision>(std::move(decision));
}

}  // namespace quorix::monitor::scheduler
