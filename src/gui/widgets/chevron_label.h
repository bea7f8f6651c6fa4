// The chevron at the end of cards and menu buttons: style 0 is the text "›" (‹ in right to
// left, following direction changes), style 1 a painted downward V of 12 by 12 px that never
// mirrors.
#pragma once

#include <QLabel>

namespace velto::gui {

class ChevronLabel : public QLabel {
 public:
  explicit ChevronLabel(QWidget* parent = nullptr, int style = 0);

  void updateChevronText();
  int chevronStyle() const { return style_; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  int style_;
};

}  // namespace velto::gui
