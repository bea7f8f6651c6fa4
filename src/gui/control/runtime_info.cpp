/*
 * Decodes the daemon's JSON status into RuntimeInfo and its nested records, and registers the
 * record types with Qt. The parse functions take a raw body, which must hold a JSON object; those
 * for mode and kill switch hand it to the same decoders that serve these records inside a status.
 * Nested decoders report no errors, and those whose record has a valid or present flag set it only
 * for an object with members. Some text is derived on the way: the mode summary, the node labels
 * and the fallbacks for local network and kill switch mode.
 */
#include "gui/control/runtime_info.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "gui/control/account.h"
#include "gui/control/config_requests.h"
#include "gui/control/json_fields.h"
#include "gui/control/mode_requests.h"
#include "gui/control/profile_requests.h"
#include "gui/control/split_requests.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/update_requests.h"
#include "gui/control/version_status.h"

namespace velto::gui {

// States are compared exactly, while the label and the source count as soon as they hold a visible
// character. A default record therefore counts as not connected.
bool isRuntimeConnected(const RuntimeInfo& r) {
  return r.tunnelState == QLatin1String("connected") ||
         r.daemonState == QLatin1String("connected") || !r.connectedNodeLabel.trimmed().isEmpty() ||
         !r.connectedSource.trimmed().isEmpty();
}

bool isRuntimeLoggedIn(const RuntimeInfo& r) {
  return r.authState == QLatin1String("logged_in") || r.authState == QLatin1String("cached");
}

// The types live in velto::gui but are registered under their short names, so that a lookup by the
// name "RuntimeInfo" finds the type. This has to run before the first such lookup.
void registerControlMetaTypes() {
  qRegisterMetaType<RuntimeInfo>("RuntimeInfo");
  qRegisterMetaType<ModeInfo>("ModeInfo");
  qRegisterMetaType<KillSwitchInfo>("KillSwitchInfo");
  qRegisterMetaType<ProfileInfo>("ProfileInfo");
  qRegisterMetaType<VersionInfo>("VersionInfo");
  qRegisterMetaType<NodeInfo>("NodeInfo");
  qRegisterMetaType<NodesInfo>("NodesInfo");
  qRegisterMetaType<NodeGroupsInfo>("NodeGroupsInfo");
  qRegisterMetaType<UserInfo>("UserInfo");
  qRegisterMetaType<PurchaseURLInfo>("PurchaseURLInfo");
  qRegisterMetaType<ProxyListenResultInfo>("ProxyListenResultInfo");
  qRegisterMetaType<TrafficSample>("TrafficSample");
  qRegisterMetaType<TrafficInfo>("TrafficInfo");
  qRegisterMetaType<RepairResultInfo>("RepairResultInfo");
  qRegisterMetaType<ConfigPaths>("ConfigPaths");
  qRegisterMetaType<APIURLConfigInfo>("APIURLConfigInfo");
  qRegisterMetaType<AutoConnectConfigInfo>("AutoConnectConfigInfo");
  qRegisterMetaType<LanguageConfigInfo>("LanguageConfigInfo");
  qRegisterMetaType<SplitDNSInfo>("SplitDNSInfo");
  qRegisterMetaType<SplitRulesInfo>("SplitRulesInfo");
  qRegisterMetaType<SplitRuleMutationInfo>("SplitRuleMutationInfo");
  qRegisterMetaType<ProfileOperation>("ProfileOperation");
  qRegisterMetaType<ProfilesInfo>("ProfilesInfo");
  qRegisterMetaType<EditableProfileContent>("EditableProfileContent");
  qRegisterMetaType<UpdateInfo>("UpdateInfo");
  qRegisterMetaType<GUIUpdateDownloadInfo>("GUIUpdateDownloadInfo");
}

namespace ControlClient {
namespace {

// Decodes the array under key, keeping its order. Members that are not objects are skipped, while
// an empty object still adds whatever decode makes of it: ["x", {}] gives one record. A missing
// key or another type gives an empty list.
template <typename T, typename F>
QList<T> objectList(const QJsonObject& o, JsonKey key, F decode) {
  QList<T> out;
  const auto it = o.constFind(key.latin1());
  if (it == o.constEnd() || !it->isArray()) return out;
  const QJsonArray array = it->toArray();
  out.reserve(array.size());
  for (const QJsonValueConstRef v : array) {
    if (v.isObject()) out.append(decode(v.toObject()));
  }
  return out;
}

}  // namespace

// A missing and an empty object look the same here: both leave present false. Any member sets it,
// even an unknown one, so a present record can still hold only defaults.
SplitProfileInfo splitProfileFromJson(const QJsonObject& o) {
  SplitProfileInfo p;
  if (o.isEmpty()) return p;
  p.present = true;
  p.defaultRoute = jsonStringField(o, "default_route");
  p.directRegions = jsonStringListField(o, "direct_regions");
  p.proxyRegions = jsonStringListField(o, "proxy_regions");
  p.gfwList = jsonBoolField(o, "gfwlist");
  p.lanRouting = jsonStringField(o, "lan_routing");
  p.customRules = jsonBoolField(o, "custom_rules");
  return p;
}

// Serves both the "mode" member of the status and the whole body of a mode reply. An empty object
// returns before the fallback below, so localNetwork then stays empty.
ModeInfo modeInfoFromJson(const QJsonObject& o) {
  ModeInfo m;
  if (o.isEmpty()) return m;
  m.valid = true;
  m.transport = jsonStringField(o, "transport");
  m.policy = jsonStringField(o, "policy");
  m.region = jsonStringField(o, "region");
  m.systemProxy = jsonStringField(o, "system_proxy");
  m.pacPort = jsonIntField(o, "pac_port");
  m.pacVersion = jsonStringField(o, "pac_version");
  m.proxyLAN = jsonBoolField(o, "proxy_lan");
  m.localNetwork = jsonStringField(o, "local_network");
  // Derived from proxyLAN, which must be read first: "proxy_lan" true without a "local_network"
  // gives "protected", and false gives "direct". A value made only of spaces is replaced too.
  if (m.localNetwork.trimmed().isEmpty()) {
    m.localNetwork = m.proxyLAN ? QStringLiteral("protected") : QStringLiteral("direct");
  }
  m.splitProfile = splitProfileFromJson(jsonObjectField(o, "split_profile"));
  m.lastVeltoVPNPolicy = jsonStringField(o, "last_veltovpn_policy");
  m.lastVeltoVPNSplitProfile =
      splitProfileFromJson(jsonObjectField(o, "last_veltovpn_split_profile"));
  m.proxySplitProfile = splitProfileFromJson(jsonObjectField(o, "proxy_split_profile"));
  m.lastProxyPolicy = jsonStringField(o, "last_proxy_policy");
  m.lastProxySplitProfile = splitProfileFromJson(jsonObjectField(o, "last_proxy_split_profile"));
  return m;
}

namespace {

// Transport "proxy", policy "rule" and region "us" give "proxy rule us"; with policy "global" the
// result is "proxy us". Without a transport the summary is empty, whatever the other two hold.
QString modeSummary(const QString& transport, const QString& policy, const QString& region) {
  if (transport.isEmpty()) return QString();
  QString out = transport;
  if (!policy.isEmpty() && policy != QLatin1String("global")) out += ' ' + policy;
  if (!region.isEmpty()) out += ' ' + region;
  return out;
}

}  // namespace

// For callers that hold only the mode object; the text equals RuntimeInfo::modeSummary for the
// same object.
QString modeSummaryFromJson(const QJsonObject& o) {
  return modeSummary(jsonStringField(o, "transport"), jsonStringField(o, "policy"),
                     jsonStringField(o, "region"));
}

KillSwitchInfo killSwitchFromJson(const QJsonObject& o) {
  KillSwitchInfo k;
  if (o.isEmpty()) return k;
  k.valid = true;
  k.enabled = jsonBoolField(o, "enabled");
  k.mode = jsonStringField(o, "mode");
  // Follows enabled, so it must come after it. Unlike localNetwork, only a truly empty mode is
  // replaced; one made of spaces is kept.
  if (k.mode.isEmpty()) k.mode = k.enabled ? QStringLiteral("on") : QStringLiteral("off");
  k.guard = jsonStringField(o, "guard");
  k.platform = jsonStringField(o, "platform");
  k.blockMode = jsonStringField(o, "block_mode");
  k.allowLAN = jsonBoolField(o, "allow_lan");
  k.lanPolicy = jsonStringField(o, "lan_policy");
  k.lanDiscovery = jsonStringListField(o, "lan_discovery");
  k.lastError = jsonStringField(o, "last_error");
  return k;
}

PACStatusInfo pacStatusFromJson(const QJsonObject& o) {
  PACStatusInfo p;
  if (o.isEmpty()) return p;
  p.present = true;
  p.state = jsonStringField(o, "state");
  p.path = jsonStringField(o, "path");
  p.proxyAddress = jsonStringField(o, "proxy_address");
  p.proxyPort = jsonIntField(o, "proxy_port");
  p.activeListenerAddress = jsonStringField(o, "active_listener_address");
  p.activeListenerPort = jsonIntField(o, "active_listener_port");
  p.message = jsonStringField(o, "message");
  return p;
}

// No flag marks a missing profile: an empty object gives an empty id, which is what
// parseProfilesInfo tests. Designated initializers have to follow the order of the fields in
// ProfileInfo, so reordering the struct means reordering them here.
ProfileInfo profileFromJson(const QJsonObject& o) {
  return {.id = jsonStringField(o, "id"),
          .name = jsonStringField(o, "name"),
          .protocol = jsonStringField(o, "protocol"),
          .region = jsonStringField(o, "region"),
          .tags = jsonStringListField(o, "tags"),
          .metadataVersion = jsonStringField(o, "metadata_version")};
}

ProxyListenerInfo proxyListenerFromJson(const QJsonObject& o) {
  return {.name = jsonStringField(o, "name"),
          .scheme = jsonStringField(o, "scheme"),
          .address = jsonStringField(o, "address")};
}

ProxyAccessURLInfo proxyAccessURLFromJson(const QJsonObject& o) {
  return {.kind = jsonStringField(o, "kind"),
          .scheme = jsonStringField(o, "scheme"),
          .url = jsonStringField(o, "url")};
}

RuntimeInfo parseRuntimeInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> parsed =
      jsonBodyObject(body, errorText, QLatin1String("invalid status JSON"));
  if (!parsed) return {};
  const QJsonObject& o = *parsed;
  RuntimeInfo r;
  // Set for any JSON object, even one without a known member: it tells that the body was decoded,
  // not that the fields were filled in.
  r.valid = true;
  r.daemonState = jsonStringField(o, "daemon_state");
  r.daemonVersion = jsonStringField(o, "daemon_version");
  r.apiURL = jsonStringField(o, "api_url");
  r.autoConnect = jsonStringField(o, "auto_connect");
  r.autoConnectState = jsonStringField(o, "auto_connect_state");
  r.language = jsonStringField(o, "language");
  r.languageSource = jsonStringField(o, "language_source");
  r.effectiveLanguage = jsonStringField(o, "effective_language");
  r.catalogRefresh = jsonStringField(o, "catalog_refresh");
  r.authState = jsonStringField(o, "auth_state");
  r.tunnelState = jsonStringField(o, "tunnel_state");
  r.tunnelKind = jsonStringField(o, "tunnel_kind");
  const QJsonObject mode = jsonObjectField(o, "mode");
  r.mode = modeInfoFromJson(mode);
  // The same three members the mode record just read.
  r.modeSummary = modeSummary(r.mode.transport, r.mode.policy, r.mode.region);
  r.connectedSource = jsonStringField(o, "connected_source");
  r.connectedTarget = jsonStringField(o, "connected_target");
  r.reconnectSource = jsonStringField(o, "reconnect_source");
  r.connectedMatch = smartSelectorFromMatch(jsonObjectField(o, "connected_match"));
  r.reconnectMatch = smartSelectorFromMatch(jsonObjectField(o, "reconnect_match"));
  r.connectedSince = jsonStringField(o, "connected_since");
  const QJsonObject selected = jsonObjectField(o, "selected_node");
  const QJsonObject connected = jsonObjectField(o, "connected_node");
  r.selectedNode = parseNodeInfo(selected);
  r.connectedNode = parseNodeInfo(connected);
  // The labels of the region and name just read.
  if (!selected.isEmpty()) {
    // The id is passed as the raw JSON value, while region and name come from the parsed node.
    r.selectedNodeLabel = nodeDisplayLabel(selected.value(QLatin1String("id")),
                                           r.selectedNode.region, r.selectedNode.name);
  }
  // The label must stay empty without a connected node, because isRuntimeConnected takes a
  // non-blank label for a connection.
  if (!connected.isEmpty()) {
    r.connectedNodeLabel = nodeDisplayLabel(connected.value(QLatin1String("id")),
                                            r.connectedNode.region, r.connectedNode.name);
  }
  // A copy of the parsed id, so it has to follow the parsing of connectedNode.
  r.connectedNodeId = r.connectedNode.id;
  r.connectedProfile = profileFromJson(jsonObjectField(o, "connected_profile"));
  r.selectedProfile = profileFromJson(jsonObjectField(o, "selected_profile"));
  r.reconnectProfile = profileFromJson(jsonObjectField(o, "reconnect_profile"));
  const QJsonObject exits = jsonObjectField(o, "vpn_exit_ips");
  // Presence is kept apart from the addresses: {"checking":true} shows as present with both
  // addresses empty, unlike a status with no such object.
  r.vpnExitIPsPresent = !exits.isEmpty();
  r.vpnExitIPsChecking = jsonBoolField(exits, "checking");
  r.vpnExitIPv4 = jsonStringField(exits, "ipv4");
  r.vpnExitIPv6 = jsonStringField(exits, "ipv6");
  r.killSwitch = killSwitchFromJson(jsonObjectField(o, "kill_switch"));
  r.proxyListeners = objectList<ProxyListenerInfo>(o, "proxy_listeners", proxyListenerFromJson);
  r.proxyAccessURLs =
      objectList<ProxyAccessURLInfo>(o, "proxy_access_urls", proxyAccessURLFromJson);
  r.pacStatus = pacStatusFromJson(jsonObjectField(o, "pac_status"));
  r.tunnelReason = jsonStringField(o, "tunnel_reason");
  r.lastError = jsonStringField(o, "last_error");
  return r;
}

ModeInfo parseModeInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid mode JSON"));
  if (!o) return {};
  // valid comes from modeInfoFromJson, so an empty object gives valid false here, unlike in
  // parseRuntimeInfo.
  return modeInfoFromJson(*o);
}

// Shares its decoder with the "kill_switch" member of the status, so a direct reply and a status
// give equal records for the same object.
KillSwitchInfo parseKillSwitch(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid kill-switch JSON"));
  if (!o) return {};
  return killSwitchFromJson(*o);
}

}  // namespace ControlClient
}  // namespace velto::gui
