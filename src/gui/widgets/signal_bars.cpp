/*
 * Draws a level as five bars, in a fixed-size widget or through the free paint function, which
 * paintEvent calls with the stored level and colours. The widget stays blank until it has a level
 * of 0 or more and two valid colours.
 */
#include "gui/widgets/signal_bars.h"

#include <QPainter>

#include <algorithm>

namespace velto::gui::VeltoSignalBars {

Widget::Widget(QWidget* parent) : QWidget(parent) {
  setFixedSize(18, 14);
  setAttribute(Qt::WA_TransparentForMouseEvents);  // clicks reach the row or card below
}

void Widget::setLevel(int level) {
  level_ = std::clamp(level, -1, 100);
  setProperty("veltoSignalLevel", level_);
  update();
}

void Widget::setColors(const QColor& active, const QColor& inactive) {
  activeColor_ = active;
  inactiveColor_ = inactive;
  update();
}

void Widget::paintEvent(QPaintEvent*) {
  if (level_ < 0) return;
  QPainter painter(this);
  paint(&painter, rect(), level_, activeColor_, inactiveColor_, layoutDirection());
}

// Rounds up: 20 gives 39 / 20 = 1, 21 gives 40 / 20 = 2.
int filledBars(int level) { return level <= 0 ? 0 : std::min((level + 19) / 20, 5); }

void paint(QPainter* painter, const QRect& rect, int level, QColor active, QColor inactive,
           Qt::LayoutDirection direction) {
  if (painter == nullptr || !active.isValid() || !inactive.isValid()) return;
  // Replaces any alpha the caller's colour had.
  inactive.setAlphaF(0.35f);
  painter->setPen(Qt::NoPen);
  painter->setRenderHint(QPainter::Antialiasing, true);
  const int n = filledBars(level);
  for (int i = 0; i < 5; ++i) {
    // Multiplied before dividing; 11 / 4 first would be 2 and flatten the steps.
    const int h = 11 * i / 4 + 3;
    const int top = rect.bottom() - h + 1;
    // Right-to-left in 18 px, the left edges run 16, 12, 8, 4, 0.
    const int left = direction == Qt::RightToLeft ? rect.right() - 1 - 4 * i : rect.x() + 4 * i;
    painter->setBrush(i < n ? active : inactive);
    painter->drawRoundedRect(QRect(left, top, 2, h), 1, 1, Qt::AbsoluteSize);
  }
}

}  // namespace velto::gui::VeltoSignalBars
