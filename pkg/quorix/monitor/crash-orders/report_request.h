// The parts of the orders the master leaves for a crashed node: the reboot action, the
// annotations of its problem reports, the file groups and the diagnostic actions.
//
// The master builds its reboot and problem-report requests from these, and every node's agent
// checks what it receives against them: an agent runs an action, reads a file or collects a
// file group only when this node's own master would have asked for exactly that (for this
// node's cluster name). Pure functions; safe from any task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>


#include "pkg/base/json_writer.h"
#include "pkg/base/time.h"
#include "pkg/quorix/proto/messages.h"

namespace quorix::monitor::crash_orders {

// How far back from the crash the storage logs are collected.
inline constexpr base::Duration kReportWindow = 600 * base::Second;
// How many of the newest files of each rotated log are collected.
inline constexpr uint64_t kLatestFilesCount = 2;

// Archive paths of the four diagnostic actions' outputs, in action order.
inline constexpr char kKvtoolOutputName[] = ".report/quorix-kvtool-get-ha-keys.json";
inline constexpr char kFendrakeStatOutputName[] = ".report/fendrake-stat.xml";
inline constexpr char kFendrakeGetEventOutputName[] = ".report/fendrake-get-event.xml";
inline constexpr char kFendrakeGetConfigOutputName[] = ".report/fendrake-get-config";

// The well-known action "reboot" with the environment "CLUSTER_NAME=<cluster name>",
// "NODE_ADDRESS=<node address>", in this order.
proto::ExecuteRequest newRebootAction(std::string_view clusterName, std::string_view nodeAddress);

// The annotations shared by the problem reports of one crash: "format_version" (text),
// "event_timestamp" (the crash time as RFC 3339 with up to nine fraction digits, in the zone of
// t), "total_reports" (integer) and "crashed_node_id".
std::map<std::string, base::json::RawValue> newReportAnnotations(const base::Time& t, uint64_t totalReports,
                                                                 std::string_view crashedNodeId);

// The two newest files of the system log, the tool's log and the daemon's log, in this order.
std::vector<proto::FileGroup> commonGroups();
// The storage mount-client logs whose content spans the window before t.
std::vector<proto::FileGroup> nodeGroups(std::string_view clusterName, const base::Time& t);
// The metadata-server logs whose content spans the window before t.
std::vector<proto::FileGroup> masterGroups(std::string_view clusterName, const base::Time& t);

// The four diagnostic actions, in order: the dump of the HA keys, the storage cluster's status,
// its events and its configuration. Each content is "#!/bin/bash\n" and one command line, with
// no newline after it. The cluster name goes into the storage tool's command lines as it is
// when it is a plain word (ASCII letters, digits, ".", "_", "-"), otherwise quoted for the shell.
std::vector<proto::PRAction> masterActions(std::string_view clusterName);

// The text as one shell word: unchanged when it is a non-empty plain word (ASCII letters,
// digits, ".", "_", "-"), otherwise in single quotes with each single quote written '\''.
std::string shellWord(std::string_view text);

}  // namespace quorix::monitor::crash_orders
