#include "gui/control/mode_requests.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include "gui/control/errors.h"
#include "gui/control/json_fields.h"
#include "gui/control/route_request.h"
#include "gui/control/transport.h"

namespace velto::gui::ControlClient {
namespace {

ModeInfo modeRequest(const QString& address, const QString& path, const QByteArray& body,
                     int timeoutMs, QString* errorText, const std::atomic<bool>* cancelFlag) {
  return decodedRequest<ModeInfo>(address, "POST", path, body, timeoutMs, errorText, cancelFlag,
                                  parseModeInfo);
}

bool profileSet(const SplitProfileInfo& p) {
  return p.present &&
         (!p.defaultRoute.isEmpty() || !p.directRegions.isEmpty() || !p.proxyRegions.isEmpty() ||
          p.gfwList || !p.lanRouting.isEmpty() || p.customRules);
}

// A JSON object whose "error" is a string that is not blank.
bool daemonErrorBody(const QByteArray& body) {
  const QJsonValue e = QJsonDocument::fromJson(body).object().value(QLatin1String("error"));
  return e.isString() && !e.toString().trimmed().isEmpty();
}

}  // namespace

QJsonObject splitProfileToJson(const SplitProfileInfo& p) {
  QJsonObject o;
  if (!p.defaultRoute.isEmpty()) o.insert(QLatin1String("default_route"), p.defaultRoute);
  if (!p.directRegions.isEmpty()) {
    o.insert(QLatin1String("direct_regions"), QJsonArray::fromStringList(p.directRegions));
  }
  if (!p.proxyRegions.isEmpty()) {
    o.insert(QLatin1String("proxy_regions"), QJsonArray::fromStringList(p.proxyRegions));
  }
  if (p.gfwList) o.insert(QLatin1String("gfwlist"), true);
  if (!p.lanRouting.isEmpty()) o.insert(QLatin1String("lan_routing"), p.lanRouting);
  if (p.customRules) o.insert(QLatin1String("custom_rules"), true);
  return o;
}

QByteArray modeRequestBody(const ModeInfo& mode) {
  QJsonObject o;
  if (!mode.transport.isEmpty()) o.insert(QLatin1String("transport"), mode.transport);
  if (!mode.policy.isEmpty()) o.insert(QLatin1String("policy"), mode.policy);
  if (!mode.region.isEmpty()) o.insert(QLatin1String("region"), mode.region);
  if (profileSet(mode.splitProfile)) {
    o.insert(QLatin1String("split_profile"), splitProfileToJson(mode.splitProfile));
  }
  if (profileSet(mode.proxySplitProfile)) {
    o.insert(QLatin1String("proxy_split_profile"), splitProfileToJson(mode.proxySplitProfile));
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray proxyListenersRequestBody(const QString& socksAddress, const QString& httpAddress) {
  QJsonArray listeners;
  const QString socks = socksAddress.trimmed();
  const QString http = httpAddress.trimmed();
  if (!socks.isEmpty()) {
    listeners.append(
        QJsonObject{{"name", "local-socks"}, {"scheme", "socks5"}, {"address", socks}});
  }
  if (!http.isEmpty()) {
    listeners.append(QJsonObject{{"name", "local-http"}, {"scheme", "http"}, {"address", http}});
  }
  return QJsonDocument(QJsonObject{{"proxy_listeners", listeners}}).toJson(QJsonDocument::Compact);
}

ProxyListenResultInfo parseProxyListenResult(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid proxy listen JSON"));
  if (!o) return {};
  ProxyListenResultInfo r;
  r.valid = true;
  r.appliesOnReconnect = jsonBoolField(*o, "applies_on_reconnect");
  const QJsonArray listeners = o->value(QLatin1String("proxy_listeners")).toArray();
  for (const QJsonValue& v : listeners) {
    if (v.isObject()) r.proxyListeners.append(proxyListenerFromJson(v.toObject()));
  }
  return r;
}

ModeInfo setMode(const QString& address, const ModeInfo& mode, int timeoutMs, QString* errorText,
                 const std::atomic<bool>* cancelFlag) {
  return modeRequest(address, "/v1/mode", modeRequestBody(mode), timeoutMs, errorText, cancelFlag);
}

ModeInfo setLocalNetworkPreference(const QString& address, const QString& mode, int timeoutMs,
                                   QString* errorText, const std::atomic<bool>* cancelFlag) {
  return modeRequest(address, "/v1/local-network", jsonStringBody("value", mode), timeoutMs,
                     errorText, cancelFlag);
}

ModeInfo setSystemProxyPreference(const QString& address, const QString& mode, int timeoutMs,
                                  QString* errorText, const std::atomic<bool>* cancelFlag) {
  return modeRequest(address, "/v1/proxy/system-proxy", jsonStringBody("value", mode), timeoutMs,
                     errorText, cancelFlag);
}

ModeInfo setProxyLANPreference(const QString& address, bool enabled, int timeoutMs,
                               QString* errorText, const std::atomic<bool>* cancelFlag) {
  return modeRequest(
      address, "/v1/proxy/proxy-lan",
      jsonStringBody("value", enabled ? QStringLiteral("on") : QStringLiteral("off")), timeoutMs,
      errorText, cancelFlag);
}

ProxyListenResultInfo setProxyListeners(const QString& address, const QString& socksAddress,
                                        const QString& httpAddress, int timeoutMs,
                                        QString* errorText, const std::atomic<bool>* cancelFlag) {
  return decodedRequest<ProxyListenResultInfo>(
      address, "POST", "/v1/proxy/listen", proxyListenersRequestBody(socksAddress, httpAddress),
      timeoutMs, errorText, cancelFlag, parseProxyListenResult);
}

KillSwitchInfo fetchKillSwitch(const QString& address, int timeoutMs, QString* errorText,
                               const std::atomic<bool>* cancelFlag) {
  return decodedRequest<KillSwitchInfo>(address, "GET", "/v1/kill-switch", {}, timeoutMs, errorText,
                                        cancelFlag, parseKillSwitch);
}

KillSwitchInfo setKillSwitchEnabled(const QString& address, bool enabled, int timeoutMs,
                                    QString* errorText, const std::atomic<bool>* cancelFlag) {
  return decodedRequest<KillSwitchInfo>(address, "POST", "/v1/kill-switch",
                                        jsonBoolBody("enabled", enabled), timeoutMs, errorText,
                                        cancelFlag, parseKillSwitch);
}

KillSwitchInfo setKillSwitchMode(const QString& address, const QString& mode, int timeoutMs,
                                 QString* errorText, const std::atomic<bool>* cancelFlag) {
  const ControlReply r =
      sendRequest(address, "POST", "/v1/kill-switch/mode", jsonStringBody("mode", mode), timeoutMs,
                  errorText, cancelFlag);
  if (isSuccess(r)) return parseKillSwitch(r.body, errorText);
  if (r.status == 404 && !daemonErrorBody(r.body)) {
    if (errorText != nullptr) {
      *errorText = QCoreApplication::translate(
          "ControlClient", "Velto daemon is too old for Kill Switch modes. Update Velto.");
    }
    return {};
  }
  requestFailureMessage(r, errorText);
  return {};
}

KillSwitchInfo setKillSwitchAllowLAN(const QString& address, bool enabled, int timeoutMs,
                                     QString* errorText, const std::atomic<bool>* cancelFlag) {
  return decodedRequest<KillSwitchInfo>(address, "POST", "/v1/kill-switch/allow-lan",
                                        jsonBoolBody("enabled", enabled), timeoutMs, errorText,
                                        cancelFlag, parseKillSwitch);
}

}  // namespace velto::gui::ControlClient
