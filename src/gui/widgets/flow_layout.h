// A layout that wraps its items into rows (the tag pills of the quick-entry popup), in the
// parent widget's direction, with fixed spacings whatever the style says.
#pragma once

#include <QLayout>
#include <QList>

namespace velto::gui {

class FlowLayout : public QLayout {
 public:
  FlowLayout(QWidget* parent, int margin, int horizontalSpacing, int verticalSpacing);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;

  // Places (or only measures) the items in rect; returns the height used.
  int doLayout(const QRect& rect, bool measureOnly) const;

 private:
  int horizontalSpacing_;
  int verticalSpacing_;
  QList<QLayoutItem*> items_;
};

}  // namespace velto::gui
