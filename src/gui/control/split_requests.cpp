#include "gui/control/split_requests.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "gui/control/json_fields.h"
#include "gui/control/route_request.h"

namespace velto::gui::ControlClient {

QByteArray splitDNSLocalBody(const QStringList& servers) {
  QJsonArray list;
  for (const QString& s : servers) {
    const QString server = s.trimmed();
    if (!server.isEmpty()) list.append(server);
  }
  return QJsonDocument(QJsonObject{{"local_direct_dns", list}}).toJson(QJsonDocument::Compact);
}

QByteArray splitRuleImportBody(const QString& kind, const QString& content) {
  return QJsonDocument(QJsonObject{{"kind", kind.trimmed()}, {"content", content}})
      .toJson(QJsonDocument::Compact);
}

SplitDNSInfo parseSplitDNSInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid split DNS JSON"));
  if (!o) return {};
  const QJsonObject config = jsonObjectField(*o, "config");
  const QJsonObject effective = jsonObjectField(*o, "effective");
  return {.valid = true,
          .path = jsonStringField(*o, "path"),
          .configuredPolicy = jsonStringField(config, "policy"),
          .configuredLocalDNS = jsonStringListField(config, "local_direct_dns"),
          .effectivePolicy = jsonStringField(effective, "policy"),
          .effectiveLocalDNS = jsonStringListField(effective, "local_direct_dns"),
          .localDNSSource = jsonStringField(effective, "local_dns_source"),
          .autoCNDefault = jsonBoolField(effective, "auto_cn_default"),
          .fakeIPEnabled = jsonBoolField(config, "fake_ip_enabled"),
          .changed = jsonBoolField(*o, "changed"),
          .runtimeReloaded = jsonBoolField(*o, "runtime_reloaded"),
          .runtimeWarning = jsonStringField(*o, "runtime_warning")};
}

SplitRulesInfo parseSplitRulesInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid split rules JSON"));
  if (!o) return {};
  SplitRulesInfo r;
  r.valid = true;
  r.dir = jsonStringField(*o, "dir");
  const QJsonObject files = jsonObjectField(*o, "files");
  for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
    if (it.value().isString()) r.files.insert(it.key(), it.value().toString());
  }
  const QJsonObject rules = jsonObjectField(*o, "rules");
  for (auto it = rules.constBegin(); it != rules.constEnd(); ++it) {
    r.rules.insert(it.key(), jsonStringListValue(it.value()));
  }
  return r;
}

SplitRuleMutationInfo parseSplitRuleMutationInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid split rule mutation JSON"));
  if (!o) return {};
  return {.valid = true,
          .kind = jsonStringField(*o, "kind"),
          .changed = jsonBoolField(*o, "changed"),
          .count = jsonIntField(*o, "count"),
          .file = jsonStringField(*o, "file"),
          .runtimeReloaded = jsonBoolField(*o, "runtime_reloaded")};
}

SplitDNSInfo fetchSplitDNS(const QString& address, int timeoutMs, QString* errorText,
                           const std::atomic<bool>* cancelFlag) {
  return decodedRequest<SplitDNSInfo>(address, "GET", "/v1/split/dns", {}, timeoutMs, errorText,
                                      cancelFlag, parseSplitDNSInfo);
}

SplitDNSInfo setSplitDNSLocal(const QString& address, const QStringList& servers, int timeoutMs,
                              QString* errorText, const std::atomic<bool>* cancelFlag) {
  return decodedRequest<SplitDNSInfo>(address, "POST", "/v1/split/dns/local",
                                      splitDNSLocalBody(servers), timeoutMs, errorText, cancelFlag,
                                      parseSplitDNSInfo);
}

SplitDNSInfo clearSplitDNSLocal(const QString& address, int timeoutMs, QString* errorText,
                                const std::atomic<bool>* cancelFlag) {
  return decodedRequest<SplitDNSInfo>(address, "DELETE", "/v1/split/dns/local", {}, timeoutMs,
                                      errorText, cancelFlag, parseSplitDNSInfo);
}

SplitDNSInfo setSplitDNSPolicy(const QString& address, const QString& policy, int timeoutMs,
                               QString* errorText, const std::atomic<bool>* cancelFlag) {
  return decodedRequest<SplitDNSInfo>(address, "POST", "/v1/split/dns/policy",
                                      jsonStringBody("policy", policy.trimmed()), timeoutMs,
                                      errorText, cancelFlag, parseSplitDNSInfo);
}

SplitDNSInfo resetSplitDNS(const QString& address, int timeoutMs, QString* errorText,
                           const std::atomic<bool>* cancelFlag) {
  return decodedRequest<SplitDNSInfo>(address, "POST", "/v1/split/dns/reset", "{}", timeoutMs,
                                      errorText, cancelFlag, parseSplitDNSInfo);
}

SplitRulesInfo fetchSplitRules(const QString& address, const QString& kind, int timeoutMs,
                               QString* errorText, const std::atomic<bool>* cancelFlag) {
  QString path = QStringLiteral("/v1/split/rules");
  const QString k = kind.trimmed();
  if (!k.isEmpty()) path += QStringLiteral("?kind=") + k;
  return decodedRequest<SplitRulesInfo>(address, "GET", path, {}, timeoutMs, errorText, cancelFlag,
                                        parseSplitRulesInfo);
}

SplitRuleMutationInfo importSplitRules(const QString& address, const QString& kind,
                                       const QString& content, int timeoutMs, QString* errorText,
                                       const std::atomic<bool>* cancelFlag) {
  return decodedRequest<SplitRuleMutationInfo>(address, "POST", "/v1/split/rules/import",
                                               splitRuleImportBody(kind, content), timeoutMs,
                                               errorText, cancelFlag, parseSplitRuleMutationInfo);
}

}  // namespace velto::gui::ControlClient
