/*
 * Replaces QLabel's size hints and painting so that a long text is shortened to the available
 * width at paint time. The stored text stays complete, and a resize only changes what
 * displayedText returns.
 */
#include "gui/widgets/elided_label.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <cmath>

#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}
ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {}

QSize ElidedLabel::sizeHint() const {
  return {QLabel::sizeHint().width(), minimumSizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  // The tallest of three font measures is used, plus one device pixel before rounding up: 16.0 at
  // a pixel ratio of 2 gives 16.5, so 17 plus margins. Width 0 lets a layout shrink the label
  // freely.
  const QFontMetricsF metrics(font());
  const qreal h =
      std::max({metrics.lineSpacing(), metrics.height(), metrics.boundingRect(text()).height()});
  const QMargins margins = contentsMargins();
  const int height =
      static_cast<int>(std::ceil(h + 1.0 / devicePixelRatioF())) + margins.top() + margins.bottom();
  return {0, height};
}

QString ElidedLabel::displayedText() const {
  return elidedText(fontMetrics(), text(), contentsRect().width(), layoutDirection());
}

Qt::Alignment ElidedLabel::paintAlignment() const {
  // Without AlignAbsolute the label's own horizontal alignment is ignored, and visualAlignment
  // turns left into right for right-to-left layouts.
  const Qt::Alignment horizontal =
      alignment().testFlag(Qt::AlignAbsolute)
          ? (alignment() & (Qt::AlignLeft | Qt::AlignRight | Qt::AlignHCenter | Qt::AlignJustify |
                            Qt::AlignAbsolute))
          : QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft);
  return horizontal | Qt::AlignVCenter;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setLayoutDirection(layoutDirection());
  painter.drawText(contentsRect(), static_cast<int>(paintAlignment()), displayedText());
}

}  // namespace velto::gui
