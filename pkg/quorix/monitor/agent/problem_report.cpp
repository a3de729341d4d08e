/*
 * Builds problem-report requests, checked against an allow list taken from the crash-order
 * definitions, and runs them into a report for the local store. A run adds the listed files, the
 * output of each allowed action script (written to a temporary executable file), the chosen file
 * groups and a metadata file, then finalizes the report. The registry decorator pushes stored
 * reports to a server whose URL can change while running, and announces each outcome through the
 * cluster's "notify" scripts. setupProblemReportStore wires the store, the decorator and a
 * configuration subscription. A background task then applies URL and quota changes until the
 * context ends, and waits on prWg before closing the store.
 */
#include "pkg/quorix/monitor/agent/problem_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "pkg/base/io.h"
#include "pkg/base/json_writer.h"
#include "pkg/base/mutex.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/problemreport/collect.h"
#include "pkg/quorix/monitor/crash-orders/report_request.h"
#include "pkg/quorix/monitor/runtime/reboot.h"
#include "pkg/quorix/prformat/prformat.h"
#include "pkg/quorix/proto/pr/pr.h"

namespace quorix::monitor::agent {

namespace global = config::global;

// ---- what a request may ask for ----

prAllowList newPRAllowList(std::string_view clusterName) {
  prAllowList allow;
  // An action passes only when its content equals the Content of one of masterActions' actions for
  // this cluster.
  for (const proto::PRAction& a : crash_orders::masterActions(clusterName)) {
    allow.actionContents.insert(a.Content);
  }
  // The patterns do not depend on the incident's time.
  std::vector<proto::FileGroup> groups = crash_orders::commonGroups();
  // Zero times are passed because only the patterns and parsers are kept. Groups are keyed by the
  // (glob, regexp) pair, and emplace keeps the first entry for a repeated pair, so a later group
  // never replaces its parser.
  for (auto& g : crash_orders::nodeGroups(clusterName, base::Time())) groups.push_back(std::move(g));
  for (auto& g : crash_orders::masterGroups(clusterName, base::Time())) groups.push_back(std::move(g));
  for (const proto::FileGroup& g : groups) {
    std::optional<proto::TimestampParser> parser;
    // The parser stored here is the allow list's own. boundedPRGroup later puts it into the
    // request's group, so a parser sent in a request is never used.
    if (g.Policy && g.Policy->ExactContent) parser = g.Policy->ExactContent->TimestampParser;
    allow.patterns.emplace(std::make_pair(g.GlobPattern, g.PathRegexp), std::move(parser));
  }
  for (const std::string& f : prformat::CommonFiles()) {
    allow.files.insert(f);
  }
  return allow;
}

// A group without a Policy comes back unchanged. Otherwise a LatestFilename count above
// kLatestFilesCount becomes exactly kLatestFilesCount, a smaller count is kept, and
// ExactContent.Before is at most kReportWindow.
proto::FileGroup boundedPRGroup(proto::FileGroup group, const std::optional<proto::TimestampParser>& parser) {
  if (!group.Policy) return group;
  if (auto& lf = group.Policy->LatestFilename; lf && lf->Count > crash_orders::kLatestFilesCount) {
    lf->Count = crash_orders::kLatestFilesCount;
  }
  if (auto& ec = group.Policy->ExactContent) {
    ec->Before = std::min(ec->Before, crash_orders::kReportWindow);
    ec->TimestampParser = parser;
  }
  return group;
}

// Rejects empty and absolute names and any name with a whole ".." element. "a/../b" fails, while
// "a/..b" and "a//b" pass, because only whole elements are compared.
bool safeOutputName(std::string_view name) {
  if (name.empty() || name.front() == '/') {
    return false;
  }
  for (const std::string& element : base::Split(name, "/")) {
    if (element == "..") {
      return false;
    }
  }
  return true;
}

// ---- the request ----

base::Result<std::unique_ptr<problemReport>> newProblemReport(const base::Context& ctx,
                                                              std::shared_ptr<problemreport::LocalStore> store,
                                                              const proto::ProblemReportRequest& req,
                                                              const prAllowList& allow) {
  auto pr = std::make_unique<problemReport>();
  pr->ctx = ctx;
  pr->log = logging::NewComponentWithInitMsg("pr_collector", pr.get(), ctx);
  pr->store = std::move(store);
  pr->req = req;

  // An empty output name or content fails the whole request. Unknown content or an unsafe name
  // only drops that action, with an error record.
  for (const proto::PRAction& a : req.Actions) {
    if (a.OutputName.empty()) {
      return base::Fail(base::NewError("action output name is empty"));
    }
    if (a.Content.empty()) {
      return base::Fail(base::NewError("action content is empty"));
    }
    if (!allow.actionContents.contains(a.Content)) {
      pr->log.WithFields({{"output_name", a.OutputName}, {"content", a.Content}})
          .Error("refuse problem report action with unknown content");
      continue;
    }
    if (!safeOutputName(a.OutputName)) {
      pr->log.WithField("output_name", a.OutputName).Error("refuse problem report action with unsafe output name");
      continue;
    }
    pr->actions.push_back(prAction{a.OutputName, a.Content});
  }
  for (const proto::FileGroup& g : req.Groups) {
    // The request's own errors come first.
    auto policy = proto::pr::ToPolicy(&g);
    if (!policy) {
      return base::Fail(policy.error());
    }
    auto allowed = allow.patterns.find({g.GlobPattern, g.PathRegexp});
    if (allowed == allow.patterns.end()) {
      pr->log.WithFields({{"glob_pattern", g.GlobPattern}, {"path_regexp", g.PathRegexp}})
          .Error("refuse unknown problem report file group");
      continue;
    }
    // The converted policy that is kept comes from the bounded copy, not from the request's own
    // limits.
    const proto::FileGroup bounded = boundedPRGroup(g, allowed->second);
    policy = proto::pr::ToPolicy(&bounded);
    if (!policy) {
      return base::Fail(policy.error());
    }
    pr->groups.push_back(prGroup{g.GlobPattern, std::move(*policy)});
  }
  // Files must match an allowed path exactly; any other path is logged and left out.
  for (const std::string& f : req.Files) {
    if (!allow.files.contains(f)) {
      pr->log.WithField("path", f).Error("refuse unknown problem report file");
      continue;
    }
    pr->files.push_back(f);
  }
  return pr;
}

// Collects in this order: files, actions, groups, metadata. A failing piece is logged and skipped,
// so only Finalize's error is returned.
base::Error problemReport::Do() {
  std::unique_ptr<problemreport::Report> report = problemreport::NewReport(store);
  auto add = [&](problemreport::File& f) {
    if (base::Error err = report->Add(f)) {
      log.WithError(err).WithField("path", f.Path).Error("failed to add file to report");
    }
    // Each file is closed after Add, whether or not the add succeeded.
    static_cast<void>(f.Close());  // read-only contents: nothing can be lost by a failed close
  };

  auto collected = problemreport::Collect(files);
  // One failed Collect leaves out every listed file together.
  if (!collected) {
    log.WithError(collected.error()).WithField("files", files).Error("failed to collect files");
  } else {
    for (problemreport::File& f : *collected) add(f);
  }
  for (const prAction& a : actions) {
    if (std::optional<problemreport::File> f = execute(a.outputName, a.content)) add(*f);
  }
  for (prGroup& g : groups) {
    auto chosen = problemreport::CollectGroup(g.pattern, *g.policy);
    if (!chosen) {
      log.WithError(chosen.error()).WithField("glob_pattern", g.pattern).Error("failed to collect group");
      continue;
    }
    for (problemreport::File& f : *chosen) add(f);
  }
  problemreport::File meta = collectMetadata();
  add(meta);
  return report->Finalize();
}

namespace {

// The report sees the file's modification, change and access times all set to the moment it was
// made.
problemreport::File memoryFile(std::string path, std::string data) {
  int64_t size = static_cast<int64_t>(data.size());
  problemreport::File f =
      problemreport::NewFile(std::move(path), size, std::make_unique<base::StringReader>(std::move(data)));
  base::Time now = base::Time::Now();
  f.ModTime = now;
  f.ChangeTime = now;
  f.AccessTime = now;
  return f;
}

// An action's standard output, shared with the runner's output task, which may outlive the run
// when it does not return in time.
struct outputBuffer {
  base::Mutex mu;
  std::string data GUARDED_BY(mu);
};

}  // namespace

problemreport::File problemReport::collectMetadata() {
  std::string buf;
  if (!req.Annotations.empty()) {
    base::json::Writer w;
    w.BeginObject();
    // Each annotation's text is written as a raw JSON value under its key. With no annotations the
    // metadata file is empty but is still added.
    for (const auto& [key, value] : req.Annotations) w.Key(key).Raw(value.text);
    w.EndObject();
    buf = w.Take() + "\n";
  }
  return memoryFile(".report/metadata.json", std::move(buf));
}

std::optional<problemreport::File> problemReport::execute(const std::string& outputName, const std::string& content) {
  static thread_local std::mt19937 rng(std::random_device{}());
  const std::string dir = std::filesystem::temp_directory_path().string();
  std::string path;
  int fd = -1;
  int err = 0;
  // Random names opened with O_EXCL are tried up to 10000 times. Only EEXIST tries another name;
  // any other error stops at once.
  for (int i = 0; i < 10000 && fd < 0; ++i) {
    path = fmt::format("{}/pr-action-{}", dir, static_cast<uint32_t>(rng()));
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) {
    log.WithError(base::NewOSError("open", path, err)).Warn("failed to create a temporary file for action contents");
    return std::nullopt;
  }
  // From here every return unlinks the temporary file, because the remover runs at scope exit.
  struct remover {
    const std::string& path;
    ~remover() { ::unlink(path.c_str()); }
  } removeFile{path};

  // Mode 0700 lets the file be run as a script by its owner only.
  if (::fchmod(fd, 0700) != 0) {
    base::Error e = base::NewOSError("chmod", path, errno);
    ::close(fd);
    log.WithError(e).Warn("failed to make action contents file executable");
    return std::nullopt;
  }
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    // An interrupted write is retried. A write that returns zero is reported as EIO, so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error e = base::NewOSError("write", path, n < 0 ? errno : EIO);
      ::close(fd);
      log.WithError(e).Warn("failed to write action contents file");
      return std::nullopt;
    }
    off += static_cast<size_t>(n);
  }
  // The file is closed before it is run; a failed close gives up the action.
  if (::close(fd) != 0) {
    log.WithError(base::NewOSError("close", path, errno)).Warn("failed to close action contents file");
    return std::nullopt;
  }

  // The buffer is shared with the handler because the output task may still be appending after
  // RunScript has returned.
  auto out = std::make_shared<outputBuffer>();
  auto handler = [out](base::Reader& r) {
    // A report keeps the output up to the limit; the runner discards the rest.
    base::LimitedReader limited(r, static_cast<size_t>(kActionOutputLimit), "action output");
    char chunk[65536];
    for (;;) {
      auto got = limited.Read(chunk, sizeof chunk);
      if (!got || *got == 0) return;
      base::MutexLock lock(out->mu);
      out->data.append(chunk, *got);
    }
  };
  // A failed run is only logged: the output gathered so far is still returned as the action's
  // file.
  if (base::Error e = scripting::RunScript(ctx, path, {scripting::WithOutputHandler(handler),
                                                         scripting::WithMetricName(kActionMetricName)})) {
    log.WithError(e).Warn("failed to execute action contents");
  }
  std::string data;
  {
    base::MutexLock lock(out->mu);
    // The data is moved out under the lock. Output that arrives later lands in the buffer, which
    // is never read again.
    data = std::move(out->data);
    out->data.clear();
  }
  return memoryFile(outputName, std::move(data));
}

// ---- the decorator ----

registryDecorator::registryDecorator(std::string nodeId, std::string storeDir, eventNotifier notifyFunc)
    : registry_(problemreport::NewOVKReportsRegistry("")),
      nodeId_(std::move(nodeId)),
      storeDir_(std::move(storeDir)),
      notifyFunc_(std::move(notifyFunc)) {}

std::shared_ptr<registryDecorator> newRegistryDecorator(std::string nodeId, std::string storeDir,
                                                        eventNotifier notifyFunc) {
  return std::make_shared<registryDecorator>(std::move(nodeId), std::move(storeDir), std::move(notifyFunc));
}

void registryDecorator::setURL(std::string url) {
  // The new client and its URL replace the old pair under mu_, so Push always copies a matching
  // pair.
  base::MutexLock lock(mu_);
  // A push in progress keeps the client of the address it started with; the next push takes a
  // client that serves the new one, so the notice always names the server the report went to.
  std::shared_ptr<problemreport::OVKReportsRegistry> next = problemreport::NewOVKReportsRegistry(url_);
  next->SetURL(url);
  registry_ = std::move(next);
  url_ = std::move(url);
}

std::string urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) {
    return std::string(url);
  }
  for (char c : url.substr(0, scheme)) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::string(url);
  }
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

base::Result<std::string> registryDecorator::Push(const base::Context& ctx, base::Reader& reader) {
  std::string url;
  std::shared_ptr<problemreport::OVKReportsRegistry> client;
  {
    base::MutexLock lock(mu_);
    url = url_;
    client = registry_;
  }
  const std::string stored = "problem report from node " + nodeId_ + " is stored in " + storeDir_;
  // With no URL nothing is pushed: the notice names the store directory and the push fails.
  if (url.empty()) {
    notifyFunc_(ctx, stored + " (not sent due to empty server URL)");
    return base::Fail(base::NewError("server URL is empty"));
  }
  const std::string host = urlHost(url);
  base::Result<std::string> id = client->Push(ctx, reader);
  // The notice names the report id on success, or the store directory and the host on failure. The
  // push result is returned either way.
  if (!id) {
    notifyFunc_(ctx, stored + fmt::format(" (due to an error in sending the report to {})", host));
  } else {
    notifyFunc_(ctx, fmt::format("problem report #{} sent from node {} to {}", *id, nodeId_, host));
  }
  return id;
}

eventNotifier newAgentNotifier(std::shared_ptr<scripting::Interface> scripts, std::string clusterName) {
  return [scripts = std::move(scripts), clusterName = std::move(clusterName)](const base::Context& ctx,
                                                                              const std::string& text) {
    // Notices are best effort: the runner logs what fails.
    static_cast<void>(scripts->RunAll(
        ctx, "notify",
        {scripting::WithEnvironment({"EVENT=GLOBAL_MESSAGE", "CLUSTER_NAME=" + clusterName, "MESSAGE=quorix: " + text}),
         scripting::WithExecuteAll()}));
  };
}

// ---- store set-up and configuration ----

namespace {

int64_t quotaBytes(uint64_t mib) {
  constexpr uint64_t kMiB = 1048576;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The result saturates instead of overflowing: 2048 MiB gives 2147483648 bytes, and any count
  // above INT64_MAX / 1048576 gives INT64_MAX.
  return mib > kMax / kMiB ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(mib * kMiB);
}

// Makes the directory and its missing parents with mode 0700.
base::Error makeDirectory(const std::string& path) {
  // An error from the existence check is returned as it is, and an existing path needs nothing.
  auto exists = runtime::PathExists(path);
  if (!exists) return exists.error();
  if (*exists) return {};
  std::string parent = std::filesystem::path(path).parent_path().string();
  // Recursion stops at an empty parent (a relative name) or at a path that is its own parent, such
  // as "/".
  if (!parent.empty() && parent != path) {
    if (base::Error err = makeDirectory(parent)) return err;
  }
  // EEXIST is accepted because the directory may appear between the check and mkdir.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::NewOSError("mkdir", path, errno);
  }
  return {};
}

}  // namespace

std::shared_ptr<problemreport::LocalStore> setupProblemReportStore(const prStoreEnv& env) {
  // An empty configured path falls back to kProblemReportStoreDir.
  const std::string path = env.path.empty() ? std::string(kProblemReportStoreDir) : env.path;
  auto decorator = newRegistryDecorator(env.nodeId, path, newAgentNotifier(env.scripts, env.clusterName));

  // Subscribe first: a change that arrives while the current values are read is then delivered
  // again instead of being missed.
  base::Chan<global::Event> sub =
      env.configMon->Subscribe({global::ParamProblemReportServerURL, global::ParamProblemReportLocalStoreSizeLimit});
  std::string url = env.configMon->Value(global::ParamProblemReportServerURL).ToString();
  // An empty URL is not applied, so the decorator keeps its empty URL and every push fails with
  // the empty-URL notice.
  if (!url.empty()) {
    decorator->setURL(url);
  }
  // A directory that cannot be made is only logged; the store is still created on the path.
  if (base::Error err = makeDirectory(path)) {
    env.log.WithError(err).WithField("path", path).Error("failed to create problem report store directory");
  }
  std::shared_ptr<problemreport::LocalStore> store =
      problemreport::NewLocalStore(path, {problemreport::WithRegistry(decorator), problemreport::WithContext(env.ctx)});
  store->SetQuota(quotaBytes(env.configMon->Value(global::ParamProblemReportLocalStoreSizeLimit).Uint()));

  auto run = [ctx = env.ctx, sub, decorator, store, mon = env.configMon, prWg = env.prWg] {
    for (;;) {
      base::Received<global::Event> got = sub.Receive(ctx);
      // The loop ends when a receive gives no value, for example once ctx has ended.
      if (!got.ok()) break;
      for (const auto& [param, value] : *got.value) {
        if (param == global::ParamProblemReportServerURL) {
          decorator->setURL(value.ToString());
        } else if (param == global::ParamProblemReportLocalStoreSizeLimit) {
          store->SetQuota(quotaBytes(value.Uint()));
        }
      }
    }
    // Waiting on prWg lets every reserved problem report finish before the store closes. Only then
    // is the subscription dropped.
    prWg->Wait();
    store->Close();
    mon->Unsubscribe(sub);
  };
  // When the task cannot be started, the subscription is dropped here, because run will never
  // unsubscribe it.
  if (!env.tasks->Go(run)) {
    // The loop is already stopping: nothing will follow the configuration.
    env.configMon->Unsubscribe(sub);
  }
  return store;
}

}  // namespace quorix::monitor::agent
