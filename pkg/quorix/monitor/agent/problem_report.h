// Problem reports on the node: the request that collects files, runs diagnostic actions and packs
// them into the local report store; the decorator around the report server client that tells
// users of every outcome through the "notify" scripts; the set-up of the store with its
// configuration task. Used by the agent loop (agent_loop.h) and its tests.
//
// The node runs as root what it finds in its inbox, and inbox keys carry no sender. So a request
// is held to what this node's own master would ask for (crash-orders/report_request.h, for this
// node's cluster name): actions with exactly the built-in contents and a relative output name
// without "..", the common files, and the file groups of the built-in log signatures. Anything
// else is left out of the report and logged at error level; the rest of the report goes on. A
// group's policy is bounded as the master builds it: at most kLatestFilesCount newest files, a
// window of at most kReportWindow, and the timestamp parser of this node's own group.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task_group.h"
#include "pkg/base/waitgroup.h"
#include "pkg/logging/logging.h"
#include "pkg/problemreport/file.h"
#include "pkg/problemreport/policy.h"
#include "pkg/problemreport/registry.h"
#include "pkg/problemreport/store.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/monitor/agent/agent_requests.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/scripting/scripting.h"

namespace quorix::monitor::agent {

// The daemon's report store.
inline constexpr char kProblemReportStoreDir[] = "/var/cache/quorix/problem-report";
// The most of an action's standard output that a report keeps.
inline constexpr int64_t kActionOutputLimit = 134217728;  // 128 MiB
// The name under which action runs are counted in the script-execution metric: their files
// have a new name each time.
inline constexpr char kActionMetricName[] = "problem-report-action";

// What a problem-report request may ask of this node.
struct prAllowList {
  std::set<std::string> actionContents;  // whole script contents
  // {glob pattern, path regexp} of the groups, each with the timestamp parser of the master's
  // group (none for a group chosen by file names).
  std::map<std::pair<std::string, std::string>, std::optional<proto::TimestampParser>> patterns;
  std::set<std::string> files;  // file patterns
};

// What this node's own master asks for, for this cluster name.
prAllowList newPRAllowList(std::string_view clusterName);

// The received group as this node collects it: a latest-file count above kLatestFilesCount
// becomes kLatestFilesCount, a window longer than kReportWindow becomes kReportWindow, and the
// time-window policy reads timestamps with `parser` whatever the request says.
proto::FileGroup boundedPRGroup(proto::FileGroup group, const std::optional<proto::TimestampParser>& parser);

// An output name that stays inside the archive's tree: not empty, relative, no ".." element.
bool safeOutputName(std::string_view name);

struct prGroup {
  std::string pattern;
  std::unique_ptr<problemreport::Policy> policy;
};

struct prAction {
  std::string outputName;
  std::string content;
};

class problemReport : public request {
 public:
  // Collects the files, runs the actions, collects the groups, adds the metadata and finalizes
  // the archive: the result of finalizing. Blocks on the actions (ended by ctx) and the upload.
  base::Error Do() override;
  // ".report/metadata.json": the annotations as one JSON object and a newline (empty without
  // annotations).
  problemreport::File collectMetadata();
  // Runs the content from a temporary executable file "pr-action-<digits>" of the system's
  // temporary directory (removed on every way out) and gives its standard output (at most
  // kActionOutputLimit bytes) under the output name; none when the file cannot be made. The run
  // is counted under kActionMetricName.
  std::optional<problemreport::File> execute(const std::string& outputName, const std::string& content);

  base::Context ctx;  // the agent loop's context
  logging::Entry log;  // "pr_collector"
  std::shared_ptr<problemreport::LocalStore> store;
  proto::ProblemReportRequest req;
  std::vector<std::string> files;
  std::vector<prGroup> groups;
  std::vector<prAction> actions;
};

// Builds the request: "action output name is empty", "action content is empty" or a group's
// policy error fail it; what the allow list refuses is left out (logged at error level).
base::Result<std::unique_ptr<problemReport>> newProblemReport(const base::Context& ctx,
                                                              std::shared_ptr<problemreport::LocalStore> store,
                                                              const proto::ProblemReportRequest& req,
                                                              const prAllowList& allow);

// Tells users a text (the agent runs the "notify" scripts).
using eventNotifier = std::function<void(const base::Context&, const std::string&)>;

// The report server client that tells every outcome. Push runs the upload and the notice
// without holding the lock, with the address and the client taken together under it; setURL
// may be called from any task and never waits for an upload.
class registryDecorator : public problemreport::Registry {
 public:
  registryDecorator(std::string nodeId, std::string storeDir, eventNotifier notifyFunc);
  void setURL(std::string url);
  base::Result<std::string> Push(const base::Context& ctx, base::Reader& reader) override;

 private:
  base::Mutex mu_;
  std::string url_ GUARDED_BY(mu_);
  std::shared_ptr<problemreport::OVKReportsRegistry> registry_ GUARDED_BY(mu_);  // serves url_
  const std::string nodeId_;
  const std::string storeDir_;
  const eventNotifier notifyFunc_;
};

std::shared_ptr<registryDecorator> newRegistryDecorator(std::string nodeId, std::string storeDir,
                                                        eventNotifier notifyFunc);

// The host of a report server URL (with its port), or the whole text when it is no URL with
// an authority.
std::string urlHost(std::string_view url);

// The agent's notifier: all "notify" scripts of the runner's directory with "EVENT=GLOBAL_MESSAGE",
// "CLUSTER_NAME=<cluster name>", "MESSAGE=quorix: <text>"; their result is ignored.
eventNotifier newAgentNotifier(std::shared_ptr<scripting::Interface> scripts, std::string clusterName);

// What the store set-up works with.
struct prStoreEnv {
  base::Context ctx;  // the agent loop's context: pushes, notices and the configuration task
  logging::Entry log;  // the agent's logger
  std::string nodeId;
  std::string clusterName;
  std::shared_ptr<scripting::Interface> scripts;
  std::shared_ptr<config::global::Monitor> configMon;
  std::string path;  // empty: kProblemReportStoreDir
  base::TaskGroup* tasks = nullptr;       // runs the configuration task
  std::shared_ptr<base::WaitGroup> prWg;  // reservations the task waits for before closing
};

// Makes the store directory (mode 0700) when missing, the decorator and the store with the
// configured server URL and size limit, and starts the configuration task, which follows both
// until ctx ends and then, once every reservation is gone, closes the store and unsubscribes.
std::shared_ptr<problemreport::LocalStore> setupProblemReportStore(const prStoreEnv& env);

}  // namespace quorix::monitor::agent
