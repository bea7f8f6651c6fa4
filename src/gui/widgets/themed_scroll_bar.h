// The 8-px overlay scroll bar of every scroll area (installThemedScrollBars). The style sheet
// makes the bar and its handle transparent; this class paints the rounded handle itself, since
// some platforms ignore a style-sheet radius on the handle.
#pragma once

#include <QColor>
#include <QScrollBar>

namespace velto::gui {

class ThemedScrollBar : public QScrollBar {
  Q_OBJECT

 public:
  explicit ThemedScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

  // The handle's colour at rest and while pressed or hovered; until set, the palette's
  // PlaceholderText and Text.
  void setColors(const QColor& normal, const QColor& hover);
  QColor normalColor() const { return normalColor_; }
  QColor hoverColor() const { return hoverColor_; }

  QSize sizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor normalColor_;
  QColor hoverColor_;
};

}  // namespace velto::gui
