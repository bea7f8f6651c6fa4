// Country flags from ":/flags/<code>.png" (72 by 48, shown 24 logical pixels wide), cached in
// QPixmapCache under "velto-flag:<code>"; a code without a file gets the neutral "unknown" flag.
// GUI thread only.
#pragma once

#include <QPixmap>
#include <QString>

namespace velto::gui {

// Null for an empty code, or when even the unknown flag cannot be read.
QPixmap flagPixmap(const QString& countryCode);
// Removes every flag this module put into the cache.
void clearFlagPixmapCache();

}  // namespace velto::gui
