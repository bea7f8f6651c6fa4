#include "gui/widgets/flag_pixmap.h"

#include <QImage>
#include <QImageReader>
#include <QPixmapCache>
#include <QSet>

#include "gui/resources/resources.h"

namespace velto::gui {
namespace {

constexpr int kLogicalWidth = 24;

// The keys flagPixmap inserted; the cache may have evicted some of them since.
QSet<QString>& flagPixmapKeys() {
  static QSet<QString> keys;
  return keys;
}

QString cacheKey(const QString& code) { return QStringLiteral("velto-flag:%1").arg(code); }
// Read as what every flag is, a PNG: a reader left to find the format itself loads every image
// format plugin first, for a file its built-in reader reads.
QImage loadFlag(const QString& code) {
  initFlagResources();
  QImageReader reader(QStringLiteral(":/flags/%1.png").arg(code), "png");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

}  // namespace

QPixmap flagPixmap(const QString& countryCode) {
  QString code = countryCode.trimmed().toLower();
  if (code.isEmpty()) return {};
  QString key = cacheKey(code);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  QImage image = loadFlag(code);
  if (image.isNull() && code != QLatin1String("unknown")) {
    code = QStringLiteral("unknown");
    key = cacheKey(code);
    if (QPixmapCache::find(key, &pixmap)) return pixmap;
    image = loadFlag(code);
  }
  if (image.isNull()) return {};
  pixmap = QPixmap::fromImage(image);
  const qreal ratio = static_cast<qreal>(pixmap.width()) / kLogicalWidth;
  if (ratio > 1) pixmap.setDevicePixelRatio(ratio);
  if (QPixmapCache::insert(key, pixmap)) flagPixmapKeys().insert(key);
  return pixmap;
}

void clearFlagPixmapCache() {
  for (const QString& key : flagPixmapKeys()) QPixmapCache::remove(key);
  flagPixmapKeys().clear();
}

}  // namespace velto::gui
