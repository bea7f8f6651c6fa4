#include "gui/control/traffic_repair.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <optional>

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

// Days from 1970-01-01 to a proleptic Gregorian date.
qint64 daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<qint64>(era) * 146097 + doe - 719468;
}

// The daemon's own form, "YYYY-MM-DDTHH:MM:SS[.fraction]Z" with a valid date and time, read
// without Qt's general parser (a snapshot holds some 300 of them, polled every second); the
// milliseconds rounded as Qt rounds them (into the next second too). Anything else is left to
// Qt.
std::optional<QDateTime> fastUtcTime(QStringView t) {
  auto digits = [&](qsizetype at, qsizetype n, int* out) {
    int v = 0;
    for (qsizetype i = at; i < at + n; ++i) {
      const char16_t c = t[i].unicode();
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  if (t.size() < 20 || t.back() != u'Z' || t[4] != u'-' || t[7] != u'-' || t[10] != u'T' ||
      t[13] != u':' || t[16] != u':') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, sec;
  if (!digits(0, 4, &y) || !digits(5, 2, &mo) || !digits(8, 2, &d) || !digits(11, 2, &h) ||
      !digits(14, 2, &mi) || !digits(17, 2, &sec)) {
    return std::nullopt;
  }
  int msec = 0;
  const qsizetype fraction = t.size() - 21;  // digits between "." and "Z"
  if (fraction >= 0) {
    int value = 0;
    if (t[19] != u'.' || fraction < 1 || fraction > 9 || !digits(20, fraction, &value)) {
      return std::nullopt;
    }
    msec = qRound(value / std::pow(10.0, static_cast<double>(fraction)) * 1000.0);
  } else if (t.size() != 20) {
    return std::nullopt;
  }
  if (y < 1 || !QDate::isValid(y, mo, d) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const qint64 ms = ((daysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60000 + sec * 1000 + msec;
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QDateTime timeField(const QJsonObject& o, JsonKey key) {
  const QJsonValue v = o.value(key.latin1());
  if (!v.isString()) return {};
  const QString text = v.toString();
  if (std::optional<QDateTime> fast = fastUtcTime(text)) return *fast;
  return QDateTime::fromString(text, Qt::ISODateWithMs);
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
