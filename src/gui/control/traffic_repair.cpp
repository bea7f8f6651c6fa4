#include "gui/control/traffic_repair.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include "gui/control/errors.h"
#include "gui/control/json_fields.h"
#include "gui/control/transport.h"

namespace velto::gui::ControlClient {
namespace {

// A whole number of at least 1 within 64 bits; 0 for anything else.
qint64 byteCount(const QJsonValue& v) {
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
  if (!std::isfinite(d) || std::trunc(d) != d || d < 1 || d >= 9223372036854775808.0) return 0;
  return static_cast<qint64>(d);
}

QDateTime timeField(const QJsonObject& o, JsonKey key) {
  const QJsonValue v = o.value(key.latin1());
  if (!v.isString()) return {};
  return QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
}

double rateField(const QJsonObject& o, JsonKey key) {
  const QJsonValue v = o.value(key.latin1());
  return v.isDouble() ? v.toDouble() : 0;
}

bool acceptableRate(double r) { return std::isfinite(r) && r >= 0; }

}  // namespace

TrafficInfo invalidTrafficInfo(QString* errorText) {
  if (errorText != nullptr) *errorText = QStringLiteral("Invalid traffic response");
  return {};
}

TrafficInfo parseTrafficInfo(const QByteArray& body, QString* errorText) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (!doc.isObject()) return invalidTrafficInfo(errorText);
  const QJsonObject o = doc.object();
  const QJsonValue available = o.value(QLatin1String("available"));
  if (!available.isBool()) return invalidTrafficInfo(errorText);
  if (!available.toBool()) return {};
  TrafficInfo t;
  t.available = true;
  t.session = jsonStringField(o, "session");
  t.unit = jsonStringField(o, "unit");
  t.uploaded = byteCount(o.value(QLatin1String("uploaded")));
  t.downloaded = byteCount(o.value(QLatin1String("downloaded")));
  t.sampled_at = timeField(o, "sampled_at");
  const QJsonValue samples = o.value(QLatin1String("samples"));
  if (!samples.isUndefined()) {
    if (!samples.isArray()) return invalidTrafficInfo(errorText);
    const QJsonArray array = samples.toArray();
    t.samples.reserve(array.size());
    for (const QJsonValue& e : array) {
      const QJsonObject s = e.toObject();
      TrafficSample sample;
      sample.at = timeField(s, "at");
      sample.upload_bps = rateField(s, "upload_bps");
      sample.download_bps = rateField(s, "download_bps");
      sample.valid = jsonBoolField(s, "valid");
      if (!sample.at.isValid() || !acceptableRate(sample.upload_bps) ||
          !acceptableRate(sample.download_bps)) {
        return invalidTrafficInfo(errorText);
      }
      t.samples.append(sample);
    }
  }
  if (!t.sampled_at.isValid() || t.session.isEmpty() ||
      (t.unit != QLatin1String("payload") && t.unit != QLatin1String("inner_ip"))) {
    return invalidTrafficInfo(errorText);
  }
  return t;
}

TrafficInfo fetchTraffic(const QString& address, int timeoutMs, QString* errorText,
                         const std::atomic<bool>* cancelFlag) {
  const ControlReply r =
      sendRequest(address, "GET", "/v1/traffic", {}, timeoutMs, errorText, cancelFlag);
  if (!isSuccess(r)) {
    requestFailureMessage(r, errorText);
    return {};
  }
  return parseTrafficInfo(r.body, errorText);
}

RepairResultInfo repairDiagnostics(const QString& address, int timeoutMs, QString* errorText,
                                   const std::atomic<bool>* cancelFlag) {
  struct Step {
    const char* path;
    QByteArray body;
  };
  const Step steps[] = {
      {"/v1/kill-switch/repair", "{}"},
      {"/v1/proxy/repair", jsonBoolBody("force", false)},
      {"/v1/vpn/repair", "{}"},
  };
  QStringList lines;
  for (const Step& step : steps) {
    const QString path = QLatin1String(step.path);
    const ControlReply r =
        sendRequest(address, "POST", path, step.body, timeoutMs, errorText, cancelFlag);
    if (!isSuccess(r)) {
      requestFailureMessage(r, errorText);
      return {};
    }
    const QJsonObject o = QJsonDocument::fromJson(r.body).object();
    QStringList parts;
    for (JsonKey key : {JsonKey("result"), JsonKey("state"), JsonKey("reason")}) {
      const QString part = jsonStringField(o, key);
      if (!part.isEmpty()) parts.append(part);
    }
    // The label is the path's next-to-last segment.
    const QString label = path.section('/', -2, -2);
    lines.append(QStringLiteral("%1: %2").arg(
        label, parts.isEmpty() ? QStringLiteral("ok") : parts.join(' ')));
  }
  return {.ok = true, .message = lines.join(QStringLiteral("; "))};
}

}  // namespace velto::gui::ControlClient
