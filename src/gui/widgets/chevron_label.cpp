/*
 * Shows the chevron either as label text or as a painted path, depending on the style fixed at
 * construction. The text form is chosen from the layout direction and refreshed by changeEvent;
 * the painted form bypasses QLabel's drawing.
 */
#include "gui/widgets/chevron_label.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace velto::gui {

ChevronLabel::ChevronLabel(QWidget* parent, int style) : QLabel(parent), style_(style) {
  setObjectName(QStringLiteral("VeltoVPNCardChevron"));
  if (style_ == 1) {
    setFixedSize(12, 12);
  } else {
    updateChevronText();
  }
}

void ChevronLabel::updateChevronText() {
  setText(layoutDirection() == Qt::RightToLeft ? QStringLiteral("\u2039")
                                               : QStringLiteral("\u203A"));
}

void ChevronLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::LayoutDirectionChange && style_ == 0) updateChevronText();
}

void ChevronLabel::paintEvent(QPaintEvent* event) {
  if (style_ != 1) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath path;
  // The V is laid out around the origin and then moved to the centre. In a 12 by 12 contents
  // rectangle its points land on (2.5, 4.25), (6, 7.75) and (9.5, 4.25).
  path.moveTo(-3.5, -1.75);
  path.lineTo(0, 1.75);
  path.lineTo(3.5, -1.75);
  path.translate(QRectF(contentsRect()).center());
  painter.setPen(
      QPen(palette().color(foregroundRole()), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
}

}  // namespace velto::gui
