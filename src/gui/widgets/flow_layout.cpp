/*
 * Sets out owned items in rows at their size hints. The same pass, doLayout, both measures and
 * places: heightForWidth runs it on a rectangle at the origin without moving anything, and
 * setGeometry runs it again to position the items, so both share one wrapping rule. The list owns
 * its items until takeAt hands one over.
 */
#include "gui/widgets/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace velto::gui {

FlowLayout::FlowLayout(QWidget* parent, int margin, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing) {
  setContentsMargins(margin, margin, margin, margin);
}

// takeAt unlinks an item before it is deleted, and its null for an empty list ends the loop.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }
bool FlowLayout::hasHeightForWidth() const { return true; }
int FlowLayout::heightForWidth(int width) const { return doLayout(QRect(0, 0, width, 0), true); }

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  doLayout(rect, false);
}

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

int FlowLayout::doLayout(const QRect& rect, bool measureOnly) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  int y = area.y();
  int lineHeight = 0;
  const QWidget* parent = parentWidget();
  const bool rtl = parent != nullptr && parent->layoutDirection() == Qt::RightToLeft;
  if (!rtl) {
    int x = area.x();
    for (QLayoutItem* item : items_) {
      const QSize hint = item->sizeHint();
      // lineHeight is 0 at the start of a row, so an item wider than the area stays there instead
      // of leaving an empty row above it.
      if (x + hint.width() > area.right() && lineHeight > 0) {
        x = area.x();
        y += lineHeight + verticalSpacing_;
        lineHeight = 0;
      }
      if (!measureOnly) item->setGeometry(QRect(QPoint(x, y), hint));
      lineHeight = std::max(lineHeight, hint.height());
      x += hint.width() + horizontalSpacing_;
    }
  } else {
    // c becomes the left edge of the item being placed. In an area from 0 to 99 with spacing 6, a
    // 40 wide item lands at 60 and c moves to 54; a 60 wide one would then start at -6, so it
    // wraps to 40.
    int c = area.right() + 1;
    for (QLayoutItem* item : items_) {
      const QSize hint = item->sizeHint();
      c -= hint.width();
      if (c < area.left() && lineHeight > 0) {
        y += lineHeight + verticalSpacing_;
        lineHeight = 0;
        c = area.right() + 1 - hint.width();
      }
      if (!measureOnly) item->setGeometry(QRect(QPoint(c, y), hint));
      lineHeight = std::max(lineHeight, hint.height());
      c -= horizontalSpacing_;
    }
  }
  return y + lineHeight - rect.y() + m.bottom();
}

}  // namespace velto::gui
