// The lines the interactive shell prints when it starts.
#include "app/output.h"
#include "app/output_text.h"

namespace velto::app {

// Condenses a daemon status into a few "key: value" lines, with the connection state deciding both
// the runtime line and which node is shown.
std::string interactiveDaemonVersion(const state::DaemonStatus& s) {
  if (unicode::TrimSpace(s.DaemonState) != "running") return "<none>";
  return text::orNone(s.DaemonVersion);
}

// A listed tunnel state wins over signs of proxy activity: "failed" with an active proxy runtime
// stays "failed". With any other tunnel state, an active proxy runtime or a nonblank source or
// target counts as "connected".
std::string interactiveConnectionState(const state::DaemonStatus& s) {
  for (std::string_view word :
       {"failed", "degraded", "starting", "stopping", "connected", "reconfiguring"}) {
    if (s.TunnelState.str() == word) return std::string(word);
  }
  if (s.ProxyRuntimeActive || !text::blank(s.ConnectedSource) || !text::blank(s.ConnectedTarget)) {
    return "connected";
  }
  return "disconnected";
}

std::pair<std::string, std::string> interactiveNodeSummary(const state::DaemonStatus& s) {
  if (interactiveConnectionState(s) != "disconnected" && s.ConnectedNode) {
    return {"connected_node", formatNodeDisplay({}, false, *s.ConnectedNode)};
  }
  if (s.SelectedNode) return {"selected_node", formatNodeDisplay({}, false, *s.SelectedNode)};
  // The empty label makes writeInteractiveSummary omit the node line.
  return {};
}

void writeInteractiveSummary(Writer& w, std::string_view client_version,
                             const state::DaemonStatus& s) {
  writeLine(w, "client: " + text::orNone(client_version));
  std::string daemon_state = unicode::TrimSpace(s.DaemonState);
  writeLine(w, "daemon: " + interactiveDaemonVersion(s) + " " +
                   (daemon_state.empty() ? std::string("unavailable") : daemon_state));
  writeLine(w, "runtime: " + interactiveConnectionState(s) + " mode=" + s.ModeSummaryText());
  auto [label, node] = interactiveNodeSummary(s);
  if (!label.empty()) writeLine(w, label + ": " + node);
}

}  // namespace velto::app
