#include "pkg/quorix/upgrade/v1/v1.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "pkg/base/io.h"
#include "pkg/base/strings.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/enumerate/enumerate.h"
#include "pkg/quorix/kvclient/cluster/cluster.h"
#include "pkg/quorix/kvclient/mailbox/mailbox.h"
#include "pkg/quorix/node-roles/node_roles.h"
#include "pkg/quorix/proto/messages.h"
#include "pkg/quorix/proto/outbox/outbox.h"

namespace quorix::upgrade::v1 {

namespace {

const logging::Entry& Log() {
  static const logging::Entry entry = logging::Entry().WithField("component", "upgrade_v1");
  return entry;
}

}  // namespace

bool HasPostUpgradeActions(const std::string& marker) {
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  Log()
      .WithError(base::NewOSError("stat", marker, errno))
      .WithField("path", marker)
      .Error("failed to stat file");
  return false;
}

base::Error ClearPostUpgradeActionsFlag(const std::string& marker) {
  if (std::remove(marker.c_str()) == 0) {
    return {};
  }
  base::Error err = base::NewOSError("remove", marker, errno);
  Log().WithError(err).WithField("path", marker).Error("failed to remove file");
  return err;
}

base::Result<std::vector<std::string>> getNodeRoles(std::string_view node_id,
                                                    std::string_view mount_point) {
  const std::string path = fmt::format("{}/.quorix/md.{}/config", mount_point, node_id);
  base::Result<std::string> content = base::ReadFile(path);
  if (!content) {
    const auto* os = content.error().As<base::OSError>();
    if (os != nullptr && os->errnum() == ENOENT) {
      Log().Warnf("legacy node config {} is not found, assuming empty roles set", path);
      return std::vector<std::string>{};
    }
    return base::Fail(base::Errorf("failed to read {}: {}", path, content.error()));
  }
  for (const std::string& line : base::Split(*content, "\n")) {
    if (line.starts_with("ROLES=")) {
      return base::Split(std::string_view(line).substr(6), ",");
    }
  }
  Log().Warnf("roles configuration is not found in node config {}, assuming empty roles set", path);
  return std::vector<std::string>{};
}

base::Error ExecutePostUpgradeActions(const base::Context& ctx, keyvalue::Interface& client,
                                      scripting::Interface& scripts, const std::string& mount_table,
                                      const annotations::HostnameSource& hostname, base::Clock& clock) {
  base::Result<std::string> mount =
      storage::FindMountPoint(client.Config().ClusterId(), mount_table);
  if (!mount) {
    return mount.error();
  }
  const std::string nodeId = client.GetNodeId();
  base::Result<std::vector<std::string>> roles = getNodeRoles(nodeId, *mount);
  if (!roles) {
    return roles.error();
  }
  const node_roles::NodeRoles canonical =
      node_roles::NodeRoles(base::Join(*roles, ",")).Canonicalize();
  base::Result<proto::Resources> resources = enumerate::EnumerateResources(ctx, scripts);
  if (!resources) {
    return resources.error();
  }
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx, client);
  if (!state) {
    return state.error();
  }
  if (state->Nodes.contains(nodeId)) {
    Log().WithField("node_id", nodeId).Warn("node is registered already, the post-upgrade join is not sent");
    return {};
  }
  // As a resource list does: what is registered elsewhere stays there.
  std::vector<std::string> elsewhere, where;
  for (auto it = resources->begin(); it != resources->end();) {
    if (base::Error e = proto::outbox::AssertUniqueResource(*state, it->first)) {
      elsewhere.push_back(it->first);
      where.push_back(e.text());
      it = resources->erase(it);
    } else {
      ++it;
    }
  }
  if (!elsewhere.empty()) {
    Log().WithFields({{"resource_ids", elsewhere}, {"reasons", where}})
        .Warn("listed resources that are registered elsewhere are left out");
  }

  proto::NodeJoin join;
  join.Annotations = annotations::Make(hostname);
  join.Annotations[proto::AnnotationNodeRoles] = canonical.str();
  join.NodeAddress = client.GetNodeAddress();
  join.Resources = std::move(*resources);
  proto::OutboxMessage msg;
  msg.Capabilities = proto::CurrentCapabilities().Intersection(state->Capabilities);
  msg.Type = proto::OutboxMsgNodeJoin;
  msg.Data.NodeJoin = std::move(join);
  base::Error refusal = proto::outbox::Validate(msg);
  if (!refusal) {
    refusal = proto::outbox::Require(msg, nodeId, *state);
  }
  if (refusal) {
    return base::MakeError<NotJoined>(
        fmt::format("the join request was not sent, the master would refuse it: {}", refusal.text()));
  }
  auto [key, err] = kvclient::mailbox::PutOutbox(ctx, client, msg);
  if (err) {
    return err;
  }
  base::Result<kvclient::mailbox::WaitEnd> end =
      kvclient::mailbox::WaitConsumed(ctx, client, key, kJoinAnswerTimeout, clock);
  if (!end) {
    return end.error();
  }
  if (*end == kvclient::mailbox::WaitEnd::kDone) {
    return ctx.Err();
  }
  if (*end == kvclient::mailbox::WaitEnd::kTimedOut) {
    return base::MakeError<NotJoined>(fmt::format(
        "no answer from the master within {}; the join request stays in the outbox for the master",
        base::FormatDuration(kJoinAnswerTimeout)));
  }
  state = kvclient::cluster::LoadState(ctx, client);
  if (!state) {
    return state.error();
  }
  if (!proto::outbox::Expect(msg, nodeId, *state)) {
    return base::MakeError<NotJoined>("the master refused the join request (its log says why)");
  }
  return {};
}

}  // namespace quorix::upgrade::v1
