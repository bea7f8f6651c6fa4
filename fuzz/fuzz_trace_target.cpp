// The trace target parser and the general trace over it: an address it finds is found again in
// its own text form; a loopback target is "direct" under every status, never blocked; the
// decision carries the target unchanged and its input word agrees with the parser.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diag/diag.h"

using namespace velto;

namespace {

state::DaemonStatus StatusOf(uint8_t b) {
  state::DaemonStatus st;
  static const char* kStates[] = {"",     "connected",     "degraded", "starting",
                                  "idle", "reconfiguring", "failed",   "stopping"};
  static const char* kKinds[] = {"", "veltovpn", "wireguard", "other"};
  st.TunnelState = kStates[b & 7];
  st.TunnelKind = kKinds[(b >> 3) & 3];
  st.ProxyRuntimeActive = (b & 32) != 0;
  if (b & 64) {
    st.KillSwitch =
        state::KillSwitchStatus{.Enabled = true, .Guard = "active", .AllowLAN = (b & 128) != 0};
  }
  st.NetworkConfig = state::NetworkConfigStatus{};
  st.NetworkConfig->Routes = {"10.0.0.0/8 dev velto", "2001:db8::1", "::/0", "bogus", ""};
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const state::DaemonStatus status = StatusOf(data[0]);
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto addr = diag::ParseTraceTarget(target);
  if (addr) {
    if (addr->is_v6() && addr->to_v6().is_v4_mapped()) std::abort();
    const std::string text = addr->to_string();
    const auto again = diag::ParseTraceTarget(text);
    if (!again || *again != *addr) std::abort();
  }
  std::optional<state::TraceLiveRoute> live;
  if (size > 1 && (data[1] & 1)) live = state::TraceLiveRoute{" tun0 ", (data[1] & 2) != 0};
  const state::TraceDecision d = diag::BuildTraceDecisionWithLiveRoute(target, live, status);
  if (d.Target != target) std::abort();
  if (d.RouteInput != (addr ? "ip" : "domain")) std::abort();
  if (addr && addr->is_loopback() && d.Route != "direct") std::abort();
  if (d.Route == "block" && d.RouteSource != "kill_switch") std::abort();
  return 0;
}
