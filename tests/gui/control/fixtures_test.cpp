// The golden replies that the daemon's encoders produce (checked byte for byte on the daemon's
// side, tests/control/api), decoded here into the GUI's records field by field.
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/runtime_info.h"
#include "gui/control/version_status.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

using namespace ControlClient;

// Reads from the source tree, not the build directory, so the tests need the checkout at run time.
// The bytes are passed on unchanged to the parsers.
QByteArray golden(const char* name) {
  return QByteArray::fromStdString(
      testing::ReadFile(testing::SourceDir() / "tests/fixtures/control" / name));
}

// The two tagged nodes of the golden replies differ in id, name and region only, so the other
// values are fixed here. A change to one node's tags, signal or ping in a fixture needs a record
// of its own, as de-2 has further down.
NodeInfo goldenNode(QString id, QString name, QString region) {
  return {.valid = true,
          .id = id,
          .name = name,
          .tags = QStringList{"fast"},
          .region = region,
          .type = "veltosocks",
          .signalLevel = 80,
          .pingMs = 35};
}

// The expected record starts from the defaults and is filled member by member, so whatever is not
// assigned here must decode to its default. A member that joins both the fixture and the
// comparison has to be added here too.
TEST(GuiGolden, StatusFull) {
  QString error;
  const RuntimeInfo got = parseRuntimeInfo(golden("status_full.json"), &error);
  RuntimeInfo want;
  want.valid = true;
  want.daemonState = "running";
  want.daemonVersion = "1.4.2";
  want.apiURL = "https://api.velto.test";
  want.autoConnect = "on";
  want.autoConnectState = "idle";
  want.language = "de";
  want.languageSource = "user";
  want.effectiveLanguage = "de";
  want.catalogRefresh = "idle";
  want.authState = "logged_in";
  want.tunnelState = "connected";
  want.tunnelKind = "wireguard";
  // Derived from the mode below: transport, policy and region joined by spaces. The policy is
  // shown because it is not "global".
  want.modeSummary = "veltovpn split JP";
  // Only splitProfile is given. The other split profiles stay at their defaults and must not be
  // reported as present.
  want.mode = {.valid = true,
               .transport = "veltovpn",
               .policy = "split",
               .region = "JP",
               .systemProxy = "on",
               .pacPort = 7891,
               .pacVersion = "v3",
               .localNetwork = "protected",
               .proxyLAN = true,
               .splitProfile = {.present = true,
                                .defaultRoute = "proxy",
                                .directRegions = {"cn"},
                                .proxyRegions = {"jp", "us"},
                                .gfwList = true,
                                .lanRouting = "direct",
                                .customRules = true},
               .lastVeltoVPNPolicy = "global",
               .lastProxyPolicy = "split"};
  want.connectedSource = "smart";
  want.connectedTarget = "vip:#12";
  want.reconnectSource = "node";
  // The two match members hold selector texts built from match objects: "vip:#12" names a group
  // inside a tab, "vip" the tab as a whole.
  want.connectedMatch = "vip:#12";
  want.reconnectMatch = "vip";
  want.connectedSince = "2026-03-01T08:30:15Z";
  // The labels are derived from the nodes two lines further down, id and region in brackets and
  // then the name, so the two must be changed together.
  want.selectedNodeLabel = "[us-1] [US] Los Angeles 1";
  want.connectedNodeLabel = "[jp-3] [JP] Tokyo 3";
  want.connectedNodeId = "jp-3";
  want.selectedNode = goldenNode("us-1", "Los Angeles 1", "US");
  want.connectedNode = goldenNode("jp-3", "Tokyo 3", "JP");
  want.connectedProfile = {.id = "p1",
                           .name = "Work",
                           .protocol = "wireguard",
                           .region = "DE",
                           .tags = {"office"},
                           .metadataVersion = "2"};
  // This profile and the next leave region, tags and metadata version at their defaults, where the
  // connected profile sets them all.
  want.selectedProfile = {.id = "p3", .name = "Travel", .protocol = "openvpn"};
  want.reconnectProfile = {.id = "p2", .name = "Home", .protocol = "veltosocks"};
  want.vpnExitIPsPresent = true;
  want.vpnExitIPv4 = "198.51.100.7";
  want.vpnExitIPv6 = "2001:db8::7";
  want.killSwitch = {.valid = true,
                     .enabled = true,
                     .mode = "lockdown",
                     .guard = "active",
                     .platform = "linux",
                     .blockMode = "all",
                     .allowLAN = true,
                     .lanPolicy = "local",
                     .lanDiscovery = {"mdns", "llmnr"}};
  // These records are filled by position as name, scheme, address, so reordering the members of
  // the type would change what the values mean.
  want.proxyListeners = {{"socks", "socks5", "127.0.0.1:1080"}, {"http", "http", "127.0.0.1:8080"}};
  want.proxyAccessURLs = {{"pac", "http", "http://127.0.0.1:7891/proxy.pac"}};
  // The two ports belong to different listeners: 1080 is that of the socks entry above, 7891
  // equals the PAC port of the mode.
  want.pacStatus = {.present = true,
                    .state = "ok",
                    .path = "/proxy.pac",
                    .proxyAddress = "127.0.0.1",
                    .proxyPort = 1080,
                    .activeListenerAddress = "127.0.0.1",
                    .activeListenerPort = 7891,
                    .message = "serving"};
  want.tunnelReason = "connected by smart selection";
  want.lastError = "previous attempt timed out";
  // The nested records are compared first so that a mismatch points to its part. The comparison of
  // the whole record then covers the remaining members.
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.killSwitch, want.killSwitch);
  EXPECT_EQ(got.pacStatus, want.pacStatus);
  EXPECT_EQ(got.connectedNode, want.connectedNode);
  EXPECT_EQ(got.connectedProfile, want.connectedProfile);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(error.isEmpty());
  EXPECT_TRUE(isRuntimeConnected(got));
  EXPECT_TRUE(isRuntimeLoggedIn(got));
}

// Only these few members are set, so an absent mode, kill switch or node must leave its default
// record and no derived text behind.
TEST(GuiGolden, StatusMinimal) {
  const RuntimeInfo got = parseRuntimeInfo(golden("status_minimal.json"), nullptr);
  RuntimeInfo want;
  want.valid = true;
  want.daemonState = "running";
  want.daemonVersion = "1.4.2";
  want.authState = "logged_out";
  EXPECT_EQ(got, want);
  // A daemon state of "running" is no sign of a connection; that takes "connected", a node or a
  // source.
  EXPECT_FALSE(isRuntimeConnected(got));
  EXPECT_FALSE(isRuntimeLoggedIn(got));
}

TEST(GuiGolden, NodesGroupsAndFavorite) {
  const NodesInfo nodes = parseNodesInfo(golden("nodes.json"), nullptr);
  const NodeInfo jp = goldenNode("jp-3", "Tokyo 3", "JP");
  const NodeInfo us = goldenNode("us-1", "Los Angeles 1", "US");
  // The tags are an empty list, not a missing value, and the comparison tells the two apart.
  // Region, type, signal and ping stay at their defaults.
  const NodeInfo de{.valid = true, .id = "de-2", .name = "Frankfurt 2", .tags = QStringList{}};
  // stale has to be written out as false because the record's own default is true, the value that
  // goes with a failure.
  EXPECT_EQ(nodes, (NodesInfo{.valid = true,
                              .nodes = {jp, us, de},
                              .selected = us,
                              .connected = jp,
                              .last_updated = "2026-03-01T07:00:00Z",
                              .stale = false,
                              .pingRunningKnown = true,
                              .pingRunning = true}));

  // The inner group comes first because japan takes it into its subgroups. Each group lists its
  // own node ids: jp-3 appears under tokyo and is not repeated under japan.
  const NodeGroupInfo tokyo{
      .id = "34", .name = "Tokyo", .code = "tokyo", .level = 2, .rank = 1, .node_ids = {"jp-3"}};
  const NodeGroupInfo japan{.id = "12",
                            .name = "Japan",
                            .code = "jp",
                            .level = 1,
                            .rank = 2,
                            .node_ids = {"jp-1"},
                            .subgroups = {tokyo}};
  const NodeGroupsInfo groups{
      .valid = true,
      .tabs = {{.group_type = "FAVORITE", .node_ids = {"jp-3"}},
               {.group_type = "VIP", .node_ids = {"us-1"}, .groups = {japan}}},
      .last_updated = "2026-03-01T07:00:00Z",
      .stale = false,
      .favorite_revision = 7};
  EXPECT_EQ(parseNodeGroupsInfo(QJsonDocument::fromJson(golden("node_groups.json")).object()),
            groups);

  // The favourite reply is read twice: as a nodes reply, and further down for the groups nested in
  // its "favorite_groups" member.
  const NodesInfo fav = parseNodesInfo(golden("nodes_favorite.json"), nullptr);
  EXPECT_TRUE(fav.pingRunningKnown);
  EXPECT_FALSE(fav.pingRunning);
  NodeGroupsInfo favGroups = groups;
  // Cutting the list to one tab keeps the first, FAVORITE. The update time, the stale flag and
  // revision 7 must still equal those of the full groups reply.
  favGroups.tabs.resize(1);
  const QJsonObject favObject = QJsonDocument::fromJson(golden("nodes_favorite.json"))
                                    .object()
                                    .value("favorite_groups")
                                    .toObject();
  EXPECT_EQ(parseNodeGroupsInfo(favObject), favGroups);
}

TEST(GuiGolden, UserPurchaseAndVersion) {
  // The user number arrives as a string here, the only form the decoder takes.
  EXPECT_EQ(parseUserInfo(golden("user.json"), nullptr), (UserInfo{.valid = true,
                                                                   .email = "user@example.com",
                                                                   .user_number = "1001",
                                                                   .role = "vip",
                                                                   .email_checked = true,
                                                                   .left_days = 92,
                                                                   .max_device_count = 5}));
  QString error;
  // The URL has to meet the purchase rule as well as decode, so a fixture without one of its three
  // parameters would give an invalid record.
  EXPECT_EQ(
      parsePurchaseURLInfo(golden("purchase_url.json"), &error),
      (PurchaseURLInfo{
          .valid = true,
          .url = "https://www.velto.app/purchase?lang=en&webAccessToken=t0k3n&account=1001"}));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(decodeVersionInfo(golden("version.json"), nullptr),
            (VersionInfo{.valid = true,
                         .compatible = true,
                         .version = "1.4.2",
                         .api_version = "1",
                         .capabilities = {"status", "split-rules"}}));
}

}  // namespace
}  // namespace velto::gui
