/*
 * Checks and removes the upgrade marker, and carries out the post-upgrade join.
 * ExecutePostUpgradeActions loads the cluster state and stops early if the node is already
 * registered. It then finds the storage mount, reads the legacy roles and enumerates resources.
 * Next it withdraws its own waiting join requests and reloads the state, then drops the resources
 * registered elsewhere. It builds and checks the node_join message, writes it, and waits until it
 * is consumed. A final state load decides the outcome. Each failed step goes through notJoined,
 * which turns it into a NotJoined with a mend text unless the join's own end is the cause.
 */
#include "pkg/quorix/upgrade/v1/v1.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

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

// A function-local static, so the entry with its "component" field is built once, on first use,
// and C++ makes that initialization thread-safe.
const logging::Entry& Log() {
  static const logging::Entry entry = logging::Entry().WithField("component", "upgrade_v1");
  return entry;
}

// What to mend when a step of the join fails.
constexpr char kMendState[] = "the store's answer: the connection to it, or a cluster state this version cannot read";
constexpr char kMendStore[] = "the node's connection to the store";
constexpr char kMendMount[] = "the node's storage mount";
constexpr char kMendRoles[] =
    "the legacy node configuration file: make it readable, or remove it to join without roles";
constexpr char kMendEnumerate[] = "the \"enumerate\" scripts: the node joins with the resources they list";
constexpr char kMendRefusal[] = "what the refusal names, in the legacy roles or the \"enumerate\" list";
constexpr char kMendRefused[] = "what the HA master's log gives as the reason";
constexpr char kMendNoAnswer[] = "the HA master, which did not answer: the request waits in the outbox for it";
constexpr char kMendOtherRequest[] =
    "the HA master, which has not taken the join request that waits: once it registered the node, the post-upgrade "
    "join is done; delete that request (quorix kvtool) to have the node joined with its legacy roles and listed "
    "resources instead";
constexpr char kMendWithdrawn[] =
    "nothing, the join is tried again; should it keep happening, whatever deletes the requests in the node's outbox";

// A step of the join failed: the join's own end (its context, a client that must be made anew)
// passes as it is, anything else is a NotJoined.
base::Error notJoined(const base::Context& ctx, const base::Error& cause, const char* mend) {
  // The end of ctx is checked first: a step that failed because ctx ended returns ctx's error, not
  // its own failure wrapped in a NotJoined.
  if (ctx.IsDone()) {
    return ctx.Err();
  }
  if (keyvalue::NeedsNewClient(cause)) {
    return cause;
  }
  return base::MakeError<NotJoined>(cause.text(), mend);
}

// Whether the node is registered already, which ends its join (with a warning).
bool registeredAlready(const proto::ClusterState& state, const std::string& nodeId) {
  if (!state.Nodes.contains(nodeId)) {
    return false;
  }
  Log().WithField("node_id", nodeId).Warn("node is registered already, the post-upgrade join is not sent");
  return true;
}

}  // namespace

bool HasPostUpgradeActions(const std::string& marker) {
  struct stat st;
  // stat succeeds for any kind of file, directories included, which is why a directory marker
  // counts as present.
  if (::stat(marker.c_str(), &st) == 0) {
    return true;
  }
  // errno is read right after stat fails, before the logging calls below can change it.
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
  // On success an empty Error means no failure; an absent marker fails here with ENOENT and is
  // logged and returned like any other failure.
  if (std::remove(marker.c_str()) == 0) {
    return {};
  }
  base::Error err = base::NewOSError("remove", marker, errno);
  Log().WithError(err).WithField("path", marker).Error("failed to remove file");
  return err;
}

base::Result<std::vector<std::string>> getNodeRoles(const base::Context& ctx, std::string_view node_id,
                                                    std::string_view mount_point, base::Duration bound) {
  // For example, mount "/m" and node "n1" give "/m/.quorix/md.n1/config".
  const std::string path = fmt::format("{}/.quorix/md.{}/config", mount_point, node_id);
  base::Result<std::string> content = storage::ReadOnMount(ctx, path, base::RealClock(), bound);
  // An ended ctx wins over whatever error the read reports.
  if (!content && ctx.IsDone()) {
    return base::Fail(ctx.Err());
  }
  // hung is null both when the read succeeded and when its error is not a MountNotAnswering.
  if (const auto* hung = content ? nullptr : content.error().As<storage::MountNotAnswering>()) {
    Log().WithError(content.error())
        .WithFields({{"path", path}, {"given_up_reads", hung->GivenUpReads()}})
        .Warn("the storage mount does not answer the read of the legacy node config");
    return base::Fail(content.error());
  }
  if (!content) {
    const auto* os = content.error().As<base::OSError>();
    // Only ENOENT means "no roles"; other OS errors, such as the path being a directory, fall
    // through to "failed to read".
    if (os != nullptr && os->errnum() == ENOENT) {
      Log().Warnf("legacy node config {} is not found, assuming empty roles set", path);
      return std::vector<std::string>{};
    }
    return base::Fail(base::Errorf("failed to read {}: {}", path, content.error()));
  }
  // The first line that starts exactly with "ROLES=" wins; " ROLES=z" and "ROLESX=y" do not match.
  for (const std::string& line : base::Split(*content, "\n")) {
    if (line.starts_with("ROLES=")) {
      // substr(6) skips "ROLES=", so "ROLES=compute,,storage" gives {"compute", "", "storage"},
      // keeping the empty item.
      return base::Split(std::string_view(line).substr(6), ",");
    }
  }
  Log().Warnf("roles configuration is not found in node config {}, assuming empty roles set", path);
  return std::vector<std::string>{};
}

base::Error ExecutePostUpgradeActions(const base::Context& ctx, keyvalue::Interface& client,
                                      scripting::Interface& scripts, const std::string& mount_table,
                                      const annotations::HostnameSource& hostname, base::Clock& clock) {
  const std::string nodeId = client.GetNodeId();
  // First, so that nothing that may fail on the way stops a node that has nothing to join.
  base::Result<proto::ClusterState> state = kvclient::cluster::LoadState(ctx, client);
  if (!state) {
    return notJoined(ctx, state.error(), kMendState);
  }
  if (registeredAlready(*state, nodeId)) {
    return {};
  }
  base::Result<std::string> mount =
      storage::FindMountPoint(client.Config().ClusterId(), mount_table);
  if (!mount) {
    return notJoined(ctx, mount.error(), kMendMount);
  }
  base::Result<std::vector<std::string>> roles = getNodeRoles(ctx, nodeId, *mount);
  if (!roles) {
    // A mount that does not answer is blamed on the mount; every other roles failure is blamed on
    // the legacy file.
    return notJoined(ctx, roles.error(),
                     roles.error().As<storage::MountNotAnswering>() != nullptr ? kMendMount : kMendRoles);
  }
  // Canonicalize normalizes the joined list; as the test shows, "compute,,storage" becomes
  // "compute,storage".
  const node_roles::NodeRoles canonical =
      node_roles::NodeRoles(base::Join(*roles, ",")).Canonicalize();
  base::Result<proto::Resources> resources = enumerate::EnumerateResources(ctx, scripts);
  if (!resources) {
    return notJoined(ctx, resources.error(), kMendEnumerate);
  }
  // The daemon has at most one join request waiting: its earlier one (of an earlier try or an
  // earlier run) goes first, unless a master took it meanwhile, which the state read next shows.
  // One that it did not write (the tool's) is the operator's: it stays, and the daemon's join waits
  // until a master took it.
  base::Result<size_t> others =
      kvclient::mailbox::WithdrawWaitingOutboxMessages(ctx, client, proto::OutboxMsgNodeJoin, kJoinWriter);
  if (!others) {
    return notJoined(ctx, others.error(), kMendStore);
  }
  // A request from another writer blocks the send. There is no underlying error to pass through
  // notJoined, so the NotJoined is made directly.
  if (*others > 0) {
    return base::MakeError<NotJoined>(
        "a join request that the node's daemon did not write (the tool's) waits in the outbox for a master; the "
        "post-upgrade join is not sent before a master took it",
        kMendOtherRequest);
  }
  // Again: the request is made for the state as it stands after the scripts ran.
  state = kvclient::cluster::LoadState(ctx, client);
  if (!state) {
    return notJoined(ctx, state.error(), kMendState);
  }
  if (registeredAlready(*state, nodeId)) {
    return {};
  }
  // As a resource list does: what is registered elsewhere stays there.
  std::vector<std::string> elsewhere, where;
  // erase returns the next iterator, so the iterator moves forward only past kept resources; each
  // error text from AssertUniqueResource becomes that resource's reason.
  for (auto it = resources->begin(); it != resources->end();) {
    if (base::Error e = proto::outbox::AssertUniqueResource(*state, it->first)) {
      elsewhere.push_back(it->first);
      where.push_back(e.text());
      it = resources->erase(it);
    } else {
      ++it;
    }
  }
  // All left-out ids and their reasons go into one warning, in matching order.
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
  // Only the capabilities both this build and the stored state have are sent; the test shows they
  // keep this build's order.
  msg.Capabilities = proto::CurrentCapabilities().Intersection(state->Capabilities);
  msg.Type = proto::OutboxMsgNodeJoin;
  msg.Data.NodeJoin = std::move(join);
  // Require runs only when Validate passed, so the refusal text is that of the first check that
  // fails.
  base::Error refusal = proto::outbox::Validate(msg);
  if (!refusal) {
    refusal = proto::outbox::Require(msg, nodeId, *state);
  }
  if (refusal) {
    return base::MakeError<NotJoined>(
        fmt::format("the join request was not sent, the master would refuse it: {}", refusal.text()), kMendRefusal);
  }
  // Under an id by which later tries know it as the daemon's own.
  const std::string key =
      kvclient::mailbox::OutboxMessageKey(nodeId, kvclient::mailbox::NewOwnMessageId(kJoinWriter, nodeId));
  // WaitConsumed receives the write as a callback and performs it itself; its result tells how the
  // wait on this key ended.
  base::Result<kvclient::mailbox::WaitEnd> end =
      kvclient::mailbox::WaitConsumed(ctx, client, key, kJoinAnswerTimeout, clock,
                                      [&] { return kvclient::mailbox::PutOutboxAt(ctx, client, key, msg); });
  if (!end) {
    return notJoined(ctx, end.error(), kMendStore);
  }
  // kDone means ctx ended during the wait, so ctx's error is returned.
  if (*end == kvclient::mailbox::WaitEnd::kDone) {
    return ctx.Err();
  }
  // On a timeout the request is left in the outbox for a master to take later.
  if (*end == kvclient::mailbox::WaitEnd::kTimedOut) {
    return base::MakeError<NotJoined>(
        fmt::format("no answer from the master within {}; the join request stays in the outbox for the master",
                    base::FormatDuration(kJoinAnswerTimeout)),
        kMendNoAnswer);
  }
  // The request was either consumed or withdrawn; only the stored state shows whether the node was
  // registered.
  state = kvclient::cluster::LoadState(ctx, client);
  if (!state) {
    return notJoined(ctx, state.error(), kMendState);
  }
  // A registered node means the join is done, even when the key was withdrawn rather than
  // consumed.
  if (proto::outbox::Expect(msg, nodeId, *state)) {
    return {};
  }
  // Withdrawn by someone else and not registered: not a refusal, and the next try writes the
  // request again.
  if (*end == kvclient::mailbox::WaitEnd::kWithdrawn) {
    return base::MakeError<NotJoined>("the join request was withdrawn from the outbox before a master took it",
                                      kMendWithdrawn);
  }
  // Consumed without the node being registered means the master refused the request.
  return base::MakeError<NotJoined>("the master refused the join request (its log says why)", kMendRefused);
}

}  // namespace quorix::upgrade::v1
