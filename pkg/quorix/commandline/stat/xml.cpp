// The XML form of the picture. Every inserted text is escaped twice: its control characters as
// their text escapes ("\x1b", "\n", "\u009b", as `stat` and `log view` print them), which XML 1.0
// does not allow even as character references and which would reach the terminal of whoever
// reads the document; then the five entities (& < > " '), so that a name or an address can
// neither break the document nor add elements to it.
#include <fmt/format.h>

#include "pkg/base/quote.h"
#include "pkg/quorix/commandline/stat/aggregated.h"

namespace quorix::commandline::stat {

namespace {

std::string text(std::string_view s) { return base::EscapeXML(base::EscapeControls(s)); }

// The address of the picture's node with this id; empty when there is none.
std::string nodeIP(const AggregatedState& s, const std::string& id) {
  auto it = s.State.Nodes.find(id);
  return it == s.State.Nodes.end() ? "" : it->second.Address();
}

std::string nodeRoles(const NodeState& node) {
  auto it = node.Annotations().find(proto::AnnotationNodeRoles);
  return it == node.Annotations().end() ? "" : it->second;
}

const char* resourceStatus(const Resource& r) {
  if (r.Flags & ResourceBroken) return "Broken";
  if (r.Flags & ResourceTransitioned) return "Pool";
  return "Active";
}

}  // namespace

std::string getXMLStats(const AggregatedState& state) {
  const GroupedResources groups = state.GroupResources();
  std::string out = "<?xml version=\"1.0\"?>\n<cluster>\n";
  out += fmt::format("<cluster_name>{}</cluster_name>\n", text(state.Name));
  out += fmt::format("<nodes>{}</nodes>\n", state.State.Nodes.size());
  out += fmt::format("<resources>{}</resources>\n", groups.Total());
  out += fmt::format("<local><ip>{}</ip></local>\n", text(nodeIP(state, state.Current)));
  out += fmt::format("<master><ip>{}</ip></master>\n", text(nodeIP(state, state.Master)));
  out += "<node_list>\n";
  for (const auto& [id, node] : state.State.Nodes) {
    out += "<node>\n";
    out += fmt::format("<ip>{}</ip>\n", text(node.Address()));
    out += fmt::format("<status>{}</status>\n", text(node.Status));
    if (node.Lost != node_down::Counted::No) out += fmt::format("<lost>{}</lost>\n", node_down::String(node.Lost));
    out += fmt::format("<roles>{}</roles>\n", text(nodeRoles(node)));
    out += "<resources>\n";
    for (const auto& [kind, count] : GetResourcesSummary(node.Resources())) {
      const std::string k = text(kind);
      out += fmt::format("<{}>{}</{}>\n", k, count, k);
    }
    out += "</resources>\n";
    out += "</node>\n";
  }
  out += "</node_list>\n";
  out += "<res_list>\n";
  for (const auto& [kind, list] : groups) {
    const std::string k = text(kind);
    for (const Resource& r : list) {
      out += "<res>\n";
      out += fmt::format("<descr type=\"{}\">\n", k);
      // The width is that of the id as the document gives it.
      const std::string id = base::EscapeControls(r.Id);
      out += fmt::format("<id width=\"{}\">{}</id>\n", id.size(), base::EscapeXML(id));
      out += "</descr>\n";
      out += fmt::format("<status>{}</status>\n", resourceStatus(r));
      out += fmt::format("<owner_ip>{}</owner_ip>\n", text(r.NodeAddress));
      out += fmt::format("<priority>{}</priority>\n", r.Priority);
      out += "</res>\n";
    }
  }
  out += "</res_list>\n";
  out += "</cluster>\n";
  return out;
}

}  // namespace quorix::commandline::stat
