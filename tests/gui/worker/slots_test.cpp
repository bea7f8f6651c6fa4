// Every slot of the worker on its own thread against the fake control daemon: invoked by name
// and queued, the request the daemon saw (method, target, body byte for byte), then the signal
// with the caller's id, the decoded record and an empty text; and the same slot against a
// failing daemon: the invalid record of its type with the daemon's text, after one request only.
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/config_requests.h"
#include "gui/control/mode_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/update_requests.h"
#include "gui/control/version_status.h"
#include "gui/worker/control_worker.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"
#include "worker_harness.h"

namespace velto::gui {
namespace {

using namespace ControlClient;
using ::velto::testing::FakeControlDaemon;
using ::velto::testing::ScriptedReply;
using workertest::SpyOn;
using workertest::WaitFor;
using workertest::WorkerThread;

using workertest::golden;
using workertest::jsonReply;
using workertest::kTimeoutMs;

template <typename T, typename Decode>
std::function<QVariant(const QByteArray&)> decoded(Decode decode) {
  return [decode](const QByteArray& body) {
    QString ignored;
    return QVariant::fromValue<T>(decode(body, &ignored));
  };
}

struct SlotRow {
  const char* slot;
  std::function<bool(QObject*, quint64)> invoke;
  std::string method;
  std::string path;  // without the query
  std::string seen;  // the daemon's log line
  std::string fixture;
  const char* signal;
  std::function<QVariant(const QByteArray&)> decode;
  QVariant empty;
  // QVariant's own comparison, except for the groups, whose recursive operator== g++ 12 deletes
  // (so Qt has none to call there).
  std::function<bool(const QVariant&, const QVariant&)> equal =
      [](const QVariant& a, const QVariant& b) { return a == b; };
};

#define INVOKE(slot, ...)                                                           \
  [=](QObject* w, quint64 id) {                                                     \
    return QMetaObject::invokeMethod(w, slot, Qt::QueuedConnection,                 \
                                     Q_ARG(quint64, id) __VA_OPT__(, ) __VA_ARGS__, \
                                     Q_ARG(int, kTimeoutMs));                       \
  }

std::vector<SlotRow> rows() {
  ModeInfo mode;
  mode.transport = "proxy";
  mode.splitProfile = {.present = true, .gfwList = true};
  const auto status = decoded<RuntimeInfo>(parseRuntimeInfo);
  const QVariant noStatus = QVariant::fromValue(RuntimeInfo{});
  const auto modeValue = decoded<ModeInfo>(parseModeInfo);
  const QVariant noMode = QVariant::fromValue(ModeInfo{});
  const auto killSwitch = decoded<KillSwitchInfo>(parseKillSwitch);
  const QVariant noKillSwitch = QVariant::fromValue(KillSwitchInfo{});
  const auto apiURL = decoded<APIURLConfigInfo>(parseAPIURLConfigInfo);
  const auto language = decoded<LanguageConfigInfo>(parseLanguageConfigInfo);
  const auto splitDNS = decoded<SplitDNSInfo>(parseSplitDNSInfo);
  const auto download = decoded<GUIUpdateDownloadInfo>(parseGUIUpdateDownloadInfo);
  const auto nodes = decoded<NodesInfo>(parseNodesInfo);
  return {
      {"fetchTraffic", INVOKE("fetchTraffic"), "GET", "/v1/traffic", "GET /v1/traffic",
       golden("traffic.json"), "trafficFinished", decoded<TrafficInfo>(parseTrafficInfo),
       QVariant::fromValue(TrafficInfo{})},
      {"fetchVersion", INVOKE("fetchVersion"), "GET", "/v1/version", "GET /v1/version",
       golden("version.json"), "versionFinished", decoded<VersionInfo>(decodeVersionInfo),
       QVariant::fromValue(VersionInfo{})},
      {"fetchAPIURLConfig", INVOKE("fetchAPIURLConfig"), "GET", "/v1/config/api-url",
       "GET /v1/config/api-url", golden("api_url.json"), "apiURLFinished", apiURL,
       QVariant::fromValue(APIURLConfigInfo{})},
      {"setAPIURL", INVOKE("setAPIURL", Q_ARG(QString, " https://x.test ")), "POST",
       "/v1/config/api-url", R"(POST /v1/config/api-url {"api_url":" https://x.test "})",
       golden("api_url.json"), "apiURLFinished", apiURL, QVariant::fromValue(APIURLConfigInfo{})},
      {"resetAPIURL", INVOKE("resetAPIURL"), "DELETE", "/v1/config/api-url",
       "DELETE /v1/config/api-url", R"({"api_url":""})", "apiURLFinished", apiURL,
       QVariant::fromValue(APIURLConfigInfo{})},
      {"setAutoConnectPreference", INVOKE("setAutoConnectPreference", Q_ARG(QString, "on")), "POST",
       "/v1/config/auto-connect", R"(POST /v1/config/auto-connect {"auto_connect":"on"})",
       golden("auto_connect.json"), "autoConnectFinished",
       decoded<AutoConnectConfigInfo>(parseAutoConnectConfigInfo),
       QVariant::fromValue(AutoConnectConfigInfo{})},
      {"fetchLanguageConfig", INVOKE("fetchLanguageConfig"), "GET", "/v1/config/language",
       "GET /v1/config/language", golden("language.json"), "languageFinished", language,
       QVariant::fromValue(LanguageConfigInfo{})},
      {"setLanguage", INVOKE("setLanguage", Q_ARG(QString, " system "), Q_ARG(QString, " ")),
       "POST", "/v1/config/language", R"(POST /v1/config/language {"source":"system"})",
       golden("language.json"), "languageFinished", language,
       QVariant::fromValue(LanguageConfigInfo{})},
      {"setLanguageIfSource",
       INVOKE("setLanguageIfSource", Q_ARG(QString, " explicit"), Q_ARG(QString, "en-US "),
              Q_ARG(QString, " system ")),
       "POST", "/v1/config/language",
       R"(POST /v1/config/language {"if_source":"system","language":"en-US","source":"explicit"})",
       golden("language.json"), "languageFinished", language,
       QVariant::fromValue(LanguageConfigInfo{})},
      {"checkUpdate", INVOKE("checkUpdate", Q_ARG(QString, " 1.4.2 ")), "POST",
       "/v1/gui/update/check", R"(POST /v1/gui/update/check {"version":"1.4.2"})",
       golden("update_status.json"), "updateFinished", decoded<UpdateInfo>(parseUpdateInfo),
       QVariant::fromValue(UpdateInfo{})},
      {"startGUIUpdateDownload",
       INVOKE("startGUIUpdateDownload", Q_ARG(QString, "1.4.2 "), Q_ARG(qint64, 150)), "POST",
       "/v1/gui/update/download",
       R"(POST /v1/gui/update/download {"expected_version_num":150,"version":"1.4.2"})",
       golden("gui_download_checking.json"), "updateDownloadFinished", download,
       QVariant::fromValue(GUIUpdateDownloadInfo{})},
      {"fetchGUIUpdateDownload", INVOKE("fetchGUIUpdateDownload"), "GET", "/v1/gui/update/download",
       "GET /v1/gui/update/download", golden("gui_download_downloading.json"),
       "updateDownloadFinished", download, QVariant::fromValue(GUIUpdateDownloadInfo{})},
      {"cancelGUIUpdateDownload", INVOKE("cancelGUIUpdateDownload"), "DELETE",
       "/v1/gui/update/download", "DELETE /v1/gui/update/download", R"({"state":"idle"})",
       "updateDownloadFinished", download, QVariant::fromValue(GUIUpdateDownloadInfo{})},
      {"fetchUser", INVOKE("fetchUser"), "GET", "/v1/user", "GET /v1/user", golden("user.json"),
       "userFinished", decoded<UserInfo>(parseUserInfo), QVariant::fromValue(UserInfo{})},
      {"fetchPurchaseURL", INVOKE("fetchPurchaseURL", Q_ARG(QString, " de ")), "GET",
       "/v1/account/purchase-url", "GET /v1/account/purchase-url?lang=de",
       golden("purchase_url.json"), "purchaseURLFinished",
       decoded<PurchaseURLInfo>(parsePurchaseURLInfo), QVariant::fromValue(PurchaseURLInfo{})},
      {"fetchNodes", INVOKE("fetchNodes", Q_ARG(bool, false)), "GET", "/v1/nodes", "GET /v1/nodes",
       golden("nodes.json"), "nodesFinished", nodes, QVariant::fromValue(NodesInfo{})},
      {"fetchNodes refresh", INVOKE("fetchNodes", Q_ARG(bool, true)), "POST", "/v1/nodes/refresh",
       "POST /v1/nodes/refresh {}", golden("nodes.json"), "nodesFinished", nodes,
       QVariant::fromValue(NodesInfo{})},
      {"fetchProfiles", INVOKE("fetchProfiles"), "GET", "/v1/profiles", "GET /v1/profiles",
       golden("profiles.json"), "profilesFinished", decoded<ProfilesInfo>(parseProfilesInfo),
       QVariant::fromValue(ProfilesInfo{})},
      {"connectProfile", INVOKE("connectProfile", Q_ARG(QString, "p1")), "POST",
       "/v1/profiles/connect-by-id", R"(POST /v1/profiles/connect-by-id {"profile_id":"p1"})",
       golden("status_full.json"), "connectFinished", status, noStatus},
      {"fetchNodeGroups", INVOKE("fetchNodeGroups"), "GET", "/v1/nodes/groups",
       "GET /v1/nodes/groups", golden("node_groups.json"), "nodeGroupsFinished",
       [](const QByteArray& body) {
         return QVariant::fromValue(parseNodeGroupsInfo(QJsonDocument::fromJson(body).object()));
       },
       QVariant::fromValue(NodeGroupsInfo{}),
       [](const QVariant& a, const QVariant& b) {
         const NodeGroupsInfo x = a.value<NodeGroupsInfo>();
         const NodeGroupsInfo y = b.value<NodeGroupsInfo>();
         if (x.valid != y.valid || x.last_updated != y.last_updated || x.stale != y.stale ||
             x.favorite_revision != y.favorite_revision || x.tabs.size() != y.tabs.size()) {
           return false;
         }
         for (qsizetype i = 0; i < x.tabs.size(); ++i) {
           if (x.tabs[i].group_type != y.tabs[i].group_type ||
               x.tabs[i].node_ids != y.tabs[i].node_ids ||
               x.tabs[i].groups.size() != y.tabs[i].groups.size()) {
             return false;
           }
         }
         return true;
       }},
      {"fetchConfigPaths", INVOKE("fetchConfigPaths"), "GET", "/v1/config/path",
       "GET /v1/config/path", golden("paths.json"), "configPathsFinished",
       decoded<ConfigPaths>(parseConfigPaths), QVariant::fromValue(ConfigPaths{})},
      {"fetchKillSwitch", INVOKE("fetchKillSwitch"), "GET", "/v1/kill-switch",
       "GET /v1/kill-switch", golden("kill_switch.json"), "killSwitchFinished", killSwitch,
       noKillSwitch},
      {"connectRuntime", INVOKE("connectRuntime"), "POST", "/v1/connect", "POST /v1/connect {}",
       golden("status_full.json"), "connectFinished", status, noStatus},
      {"connectNode", INVOKE("connectNode", Q_ARG(QString, "jp-3")), "POST", "/v1/connect",
       R"(POST /v1/connect {"node":"jp-3"})", golden("status_full.json"), "connectFinished", status,
       noStatus},
      {"connectSmart", INVOKE("connectSmart", Q_ARG(QString, " vip:#12 ")), "POST", "/v1/connect",
       R"(POST /v1/connect {"group":"vip:#12","smart":true})", golden("status_full.json"),
       "connectFinished", status, noStatus},
      {"disconnectRuntime", INVOKE("disconnectRuntime"), "POST", "/v1/disconnect",
       "POST /v1/disconnect {}", golden("status_minimal.json"), "disconnectFinished", status,
       noStatus},
      {"login",
       INVOKE("login", Q_ARG(QString, "u@example.com"), Q_ARG(QString, "pw"), Q_ARG(bool, true)),
       "POST", "/v1/session/login",
       R"(POST /v1/session/login {"password":"pw","remember_me":true,"username":"u@example.com"})",
       golden("status_full.json"), "loginFinished", status, noStatus},
      {"logout", INVOKE("logout"), "POST", "/v1/session/logout", "POST /v1/session/logout {}",
       golden("status_minimal.json"), "logoutFinished", status, noStatus},
      {"setMode", INVOKE("setMode", Q_ARG(ModeInfo, mode)), "POST", "/v1/mode",
       R"(POST /v1/mode {"split_profile":{"gfwlist":true},"transport":"proxy"})",
       golden("mode.json"), "modeFinished", modeValue, noMode},
      {"setSystemProxyPreference", INVOKE("setSystemProxyPreference", Q_ARG(QString, " Lock ")),
       "POST", "/v1/proxy/system-proxy", R"(POST /v1/proxy/system-proxy {"value":" Lock "})",
       golden("mode.json"), "modeFinished", modeValue, noMode},
      {"setLocalNetworkPreference",
       INVOKE("setLocalNetworkPreference", Q_ARG(QString, "Protected")), "POST",
       "/v1/local-network", R"(POST /v1/local-network {"value":"Protected"})", golden("mode.json"),
       "modeFinished", modeValue, noMode},
      {"setProxyLANPreference", INVOKE("setProxyLANPreference", Q_ARG(bool, true)), "POST",
       "/v1/proxy/proxy-lan", R"(POST /v1/proxy/proxy-lan {"value":"on"})", golden("mode.json"),
       "modeFinished", modeValue, noMode},
      {"setProxyLANPreference off", INVOKE("setProxyLANPreference", Q_ARG(bool, false)), "POST",
       "/v1/proxy/proxy-lan", R"(POST /v1/proxy/proxy-lan {"value":"off"})", golden("mode.json"),
       "modeFinished", modeValue, noMode},
      {"setProxyListeners",
       INVOKE("setProxyListeners", Q_ARG(QString, " 127.0.0.1:1080 "), Q_ARG(QString, "")), "POST",
       "/v1/proxy/listen",
       R"(POST /v1/proxy/listen {"proxy_listeners":[{"address":"127.0.0.1:1080","name":"local-socks","scheme":"socks5"}]})",
       golden("proxy_listen.json"), "proxyListenFinished",
       decoded<ProxyListenResultInfo>(parseProxyListenResult),
       QVariant::fromValue(ProxyListenResultInfo{})},
      {"fetchSplitDNS", INVOKE("fetchSplitDNS"), "GET", "/v1/split/dns", "GET /v1/split/dns",
       golden("split_dns.json"), "splitDNSFinished", splitDNS, QVariant::fromValue(SplitDNSInfo{})},
      {"setSplitDNSLocal",
       INVOKE("setSplitDNSLocal", Q_ARG(QStringList, QStringList({" 192.0.2.53 ", " "}))), "POST",
       "/v1/split/dns/local", R"(POST /v1/split/dns/local {"local_direct_dns":["192.0.2.53"]})",
       golden("split_dns.json"), "splitDNSFinished", splitDNS, QVariant::fromValue(SplitDNSInfo{})},
      {"setSplitDNSPolicy", INVOKE("setSplitDNSPolicy", Q_ARG(QString, " dual-auto ")), "POST",
       "/v1/split/dns/policy", R"(POST /v1/split/dns/policy {"policy":"dual-auto"})",
       golden("split_dns.json"), "splitDNSFinished", splitDNS, QVariant::fromValue(SplitDNSInfo{})},
      {"clearSplitDNSLocal", INVOKE("clearSplitDNSLocal"), "DELETE", "/v1/split/dns/local",
       "DELETE /v1/split/dns/local", golden("split_dns.json"), "splitDNSFinished", splitDNS,
       QVariant::fromValue(SplitDNSInfo{})},
      {"resetSplitDNS", INVOKE("resetSplitDNS"), "POST", "/v1/split/dns/reset",
       "POST /v1/split/dns/reset {}", golden("split_dns.json"), "splitDNSFinished", splitDNS,
       QVariant::fromValue(SplitDNSInfo{})},
      {"fetchSplitRules", INVOKE("fetchSplitRules", Q_ARG(QString, " direct ")), "GET",
       "/v1/split/rules", "GET /v1/split/rules?kind=direct", golden("split_rules.json"),
       "splitRulesFinished", decoded<SplitRulesInfo>(parseSplitRulesInfo),
       QVariant::fromValue(SplitRulesInfo{})},
      {"fetchSplitRules every kind", INVOKE("fetchSplitRules", Q_ARG(QString, "  ")), "GET",
       "/v1/split/rules", "GET /v1/split/rules", golden("split_rules.json"), "splitRulesFinished",
       decoded<SplitRulesInfo>(parseSplitRulesInfo), QVariant::fromValue(SplitRulesInfo{})},
      {"importSplitRules",
       INVOKE("importSplitRules", Q_ARG(QString, " direct "), Q_ARG(QString, " a.com\n\nb.com ")),
       "POST", "/v1/split/rules/import",
       R"(POST /v1/split/rules/import {"content":" a.com\n\nb.com ","kind":"direct"})",
       golden("split_rule_mutation.json"), "splitRuleImportFinished",
       decoded<SplitRuleMutationInfo>(parseSplitRuleMutationInfo),
       QVariant::fromValue(SplitRuleMutationInfo{})},
      {"setKillSwitchEnabled", INVOKE("setKillSwitchEnabled", Q_ARG(bool, true)), "POST",
       "/v1/kill-switch", R"(POST /v1/kill-switch {"enabled":true})", golden("kill_switch.json"),
       "killSwitchFinished", killSwitch, noKillSwitch},
      {"setKillSwitchMode", INVOKE("setKillSwitchMode", Q_ARG(QString, "lockdown")), "POST",
       "/v1/kill-switch/mode", R"(POST /v1/kill-switch/mode {"mode":"lockdown"})",
       golden("kill_switch.json"), "killSwitchFinished", killSwitch, noKillSwitch},
      {"setKillSwitchAllowLAN", INVOKE("setKillSwitchAllowLAN", Q_ARG(bool, false)), "POST",
       "/v1/kill-switch/allow-lan", R"(POST /v1/kill-switch/allow-lan {"enabled":false})",
       golden("kill_switch.json"), "killSwitchFinished", killSwitch, noKillSwitch},
  };
}

class GuiWorkerSlots : public ::testing::Test {
 protected:
  ::velto::testing::TempDir dir_;
  FakeControlDaemon daemon_{(dir_ / "control.sock").string()};
  QString address_ = QString::fromStdString(daemon_.path());
};

TEST_F(GuiWorkerSlots, EverySlotOnItsThread) {
  WorkerThread worker(address_);
  quint64 id = 100;
  for (const SlotRow& row : rows()) {
    for (const bool fails : {false, true}) {
      const std::string where = std::string(row.slot) + (fails ? " failing" : "");
      daemon_.ClearLog();
      daemon_.On(row.method, row.path,
                 fails ? FakeControlDaemon::ErrorReply(500, "boom") : jsonReply(row.fixture));
      auto spy = SpyOn(worker.get(), row.signal);
      ASSERT_TRUE(spy) << where;
      ++id;
      ASSERT_TRUE(row.invoke(worker.get(), id)) << where;
      ASSERT_TRUE(WaitFor(*spy)) << where;
      ASSERT_EQ(spy->count(), 1) << where;
      const QList<QVariant> args = spy->takeFirst();
      EXPECT_EQ(daemon_.Log(), std::vector<std::string>{row.seen}) << where;
      EXPECT_EQ(args[0].value<quint64>(), id) << where;
      const QVariant want = fails ? row.empty : row.decode(QByteArray::fromStdString(row.fixture));
      EXPECT_TRUE(row.equal(args[1], want)) << where;
      EXPECT_EQ(args[2].toString(), fails ? "boom" : "") << where;
      if (!fails) EXPECT_FALSE(row.equal(want, row.empty)) << where << ": the fixture decodes";
    }
  }
}

}  // namespace
}  // namespace velto::gui
