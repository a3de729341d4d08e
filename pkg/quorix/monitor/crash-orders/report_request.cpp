/*
 * Builds the orders for a crashed node: a reboot execute request, the JSON annotations shared by
 * its problem reports, file groups that pick logs either by newest files or by a content window
 * before the crash time, and bash scripts for the master's diagnostic actions. The cluster name
 * enters those scripts only through shellWord, which keeps it as exactly one shell argument. The
 * functions hold no state and return new values on each call.
 */
#include "pkg/quorix/monitor/crash-orders/report_request.h"

#include "pkg/base/quote.h"
#include "pkg/problemreport/signature/signature.h"
#include "pkg/quorix/prformat/prformat.h"
#include "pkg/quorix/proto/pr/pr.h"

namespace quorix::monitor::crash_orders {

namespace sig = problemreport::signature;

namespace {

constexpr char kScriptHeader[] = "#!/bin/bash\n";

// This is the whole allowed set: any other byte, including '/', whitespace and non-ASCII bytes,
// sends the text to ShellQuote.
bool plainWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

proto::PRAction action(std::string outputName, std::string_view commandLine) {
  proto::PRAction a;
  a.OutputName = std::move(outputName);
  // No newline is added after the command, so the content ends with the command's last character.
  a.Content = std::string(kScriptHeader) + std::string(commandLine);
  return a;
}

std::string fendrakeCommand(std::string_view clusterName, std::string_view command) {
  // Only the cluster name is quoted; the subcommand is appended as given.
  return "/usr/bin/fendrake --cluster " + shellWord(clusterName) + " " + std::string(command);
}

}  // namespace

std::string shellWord(std::string_view text) {
  // Starting false for empty text sends "" to ShellQuote, which yields '', so the argument is not
  // dropped from the command line.
  bool plain = !text.empty();
  for (char c : text) {
    if (!plainWordChar(c)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    return std::string(text);
  }
  return base::ShellQuote(text);
}

proto::ExecuteRequest newRebootAction(std::string_view clusterName, std::string_view nodeAddress) {
  proto::ExecuteRequest r;
  r.WellKnownName = "reboot";
  r.Environment = {"CLUSTER_NAME=" + std::string(clusterName), "NODE_ADDRESS=" + std::string(nodeAddress)};
  return r;
}

std::map<std::string, base::json::RawValue> newReportAnnotations(const base::Time& t, uint64_t totalReports,
                                                                 std::string_view crashedNodeId) {
  // Each RawValue holds JSON text that is already encoded. Strings go through EncodeString, while
  // total_reports is the bare decimal, so 2 is written as a number rather than "2".
  return {
      {"format_version", {base::json::EncodeString(prformat::CurrentFormatVersion)}},
      {"event_timestamp", {base::json::EncodeString(t.FormatRFC3339Nano())}},
      {"total_reports", {std::to_string(totalReports)}},
      {"crashed_node_id", {base::json::EncodeString(crashedNodeId)}},
  };
}

std::vector<proto::FileGroup> commonGroups() {
  return {
      proto::pr::ToLatestFilenameGroup(sig::VarLogMessages(), kLatestFilesCount),
      proto::pr::ToLatestFilenameGroup(sig::QuorixCLI(), kLatestFilesCount),
      proto::pr::ToLatestFilenameGroup(sig::QuorixMonitor(), kLatestFilesCount),
  };
}

std::vector<proto::FileGroup> nodeGroups(std::string_view clusterName, const base::Time& t) {
  return {proto::pr::ToExactContentGroup(sig::FendrakeMount(clusterName), t, kReportWindow)};
}

std::vector<proto::FileGroup> masterGroups(std::string_view clusterName, const base::Time& t) {
  return {proto::pr::ToExactContentGroup(sig::FendrakeMDS(clusterName), t, kReportWindow)};
}

std::vector<proto::PRAction> masterActions(std::string_view clusterName) {
  // The kvtool command takes no cluster name; only the three fendrake commands pass through
  // fendrakeCommand.
  return {
      action(kKvtoolOutputName, "/usr/sbin/quorix kvtool get --decode --json --prefix /ha/ --ignore-errors"),
      action(kFendrakeStatOutputName, fendrakeCommand(clusterName, "stat --xml")),
      action(kFendrakeGetEventOutputName, fendrakeCommand(clusterName, "get-event --both-time --xml")),
      action(kFendrakeGetConfigOutputName, fendrakeCommand(clusterName, "get-config")),
  };
}

}  // namespace quorix::monitor::crash_orders
