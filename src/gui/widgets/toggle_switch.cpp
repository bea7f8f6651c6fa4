/*
 * Draws a 46 by 26 switch on top of QCheckBox's input handling. A click or Space ends in
 * nextCheckState, which only emits a request, so the picture moves when isChecked changes and not
 * before. Colours are read afresh at each paint, so none is cached here.
 */
#include "gui/widgets/toggle_switch.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariant>

namespace velto::gui {
namespace {

constexpr int kWidth = 46;
constexpr int kHeight = 26;

// canConvert looks at the type only: a string that names no colour still converts, to an invalid
// QColor, hence the second check.
QColor propertyColor(const QWidget* w, const char* name, const QColor& fallback) {
  const QVariant v = w->property(name);
  if (v.isValid() && v.canConvert<QColor>()) {
    const QColor c = v.value<QColor>();
    if (c.isValid()) return c;
  }
  return fallback;
}

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QCheckBox(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(kWidth, kHeight);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const { return {kWidth, kHeight}; }
QSize ToggleSwitch::minimumSizeHint() const { return {kWidth, kHeight}; }

// Replaces the base class's flip. isChecked still holds the old state here, so its negation is the
// state asked for.
void ToggleSwitch::nextCheckState() { emit toggleRequested(!isChecked()); }

// Makes the whole widget clickable, not just the area the style gives a check box.
bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF track((width() - kWidth) / 2.0, (height() - kHeight) / 2.0, kWidth, kHeight);
  const QPalette& pal = palette();
  QColor trackColor =
      isChecked() ? propertyColor(this, "veltoSwitchCheckedTrack", pal.color(QPalette::Highlight))
                  : propertyColor(this, "veltoSwitchUncheckedTrack", pal.color(QPalette::Mid));
  QColor thumb = propertyColor(this, "veltoSwitchThumb", pal.color(QPalette::Base));
  QColor outline = propertyColor(this, "veltoSwitchThumbBorder", QColor());
  const QColor focus = propertyColor(this, "veltoSwitchFocus", pal.color(QPalette::Highlight));
  if (!isEnabled()) {
    trackColor.setAlpha(85);
    thumb.setAlpha(150);
    if (outline.isValid()) outline.setAlpha(outline.alpha() / 2);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(trackColor);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);

  // Leaves 3 pixels around the thumb: diameter 20, with x at 3 on the left and 46 - 3 - 20 = 23 on
  // the right.
  const qreal diameter = track.height() - 6;
  // The on position is always at the trailing end.
  const bool atRight = isChecked() == (layoutDirection() != Qt::RightToLeft);
  const qreal x = atRight ? track.right() - 3 - diameter : track.left() + 3;
  const QRectF thumbRect(x, track.top() + 3, diameter, diameter);
  if (outline.isValid() && outline.alpha() > 0) {
    painter.setPen(QPen(outline, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
  } else {
    painter.setPen(Qt::NoPen);
  }
  painter.setBrush(thumb);
  painter.drawEllipse(thumbRect);

  if (hasFocus()) {
    painter.setPen(QPen(focus, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(Qt::NoBrush);
    // Inset by 1 so that the 2-pixel pen, centred on the path, stays inside the widget.
    const QRectF ring = track.adjusted(1, 1, -1, -1);
    painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
}

}  // namespace velto::gui
