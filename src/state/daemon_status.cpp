#include "state/daemon_status.h"

#include "base/unicode.h"

namespace velto::state {

std::string DaemonStatus::ModeTransportText() const {
  std::string t = unicode::TrimSpace(Mode.Transport.str());
  bool tunnel_up =
      TunnelState == "connected" || TunnelState == "degraded" || TunnelState == "reconfiguring";
  bool packet_tunnel = TunnelKind == "wireguard" || TunnelKind == "veltovpn";
  if (Mode.Transport == "auto" && DaemonState == "running" && tunnel_up && packet_tunnel) {
    return t + " (" + TunnelKind.str() + ")";
  }
  return t;
}

std::string DaemonStatus::ModeSummaryText() const {
  if (Mode.Transport == "auto") return ModeTransportText();
  return Mode.RuntimeFullSummary();
}

}  // namespace velto::state

namespace velto::state {

std::string MarshalDaemonStatus(const DaemonStatus& status) { return json::Marshal(status); }

Status UnmarshalDaemonStatus(std::string_view text, DaemonStatus& out) {
  return json::Unmarshal(text, out);
}

}  // namespace velto::state
