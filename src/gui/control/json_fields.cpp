#include "gui/control/json_fields.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

namespace velto::gui::ControlClient {

QJsonObject jsonObjectField(const QJsonObject& object, const QString& key) {
  const QJsonValue v = object.value(key);
  return v.isObject() ? v.toObject() : QJsonObject();
}

QString jsonStringField(const QJsonObject& object, const QString& key) {
  const QJsonValue v = object.value(key);
  return v.isString() ? v.toString() : QString();
}

QStringList jsonStringListField(const QJsonObject& object, const QString& key) {
  QStringList out;
  const QJsonValue v = object.value(key);
  if (!v.isArray()) return out;
  for (const QJsonValue& e : v.toArray()) {
    if (e.isString()) out.append(e.toString());
  }
  return out;
}

bool jsonBoolField(const QJsonObject& object, const QString& key) {
  const QJsonValue v = object.value(key);
  return v.isBool() && v.toBool();
}

int jsonIntField(const QJsonObject& object, const QString& key, int fallback) {
  const QJsonValue v = object.value(key);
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

QByteArray jsonStringBody(const QString& key, const QString& text) {
  return QJsonDocument(QJsonObject{{key, text}}).toJson(QJsonDocument::Compact);
}

QByteArray jsonBoolBody(const QString& key, bool flag) {
  return QJsonDocument(QJsonObject{{key, flag}}).toJson(QJsonDocument::Compact);
}

}  // namespace velto::gui::ControlClient
