// The catalog stamp reader over any text: nothing is read outside it, and every stamp it accepts,
// formatted back (in UTC, or with a whole-day-minus-a-minute offset where UTC leaves the four-digit
// years), reads as an equal stamp.
#include <QDate>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gui/appstate/catalog_timestamp.h"

namespace {

QString format(const velto::gui::CatalogTimestamp& t, int offsetMinutes) {
  const int64_t local = t.seconds + offsetMinutes * 60;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const QDate date = QDate::fromJulianDay(days + 2440588);  // 2440588: 1970-01-01
  char zone[8] = "Z";
  if (offsetMinutes != 0) {
    const int a = std::abs(offsetMinutes);
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  }
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02d-%02dT%02lld:%02lld:%02lld.%09d%s",
                static_cast<long long>(date.year()), date.month(), date.day(),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60), t.nanoseconds, zone);
  return QString::fromLatin1(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const velto::gui::CatalogTimestamp t = velto::gui::parseCatalogTimestamp(text);
  if (!t.valid) return 0;
  if (t.nanoseconds < 0 || t.nanoseconds > 999999999) std::abort();
  // Where UTC falls in year 1 or past 9999, an offset brings the local time back into range.
  constexpr int64_t kYear2 = -62104060800;      // 0002-01-01T00:00:00Z
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  const int offset = t.seconds < kYear2 ? 1439 : t.seconds >= kYear10000 ? -1439 : 0;
  const velto::gui::CatalogTimestamp again = velto::gui::parseCatalogTimestamp(format(t, offset));
  if (!(again == t)) std::abort();
  return 0;
}
