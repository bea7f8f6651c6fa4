// The JSON readers every decoder of the control client uses, and the request bodies it builds.
// The readers never fail: a missing member or one of another JSON type gives the empty value.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace velto::gui::ControlClient {

// A member name: the literal a decoder passes, looked up as Latin-1 without making a QString at
// every read (a status record reads some sixty members).
class JsonKey {
 public:
  template <qsizetype N>
  constexpr JsonKey(const char (&name)[N]) : name_(name, N - 1) {}  // NOLINT: literals
  explicit JsonKey(QLatin1String name) : name_(name) {}
  QLatin1String latin1() const { return name_; }

 private:
  QLatin1String name_;
};

// A reply body that is a JSON object; otherwise nullopt, and invalidText (the decoder's own,
// such as "invalid status JSON") written into errorText when it is given.
std::optional<QJsonObject> jsonBodyObject(const QByteArray& body, QString* errorText,
                                          QLatin1String invalidText);

// The member when it is an object, else an empty object.
QJsonObject jsonObjectField(const QJsonObject& object, JsonKey key);
// The member when it is a string, else an empty text.
QString jsonStringField(const QJsonObject& object, JsonKey key);
// The string elements of an array member in order (others skipped), else an empty list.
QStringList jsonStringListField(const QJsonObject& object, JsonKey key);

// True only for JSON true.
bool jsonBoolField(const QJsonObject& object, JsonKey key);
// A whole JSON number within the signed 32-bit range, else fallback (a fraction, a quoted
// number, one out of range, another type, a missing member).
int jsonIntField(const QJsonObject& object, JsonKey key, int fallback = 0);
// The same readers of a member already looked up, for a decoder that tests it first.
QStringList jsonStringListValue(const QJsonValue& value);
// The string elements of an array in order (others skipped).
QStringList jsonStringList(const QJsonArray& array);
int jsonIntValue(const QJsonValue& value, int fallback = 0);
// An id that the daemon writes as a string or a number: a string unchanged, a number as the
// decimal text of its 64-bit whole value ("0" when it has a fraction or does not fit), else empty.
QString jsonIdText(const QJsonValue& value);

// Compact JSON of an object with the one member key.
QByteArray jsonStringBody(JsonKey key, const QString& text);
QByteArray jsonBoolBody(JsonKey key, bool flag);

}  // namespace velto::gui::ControlClient
