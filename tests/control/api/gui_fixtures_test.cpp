// The golden replies of tests/fixtures/control, which the GUI's decoders read back
// (tests/gui/control): here the daemon's own records are encoded as the routes encode them and
// compared byte for byte, so a change of the daemon's keys shows up on both sides.
// VELTO_WRITE_GUI_FIXTURES=1 writes the files anew instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "control/api/api.h"
#include "control/api/records.h"
#include "state/catalog_record.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "support/test_support.h"

namespace velto::control::api {
namespace {

using namespace velto::state;

Node fixtureNode(std::string id, std::string name, std::string region) {
  return {.ID = std::move(id),
          .Name = std::move(name),
          .Tags = std::vector<std::string>{"fast"},
          .Region = std::move(region),
          .Host = "node.example",
          .Port = 443,
          .Type = "veltosocks",
          .SignalLevel = 80,
          .PingMs = 35};
}

DaemonStatus fullStatus() {
  DaemonStatus s;
  s.DaemonState = "running";
  s.DaemonVersion = "1.4.2";
  s.DaemonLifecycle = "service";
  s.DaemonPID = 4100;
  s.StartedAt = Time::FromCivil(2026, 3, 1, 8, 0, 0);
  s.UptimeSeconds = 3600;
  s.AuthState = "logged_in";
  s.ConnectedSource = "smart";
  s.ConnectedTarget = "vip:#12";
  s.ConnectedSince = Time::FromCivil(2026, 3, 1, 8, 30, 15);
  s.ConnectedMatch = SmartMatch{.Kind = "tab-group", .Tab = "VIP", .Code = "asia", .ID = 12};
  s.ConnectedNode = fixtureNode("jp-3", "Tokyo 3", "JP");
  s.ConnectedProfile = Profile{.ID = "p1",
                               .Name = "Work",
                               .Protocol = "wireguard",
                               .Region = "DE",
                               .Tags = {"office"},
                               .MetadataVersion = "2"};
  s.VPNExitIPs = VPNExitIPStatus{.IPv4 = "198.51.100.7", .IPv6 = "2001:db8::7", .Checking = false};
  s.ReconnectSource = "node";
  s.ReconnectTarget = "jp-3";
  s.ReconnectProfile = Profile{.ID = "p2", .Name = "Home", .Protocol = "veltosocks"};
  s.ReconnectMatch = SmartMatch{.Kind = "tab", .Tab = "VIP"};
  s.SelectedNode = fixtureNode("us-1", "Los Angeles 1", "US");
  s.SelectedProfile = Profile{.ID = "p3", .Name = "Travel", .Protocol = "openvpn"};
  s.Mode.Transport = "veltovpn";
  s.Mode.Policy = "split";
  s.Mode.Region = "JP";
  s.Mode.SplitProfile = {.DefaultRoute = "proxy",
                         .DirectRegions = {"cn"},
                         .ProxyRegions = {"jp", "us"},
                         .GFWList = true,
                         .LANRouting = "direct",
                         .CustomRules = true};
  s.Mode.LastVeltoVPNPolicy = "global";
  s.Mode.LastProxyPolicy = "split";
  s.Mode.SystemProxy = "on";
  s.Mode.LocalNetwork = "protected";
  s.Mode.ProxyLAN = true;
  s.Mode.PACPort = 7891;
  s.Mode.PACVersion = "v3";
  s.AutoConnect = "on";
  s.AutoConnectState = "idle";
  s.Language = "de";
  s.LanguageSource = "user";
  s.EffectiveLanguage = "de";
  s.APIBaseURL = "https://api.velto.test";
  s.KillSwitch = KillSwitchStatus{.Enabled = true,
                                  .Mode = "lockdown",
                                  .Guard = "active",
                                  .Platform = "linux",
                                  .BlockMode = "all",
                                  .AllowLAN = true,
                                  .LANPolicy = "local",
                                  .LANDiscovery = {"mdns", "llmnr"}};
  s.TunnelState = "connected";
  s.TunnelKind = "wireguard";
  s.TunnelReason = "connected by smart selection";
  s.CatalogRefresh = "idle";
  s.CatalogLastUpdated = Time::FromCivil(2026, 3, 1, 7, 0, 0);
  s.ProxyRuntimeActive = true;
  s.ProxyListeners = {{.Name = "socks", .Scheme = "socks5", .Address = "127.0.0.1:1080"},
                      {.Name = "http", .Scheme = "http", .Address = "127.0.0.1:8080"}};
  s.ProxyAccessURLs = {{.Kind = "pac", .Scheme = "http", .URL = "http://127.0.0.1:7891/proxy.pac"}};
  s.PACStatus = PACStatus{.State = "ok",
                          .Path = "/proxy.pac",
                          .ProxyAddress = "127.0.0.1",
                          .ProxyPort = 1080,
                          .ActiveListenerAddress = "127.0.0.1",
                          .ActiveListenerPort = 7891,
                          .Message = "serving"};
  s.LastError = "previous attempt timed out";
  return s;
}

DaemonStatus minimalStatus() {
  DaemonStatus s;
  s.DaemonState = "running";
  s.DaemonVersion = "1.4.2";
  s.AuthState = "logged_out";
  return s;
}

CatalogGroupsResponse groups() {
  CatalogGroupsResponse g;
  CatalogGroup tokyo{.ID = 34,
                     .Name = "Tokyo",
                     .Code = "tokyo",
                     .InternalName = "tyo",
                     .Level = 2,
                     .Rank = 1,
                     .NodeIDs = {"jp-3"}};
  CatalogGroup japan{.ID = 12,
                     .Name = "Japan",
                     .Code = "jp",
                     .Level = 1,
                     .Rank = 2,
                     .NodeIDs = {"jp-1"},
                     .Subgroups = {tokyo}};
  g.Tabs = {{.GroupType = "FAVORITE", .NodeIDs = {"jp-3"}},
            {.GroupType = "VIP", .NodeIDs = {"us-1"}, .Groups = {japan}}};
  g.LastUpdated = Time::FromCivil(2026, 3, 1, 7, 0, 0);
  g.FavoriteRevision = 7;
  return g;
}

NodesResponse nodes() {
  NodesResponse n;
  n.Nodes = {fixtureNode("jp-3", "Tokyo 3", "JP"), fixtureNode("us-1", "Los Angeles 1", "US"),
             Node{.ID = "de-2", .Name = "Frankfurt 2", .Tags = std::vector<std::string>{}}};
  n.LastUpdated = Time::FromCivil(2026, 3, 1, 7, 0, 0);
  n.PingRunning = true;
  n.Selected = n.Nodes[1];
  n.Connected = n.Nodes[0];
  return n;
}

NodesResponse favorite() {
  NodesResponse n = nodes();
  n.PingRunning = false;
  CatalogGroupsResponse g = groups();
  g.Tabs.resize(1);
  n.FavoriteGroups = g;
  return n;
}

UserInfo user() {
  return {.ID = 88,
          .UserNumber = "1001",
          .Email = "user@example.com",
          .EmailChecked = true,
          .Role = "vip",
          .RegisterAt = Time::FromCivil(2025, 1, 2, 3, 4, 5),
          .ExpireAt = Time::FromCivil(2026, 6, 1, 0, 0, 0),
          .DueTime = "2026-06-01",
          .ExpireRemindType = 1,
          .LeftDays = 92,
          .MaxDeviceCount = 5,
          .InvitationLink = "https://www.velto.app/i/abc"};
}

template <typename T>
void checkFixture(const std::string& name, const T& record) {
  const std::string encoded = EncodeJSONBody(record);
  const auto path = testing::SourceDir() / "tests/fixtures/control" / name;
  if (std::getenv("VELTO_WRITE_GUI_FIXTURES") != nullptr) {
    std::ofstream(path, std::ios::binary) << encoded;
    return;
  }
  EXPECT_EQ(encoded, testing::ReadFile(path)) << name;
}

TEST(GuiFixtures, DaemonEncodingMatchesTheGoldenReplies) {
  checkFixture("status_full.json", fullStatus());
  checkFixture("status_minimal.json", minimalStatus());
  checkFixture("nodes.json", nodes());
  checkFixture("nodes_favorite.json", favorite());
  checkFixture("node_groups.json", groups());
  checkFixture("user.json", user());
  checkFixture("purchase_url.json",
               purchaseURLResponse{
                   "https://www.velto.app/purchase?lang=en&webAccessToken=t0k3n&account=1001"});
  checkFixture("version.json", versionResponse{.Version = "1.4.2",
                                               .APIVersion = "1",
                                               .Capabilities = {"status", "split-rules"}});
}

}  // namespace
}  // namespace velto::control::api
