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
#include "state/profile_store.h"
#include "state/results.h"
#include "support/test_support.h"
#include "traffic/traffic.h"

namespace velto::control::api {
namespace {

using namespace velto::state;

// Gives nodes that differ just in id, name and region; the rest is fixed here. The same nodes go
// into the status and into both node lists, so changing a constant such as PingMs changes
// status_full.json, nodes.json and nodes_favorite.json at once.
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

// One end of a pair with minimalStatus: nested records, lists and optional parts are filled in
// here, so their keys appear in the golden reply with values that can be told apart.
DaemonStatus fullStatus() {
  DaemonStatus s;
  s.DaemonState = "running";
  s.DaemonVersion = "1.4.2";
  s.DaemonLifecycle = "service";
  s.DaemonPID = 4100;
  // Times are fixed calendar values, not taken from a clock, because the reply is compared byte
  // for byte. UptimeSeconds is likewise a plain number: nothing here derives 3600 from StartedAt.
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
  // The connected, reconnect and selected groups hold different values (profiles p1, p2 and p3,
  // for example), so a record encoded under its neighbour's key changes the bytes instead of
  // passing unseen.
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
  // The two remembered policies differ, "global" and "split", so that swapping them would show.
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
  // This is the state without an error, with AllowLAN true. killSwitch() below gives the same
  // record degraded, with AllowLAN false and LastError set.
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
  // List order is part of the comparison: putting http before socks would fail the test although
  // the same listeners are there.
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

// Three fields are set and the rest keep the defaults of DaemonStatus, so the golden reply pins
// what the encoder does with members nobody filled in.
DaemonStatus minimalStatus() {
  DaemonStatus s;
  s.DaemonState = "running";
  s.DaemonVersion = "1.4.2";
  s.AuthState = "logged_out";
  return s;
}

CatalogGroupsResponse groups() {
  CatalogGroupsResponse g;
  // Must be complete before japan is built, since the initializer there copies it into Subgroups;
  // a later change to tokyo would not reach the reply. It sets InternalName and japan does not,
  // which covers both forms.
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
  // The favorites tab has to stay first, because favorite() cuts the list to its first entry. It
  // carries node ids without groups, while the VIP tab has both and nests two levels deep.
  g.Tabs = {{.GroupType = "FAVORITE", .NodeIDs = {"jp-3"}},
            {.GroupType = "VIP", .NodeIDs = {"us-1"}, .Groups = {japan}}};
  g.LastUpdated = Time::FromCivil(2026, 3, 1, 7, 0, 0);
  g.FavoriteRevision = 7;
  return g;
}

NodesResponse nodes() {
  NodesResponse n;
  // The third node names its empty tag list outright and leaves host, port and type unset, so the
  // file fixes how an empty list and untouched members are written.
  n.Nodes = {fixtureNode("jp-3", "Tokyo 3", "JP"), fixtureNode("us-1", "Los Angeles 1", "US"),
             Node{.ID = "de-2", .Name = "Frankfurt 2", .Tags = std::vector<std::string>{}}};
  n.LastUpdated = Time::FromCivil(2026, 3, 1, 7, 0, 0);
  n.PingRunning = true;
  // Copies taken by index, so they must follow the filling of Nodes and depend on its order: entry
  // 1 is us-1 and entry 0 is jp-3, the same nodes that fullStatus() shows as selected and
  // connected.
  n.Selected = n.Nodes[1];
  n.Connected = n.Nodes[0];
  return n;
}

NodesResponse favorite() {
  // Starts from the plain node list, so both replies share their nodes; a change in nodes()
  // changes both files. PingRunning is turned off to cover the other value.
  NodesResponse n = nodes();
  n.PingRunning = false;
  CatalogGroupsResponse g = groups();
  // Drops the VIP tab and keeps the favorites one. LastUpdated and FavoriteRevision belong to the
  // whole response, so revision 7 is still in the reply.
  g.Tabs.resize(1);
  n.FavoriteGroups = g;
  return n;
}

// LeftDays is written in, not computed. It agrees with the other fixtures' day: from 1 March to 1
// June 2026 is 31 + 30 + 31 = 92 days. Deriving it from today's date would make the bytes change
// daily.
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

// The proxy counterpart of the mode inside fullStatus(): here ProxySplitProfile is filled and
// SplitProfile is left at its default, so the two profiles' keys are each covered with a value.
ModeState mode() {
  ModeState m;
  m.Transport = "proxy";
  m.Policy = "split";
  m.ProxySplitProfile = {.DefaultRoute = "direct", .ProxyRegions = {"us"}, .GFWList = true};
  m.SystemProxy = "lock";
  m.LocalNetwork = "direct";
  m.PACPort = 7891;
  m.PACVersion = "v4";
  return m;
}

KillSwitchStatus killSwitch() {
  return {.Enabled = true,
          .Mode = "on",
          .Guard = "degraded",
          .Platform = "linux",
          .BlockMode = "ordinary-non-tunnel-block",
          .AllowLAN = false,
          .LANPolicy = "private-subnets",
          .LANDiscovery = {"mdns", "llmnr"},
          .LastError = "filter reload failed"};
}

// Builds 300 samples one second apart, from 08:55:00 to 08:59:59, so the last one lies a second
// before SampledAt.
traffic::Snapshot trafficSnapshot() {
  traffic::Snapshot t{.Available = true,
                      .Unit = "payload",
                      .Uploaded = 1234567,
                      .Downloaded = 89012345,
                      .Session = "s-42",
                      .SampledAt = Time::FromCivil(2026, 3, 1, 9, 0, 0)};
  for (int i = 0; i < 300; ++i) {
    // The first sample has zero rates and is marked invalid. Sample 7 also has a zero download
    // rate, as 7 % 7 is 0, but is valid, so the file holds both kinds of zero. Sample 3 gives
    // 1003.5 up and 60000.75 down; such halves and quarters are exact in binary, which keeps the
    // printed digits free of rounding noise.
    t.Samples.push_back({.At = Time::FromCivil(2026, 3, 1, 8, 55, 0).Add(std::chrono::seconds(i)),
                         .UploadBPS = i == 0 ? 0 : 1000.5 + i,
                         .DownloadBPS = i == 0 ? 0 : 20000.25 * (i % 7),
                         .Valid = i != 0});
  }
  return t;
}

// Literal paths rather than the resolver's answer, so the reply does not depend on the machine or
// the user running the test.
config::Paths paths() {
  return {.ConfigDir = "/var/lib/velto",
          .RuntimeDir = "/run/velto",
          .LogDir = "/var/log/velto",
          .StateFile = "/var/lib/velto/state.json",
          .CredentialsKeyFile = "/var/lib/velto/credentials.key",
          .HistoryFile = "/var/lib/velto/history",
          .ProfilesDir = "/var/lib/velto/profiles",
          .SocketPath = "/run/velto/control.sock",
          .PIDFile = "/run/velto/velto.pid",
          .ControlAddr = "/run/velto/control.sock"};
}

Profile profile(std::string id, std::string name) {
  return {.ID = std::move(id),
          .Name = std::move(name),
          .Protocol = "wireguard",
          .ImportedAt = Time::FromCivil(2026, 2, 1, 0, 0, 0),
          .Region = "DE",
          .Tags = {"office", "eu"},
          .PayloadVersion = "3",
          .MetadataVersion = "5"};
}

// Each state gets the same versions, times and half-done progress, 4096 of 8192 bytes, even
// "idle"; the aim is the encoding, not a plausible course of a download. Just "ready" and "failed"
// add fields of their own.
GUIUpdateDownloadStatus download(std::string state) {
  GUIUpdateDownloadStatus d{.State = std::move(state),
                            .CurrentVersion = "1.4.2",
                            .VersionCode = "1.5.0",
                            .VersionNum = 150,
                            .BytesDownloaded = 4096,
                            .BytesTotal = 8192,
                            .Egress = "direct",
                            .StartedAt = Time::FromCivil(2026, 3, 1, 8, 0, 0),
                            .UpdatedAt = Time::FromCivil(2026, 3, 1, 8, 0, 5)};
  // Reads d.State and not the parameter, which was moved from above and no longer has a dependable
  // value.
  if (d.State == "ready") d.LocalPath = "/var/lib/velto/updates/VeltoGUI-150.exe";
  if (d.State == "failed") {
    d.ErrorCode = "sha256_mismatch";
    d.ErrorMessage = "installer checksum does not match";
  }
  return d;
}

// Encodes the record and either compares the text with the stored file or replaces that file. A
// mismatch is reported with EXPECT, so the remaining fixtures are still checked and one run lists
// each file that differs.
template <typename T>
void checkFixture(const std::string& name, const T& record) {
  const std::string encoded = EncodeJSONBody(record);
  // Built from the source folder, so the test finds the files from whatever directory it is
  // started in, and write mode updates the source tree itself.
  const auto path = testing::SourceDir() / "tests/fixtures/control" / name;
  // Tests whether the variable exists, not its value: setting it to 0 still writes. A run in this
  // mode compares nothing.
  if (std::getenv("VELTO_WRITE_GUI_FIXTURES") != nullptr) {
    // Binary mode keeps line ends as encoded, matching the byte comparison. The stream is a
    // temporary, so the file is flushed and closed when the statement ends.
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
  // The address contains '=' and '&', so this file also fixes how the encoder writes those
  // characters inside a string.
  checkFixture("purchase_url.json",
               purchaseURLResponse{
                   "https://www.velto.app/purchase?lang=en&webAccessToken=t0k3n&account=1001"});
  checkFixture("version.json", versionResponse{.Version = "1.4.2",
                                               .APIVersion = "1",
                                               .Capabilities = {"status", "split-rules"}});
}

TEST(GuiFixtures, SettingsAndToolsRepliesMatchTheGoldenReplies) {
  checkFixture("mode.json", mode());
  checkFixture("kill_switch.json", killSwitch());
  // Both listeners share one address and differ in name and scheme, unlike the two ports in
  // fullStatus().
  checkFixture("proxy_listen.json",
               ProxyListenResult{
                   .ProxyListeners =
                       {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:1081"},
                        {.Name = "local-http", .Scheme = "http", .Address = "127.0.0.1:1081"}},
                   .AppliesOnReconnect = true});
  checkFixture("traffic.json", trafficSnapshot());
  checkFixture(
      "proxy_repair.json",
      ProxyRepairResult{
          .Result = "repaired", .Reason = "proxy drifted", .Desired = "pac", .Actual = "none"});
  checkFixture("vpn_repair.json",
               VPNRepairResult{.Result = "already_ok",
                               .DNS = DNSRepairResult{.Result = "ok", .TransportsReset = 2}});
  checkFixture("paths.json", paths());
  checkFixture("api_url.json", APIURLConfig{.APIURL = "https://api.velto.test", .Validated = true});
  checkFixture("auto_connect.json",
               AutoConnectConfig{.AutoConnect = "on",
                                 .ReconnectSource = "node",
                                 .ReconnectTarget = "jp-3",
                                 .ReconnectMatch = SmartMatch{.Kind = "tab", .Tab = "VIP"}});
  checkFixture("language.json",
               LanguageConfig{.Source = "explicit",
                              .Language = "de",
                              .EffectiveLanguage = "de",
                              .SupportedLanguages = {{.Code = "en-US", .Name = "English"},
                                                     {.Code = "de", .Name = "Deutsch"}}});
  // Config and Effective are made to differ, two DNS servers against one, so that filling one
  // object from the other would be seen.
  checkFixture("split_dns.json", SplitDNSMutationResult{
                                     .Path = "/var/lib/velto/split/dns.json",
                                     .Config = {.Policy = "dual-explicit",
                                                .LocalDirectDNS = {"192.0.2.53", "192.0.2.54:5353"},
                                                .FakeIPEnabled = true},
                                     .Effective = {.Policy = "dual-explicit",
                                                   .LocalDirectDNS = {"192.0.2.53"},
                                                   .LocalDNSSource = "config",
                                                   .AutoCNDefault = true},
                                     .Changed = true,
                                     .RuntimeReloaded = true});
  // The "block" kind is present with an empty list, not left out, next to "direct" with two rules.
  checkFixture(
      "split_rules.json",
      SplitRulesListResult{.Dir = "/var/lib/velto/split/rules",
                           .Files = {{"block", "/var/lib/velto/split/rules/block.txt"},
                                     {"direct", "/var/lib/velto/split/rules/direct.txt"}},
                           .Rules = {{"block", std::vector<std::string>{}},
                                     {"direct", std::vector<std::string>{"domain:example.com",
                                                                         "cidr:192.0.2.0/24"}}}});
  // Count is the size of the "direct" list above, kept equal by hand.
  checkFixture("split_rule_mutation.json",
               SplitRuleMutationResult{.Kind = "direct",
                                       .Changed = true,
                                       .Count = 2,
                                       .File = "/var/lib/velto/split/rules/direct.txt",
                                       .RuntimeReloaded = true});
  checkFixture("profiles.json",
               ProfilesResponse{.Profiles = {profile("p1", "Work"), profile("p2", "Home")},
                                .Selected = profile("p2", "Home")});
  // The content holds line breaks, which JSON strings must carry escaped, so the file covers that
  // as well.
  checkFixture("editable_profile.json",
               EditableProfile{.Profile = profile("p1", "Work"),
                               .Content = "[Interface]\nPrivateKey = redacted\n",
                               .Revision = std::string(64, 'a')});
  // Each state has its own file, "ready" being compared with gui_download_ready.json. A state
  // added here needs such a file, which write mode creates.
  for (const char* state : {"idle", "checking", "downloading", "verifying", "canceling", "ready",
                            "failed", "canceled"}) {
    checkFixture(std::string("gui_download_") + state + ".json", download(state));
  }
}

}  // namespace
}  // namespace velto::control::api
