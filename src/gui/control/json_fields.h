// The JSON readers every decoder of the control client uses, and the request bodies it builds.
// The readers never fail: a missing member or one of another JSON type gives the empty value.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace velto::gui::ControlClient {

// The member when it is an object, else an empty object.
QJsonObject jsonObjectField(const QJsonObject& object, const QString& key);
// The member when it is a string, else an empty text.
QString jsonStringField(const QJsonObject& object, const QString& key);
// The string elements of an array member in order (others skipped), else an empty list.
QStringList jsonStringListField(const QJsonObject& object, const QString& key);

// True only for JSON true.
bool jsonBoolField(const QJsonObject& object, const QString& key);
// A whole JSON number within the signed 32-bit range, else fallback (a fraction, a quoted
// number, one out of range, another type, a missing member).
int jsonIntField(const QJsonObject& object, const QString& key, int fallback = 0);
// An id that the daemon writes as a string or a number: a string unchanged, a number as the
// decimal text of its 64-bit whole value ("0" when it has a fraction or does not fit), else empty.
QString jsonIdText(const QJsonValue& value);

// Compact JSON of an object with the one member key.
QByteArray jsonStringBody(const QString& key, const QString& text);
QByteArray jsonBoolBody(const QString& key, bool flag);

}  // namespace velto::gui::ControlClient
