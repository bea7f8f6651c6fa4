/*
 * Pins the verdict that BuildTraceDecisionWithLiveRoute reaches for a target, an optional live
 * route and a daemon status, compared as the exact JSON it marshals to. Small builders take a
 * status by value and hand back an extended copy, so they nest and each row of the case table
 * holds a finished status of its own. A second test calls two functions directly: the parser that
 * turns a target into an address or nothing, and the function that reduces several daemon fields
 * to one runtime state word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "diag/diag.h"

namespace velto::diag {
namespace {

// Sets the two tunnel fields and nothing more. A row that needs a kill switch, routes or nodes has
// to add them on top.
state::DaemonStatus Running(const char* kind) {
  state::DaemonStatus st;
  st.TunnelState = "connected";
  st.TunnelKind = kind;
  return st;
}

// Takes its status by value, so KillSwitch(Running("veltovpn"), true) composes without touching
// any status another row uses.
state::DaemonStatus KillSwitch(state::DaemonStatus st, bool allow_lan) {
  st.KillSwitch =
      state::KillSwitchStatus{.Enabled = true, .Guard = "active", .AllowLAN = allow_lan};
  return st;
}

state::DaemonStatus WithRoutes(state::DaemonStatus st, std::vector<std::string> routes) {
  // The config must be given a value before the next line reaches through it with ->.
  st.NetworkConfig = state::NetworkConfigStatus{};
  st.NetworkConfig->Routes = std::move(routes);
  return st;
}

TEST(TraceTest, Decisions) {
  struct Case {
    const char* where;
    std::string target;
    std::optional<state::TraceLiveRoute> live;
    state::DaemonStatus status;
    // Compared as text, so key order and left-out keys count too: matched_route may appear only in
    // the blocked rows, and runtime_kind only where a kind is set.
    std::string want;  // the decision's JSON
  };
  state::DaemonStatus idle;
  state::DaemonStatus proxy;
  // The flag stands alone, with no tunnel state or kind. That is enough for runtime_state
  // "connected", but the wanted JSON then has no runtime_kind.
  proxy.ProxyRuntimeActive = true;
  state::DaemonStatus nodes = Running("veltovpn");
  // The two IDs differ so that a mix-up of selected and connected node would show in the output.
  nodes.SelectedNode = state::Node{.ID = "n1"};
  nodes.ConnectedNode = state::Node{.ID = "n2"};
  const state::DaemonStatus wg =
      WithRoutes(Running("wireguard"), {"", "nonsense", "10.0.0.0/8 dev wg0", "2001:db8::5"});
  const state::TraceLiveRoute eth{.Interface = "eth0", .Tunnel = false};
  const std::vector<Case> cases = {
      {"nothing runs", "example.test", std::nullopt, idle,
       R"({"target":"example.test","route":"direct","route_input":"domain",)"
       R"("runtime_state":"disconnected","tunnel_strategy":"disconnected"})"},
      {"loopback with a port under a running tunnel and an active kill switch", "127.0.0.1:443",
       std::nullopt, KillSwitch(Running("veltovpn"), false),
       R"({"target":"127.0.0.1:443","route":"direct","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"veltovpn","tunnel_strategy":"packet-runtime"})"},
      {"bracketed IPv6 loopback", "[::1]:80", std::nullopt, KillSwitch(idle, false),
       R"({"target":"[::1]:80","route":"direct","route_input":"ip",)"
       R"("runtime_state":"disconnected","tunnel_strategy":"disconnected"})"},
      {"blanks around an address make it a domain", " 10.1.2.3", std::nullopt, Running("veltovpn"),
       R"({"target":" 10.1.2.3","route":"veltovpn","route_input":"domain",)"
       R"("runtime_state":"connected","runtime_kind":"veltovpn","tunnel_strategy":"packet-runtime"})"},
      {"IPv4-mapped LAN address, LAN allowed", "::ffff:192.168.1.10", std::nullopt,
       KillSwitch(idle, true),
       R"({"target":"::ffff:192.168.1.10","route":"direct","route_input":"ip",)"
       R"("runtime_state":"disconnected","tunnel_strategy":"disconnected"})"},
      {"IPv4-mapped LAN address, LAN not allowed", "[::ffff:192.168.1.10]:22", std::nullopt,
       KillSwitch(idle, false),
       R"({"target":"[::ffff:192.168.1.10]:22","route":"block","matched_route":"direct",)"
       R"("route_fallback":"kill-switch-lan-disabled","route_source":"kill_switch",)"
       R"("route_input":"ip","runtime_state":"disconnected","tunnel_strategy":"disconnected"})"},
      {"a public address under an active kill switch", "203.0.113.5", std::nullopt,
       KillSwitch(idle, true),
       R"({"target":"203.0.113.5","route":"block","matched_route":"direct",)"
       R"("route_fallback":"kill-switch-enabled","route_source":"kill_switch",)"
       R"("route_input":"ip","runtime_state":"disconnected","tunnel_strategy":"disconnected"})"},
      {"WireGuard: a domain goes through the tunnel", "example.test", std::nullopt, wg,
       R"({"target":"example.test","route":"wireguard","route_input":"domain",)"
       R"("runtime_state":"connected","runtime_kind":"wireguard","tunnel_strategy":"wireguard"})"},
      {"WireGuard: inside a planned prefix", "10.9.8.7", std::nullopt, wg,
       R"({"target":"10.9.8.7","route":"wireguard","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"wireguard","tunnel_strategy":"wireguard"})"},
      {"WireGuard: a planned single address", "[2001:db8::5]:443", std::nullopt, wg,
       R"({"target":"[2001:db8::5]:443","route":"wireguard","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"wireguard","tunnel_strategy":"wireguard"})"},
      {"WireGuard: outside every planned route", "192.0.2.1", std::nullopt, wg,
       R"({"target":"192.0.2.1","route":"direct","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"wireguard","tunnel_strategy":"wireguard"})"},
      {"WireGuard: everything under ::/0 and 0.0.0.0/0", "192.0.2.1", std::nullopt,
       WithRoutes(Running("wireguard"), {"0.0.0.0/0", "::/0"}),
       R"({"target":"192.0.2.1","route":"wireguard","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"wireguard","tunnel_strategy":"wireguard"})"},
      {"starting is not running", "192.0.2.1", std::nullopt,
       [] {
         // Starts from a connected status and changes the state word alone, so the kind is still
         // reported while the route becomes direct and the strategy "disconnected".
         state::DaemonStatus s = Running("veltovpn");
         s.TunnelState = "starting";
         return s;
       }(),
       R"({"target":"192.0.2.1","route":"direct","route_input":"ip",)"
       R"("runtime_state":"starting","runtime_kind":"veltovpn","tunnel_strategy":"disconnected"})"},
      {"a live route off the tunnel", "192.0.2.1", eth, Running("veltovpn"),
       R"({"target":"192.0.2.1","route":"direct","route_source":"live_route","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"veltovpn","live_route_interface":"eth0",)"
       R"("tunnel_strategy":"packet-runtime"})"},
      {"the same under an active kill switch", "192.0.2.1", eth,
       KillSwitch(Running("veltovpn"), true),
       R"({"target":"192.0.2.1","route":"block","matched_route":"direct",)"
       R"("route_fallback":"kill-switch-enabled","route_source":"kill_switch","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"veltovpn","live_route_interface":"eth0",)"
       R"("tunnel_strategy":"packet-runtime"})"},
      {"a live route on the tunnel", "192.0.2.1", state::TraceLiveRoute{" tun0 ", true},
       Running("wireguard"),
       R"({"target":"192.0.2.1","route":"wireguard","route_source":"live_route","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"wireguard","live_route_interface":"tun0",)"
       R"("tunnel_strategy":"wireguard"})"},
      {"a live route of blanks is none", "192.0.2.1", state::TraceLiveRoute{"  ", false},
       Running("veltovpn"),
       R"({"target":"192.0.2.1","route":"veltovpn","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"veltovpn","tunnel_strategy":"packet-runtime"})"},
      {"the local proxy alone", "example.test:443", std::nullopt, proxy,
       R"({"target":"example.test:443","route":"veltosocks-v35","route_input":"domain",)"
       R"("runtime_state":"connected","tunnel_strategy":"fresh_or_reuse"})"},
      {"selected and connected nodes; an IPv6 zone", "fe80::1%eth0", std::nullopt, nodes,
       R"({"target":"fe80::1%eth0","route":"veltovpn","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"veltovpn","selected_node_id":"n1",)"
       R"("connected_node_id":"n2","tunnel_strategy":"packet-runtime"})"},
  };
  for (const Case& c : cases) {
    // EXPECT, not ASSERT: a failing row prints its description and the remaining rows still run.
    EXPECT_EQ(json::Marshal(BuildTraceDecisionWithLiveRoute(c.target, c.live, c.status)), c.want)
        << c.where;
  }
}

TEST(TraceTest, TargetsAndRuntimeStates) {
  struct Target {
    std::string text;
    // Empty can serve as the marker because no valid address prints as an empty string.
    std::string addr;  // empty: no address
  };
  for (const Target& t : std::vector<Target>{{"[2001:db8::1]:443", "2001:db8::1"},
                                             {"2001:db8::1", "2001:db8::1"},
                                             {"[[10.0.0.1]]", "10.0.0.1"},
                                             {"::ffff:10.0.0.1", "10.0.0.1"},
                                             {"10.0.0.1:80", "10.0.0.1"},
                                             {"010.0.0.1", ""},
                                             {"fe80::1%", ""},
                                             {"10.0.0.1%eth0", ""},
                                             {"example.test", ""},
                                             {"", ""}}) {
    auto a = ParseTraceTarget(t.text);
    EXPECT_EQ(a ? a->to_string() : "", t.addr) << t.text;
  }
  struct State {
    std::string tunnel, source, target;
    bool proxy;
    std::string want;
  };
  // "reconfiguring" passes through as it is. "Connected" with a capital gives "disconnected", so
  // the match is case-sensitive. With an idle or empty tunnel state, a source, a target or the
  // proxy flag is each enough for "connected", but a source or target of blanks counts as empty.
  for (const State& s : std::vector<State>{{"reconfiguring", "", "", false, "reconfiguring"},
                                           {"Connected", "", "", false, "disconnected"},
                                           {"idle", " ", "\t", false, "disconnected"},
                                           {"idle", "node", "", false, "connected"},
                                           {"", "", "n1", false, "connected"},
                                           {"", "", "", true, "connected"}}) {
    state::DaemonStatus st;
    st.TunnelState = s.tunnel;
    st.ConnectedSource = s.source;
    st.ConnectedTarget = s.target;
    st.ProxyRuntimeActive = s.proxy;
    EXPECT_EQ(doctorRuntimeConnectionState(st), s.want) << s.tunnel << "/" << s.source;
  }
}

}  // namespace
}  // namespace velto::diag
