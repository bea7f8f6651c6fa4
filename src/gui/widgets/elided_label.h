// A one-line label that elides its text (at the end of the string, in the label's direction)
// instead of growing; vertically centred, leading-aligned unless its alignment carries
// Qt::AlignAbsolute.
#pragma once

#include <QLabel>

namespace velto::gui {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  explicit ElidedLabel(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The text as painted into the contents rectangle, and its alignment there.
  QString displayedText() const;
  Qt::Alignment paintAlignment() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velto::gui
