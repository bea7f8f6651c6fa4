#include "gui/control/json_fields.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

namespace velto::gui::ControlClient {

namespace {

// A whole number read with the smallest 64-bit value as its fallback (a fraction or a number
// out of that range), kept when it fits an int.
int wholeInt(qint64 whole, int fallback) {
  if (whole == std::numeric_limits<qint64>::min() || whole < std::numeric_limits<int>::min() ||
      whole > std::numeric_limits<int>::max()) {
    return fallback;
  }
  return static_cast<int>(whole);
}

// The member read where the object holds it: a QJsonValue made for every member read would take
// and drop a reference to the object's storage each time (some sixty per status record).
std::optional<QJsonValueConstRef> member(const QJsonObject& object, JsonKey key) {
  const auto it = object.constFind(key.latin1());
  if (it == object.constEnd()) return std::nullopt;
  return *it;
}

}  // namespace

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
  const auto v = member(object, key);
  return v && v->isObject() ? v->toObject() : QJsonObject();
}

QString jsonStringField(const QJsonObject& object, JsonKey key) {
  const auto v = member(object, key);
  return v && v->isString() ? v->toString() : QString();
}

QStringList jsonStringListField(const QJsonObject& object, JsonKey key) {
  const auto v = member(object, key);
  if (!v || !v->isArray()) return {};
  return jsonStringList(v->toArray());
}

QStringList jsonStringListValue(const QJsonValue& v) {
  if (!v.isArray()) return {};
  return jsonStringList(v.toArray());
}

QStringList jsonStringList(const QJsonArray& array) {
  QStringList out;
  out.reserve(array.size());
  // Const iteration (a shared array's non-const begin() would copy it whole), each element a
  // reference into the array rather than a QJsonValue copy.
  for (const QJsonValueConstRef e : array) {
    if (e.isString()) out.append(e.toString());
  }
  return out;
}

bool jsonBoolField(const QJsonObject& object, JsonKey key) {
  const auto v = member(object, key);
  return v && v->isBool() && v->toBool();
}

int jsonIntField(const QJsonObject& object, JsonKey key, int fallback) {
  const auto v = member(object, key);
  if (!v || !v->isDouble()) return fallback;
  return wholeInt(v->toInteger(std::numeric_limits<qint64>::min()), fallback);
}

int jsonIntValue(const QJsonValue& v, int fallback) {
  if (!v.isDouble()) return fallback;
  return wholeInt(v.toInteger(std::numeric_limits<qint64>::min()), fallback);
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
