// Qt 6.4 equivalents of what the GUI would take from newer Qt: the colour scheme with its change
// signal (Qt 6.5's Qt::ColorScheme, QStyleHints::colorScheme and colorSchemeChanged) and the
// palette's accent colour (Qt 6.6's QPalette::Accent). Every place that would name the newer API
// uses these instead. They go when the project's Qt reaches 6.6.
#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>

namespace velto::gui {

enum class ColorScheme { Unknown, Light, Dark };

// Dark when the application palette's Window colour has an HSL lightness below 128, else Light;
// Unknown while no application object exists.
ColorScheme systemColorScheme();

// Reports changes of the system colour scheme: an event filter on the application object that
// emits changed on a theme or application palette change, only when the detected scheme differs
// from the last one. One per application; it does nothing without one.
class ColorSchemeWatcher : public QObject {
  Q_OBJECT

 public:
  explicit ColorSchemeWatcher(QObject* parent = nullptr);
  ~ColorSchemeWatcher() override;

  ColorScheme current() const { return last_; }

 signals:
  void changed(velto::gui::ColorScheme scheme);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ColorScheme last_;
};

// The accent colour rides in the palette's Link role, which nothing else of the GUI reads: all
// groups take accent, the Disabled group disabledAccent.
void setPaletteAccent(QPalette& palette, const QColor& accent, const QColor& disabledAccent);
QColor paletteAccent(const QPalette& palette, QPalette::ColorGroup group = QPalette::Active);

}  // namespace velto::gui
