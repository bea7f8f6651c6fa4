// The GUI's copy of the daemon's status record, decoded from GET "/v1/status" and every route
// that answers with the status, and the records nested in it. Missing members and members of
// another JSON type leave their defaults; only a body that is not a JSON object fails.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include "gui/control/catalog.h"

namespace velto::gui {

struct SplitProfileInfo {
  bool present = false;
  QString defaultRoute;
  QStringList directRegions;
  QStringList proxyRegions;
  bool gfwList = false;
  QString lanRouting;
  bool customRules = false;
  bool operator==(const SplitProfileInfo&) const = default;
};

struct ModeInfo {
  bool valid = false;
  QString transport;
  QString policy;
  QString region;
  QString systemProxy;
  int pacPort = 0;
  QString pacVersion;
  QString localNetwork;
  bool proxyLAN = false;
  SplitProfileInfo splitProfile;
  QString lastVeltoVPNPolicy;
  SplitProfileInfo lastVeltoVPNSplitProfile;
  SplitProfileInfo proxySplitProfile;
  QString lastProxyPolicy;
  SplitProfileInfo lastProxySplitProfile;
  bool operator==(const ModeInfo&) const = default;
};

struct KillSwitchInfo {
  bool valid = false;
  bool enabled = false;
  QString mode;
  QString guard;
  QString platform;
  QString blockMode;
  bool allowLAN = false;
  QString lanPolicy;
  QStringList lanDiscovery;
  QString lastError;
  bool operator==(const KillSwitchInfo&) const = default;
};

struct PACStatusInfo {
  bool present = false;
  QString state;
  QString path;
  QString proxyAddress;
  int proxyPort = 0;
  QString activeListenerAddress;
  int activeListenerPort = 0;
  QString message;
  bool operator==(const PACStatusInfo&) const = default;
};

struct ProfileInfo {
  QString id;
  QString name;
  QString protocol;
  QString region;
  QStringList tags;
  QString metadataVersion;
  bool operator==(const ProfileInfo&) const = default;
};

struct ProxyListenerInfo {
  QString name;
  QString scheme;
  QString address;
  bool operator==(const ProxyListenerInfo&) const = default;
};

struct ProxyAccessURLInfo {
  QString kind;
  QString scheme;
  QString url;
  bool operator==(const ProxyAccessURLInfo&) const = default;
};

struct RuntimeInfo {
  bool valid = false;
  QString daemonState;
  QString daemonVersion;
  QString apiURL;
  QString autoConnect;
  QString autoConnectState;
  QString language;
  QString languageSource;
  QString effectiveLanguage;
  QString catalogRefresh;
  QString authState;
  QString tunnelState;
  QString tunnelKind;
  QString modeSummary;
  ModeInfo mode;
  QString connectedSource;
  QString connectedTarget;
  QString reconnectSource;
  QString connectedMatch;
  QString reconnectMatch;
  // Kept only inside the GUI: the shell sets it on its stored copy when it deleted the profile
  // that was the reconnect target; decoding leaves it false.
  bool reconnectTargetCleared = false;
  QString connectedSince;
  QString selectedNodeLabel;
  QString connectedNodeLabel;
  QString connectedNodeId;
  NodeInfo selectedNode;
  NodeInfo connectedNode;
  ProfileInfo connectedProfile;
  ProfileInfo selectedProfile;
  ProfileInfo reconnectProfile;
  bool vpnExitIPsPresent = false;
  bool vpnExitIPsChecking = false;
  QString vpnExitIPv4;
  QString vpnExitIPv6;
  KillSwitchInfo killSwitch;
  QList<ProxyListenerInfo> proxyListeners;
  QList<ProxyAccessURLInfo> proxyAccessURLs;
  PACStatusInfo pacStatus;
  QString tunnelReason;
  QString lastError;
  bool operator==(const RuntimeInfo&) const = default;
};

// The runtime is connected: tunnelState or daemonState "connected", or a connected node label
// or source that is not blank, tested in this order.
bool isRuntimeConnected(const RuntimeInfo& runtime);
// authState is exactly "logged_in" or "cached".
bool isRuntimeLoggedIn(const RuntimeInfo& runtime);

// Registers the control client's records under their own names ("RuntimeInfo", ...), for
// queued signals. Idempotent.
void registerControlMetaTypes();

namespace ControlClient {

RuntimeInfo parseRuntimeInfo(const QByteArray& body, QString* errorText);
ModeInfo parseModeInfo(const QByteArray& body, QString* errorText);
KillSwitchInfo parseKillSwitch(const QByteArray& body, QString* errorText);
ModeInfo modeInfoFromJson(const QJsonObject& object);
QString modeSummaryFromJson(const QJsonObject& object);
SplitProfileInfo splitProfileFromJson(const QJsonObject& object);
KillSwitchInfo killSwitchFromJson(const QJsonObject& object);
PACStatusInfo pacStatusFromJson(const QJsonObject& object);
ProfileInfo profileFromJson(const QJsonObject& object);
ProxyListenerInfo proxyListenerFromJson(const QJsonObject& object);
ProxyAccessURLInfo proxyAccessURLFromJson(const QJsonObject& object);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::RuntimeInfo)
Q_DECLARE_METATYPE(velto::gui::ModeInfo)
Q_DECLARE_METATYPE(velto::gui::KillSwitchInfo)
Q_DECLARE_METATYPE(velto::gui::ProfileInfo)
