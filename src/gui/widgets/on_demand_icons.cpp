/*
 * Builds QIcons around engines that hold a path and wait. QIcon calls an engine's paint, pixmap or
 * size methods when something needs the icon; the file engine then creates an ordinary QIcon and
 * forwards to it, while the tinted engine picks a colour, renders the SVG through tintedSvgPixmap
 * and keeps the result by mode, state and pixel size.
 */
#include "gui/widgets/on_demand_icons.h"

#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

#include <cmath>
#include <optional>

#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

class FileIconEngine : public QIconEngine {
 public:
  explicit FileIconEngine(QString path) : path_(std::move(path)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
             QIcon::State state) override {
    icon().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, 1.0, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return icon().availableSizes(mode, state);
  }
  // Asked before anything is drawn (a window that is given the icon asks); not read for that.
  bool isNull() override { return icon_ ? icon_->isNull() : path_.isEmpty(); }
  // The copy carries the icon if it is already loaded; otherwise each copy loads its own on first
  // use.
  QIconEngine* clone() const override { return new FileIconEngine(*this); }
  QString key() const override { return QStringLiteral("VeltoFileIconOnDemand"); }

 private:
  const QIcon& icon() {
    // The optional is set even when the file yields a null icon, so a failed load is not tried
    // again.
    if (!icon_) icon_ = QIcon(path_);
    return *icon_;
  }

  QString path_;
  std::optional<QIcon> icon_;
};

class TintedSvgIconEngine : public QIconEngine {
 public:
  TintedSvgIconEngine(QString path, QSize size, QList<TintedIconColor> colors)
      : path_(std::move(path)), size_(size), colors_(std::move(colors)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
             QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap pm = pixmapAt(rect.size(), ratio, mode, state);
    // The pixmap is fitted to rect whatever its own size; a null one leaves the painter untouched.
    if (!pm.isNull()) painter->drawPixmap(rect, pm);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return pixmapAt(size, 1.0, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    // The largest size of the icon's proportions that fits the one asked for, growing if need be:
    // a 24x24 icon in 48x32 gives 32x32.
    return size_.scaled(size, Qt::KeepAspectRatio).boundedTo(size_.expandedTo(size));
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {size_}; }
  QIconEngine* clone() const override { return new TintedSvgIconEngine(*this); }
  QString key() const override { return QStringLiteral("VeltoTintedSvgIconOnDemand"); }

 private:
  // `size` times `ratio` is the pixel size wanted (QIcon asks an engine in pixels, at ratio 1).
  // It is drawn as the icon's own size at the ratio those pixels stand for: a 24-pixel icon
  // asked for 48 pixels is the one tintedSvgPixmap draws at ratio 2.
  QPixmap pixmapAt(const QSize& size, qreal ratio, QIcon::Mode mode, QIcon::State state) {
    const QColor color = colorFor(mode, state);
    if (!color.isValid() || size.isEmpty()) return {};
    const QSize pixels = (QSizeF(size) * ratio).toSize();
    // The larger of the two ratios wins: 24x24 asked for 48x36 gives max(2, 1.5) = 2. Both sides
    // of size_ are divisors and must not be zero.
    const qreal scale =
        std::max(static_cast<qreal>(pixels.width()) / size_.width(),
                 static_cast<qreal>(pixels.height()) / size_.height());
    // Keyed by pixels, so a 24-pixel paint at ratio 2 and a 48-pixel request at ratio 1 share an
    // entry. The colour is not in the key, as colors_ never changes after construction.
    const QString key = QStringLiteral("%1:%2:%3x%4")
                            .arg(int(mode))
                            .arg(int(state))
                            .arg(pixels.width())
                            .arg(pixels.height());
    auto found = cache_.constFind(key);
    if (found != cache_.constEnd()) return *found;
    const QPixmap pm = tintedSvgPixmap(path_, size_, color, scale);
    // A null pixmap is kept too, and entries stay for the engine's life.
    cache_.insert(key, pm);
    return pm;
  }

  // The fallback changes the mode, never the state: with just Normal/Off listed, Disabled/Off
  // takes its colour, but Normal/On gets an invalid one and pixmapAt returns null.
  QColor colorFor(QIcon::Mode mode, QIcon::State state) const {
    for (const TintedIconColor& c : colors_) {
      if (c.mode == mode && c.state == state) return c.color;
    }
    for (const TintedIconColor& c : colors_) {
      if (c.mode == QIcon::Normal && c.state == state) return c.color;
    }
    return {};
  }

  QString path_;
  QSize size_;
  QList<TintedIconColor> colors_;
  QHash<QString, QPixmap> cache_;
};

}  // namespace

// QIcon takes ownership of the engine.
QIcon fileIconOnDemand(const QString& path) { return QIcon(new FileIconEngine(path)); }

QIcon tintedSvgIconOnDemand(const QString& path, const QSize& size,
                            const QList<TintedIconColor>& colors) {
  return QIcon(new TintedSvgIconEngine(path, size, colors));
}

}  // namespace velto::gui
