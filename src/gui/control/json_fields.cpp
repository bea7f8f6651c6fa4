#include "gui/control/json_fields.h"

#include <QJsonArray>
#include <QJsonDocument>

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

QByteArray jsonStringBody(const QString& key, const QString& text) {
  return QJsonDocument(QJsonObject{{key, text}}).toJson(QJsonDocument::Compact);
}

QByteArray jsonBoolBody(const QString& key, bool flag) {
  return QJsonDocument(QJsonObject{{key, flag}}).toJson(QJsonDocument::Compact);
}

}  // namespace velto::gui::ControlClient
