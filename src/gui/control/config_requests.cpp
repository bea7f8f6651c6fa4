#include "gui/control/config_requests.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "gui/control/json_fields.h"
#include "gui/control/route_request.h"

namespace velto::gui::ControlClient {

ConfigPaths parseConfigPaths(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid config path JSON"));
  if (!o) return {};
  return {.valid = true,
          .configDir = jsonStringField(*o, "ConfigDir"),
          .runtimeDir = jsonStringField(*o, "RuntimeDir"),
          .logDir = jsonStringField(*o, "LogDir"),
          .stateFile = jsonStringField(*o, "StateFile"),
          .credentialsKeyFile = jsonStringField(*o, "CredentialsKeyFile"),
          .historyFile = jsonStringField(*o, "HistoryFile"),
          .profilesDir = jsonStringField(*o, "ProfilesDir"),
          .socketPath = jsonStringField(*o, "SocketPath"),
          .pidFile = jsonStringField(*o, "PIDFile"),
          .controlAddr = jsonStringField(*o, "ControlAddr")};
}

APIURLConfigInfo parseAPIURLConfigInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid API URL config JSON"));
  if (!o) return {};
  return {.valid = true,
          .apiURL = jsonStringField(*o, "api_url"),
          .validated = jsonBoolField(*o, "validated")};
}

AutoConnectConfigInfo parseAutoConnectConfigInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid auto-connect config JSON"));
  if (!o) return {};
  return {.valid = true,
          .autoConnect = jsonStringField(*o, "auto_connect"),
          .reconnectSource = jsonStringField(*o, "reconnect_source"),
          .reconnectTarget = jsonStringField(*o, "reconnect_target")};
}

LanguageConfigInfo parseLanguageConfigInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid language config JSON"));
  if (!o) return {};
  LanguageConfigInfo l;
  l.valid = true;
  l.source = jsonStringField(*o, "source");
  l.language = jsonStringField(*o, "language");
  l.effectiveLanguage = jsonStringField(*o, "effective_language");
  const QJsonArray options = o->value(QLatin1String("supported_languages")).toArray();
  for (const QJsonValue& v : options) {
    if (!v.isObject()) continue;
    const QJsonObject option = v.toObject();
    LanguageOption entry{.code = jsonStringField(option, "code").trimmed(),
                         .name = jsonStringField(option, "name").trimmed()};
    if (!entry.code.isEmpty()) l.supportedLanguages.append(entry);
  }
  return l;
}

QByteArray languageRequestBody(const QString& source, const QString& language,
                               const QString& ifSource) {
  QJsonObject o{{"source", source.trimmed()}};
  if (!language.trimmed().isEmpty()) o.insert(QLatin1String("language"), language.trimmed());
  if (!ifSource.trimmed().isEmpty()) o.insert(QLatin1String("if_source"), ifSource.trimmed());
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

ConfigPaths fetchConfigPaths(const QString& address, int timeoutMs, QString* errorText,
                             const std::atomic<bool>* cancelFlag) {
  return decodedRequest<ConfigPaths>(address, "GET", "/v1/config/path", {}, timeoutMs, errorText,
                                     cancelFlag, parseConfigPaths);
}

APIURLConfigInfo fetchAPIURLConfig(const QString& address, int timeoutMs, QString* errorText,
                                   const std::atomic<bool>* cancelFlag) {
  return decodedRequest<APIURLConfigInfo>(address, "GET", "/v1/config/api-url", {}, timeoutMs,
                                          errorText, cancelFlag, parseAPIURLConfigInfo);
}

APIURLConfigInfo setAPIURL(const QString& address, const QString& apiURL, int timeoutMs,
                           QString* errorText, const std::atomic<bool>* cancelFlag) {
  return decodedRequest<APIURLConfigInfo>(address, "POST", "/v1/config/api-url",
                                          jsonStringBody("api_url", apiURL), timeoutMs, errorText,
                                          cancelFlag, parseAPIURLConfigInfo);
}

APIURLConfigInfo resetAPIURL(const QString& address, int timeoutMs, QString* errorText,
                             const std::atomic<bool>* cancelFlag) {
  return decodedRequest<APIURLConfigInfo>(address, "DELETE", "/v1/config/api-url", {}, timeoutMs,
                                          errorText, cancelFlag, parseAPIURLConfigInfo);
}

AutoConnectConfigInfo setAutoConnectPreference(const QString& address, const QString& value,
                                               int timeoutMs, QString* errorText,
                                               const std::atomic<bool>* cancelFlag) {
  return decodedRequest<AutoConnectConfigInfo>(address, "POST", "/v1/config/auto-connect",
                                               jsonStringBody("auto_connect", value), timeoutMs,
                                               errorText, cancelFlag, parseAutoConnectConfigInfo);
}

LanguageConfigInfo fetchLanguageConfig(const QString& address, int timeoutMs, QString* errorText,
                                       const std::atomic<bool>* cancelFlag) {
  return decodedRequest<LanguageConfigInfo>(address, "GET", "/v1/config/language", {}, timeoutMs,
                                            errorText, cancelFlag, parseLanguageConfigInfo);
}

LanguageConfigInfo setLanguage(const QString& address, const QString& source,
                               const QString& language, int timeoutMs, QString* errorText,
                               const std::atomic<bool>* cancelFlag) {
  return setLanguageIfSource(address, source, language, QString(), timeoutMs, errorText,
                             cancelFlag);
}

LanguageConfigInfo setLanguageIfSource(const QString& address, const QString& source,
                                       const QString& language, const QString& ifSource,
                                       int timeoutMs, QString* errorText,
                                       const std::atomic<bool>* cancelFlag) {
  return decodedRequest<LanguageConfigInfo>(
      address, "POST", "/v1/config/language", languageRequestBody(source, language, ifSource),
      timeoutMs, errorText, cancelFlag, parseLanguageConfigInfo);
}

}  // namespace velto::gui::ControlClient
