// The status, catalog, version and account decoders as tables of the daemon's edge cases.
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QUrl>

#include <gtest/gtest.h>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/runtime_info.h"
#include "gui/control/version_status.h"

namespace velto::gui {
namespace {

using namespace ControlClient;

// QJsonDocument::object() returns an empty object when the document holds an array, a bare value
// or text that does not parse. A typo in a table's JSON therefore does not stop a test here; it
// shows up later as the result of decoding {}.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

// The bodies cover the ways a reply can miss being an object: another JSON type, null, nothing at
// all, text cut off in the middle, and a bare string. Each parser must hand back a default record
// and name its own subject in the error.
TEST(GuiRuntimeInfo, BodiesThatAreNoObject) {
  for (const QByteArray& body : {QByteArray("[]"), QByteArray("null"), QByteArray(""),
                                 QByteArray("{\"a\":"), QByteArray("\"s\"")}) {
    // The sentinel proves that the parser replaces what the caller's string already held. With an
    // empty start, appending would pass as well.
    QString error = "before";
    EXPECT_EQ(parseRuntimeInfo(body, &error), RuntimeInfo{}) << body.constData();
    EXPECT_EQ(error, "invalid status JSON") << body.constData();
    error = "before";
    EXPECT_EQ(parseModeInfo(body, &error), ModeInfo{});
    EXPECT_EQ(error, "invalid mode JSON");
    // No reset is needed before this call: the string still holds the mode text, which differs
    // from the one expected next.
    EXPECT_EQ(parseKillSwitch(body, &error), KillSwitchInfo{});
    EXPECT_EQ(error, "invalid kill-switch JSON");
  }
  // A null error pointer is allowed on the failing path too, so a caller that has no use for the
  // text can leave it out.
  EXPECT_EQ(parseRuntimeInfo("[]", nullptr), RuntimeInfo{});
}

// An empty object is a good status reply that says nothing: the outer record is valid, while the
// nested mode, kill switch and PAC records keep their "nothing was sent" flags.
TEST(GuiRuntimeInfo, EmptyObject) {
  QString error;
  const RuntimeInfo r = parseRuntimeInfo("{}", &error);
  EXPECT_TRUE(error.isEmpty());
  RuntimeInfo want;
  want.valid = true;
  EXPECT_EQ(r, want);
  EXPECT_FALSE(r.mode.valid);
  EXPECT_TRUE(r.modeSummary.isEmpty());
  EXPECT_FALSE(r.killSwitch.valid);
  EXPECT_TRUE(r.killSwitch.mode.isEmpty());
  EXPECT_FALSE(r.pacStatus.present);
  EXPECT_EQ(r.connectedNode, NodeInfo{});
  // For these two parsers {} gives the same default record as a broken body. The empty error text
  // is what separates the two cases.
  EXPECT_EQ(parseModeInfo("{}", &error), ModeInfo{});
  EXPECT_EQ(parseKillSwitch("{}", &error), KillSwitchInfo{});
  EXPECT_TRUE(error.isEmpty());
}

TEST(GuiRuntimeInfo, ModeTable) {
  struct Case {
    const char* mode;
    bool valid;
    QString summary;
    QString localNetwork;
    int pacPort;
  };
  // The summary joins transport, policy and region, but leaves out a policy that is exactly
  // "global": "veltovpn JP", yet "proxy Global". Without a transport there is no summary. An
  // absent or blank local_network falls back to proxy_lan, true giving "protected" and false
  // "direct"; other text is kept as sent, spaces included. The port must be a whole JSON number
  // that fits an int: 3000000000 is above 2147483647 and reads as 0, while -2147483648 is the
  // lowest int and passes unchanged.
  const Case cases[] = {
      {R"({"policy":"split"})", true, "", "direct", 0},
      {R"({"transport":"veltovpn","policy":"global","region":"JP"})", true, "veltovpn JP", "direct",
       0},
      {R"({"transport":"proxy","policy":"split"})", true, "proxy split", "direct", 0},
      {R"({"transport":"proxy","policy":"Global"})", true, "proxy Global", "direct", 0},
      {R"({"proxy_lan":true,"local_network":"  "})", true, "", "protected", 0},
      {R"({"proxy_lan":true})", true, "", "protected", 0},
      {R"({"proxy_lan":false,"local_network":""})", true, "", "direct", 0},
      {R"({"local_network":"Protected"})", true, "", "Protected", 0},
      {R"({"local_network":" lan "})", true, "", " lan ", 0},
      {R"({"pac_port":8080})", true, "", "direct", 8080},
      {R"({"pac_port":8080.5})", true, "", "direct", 0},
      {R"({"pac_port":"8080"})", true, "", "direct", 0},
      {R"({"pac_port":3000000000})", true, "", "direct", 0},
      {R"({"pac_port":-2147483648})", true, "", "direct", -2147483648},
  };
  for (const Case& c : cases) {
    // The row is spliced in as the "mode" member because the summary belongs to RuntimeInfo, not
    // to ModeInfo. The last check of the loop then requires the bare object to decode to the same
    // mode record.
    const RuntimeInfo r = parseRuntimeInfo(QByteArray("{\"mode\":") + c.mode + "}", nullptr);
    EXPECT_EQ(r.mode.valid, c.valid) << c.mode;
    EXPECT_EQ(r.modeSummary, c.summary) << c.mode;
    EXPECT_EQ(r.mode.localNetwork, c.localNetwork) << c.mode;
    EXPECT_EQ(r.mode.pacPort, c.pacPort) << c.mode;
    EXPECT_EQ(parseModeInfo(c.mode, nullptr), r.mode) << c.mode;
  }
  // A split profile counts as present once its object holds a member, even a false one. An empty
  // object and an absent member both leave present at false.
  const ModeInfo m = modeInfoFromJson(object(R"({"split_profile":{"gfwlist":false},
      "proxy_split_profile":{"direct_regions":["cn",3,"ir"],"custom_rules":true},
      "last_proxy_split_profile":{}})"));
  // A gfwlist of false equals the default, so this profile may differ from an untouched one in
  // present alone.
  SplitProfileInfo bare;
  bare.present = true;
  EXPECT_EQ(m.splitProfile, bare);
  EXPECT_TRUE(m.proxySplitProfile.present);
  // Entries of the wrong type are dropped from a list, neither failing it nor turning into text:
  // ["cn",3,"ir"] keeps its two strings in order.
  EXPECT_EQ(m.proxySplitProfile.directRegions, QStringList({"cn", "ir"}));
  EXPECT_TRUE(m.proxySplitProfile.customRules);
  EXPECT_FALSE(m.lastProxySplitProfile.present);
  EXPECT_FALSE(m.lastVeltoVPNSplitProfile.present);
}

TEST(GuiRuntimeInfo, KillSwitchTable) {
  struct Case {
    const char* json;
    bool valid;
    bool enabled;
    QString mode;
  };
  // Only a JSON boolean switches enabled on, so the string "true" reads as false. A missing mode,
  // or one that is no string, is derived from enabled as "on" or "off". A blank mode string is
  // kept as it is, unlike a blank local_network in the mode table. An empty object is the one row
  // that stays invalid, and it gets no derived mode either.
  const Case cases[] = {
      {R"({"enabled":true})", true, true, "on"},
      {R"({"enabled":"true"})", true, false, "off"},
      {R"({})", false, false, ""},
      {R"({"enabled":true,"mode":"  "})", true, true, "  "},
      {R"({"enabled":false,"mode":7})", true, false, "off"},
      {R"({"mode":"always"})", true, false, "always"},
  };
  for (const Case& c : cases) {
    const KillSwitchInfo k = killSwitchFromJson(object(c.json));
    EXPECT_EQ(k.valid, c.valid) << c.json;
    EXPECT_EQ(k.enabled, c.enabled) << c.json;
    EXPECT_EQ(k.mode, c.mode) << c.json;
    // The entry point that takes bytes must agree with the one that takes an object on each row,
    // {} included.
    EXPECT_EQ(parseKillSwitch(c.json, nullptr), k) << c.json;
  }
  EXPECT_EQ(killSwitchFromJson(object(R"({"lan_discovery":["mdns",5,"llmnr"]})")).lanDiscovery,
            QStringList({"mdns", "llmnr"}));
}

// One reply mixes members of the wrong type with good ones, to show that a bad member costs only
// itself and the rest of the status still decodes.
TEST(GuiRuntimeInfo, NestedMembers) {
  const RuntimeInfo r = parseRuntimeInfo(R"({
      "vpn_exit_ips": {"checking": true},
      "proxy_listeners": [{"name":"socks","scheme":"socks5","address":"127.0.0.1:1080"}, "x",
                          {"name":"http"}],
      "proxy_access_urls": "not an array",
      "connected_node": {"id": "tokyo"},
      "pac_status": {"proxy_port": 8.5, "active_listener_port": 7890, "state": "serving"},
      "connected_match": {"kind": "tab-group", "tab": " VIP ", "id": 12},
      "reconnect_match": {"kind": "region", "tab": "vip", "id": 3},
      "connected_profile": {"id": "p1", "tags": ["a", 1]}})",
                                         nullptr);
  // A running check makes the object non-empty, so the exit IPs count as present before either
  // address is known. The empty object at the end of this test does not.
  EXPECT_TRUE(r.vpnExitIPsPresent);
  EXPECT_TRUE(r.vpnExitIPsChecking);
  // The "x" between the two objects is skipped, not decoded into an empty listener, so the http
  // entry moves up to index 1. The size is asserted because the indexing below would run past the
  // end of a shorter list.
  ASSERT_EQ(r.proxyListeners.size(), 2);
  EXPECT_EQ(r.proxyListeners[0],
            (ProxyListenerInfo{.name = "socks", .scheme = "socks5", .address = "127.0.0.1:1080"}));
  EXPECT_EQ(r.proxyListeners[1].name, "http");
  EXPECT_TRUE(r.proxyAccessURLs.isEmpty());
  EXPECT_EQ(r.connectedNodeId, "tokyo");
  EXPECT_EQ(r.connectedNodeLabel, "[tokyo]");
  EXPECT_TRUE(r.selectedNodeLabel.isEmpty());
  // 8.5 is no whole number and reads as 0, while the other port in the same object is still taken.
  EXPECT_EQ(r.pacStatus.proxyPort, 0);
  EXPECT_EQ(r.pacStatus.activeListenerPort, 7890);
  // The selector is built from the match object: " VIP " is trimmed and lower-cased, then ":#" and
  // the id follow.
  EXPECT_EQ(r.connectedMatch, "vip:#12");
  // "region" is not a kind that yields a selector, so the tab and id beside it are not used.
  EXPECT_TRUE(r.reconnectMatch.isEmpty());
  EXPECT_EQ(r.connectedProfile.tags, QStringList({"a"}));
  EXPECT_FALSE(parseRuntimeInfo(R"({"vpn_exit_ips":{}})", nullptr).vpnExitIPsPresent);
}

TEST(GuiRuntimeInfo, EqualityMetatypesAndTheTwoTests) {
  RuntimeInfo a = parseRuntimeInfo(R"({"daemon_state":"running"})", nullptr);
  RuntimeInfo b = a;
  EXPECT_EQ(a, b);
  // Changing one bool on a copy must be enough to make the records unequal, which shows that the
  // comparison includes it.
  b.reconnectTargetCleared = true;
  EXPECT_NE(a, b);
  // QMetaType::fromName looks a type up by its exact text at run time, so the registration has to
  // run first, and under these names without a namespace.
  registerControlMetaTypes();
  for (const char* name :
       {"RuntimeInfo", "ModeInfo", "KillSwitchInfo", "ProfileInfo", "VersionInfo", "NodesInfo",
        "NodeGroupsInfo", "UserInfo", "PurchaseURLInfo"}) {
    EXPECT_TRUE(QMetaType::fromName(name).isValid()) << name;
  }
  struct Case {
    const char* json;
    bool connected;
    bool loggedIn;
  };
  // One sign is enough for connected: the tunnel state, the daemon state, a connected node or a
  // source that is not blank. Logged in accepts "cached" as well as "logged_in". The states are
  // compared with their case, so "Connected" and "Logged_in" in the last row count for nothing.
  const Case cases[] = {
      {R"({"tunnel_state":"connected"})", true, false},
      {R"({"daemon_state":"connected","auth_state":"cached"})", true, true},
      {R"({"connected_node":{"name":"n"}})", true, false},
      {R"({"connected_source":"  "})", false, false},
      {R"({"connected_source":"node","auth_state":"logged_in"})", true, true},
      {R"({"tunnel_state":"Connected","auth_state":"Logged_in"})", false, false},
  };
  for (const Case& c : cases) {
    const RuntimeInfo r = parseRuntimeInfo(c.json, nullptr);
    EXPECT_EQ(isRuntimeConnected(r), c.connected) << c.json;
    EXPECT_EQ(isRuntimeLoggedIn(r), c.loggedIn) << c.json;
  }
}

TEST(GuiCatalog, NodeTable) {
  struct Case {
    const char* json;
    bool valid;
    QString id;
    // No value stands for tags that are absent, null or not an array, and is kept apart from an
    // empty list, which only an array gives.
    std::optional<QStringList> tags;
    int signal;
    int ping;
  };
  // The signal level is capped at 100, so 250 becomes 100, while a ping of 9000 passes. Negative,
  // fractional and null readings all become -1. An id may be a string or a whole number, 7
  // becoming "7"; a fraction gives "0" and a boolean an empty id.
  const Case cases[] = {
      {R"({})", false, "", std::nullopt, -1, -1},
      {R"({"signalLevel":250,"pingMs":9000})", true, "", std::nullopt, 100, 9000},
      {R"({"signalLevel":-7,"pingMs":-3})", true, "", std::nullopt, -1, -1},
      {R"({"signalLevel":42.5,"pingMs":null})", true, "", std::nullopt, -1, -1},
      {R"({"id":"a","tags":null})", true, "a", std::nullopt, -1, -1},
      {R"({"id":7,"tags":"x"})", true, "7", std::nullopt, -1, -1},
      {R"({"id":7.5,"tags":[]})", true, "0", QStringList{}, -1, -1},
      {R"({"id":true,"tags":["a",1,"b"]})", true, "", QStringList{"a", "b"}, -1, -1},
  };
  for (const Case& c : cases) {
    const NodeInfo n = parseNodeInfo(object(c.json));
    EXPECT_EQ(n.valid, c.valid) << c.json;
    EXPECT_EQ(n.id, c.id) << c.json;
    EXPECT_EQ(n.tags, c.tags) << c.json;
    EXPECT_EQ(n.signalLevel, c.signal) << c.json;
    EXPECT_EQ(n.pingMs, c.ping) << c.json;
  }
  // The id and region are put in brackets and the name follows. An id that is sent but empty still
  // leaves "[]", whereas an empty region or name adds nothing.
  EXPECT_EQ(nodeDisplayLabel(object(R"({"id":"jp-3","region":"JP","name":"Tokyo 3"})")),
            "[jp-3] [JP] Tokyo 3");
  EXPECT_EQ(nodeDisplayLabel(object(R"({"id":"","region":"","name":"n"})")), "[] n");
  EXPECT_EQ(nodeDisplayLabel(object(R"({"id":12.5,"name":""})")), "[0]");
  EXPECT_EQ(nodeDisplayLabel(object(R"({})")), "");
}

TEST(GuiCatalog, NodesReplies) {
  QString error;
  const NodesInfo n = parseNodesInfo(R"({"nodes":[{"id":"a"},"s",{}],"last_updated":"t"})", &error);
  EXPECT_TRUE(error.isEmpty());
  // The string is dropped, but the empty object stays in the list as an invalid node. Being listed
  // does not make a node valid.
  ASSERT_EQ(n.nodes.size(), 2);
  EXPECT_TRUE(n.nodes[0].valid);
  EXPECT_FALSE(n.nodes[1].valid);
  EXPECT_FALSE(n.stale);  // decoded without "stale"
  EXPECT_FALSE(n.pingRunningKnown);
  EXPECT_TRUE(NodesInfo{}.stale);  // the empty record of a failure
  EXPECT_TRUE(NodeGroupsInfo{}.stale);
  // The presence of the key decides pingRunningKnown, whatever its type: null counts as known.
  // This keeps "not running" apart from "not told".
  EXPECT_TRUE(parseNodesInfo(R"({"pingRunning":null})", nullptr).pingRunningKnown);
  const NodesInfo f = parseNodesInfo(R"({"pingRunning":false})", nullptr);
  EXPECT_TRUE(f.pingRunningKnown);
  EXPECT_FALSE(f.pingRunning);
  EXPECT_EQ(parseNodesInfo("[]", &error), NodesInfo{});
  EXPECT_EQ(error, "invalid nodes JSON");
}

TEST(GuiCatalog, Groups) {
  // The groups nest to a second level of subgroups, and a stray value is dropped at each list: the
  // 2 among the node ids, the 4 among the subgroups and the "x" among the tabs.
  const NodeGroupsInfo g = parseNodeGroupsInfo(object(R"({"tabs":[{"group_type":"VIP",
      "node_ids":["a",2],"groups":[{"id":12,"name":"Asia","level":1.5,"rank":3,
      "subgroups":[{"id":12.5,"subgroups":[{"id":"9"}]}, 4]}]}, "x"],
      "stale":true,"favorite_revision":-4})"));
  EXPECT_TRUE(g.valid);
  EXPECT_TRUE(g.stale);
  EXPECT_EQ(g.favorite_revision, 0);
  ASSERT_EQ(g.tabs.size(), 1);
  EXPECT_EQ(g.tabs[0].node_ids, QStringList({"a"}));
  ASSERT_EQ(g.tabs[0].groups.size(), 1);
  const NodeGroupInfo& asia = g.tabs[0].groups[0];
  // Group ids follow the node id rule: 12 becomes "12", 12.5 becomes "0", and the string "9" is
  // kept.
  EXPECT_EQ(asia.id, "12");
  EXPECT_EQ(asia.level, 0);
  EXPECT_EQ(asia.rank, 3);
  ASSERT_EQ(asia.subgroups.size(), 1);
  EXPECT_EQ(asia.subgroups[0].id, "0");
  ASSERT_EQ(asia.subgroups[0].subgroups.size(), 1);
  EXPECT_EQ(asia.subgroups[0].subgroups[0].id, "9");
  // A revision is taken only when it is a positive whole JSON number. Zero, a negative, a fraction
  // and a number inside quotes all read as 0.
  for (const char* rev : {"0", "-4", "2.5", "\"3\""}) {
    EXPECT_EQ(parseNodeGroupsInfo(object(QByteArray("{\"favorite_revision\":") + rev + "}"))
                  .favorite_revision,
              0)
        << rev;
  }
  EXPECT_EQ(parseNodeGroupsInfo(object(R"({"favorite_revision":41})")).favorite_revision, 41);
}

TEST(GuiCatalog, SmartSelectorFromMatch) {
  struct Case {
    const char* json;
    QString want;
  };
  // A "tab" match gives the trimmed, lower-case tab alone. The group kinds add ":#" and need a
  // positive whole id, as a number or as text. If the tab or id is unusable the result is empty,
  // never a shortened selector that would name the whole tab. Kinds are compared with their case.
  const Case cases[] = {
      {R"({"kind":"tab","tab":" VIP "})", "vip"},
      {R"({"kind":"tab"})", ""},
      {R"({"kind":"tab-subgroup","tab":"vip","id":34})", "vip:#34"},
      {R"({"kind":"tab-group","tab":"SVIP","id":"12"})", "svip:#12"},
      {R"({"kind":"tab-subgroup","tab":"vip","id":0})", ""},
      {R"({"kind":"tab-subgroup","tab":"vip"})", ""},
      {R"({"kind":"tab-subgroup","tab":"vip","id":3.5})", ""},
      {R"({"kind":"tab-subgroup","tab":"","id":3})", ""},
      {R"({"kind":"Tab-group","tab":"vip","id":3})", ""},
      {R"({"kind":"group","tab":"vip","id":3})", ""},
      {R"({"kind":"tab-group","tab":"vip","id":"x"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(smartSelectorFromMatch(object(c.json)), c.want) << c.json;
}

TEST(GuiCatalog, FavoriteBody) {
  // QJsonObject keeps its keys sorted, so the compact body has a fixed order and can be compared
  // as text. An empty user number leaves its key out, and the node id is sent untouched.
  EXPECT_EQ(favoriteRequestBody("jp-3", true, ""), R"({"favorite":true,"node":"jp-3"})");
  EXPECT_EQ(favoriteRequestBody(" a ", false, "1001"),
            R"({"expected_user_number":"1001","favorite":false,"node":" a "})");
}

TEST(GuiVersion, Decode) {
  QString error;
  VersionInfo v = decodeVersionInfo(R"({"version":"1.2","api_version":"1",
      "capabilities":["a",3,"b"]})",
                                    &error);
  EXPECT_EQ(v, (VersionInfo{.valid = true,
                            .compatible = true,
                            .version = "1.2",
                            .api_version = "1",
                            .capabilities = {"a", "b"}}));
  // Only the exact string "1" is compatible; a missing version or one with a leading space is not.
  // The record is still valid and the error stays empty, because a mismatch is not a decoding
  // failure.
  for (const char* body : {R"({"api_version":"2"})", R"({})", R"({"api_version":" 1"})"}) {
    v = decodeVersionInfo(body, &error);
    EXPECT_TRUE(v.valid) << body;
    EXPECT_FALSE(v.compatible) << body;
  }
  EXPECT_TRUE(error.isEmpty());
  v = decodeVersionInfo("nope", &error);
  EXPECT_EQ(error, "invalid version JSON");
  EXPECT_FALSE(v.valid);
  // An unreadable body says nothing about the version, so compatible keeps its default of true and
  // only valid reports the trouble.
  EXPECT_TRUE(v.compatible);
}

TEST(GuiAccount, UserAndPath) {
  const UserInfo u = parseUserInfo(R"({"email":"a@b","user_number":1001,"left_days":3,
      "email_checked":true,"role":"vip"})",
                                   nullptr);
  EXPECT_TRUE(u.valid);
  // The user number must be a string. The number 1001 is dropped, whereas a numeric node id would
  // be turned into text.
  EXPECT_TRUE(u.user_number.isEmpty());
  EXPECT_EQ(u.max_device_count, 0);
  EXPECT_EQ(u.left_days, 3);
  QString error;
  EXPECT_EQ(parseUserInfo("[]", &error), UserInfo{});
  EXPECT_EQ(error, "invalid user JSON");
  // The language is trimmed, and a blank one leaves the query out. The rest is percent-encoded, so
  // "a&b=c" stays one value and adds no second parameter.
  EXPECT_EQ(purchaseURLPath("  "), "/v1/account/purchase-url");
  EXPECT_EQ(purchaseURLPath(" zh CN "), "/v1/account/purchase-url?lang=zh%20CN");
  EXPECT_EQ(purchaseURLPath("a&b=c"), "/v1/account/purchase-url?lang=a%26b%3Dc");
  EXPECT_EQ(loginBody("u", "", false), R"({"password":"","remember_me":false,"username":"u"})");
}

TEST(GuiAccount, PurchaseURLRule) {
  const QString ok = "https://www.velto.app/purchase?lang=en&webAccessToken=t0k&account=1001";
  struct Case {
    QString url;
    bool allowed;
  };
  // A URL passes with https, the exact host and path, no port, no user info, no fragment, and
  // lang, webAccessToken and account each given once with a value that is not blank. Extra
  // parameters are accepted. QUrl lower-cases the scheme and host while parsing, so the upper-case
  // row passes, but the path and the parameter names keep their case. Even the default port 443
  // and an empty fragment, a bare "#", are refused.
  const Case cases[] = {
      {ok, true},
      {ok + "&utm=x", true},
      {"HTTPS://WWW.VELTO.APP/purchase?lang=en&webAccessToken=t&account=1", true},
      {"http://www.velto.app/purchase?lang=en&webAccessToken=t&account=1", false},
      {"https://evil.example/purchase?lang=en&webAccessToken=t&account=1", false},
      {"https://www.velto.app.evil.example/purchase?lang=en&webAccessToken=t&account=1", false},
      {"https://www.velto.app/purchase/?lang=en&webAccessToken=t&account=1", false},
      {"https://www.velto.app/Purchase?lang=en&webAccessToken=t&account=1", false},
      {"https://www.velto.app:443/purchase?lang=en&webAccessToken=t&account=1", false},
      {"https://u:p@www.velto.app/purchase?lang=en&webAccessToken=t&account=1", false},
      {"https://www.velto.app/purchase?lang=en&webAccessToken=t&account=1#", false},
      {"https://www.velto.app/purchase?lang=en&webAccessToken=t&account=1#x", false},
      {"https://www.velto.app/purchase?lang=en&lang=de&webAccessToken=t&account=1", false},
      {"https://www.velto.app/purchase?lang=en&webAccessToken=t&account=%20", false},
      {"https://www.velto.app/purchase?lang=en&account=1", false},
      {"https://www.velto.app/purchase?lang=en&webaccesstoken=t&account=1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAllowedPurchaseURL(QUrl(c.url, QUrl::TolerantMode)), c.allowed)
        << c.url.toStdString();
    QString error;
    // The same row then goes through the reply parser. An accepted URL comes back as the text that
    // was sent, so the upper-case row stays upper-case; a refused one leaves url empty.
    const PurchaseURLInfo p = parsePurchaseURLInfo(
        QJsonDocument(QJsonObject{{"url", c.url}}).toJson(QJsonDocument::Compact), &error);
    EXPECT_EQ(p.valid, c.allowed) << c.url.toStdString();
    EXPECT_EQ(p.url, c.allowed ? c.url : QString()) << c.url.toStdString();
    EXPECT_EQ(error, c.allowed ? QString() : QString("invalid purchase URL"));
  }
  QString error;
  EXPECT_EQ(parsePurchaseURLInfo("x", &error), PurchaseURLInfo{});
  // A body that cannot be read has its own text, distinct from that of a readable reply whose URL
  // is refused.
  EXPECT_EQ(error, "invalid purchase URL JSON");
}

}  // namespace
}  // namespace velto::gui
