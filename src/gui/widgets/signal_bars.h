// A node's signal level as five bars (3, 5, 8, 11 and 14 px high, 2 px wide, 4 px apart, the
// smallest at the leading side): the 18 by 14 widget, and the same bars painted into any painter
// for the rows of the locations list.
#pragma once

#include <QColor>
#include <QWidget>

class QPainter;

namespace velto::gui::VeltoSignalBars {

class Widget : public QWidget {
 public:
  explicit Widget(QWidget* parent = nullptr);

  // Clamped to -1 (no level known: nothing painted) .. 100; mirrored in veltoSignalLevel.
  void setLevel(int level);
  int level() const { return level_; }
  void setColors(const QColor& active, const QColor& inactive);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int level_ = -1;
  QColor activeColor_;
  QColor inactiveColor_;
};

// Bars filled: 0 for a level of 0 or below, else one per started 20 up to five.
int filledBars(int level);

// Paints the five bars into rect; nothing for a null painter or an invalid colour. A level of 0
// or below paints five inactive bars. Leaves the painter without pen, antialiased, with the last
// bar's brush.
void paint(QPainter* painter, const QRect& rect, int level, QColor active, QColor inactive,
           Qt::LayoutDirection direction);

}  // namespace velto::gui::VeltoSignalBars
