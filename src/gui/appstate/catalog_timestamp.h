// The last_updated stamps of the catalog answers: an RFC 3339 date-time read strictly enough
// that two answers can be ordered, and their comparison. Pure functions of any thread.
#pragma once

#include <QString>
#include <QtGlobal>

namespace velto::gui {

struct CatalogTimestamp {
  qint64 seconds = 0;   // since the Unix epoch, UTC
  int nanoseconds = 0;  // 0 ... 999999999
  bool valid = false;
  bool operator==(const CatalogTimestamp&) const = default;
};

// Surrounding white space ignored; "YYYY-MM-DDTHH:MM:SS", an optional fraction of at least one
// digit (the first nine count), then "Z" or "+HH:MM" / "-HH:MM" ending the text. The zero time
// (year 1) and anything else is invalid.
CatalogTimestamp parseCatalogTimestamp(const QString& text);

// A valid stamp is greater than an invalid one; two invalid ones are equal. -1, 0 or 1.
int compareCatalogTimestamps(const CatalogTimestamp& a, const CatalogTimestamp& b);

}  // namespace velto::gui
