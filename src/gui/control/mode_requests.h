// The mode, preference, proxy-listener and kill-switch requests: each sends one request and
// decodes the reply into the status record's own mode or kill-switch record, or the listen
// result. Text arguments go into the bodies as the caller passes them; the daemon decides which
// words it takes.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

#include <atomic>

#include "gui/control/runtime_info.h"

namespace velto::gui {

struct ProxyListenResultInfo {
  bool valid = false;  // the body was a JSON object, even an empty one
  QList<ProxyListenerInfo> proxyListeners;
  bool appliesOnReconnect = false;
  bool operator==(const ProxyListenResultInfo&) const = default;
};

namespace ControlClient {

ModeInfo setMode(const QString& address, const ModeInfo& mode, int timeoutMs,
                 QString* errorText = nullptr, const std::atomic<bool>* cancelFlag = nullptr);
ModeInfo setLocalNetworkPreference(const QString& address, const QString& mode, int timeoutMs,
                                   QString* errorText = nullptr,
                                   const std::atomic<bool>* cancelFlag = nullptr);
ModeInfo setSystemProxyPreference(const QString& address, const QString& mode, int timeoutMs,
                                  QString* errorText = nullptr,
                                  const std::atomic<bool>* cancelFlag = nullptr);
ModeInfo setProxyLANPreference(const QString& address, bool enabled, int timeoutMs,
                               QString* errorText = nullptr,
                               const std::atomic<bool>* cancelFlag = nullptr);
ProxyListenResultInfo setProxyListeners(const QString& address, const QString& socksAddress,
                                        const QString& httpAddress, int timeoutMs,
                                        QString* errorText = nullptr,
                                        const std::atomic<bool>* cancelFlag = nullptr);
KillSwitchInfo fetchKillSwitch(const QString& address, int timeoutMs, QString* errorText = nullptr,
                               const std::atomic<bool>* cancelFlag = nullptr);
KillSwitchInfo setKillSwitchEnabled(const QString& address, bool enabled, int timeoutMs,
                                    QString* errorText = nullptr,
                                    const std::atomic<bool>* cancelFlag = nullptr);
// A 404 without a daemon error body (a daemon older than the route) gives "Velto daemon is too
// old for Kill Switch modes. Update Velto.".
KillSwitchInfo setKillSwitchMode(const QString& address, const QString& mode, int timeoutMs,
                                 QString* errorText = nullptr,
                                 const std::atomic<bool>* cancelFlag = nullptr);
KillSwitchInfo setKillSwitchAllowLAN(const QString& address, bool enabled, int timeoutMs,
                                     QString* errorText = nullptr,
                                     const std::atomic<bool>* cancelFlag = nullptr);

// "transport", "policy", "region" when non-empty, and each split profile when present with at
// least one member set; nothing else of the mode is ever sent. "{}" for a default mode.
QByteArray modeRequestBody(const ModeInfo& mode);
// The members that are set; the two flags only as true.
QJsonObject splitProfileToJson(const SplitProfileInfo& profile);
// {"proxy_listeners":[...]}: "local-socks" then "local-http", each for a non-blank trimmed
// address.
QByteArray proxyListenersRequestBody(const QString& socksAddress, const QString& httpAddress);
ProxyListenResultInfo parseProxyListenResult(const QByteArray& body, QString* errorText);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::ProxyListenResultInfo)
