/*
 * Draws the handle as a pill in one of two colours and leaves the rest of the bar unpainted.
 * Setting new colours or moving the pointer in or out only schedules a repaint; the paint then
 * picks the colour from the state at that moment and asks the style where the handle lies.
 * Scrolling and dragging stay with QScrollBar.
 */
#include "gui/widgets/themed_scroll_bar.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>

namespace velto::gui {

ThemedScrollBar::ThemedScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {
  // QScrollBar declares itself opaque; here only the handle is painted, so what lies behind must
  // be drawn first.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setAttribute(Qt::WA_Hover, true);
}

void ThemedScrollBar::setColors(const QColor& normal, const QColor& hover) {
  if (normal == normalColor_ && hover == hoverColor_) return;
  normalColor_ = normal;
  hoverColor_ = hover;
  update();
}

QSize ThemedScrollBar::sizeHint() const {
  return orientation() == Qt::Vertical ? QSize(8, 100) : QSize(100, 8);
}

bool ThemedScrollBar::event(QEvent* event) {
  if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
  return QScrollBar::event(event);
}

void ThemedScrollBar::paintEvent(QPaintEvent*) {
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect handle =
      style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
  if (!handle.isValid() || handle.width() <= 0 || handle.height() <= 0) return;
  const bool active = isSliderDown() || underMouse();
  QColor color = active ? hoverColor_ : normalColor_;
  if (!color.isValid()) {
    color = palette().color(active ? QPalette::Text : QPalette::PlaceholderText);
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  // Half the shorter side makes the ends semicircles: an 8 by 40 handle gets radius 4.
  const qreal radius = std::min(handle.width(), handle.height()) / 2.0;
  painter.drawRoundedRect(QRectF(handle), radius, radius);
}

}  // namespace velto::gui
