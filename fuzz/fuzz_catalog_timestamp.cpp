// The catalog stamp reader over any text: nothing is read outside it, and every stamp it accepts,
// formatted back (in UTC, or with a whole-day-minus-a-minute offset where UTC leaves the four-digit
// years), reads as an equal stamp.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gui/appstate/catalog_timestamp.h"

namespace {

// Proleptic Gregorian date of days since 1970-01-01 (Howard Hinnant's civil algorithm).
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

QString format(const velto::gui::CatalogTimestamp& t, int offsetMinutes) {
  const int64_t local = t.seconds + offsetMinutes * 60;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y = 0;
  int m = 0, d = 0;
  civilFromDays(days, y, m, d);
  char zone[8] = "Z";
  if (offsetMinutes != 0) {
    const int a = std::abs(offsetMinutes);
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  }
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02d-%02dT%02lld:%02lld:%02lld.%09d%s",
                static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                t.nanoseconds, zone);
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
