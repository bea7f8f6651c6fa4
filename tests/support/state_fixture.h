// A stored state for the command-line tests, written through the real Store in the test's
// folder, so its lock, atomic replace and hooks run as for the daemon (header-only):
//
//   StateFixture state(paths);                      // the sample written at once
//   state.Write([](state::PersistentState& st) {    // later changes, through Update
//     st.KillSwitch = {.Enabled = true, .Mode = "lockdown"};
//   });
//
// The sample holds a catalog with the tabs FAVORITE, FREE, VIP and SVIP, groups, subgroups and
// memberships (among them the VIP group 12 "hk" Hong Kong with nodes 101 and 102, and its
// subgroup 31 "kln" Kowloon with node 103), two imported profiles, a kill switch, a mode and
// three listeners, the last of them malformed. Later command tests extend it.
//
// Daemon statuses for the doctor and whoever renders a status: MinimalDaemonStatus (only the
// keys a status always carries), FullVPNDaemonStatus (a connected veltovpn tunnel with its network
// configuration, DNS lock-down, split policy and control-plane helper), ProxyDaemonStatus (the
// local proxy with listeners, access URLs and a PAC port and version) and WithKillSwitch.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto::testing {

inline state::Catalog SampleCatalog() {
  state::Catalog c;
  c.SchemaVersion = 1;
  auto node = [](std::string id, std::string name, std::string region) {
    state::Node n;
    n.ID = std::move(id);
    n.Name = std::move(name);
    n.Region = std::move(region);
    n.Host = n.ID + ".nodes.test";
    n.Port = 443;
    n.Type = "veltosocks";
    return n;
  };
  c.Nodes = {node("101", "HK 01", "hk"),     node("102", "HK 02", "hk"),
             node("103", "Kowloon 1", "hk"), node("201", "Tokyo 1", "jp"),
             node("202", "Osaka 1", "jp"),   node("301", "Frankfurt 1", "de")};
  state::CatalogGroup kowloon{.ID = 31, .Name = "Kowloon", .Code = "kln", .NodeIDs = {"103"}};
  state::CatalogGroup hong_kong{.ID = 12,
                                .Name = "Hong Kong",
                                .Code = "hk",
                                .NodeIDs = {"101", "102"},
                                .Subgroups = {kowloon}};
  state::CatalogGroup japan{.ID = 14, .Name = "Japan", .Code = "jp", .NodeIDs = {"201", "202"}};
  state::CatalogGroup germany{.ID = 21, .Name = "Germany", .Code = "de", .NodeIDs = {"301"}};
  c.Tabs = {
      {.GroupType = "FAVORITE", .NodeIDs = {"201"}},
      {.GroupType = "FREE", .NodeIDs = {"301"}, .Groups = {germany}},
      {.GroupType = "VIP",
       .NodeIDs = {"101", "102", "103", "201", "202"},
       .Groups = {hong_kong, japan}},
      {.GroupType = "SVIP",
       .NodeIDs = {"103"},
       .Groups = {{.ID = 41, .Name = "Hong Kong Premium", .Code = "hkp", .NodeIDs = {"103"}}}},
  };
  c.LastUpdated = Time::FromUnix(1700000000);
  return c;
}

// Puts the sample's fields into st, leaving the store's own bookkeeping alone.
inline void ApplySampleState(state::PersistentState& st) {
  st.Catalog = SampleCatalog();
  st.Profiles = {
      {.ID = "p-office", .Name = "Office", .Protocol = "veltosocks", .Region = "de"},
      {.ID = "p-home", .Name = "Home WG", .Protocol = "wireguard", .Region = "jp"},
  };
  st.KillSwitch = {.Enabled = false};
  st.Mode.Transport = "veltovpn";
  st.Mode.Policy = "global";
  st.ProxyListeners = {
      {"local-socks", "socks5", "127.0.0.1:18080"},
      {"local-http", "http", "127.0.0.1:18081"},
      {"broken", "http", "no-port-here"},  // malformed: no port
  };
}

// A stored release check of `version` (number 10) that found release 12 ("2.6.0"), no notice
// recorded yet: the update notice is due for a client of that version.
inline state::UpdateState PendingUpdateState(std::string version) {
  return {.Platform = "linux",
          .CurrentVersion = std::move(version),
          .CurrentVersionNum = 10,
          .LatestVersionCode = "2.6.0",
          .LatestVersionNum = 12,
          .RecommendedDownload = "https://dl.velto.test/velto-2.6.0.deb",
          .LastCheckedAt = Time::FromUnix(1700000000)};
}

// The keys every status carries, nothing else: a running daemon, signed out, no mode.
inline state::DaemonStatus MinimalDaemonStatus() {
  state::DaemonStatus st;
  st.DaemonState = "running";
  st.DaemonVersion = "1.4.0";
  st.AuthState = "logged_out";
  return st;
}

// A connected veltovpn tunnel on node 101, with everything the packet side reports.
inline state::DaemonStatus FullVPNDaemonStatus() {
  state::DaemonStatus st = MinimalDaemonStatus();
  st.DaemonPID = 4242;
  st.AuthState = "logged_in";
  st.Mode.Transport = "veltovpn";
  st.Mode.Policy = "global";
  st.TunnelState = "connected";
  st.TunnelKind = "veltovpn";
  st.ConnectedSource = "node";
  st.ConnectedTarget = "101";
  st.ConnectedNode = SampleCatalog().Nodes[0];
  st.AutoConnect = "on";
  st.ReconnectSource = "node";
  st.ReconnectTarget = "101";
  st.CatalogRefresh = "2023-11-14T22:13:20Z";
  st.APIBaseURL = "https://user:secret@api.velto.test/v1?token=abc";
  st.ControlPlaneDNS = state::ControlPlaneDNSStatus{
      .LastTier = "doh", .LastResolver = "1.1.1.1", .LastProtocol = "https"};
  st.ControlPlaneHelper = state::ControlPlaneHelperStatus{
      .Platform = "linux", .State = "active", .PID = 4300, .RestartCount = 1};
  state::NetworkConfigStatus net;
  net.Active = true;
  net.Interface = "velto0";
  net.MTU = 1420;
  net.Addresses = {"10.8.0.2/32", "fd00::2/128"};
  net.PrimaryInterface = "eth0";
  net.PrimaryRoutes = {"0.0.0.0/0 via 192.168.1.1"};
  net.Routes = {"0.0.0.0/1", "128.0.0.0/1"};
  net.BypassRoutes = {"203.0.113.10/32"};
  net.ResolvedEndpoints = {"203.0.113.10:443"};
  net.DNSServers = {"10.8.0.1"};
  net.DNSPath = "tunnel";
  net.DNSActive = true;
  net.DNSMatchDomains = {"~."};
  net.DNSTargets = {"velto0"};
  net.SnapshotPath = "/var/lib/velto/network-snapshot.json";
  net.RevertCommands = 4;
  net.BypassReverts = 1;
  net.DNSReverts = 1;
  st.NetworkConfig = net;
  st.DNSLockdown = state::DNSLockdownStatus{
      .State = "active", .Resolver = "tunnel", .Guard = "active", .IPv4 = "ok", .IPv6 = "leak"};
  state::SplitPolicyStatus split;
  split.Enabled = true;
  split.Policy = "split";
  split.DefaultRoute = "proxy";
  split.DirectRegions = {"cn"};
  split.FakeIP = state::SplitFakeIPStatus{.Enabled = true, .Entries = 10, .Capacity = 100};
  st.SplitPolicy = split;
  st.SystemProxyAgent =
      state::SystemProxyAgentStatus{.State = "running",
                                    .LastRepairAt = Time::FromUnix(1700000000, 750000000),
                                    .Desired = "off",
                                    .Actual = "off"};
  return st;
}

// The local proxy: listeners on loopback port 1080 and 1081, its access URLs, the PAC on port
// 18090 at version 7, the system proxy on, a node connected.
inline state::DaemonStatus ProxyDaemonStatus() {
  state::DaemonStatus st = MinimalDaemonStatus();
  st.AuthState = "logged_in";
  st.Mode.Transport = "proxy";
  st.Mode.Policy = "split";
  st.Mode.SystemProxy = "on";
  st.Mode.PACPort = 18090;
  st.Mode.PACVersion = "7";
  st.ConnectedSource = "node";
  st.ConnectedTarget = "201";
  st.ConnectedNode = SampleCatalog().Nodes[3];
  st.ProxyRuntimeActive = true;
  st.ProxyListeners = {{"local-socks", "socks5", "127.0.0.1:1080"},
                       {"local-http", "http", "127.0.0.1:1081"}};
  st.ProxyAccessURLs = {{"proxy", "socks5", "socks5://192.168.1.20:1080"},
                        {"pac", "http", "http://192.168.1.20:18090/pac?v=7"}};
  st.SystemProxyAgent = state::SystemProxyAgentStatus{.State = "idle"};
  return st;
}

// The kill switch enabled with the given guard word and last error.
inline state::DaemonStatus WithKillSwitch(state::DaemonStatus st, std::string guard,
                                          std::string last_error = "") {
  st.KillSwitch = state::KillSwitchStatus{.Enabled = true,
                                          .Mode = "on",
                                          .Guard = std::move(guard),
                                          .Platform = "linux",
                                          .BlockMode = "nftables",
                                          .LANPolicy = "allow-private",
                                          .LANDiscovery = {"mdns", "llmnr"},
                                          .LastError = std::move(last_error)};
  return st;
}

class StateFixture {
 public:
  // Writes the sample (ApplySampleState) unless `write_sample` is false.
  explicit StateFixture(config::Paths paths, bool write_sample = true)
      : store_(std::move(paths), SystemClock::Default()) {
    if (write_sample) {
      Status st = Write(ApplySampleState);
      if (!st) throw std::runtime_error("state fixture: " + st.error().Message());
    }
  }

  Status Write(const std::function<void(state::PersistentState&)>& edit) {
    Result<state::PersistentState> saved = store_.Update([&edit](state::PersistentState& st) {
      edit(st);
      return Status{};
    });
    if (!saved) return Fail(saved.error());
    return {};
  }
  Result<state::PersistentState> Load() { return store_.Load(); }
  state::Store& store() { return store_; }

 private:
  state::Store store_;
};

}  // namespace velto::testing
