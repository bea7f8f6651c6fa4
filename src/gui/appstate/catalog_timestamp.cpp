/*
 * Reads a date-time text by fixed character positions into UTC seconds plus nanoseconds, and
 * orders two such results. The parse checks the first 19 characters, then an optional fraction,
 * then a zone that must end the text; a mismatch at any stage returns a default record whose valid
 * flag is false. The comparison looks at that flag first and at the times only when both records
 * are valid.
 */
#include "gui/appstate/catalog_timestamp.h"

#include <QDate>

namespace velto::gui {
namespace {

constexpr qint64 kUnixEpochJulianDay = 2440588;  // 1970-01-01

bool digitAt(const QString& text, qsizetype i, int& out) {
  if (i >= text.size()) return false;
  const char16_t c = text.at(i).unicode();
  if (c < u'0' || c > u'9') return false;
  out = c - u'0';
  return true;
}

// Two or four decimal digits starting at i.
bool numberAt(const QString& text, qsizetype i, int width, int& out) {
  out = 0;
  for (int k = 0; k < width; ++k) {
    int d = 0;
    if (!digitAt(text, i + k, d)) return false;
    out = out * 10 + d;
  }
  return true;
}

}  // namespace

CatalogTimestamp parseCatalogTimestamp(const QString& raw) {
  const QString text = raw.trimmed();
  const CatalogTimestamp invalid;
  // The shortest accepted form, "2024-01-01T00:00:00Z", has 20 characters, so the at() calls up to
  // index 19 need no range check of their own.
  if (text.size() < 20) return invalid;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!numberAt(text, 0, 4, year) || text.at(4) != u'-' || !numberAt(text, 5, 2, month) ||
      text.at(7) != u'-' || !numberAt(text, 8, 2, day) ||
      (text.at(10) != u'T' && text.at(10) != u't') || !numberAt(text, 11, 2, hour) ||
      text.at(13) != u':' || !numberAt(text, 14, 2, minute) || text.at(16) != u':' ||
      !numberAt(text, 17, 2, second)) {
    return invalid;
  }
  const QDate date(year, month, day);
  if (year <= 1 || !date.isValid() || hour > 23 || minute > 59 || second > 59) return invalid;
  qsizetype p = 19;
  int nanoseconds = 0;
  if (text.at(p) == u'.') {
    ++p;
    int digits = 0;
    int d = 0;
    while (digitAt(text, p, d)) {
      // Digits after the ninth are stepped over but not added, which truncates the fraction and
      // keeps the value within an int. A shorter one is padded below: ".25" reads as 25 and ends
      // as 250000000.
      if (digits < 9) nanoseconds = nanoseconds * 10 + d;
      ++digits;
      ++p;
    }
    if (digits == 0) return invalid;
    for (int k = digits; k < 9; ++k) nanoseconds *= 10;
  }
  if (p >= text.size()) return invalid;
  qint64 offset = 0;
  const QChar zone = text.at(p);
  if (zone == u'Z' || zone == u'z') {
    if (p != text.size() - 1) return invalid;
  } else if (zone == u'+' || zone == u'-') {
    int oh = 0, om = 0;
    if (text.size() != p + 6 || !numberAt(text, p + 1, 2, oh) || text.at(p + 3) != u':' ||
        !numberAt(text, p + 4, 2, om) || oh > 23 || om > 59) {
      return invalid;
    }
    offset = oh * 3600 + om * 60;
    if (zone == u'-') offset = -offset;
  } else {
    return invalid;
  }
  CatalogTimestamp out;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 02:00:00+02:00 gives
  // the same seconds as 00:00:00Z on that day.
  out.seconds = (date.toJulianDay() - kUnixEpochJulianDay) * 86400 + hour * 3600 + minute * 60 +
                second - offset;
  out.nanoseconds = nanoseconds;
  out.valid = true;
  return out;
}

int compareCatalogTimestamps(const CatalogTimestamp& a, const CatalogTimestamp& b) {
  if (a.valid != b.valid) return a.valid ? 1 : -1;
  if (!a.valid) return 0;
  if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
  if (a.nanoseconds != b.nanoseconds) return a.nanoseconds < b.nanoseconds ? -1 : 1;
  return 0;
}

}  // namespace velto::gui
