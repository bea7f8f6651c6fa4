/*
 * Derives a light or dark scheme from the application palette, watches it for changes and keeps
 * the accent colour in a palette role. The watcher compares each newly detected scheme with last_
 * and emits changed when they differ.
 */
#include "gui/widgets/qt_compat.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

namespace velto::gui {

ColorScheme systemColorScheme() {
  // A plain QCoreApplication has no palette to read, so it gives Unknown as well.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    return ColorScheme::Unknown;
  }
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  return window.lightness() < 128 ? ColorScheme::Dark : ColorScheme::Light;
}

ColorSchemeWatcher::ColorSchemeWatcher(QObject* parent)
    : QObject(parent), last_(systemColorScheme()) {
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->installEventFilter(this);
  }
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
  // The application may already be gone when the watcher is destroyed.
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeEventFilter(this);
  }
}

bool ColorSchemeWatcher::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object also sees other objects' events, hence the test.
  if (watched == QCoreApplication::instance() &&
      (event->type() == QEvent::ThemeChange || event->type() == QEvent::ApplicationPaletteChange)) {
    const ColorScheme scheme = systemColorScheme();
    if (scheme != last_) {
      // Stored before the signal, so a slot calling current() gets the new scheme.
      last_ = scheme;
      emit changed(scheme);
    }
  }
  return QObject::eventFilter(watched, event);
}

void setPaletteAccent(QPalette& palette, const QColor& accent, const QColor& disabledAccent) {
  // All includes Disabled, so the Disabled brush has to be set second.
  palette.setBrush(QPalette::All, QPalette::Link, QBrush(accent));
  palette.setBrush(QPalette::Disabled, QPalette::Link, QBrush(disabledAccent));
}

QColor paletteAccent(const QPalette& palette, QPalette::ColorGroup group) {
  return palette.color(group, QPalette::Link);
}

}  // namespace velto::gui
