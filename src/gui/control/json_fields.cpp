#include "gui/control/json_fields.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

namespace velto::gui::ControlClient {

std::optional<QJsonObject> jsonBodyObject(const QByteArray& body, QString* errorText,
                                          QLatin1String invalidText) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (!doc.isObject()) {
    if (errorText != nullptr) *errorText = invalidText;
    return std::nullopt;
  }
  return doc.object();
}

QJsonObject jsonObjectField(const QJsonObject& object, JsonKey key) {
  const QJsonValue v = object.value(key.latin1());
  return v.isObject() ? v.toObject() : QJsonObject();
}

QString jsonStringField(const QJsonObject& object, JsonKey key) {
  const QJsonValue v = object.value(key.latin1());
  return v.isString() ? v.toString() : QString();
}

QStringList jsonStringListField(const QJsonObject& object, JsonKey key) {
  return jsonStringListValue(object.value(key.latin1()));
}

QStringList jsonStringListValue(const QJsonValue& v) {
  QStringList out;
  if (!v.isArray()) return out;
  // Const: iterating a shared array through its non-const begin() would copy it whole.
  const QJsonArray array = v.toArray();
  out.reserve(array.size());
  for (const QJsonValue& e : array) {
    if (e.isString()) out.append(e.toString());
  }
  return out;
}

bool jsonBoolField(const QJsonObject& object, JsonKey key) {
  const QJsonValue v = object.value(key.latin1());
  return v.isBool() && v.toBool();
}

int jsonIntField(const QJsonObject& object, JsonKey key, int fallback) {
  return jsonIntValue(object.value(key.latin1()), fallback);
}

int jsonIntValue(const QJsonValue& v, int fallback) {
  if (!v.isDouble()) return fallback;
  const qint64 whole = v.toInteger(std::numeric_limits<qint64>::min());
  if (whole == std::numeric_limits<qint64>::min() || whole < std::numeric_limits<int>::min() ||
      whole > std::numeric_limits<int>::max()) {
    return fallback;
  }
  return static_cast<int>(whole);
}

QString jsonIdText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (!value.isDouble()) return QString();
  return QString::number(value.toInteger(0));
}

QByteArray jsonStringBody(JsonKey key, const QString& text) {
  return QJsonDocument(QJsonObject{{key.latin1(), text}}).toJson(QJsonDocument::Compact);
}

QByteArray jsonBoolBody(JsonKey key, bool flag) {
  return QJsonDocument(QJsonObject{{key.latin1(), flag}}).toJson(QJsonDocument::Compact);
}

}  // namespace velto::gui::ControlClient
