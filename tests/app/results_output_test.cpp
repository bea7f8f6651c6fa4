// The mode's JSON, the results of connect, disconnect and mode changes, and the interactive
// start-up summary, as tables of their edge cases.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/output.h"

namespace velto::app {
namespace {

std::string modeJSON(const state::ModeState& mode) {
  StringWriter w;
  EXPECT_TRUE(writeModeJSON(w, mode));
  return w.str();
}

TEST(ModeOutput, JSONOfTheEdgeCases) {
  struct Case {
    const char* where;
    std::function<void(state::ModeState&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"empty mode", [](auto&) {}, "{\n  \"local_network\": \"direct\"\n}\n"},
      {"bypass-region under its command name",
       [](auto& m) {
         m.Transport = "proxy";
         m.Policy = "bypass-region";
         m.Region = "cn";
         m.LastProxyPolicy = "bypass-region";
         m.LastVeltoVPNPolicy = "proxy-region";
       },
       "{\n  \"transport\": \"proxy\",\n  \"policy\": \"direct-region\",\n  \"region\": \"cn\",\n"
       "  \"last_veltovpn_policy\": \"proxy-region\",\n  \"last_proxy_policy\": "
       "\"direct-region\",\n"
       "  \"local_network\": \"direct\"\n}\n"},
      {"PAC port without a version",
       [](auto& m) {
         m.PACPort = 18080;
         m.PACVersion = "  ";
       },
       "{\n  \"local_network\": \"direct\",\n  \"pac_url\": \"http://127.0.0.1:18080/pac\"\n}\n"},
      {"PAC port with a version",
       [](auto& m) {
         m.PACPort = 18080;
         m.PACVersion = " 3 ";
       },
       "{\n  \"local_network\": \"direct\",\n  \"pac_url\": "
       "\"http://127.0.0.1:18080/pac?v=3\"\n}\n"},
      {"regions normalised", [](auto& m) { m.SplitProfile.DirectRegions = {"HK, us,hk"}; },
       "{\n  \"split_profile\": {\n    \"direct_regions\": [\n      \"hk\",\n      \"us\"\n    ]\n"
       "  },\n  \"local_network\": \"direct\"\n}\n"},
      {"a profile of invalid values disappears",
       [](auto& m) {
         m.ProxySplitProfile.DirectRegions = {"xyz", "1"};
         m.ProxySplitProfile.DefaultRoute = "sideways";
       },
       "{\n  \"local_network\": \"direct\"\n}\n"},
      {"proxy LAN makes the local network protected", [](auto& m) { m.ProxyLAN = true; },
       "{\n  \"local_network\": \"protected\",\n  \"proxy_lan\": true\n}\n"},
  };
  for (const Case& c : cases) {
    state::ModeState m;
    c.set(m);
    state::ModeState before = m;
    EXPECT_EQ(modeJSON(m), c.want) << c.where;
    EXPECT_EQ(json::Marshal(m), json::Marshal(before)) << c.where << ": the mode is unchanged";
  }
}

state::Node node(std::string id, std::string name, std::string region = "") {
  state::Node n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Region = std::move(region);
  return n;
}

TEST(OperationResults, TextOfTheEdgeCases) {
  struct Case {
    const char* where;
    std::function<void(state::DaemonStatus&)> set;
    std::function<void(Writer&, const state::DaemonStatus&)> write;
    std::string want;
  };
  auto connect = [](Writer& w, const state::DaemonStatus& s) {
    writeConnectResultText(w, false, s);
  };
  auto reconnect = [](Writer& w, const state::DaemonStatus& s) {
    writeConnectResultText(w, true, s);
  };
  const Case cases[] = {
      {"smart connect with a target",
       [](auto& s) {
         s.ConnectedSource = "smart";
         s.ConnectedTarget = "hk";
       },
       connect, "connected via smart target hk\nmode:  <none>\n"},
      {"nothing known: the default source", [](auto&) {}, connect,
       "connected via default\nmode:  <none>\n"},
      {"a resumed node",
       [](auto& s) {
         s.ConnectedSource = "node";
         s.ConnectedNode = node(" hk-1 ", "Hong Kong 1", "HK");
         s.Mode.Transport = "veltovpn";
         s.TunnelState = "connected";
         s.TunnelKind = "veltovpn";
       },
       reconnect,
       "reconnected via node target [hk-1] [HK] Hong Kong 1\nmode:    veltovpn\n"
       "tunnel:  connected veltovpn\n"},
      {"a profile connect falls back to the selected profile",
       [](auto& s) {
         s.ConnectedSource = "profile";
         s.SelectedProfile = state::Profile{.ID = "p-1", .Name = "Home"};
       },
       connect, "connected via profile target Home (p-1)\nmode:  <none>\n"},
      {"proxy transport: system proxy row, no tunnel row",
       [](auto& s) {
         s.Mode.Transport = "proxy";
         s.TunnelState = "connected";
         s.TunnelKind = "veltovpn";
         s.ProxyRuntimeActive = true;
         s.ProxyListeners = {{"s", "socks5", "127.0.0.1:1080"}, {"h", "", "x"}};
       },
       connect,
       "connected via default\nmode:          proxy\nsystem_proxy:  <none>\n"
       "proxy:         runtime=active socks5=127.0.0.1:1080\n"},
      {"a reason alone makes no tunnel row",
       [](auto& s) {
         s.Mode.Transport = "veltovpn";
         s.TunnelReason = "why";
       },
       connect, "connected via default\nmode:  veltovpn\n"},
      {"tunnel with a reason",
       [](auto& s) {
         s.TunnelState = " failed ";
         s.TunnelReason = " dial ";
       },
       connect, "connected via default\nmode:    <none>\ntunnel:  failed reason=dial\n"},
      {"disconnect with a remembered node",
       [](auto& s) {
         s.ReconnectSource = "node";
         s.SelectedNode = node("hk-1", "Hong Kong 1");
       },
       [](Writer& w, const state::DaemonStatus& s) { writeDisconnectResultText(w, s); },
       "disconnected\nmode:           <none>\nselected_node:  [hk-1] Hong Kong 1\n"
       "reconnect:      node target [hk-1] Hong Kong 1\n"},
      {"disconnect with a remembered profile and a smart target",
       [](auto& s) {
         s.ReconnectSource = "smart";
         s.ReconnectTarget = "jp";
         s.SelectedProfile = state::Profile{.ID = "p-1"};
       },
       [](Writer& w, const state::DaemonStatus& s) { writeDisconnectResultText(w, s); },
       "disconnected\nmode:              <none>\nselected_profile:  p-1\n"
       "reconnect:         smart target jp\n"},
      {"auto over WireGuard shows the tunnel kind",
       [](auto& s) {
         s.DaemonState = "running";
         s.Mode.Transport = "auto";
         s.TunnelState = "connected";
         s.TunnelKind = "wireguard";
       },
       [](Writer& w, const state::DaemonStatus& s) { writeModeResultText(w, s); },
       "mode updated\nmode:    auto (wireguard)\ntunnel:  connected wireguard\n"},
      {"auto while starting shows auto alone",
       [](auto& s) {
         s.DaemonState = "running";
         s.Mode.Transport = "auto";
         s.TunnelState = "starting";
         s.TunnelKind = "wireguard";
       },
       [](Writer& w, const state::DaemonStatus& s) { writeModeResultText(w, s); },
       "mode updated\nmode:    auto\ntunnel:  starting wireguard\n"},
      {"mode change without a status",
       [](auto& s) {
         s.Mode.Transport = "proxy";
         s.Mode.PACPort = 18080;
         s.TunnelState = "connected";  // not seen: only the mode is passed on
       },
       [](Writer& w, const state::DaemonStatus& s) { writeModeResultFromModeText(w, s.Mode); },
       "mode updated\nmode:          proxy\nsystem_proxy:  <none>\n"
       "proxy:         runtime=inactive pac=http://127.0.0.1:18080/pac\n"},
  };
  for (const Case& c : cases) {
    state::DaemonStatus s;
    c.set(s);
    StringWriter w;
    c.write(w, s);
    EXPECT_EQ(w.str(), c.want) << c.where;
  }
}

TEST(InteractiveSummary, LinesOfTheEdgeCases) {
  struct Case {
    const char* where;
    std::string version;
    std::function<void(state::DaemonStatus&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"running without a version or tunnel", "2.5.0", [](auto& s) { s.DaemonState = "running"; },
       "client: 2.5.0\ndaemon: <none> running\nruntime: disconnected mode=<none>\n"},
      {"a stopped daemon hides its version", " ",
       [](auto& s) {
         s.DaemonState = "stopped";
         s.DaemonVersion = "2.4.0";
       },
       "client: <none>\ndaemon: <none> stopped\nruntime: disconnected mode=<none>\n"},
      {"Connected is not a tunnel word; the proxy runtime counts", "1",
       [](auto& s) {
         s.DaemonState = "running";
         s.DaemonVersion = "2.5.0";
         s.TunnelState = "Connected";
         s.ProxyRuntimeActive = true;
         s.Mode.Transport = "proxy";
       },
       "client: 1\ndaemon: 2.5.0 running\nruntime: connected mode=proxy\n"},
      {"a failed tunnel still shows its connected node", "1",
       [](auto& s) {
         s.TunnelState = "failed";
         s.ConnectedNode = node("a", "A");
         s.SelectedNode = node("b", "B");
       },
       "client: 1\ndaemon: <none> unavailable\nruntime: failed mode=<none>\n"
       "connected_node: [a] A\n"},
      {"disconnected shows the selected node", "1",
       [](auto& s) {
         s.ConnectedNode = node("a", "A");
         s.SelectedNode = node("b", "B");
       },
       "client: 1\ndaemon: <none> unavailable\nruntime: disconnected mode=<none>\n"
       "selected_node: [b] B\n"},
      {"a connected target alone reads connected", "1", [](auto& s) { s.ConnectedTarget = " hk "; },
       "client: 1\ndaemon: <none> unavailable\nruntime: connected mode=<none>\n"},
  };
  for (const Case& c : cases) {
    state::DaemonStatus s;
    c.set(s);
    StringWriter w;
    writeInteractiveSummary(w, c.version, s);
    EXPECT_EQ(w.str(), c.want) << c.where;
  }
}

}  // namespace
}  // namespace velto::app
