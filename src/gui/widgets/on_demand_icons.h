// Icons whose pixmaps are made when something first draws them, at the size and ratio it asks
// for, instead of when the icon is made. A start then decodes and renders only what its first
// frame shows: no image plugin is loaded for an icon nobody draws yet (the window and tray icons
// on a platform that shows neither), and an SVG is rendered at the screen's ratio only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QSize>
#include <QString>

namespace velto::gui {

// The icon of an image file or resource, read the first time one of its pixmaps, sizes or its
// drawing is asked for; from then on it is the icon QIcon(path) would have been.
QIcon fileIconOnDemand(const QString& path);

// One colour per mode and state of a one-colour SVG icon drawn at `size` (device-independent):
// each pixmap is tintedSvgPixmap at the pixel size asked for, made once and kept. A mode and
// state without a colour take Normal's of the same state; a pixmap that cannot be made is null.
struct TintedIconColor {
  QIcon::Mode mode;
  QIcon::State state;
  QColor color;
};
QIcon tintedSvgIconOnDemand(const QString& path, const QSize& size,
                            const QList<TintedIconColor>& colors);

}  // namespace velto::gui
