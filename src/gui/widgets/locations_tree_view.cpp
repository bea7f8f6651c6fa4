/*
 * Keeps one row-painting path and one geometry source for both the scrolled rows and the pinned
 * group header. The header is not stored: stickyGroupHeader works it out from the current scroll
 * position on each request, and lastStickyRect_ remembers only the strip last painted, so that it
 * can be erased. Hit tests ask for the header first and the row underneath second. Mouse events
 * enter through viewportEvent, which hands left presses and releases to mousePress and
 * mouseRelease; these share pressConsumed_ and pressedSmartIndex_, and whatever they do not handle
 * goes on to QTreeView.
 */
#include "gui/widgets/locations_tree_view.h"

#include <QAbstractItemDelegate>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QToolTip>

#include <algorithm>

#include "gui/widgets/locations_item_delegate.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

bool isGroupRow(const QModelIndex& index) {
  return index.data(LocationsRole::Kind).toString() == QLatin1String("group");
}

bool isSmartConnectRow(const QModelIndex& index) {
  return index.data(LocationsRole::SmartConnect).toBool();
}

bool offersGroupConnect(const QModelIndex& index) {
  return !index.data(LocationsRole::GroupSelector).toString().isEmpty();
}

// Walks up the parents, starting above the index itself, so a row does not count as its own
// descendant.
bool isDescendantOf(QModelIndex index, const QModelIndex& ancestor) {
  for (index = index.parent(); index.isValid(); index = index.parent()) {
    if (index == ancestor) return true;
  }
  return false;
}

}  // namespace

LocationsTreeView::LocationsTreeView(QWidget* parent) : QTreeView(parent) {
  installThemedScrollBars(this);
  // The indentation is also the width of the arrow column in branchIndicatorRect and the probing
  // step in rowIndexAt.
  setIndentation(32);
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
}

void LocationsTreeView::setSmartConnectState(bool shown, bool enabled) {
  smartConnectShown_ = shown;
  smartConnectEnabled_ = enabled;
  // Dropping the pending press here means its release emits nothing, even if smart connect is
  // enabled again in between.
  if (!enabled) pressedSmartIndex_ = QPersistentModelIndex();
}

void LocationsTreeView::setStickyGroupHeaderEnabled(bool enabled) {
  if (stickyHeaderEnabled_ == enabled) return;
  stickyHeaderEnabled_ = enabled;
  // When the header has just been disabled, the new strip is empty and this repaints the strip it
  // last covered.
  updateStickyHeaderArea();
}

void LocationsTreeView::setColors(const QColor& text, const QColor& muted, const QColor& accent,
                                  const QColor& accentStrong) {
  textColor_ = text;
  mutedColor_ = muted;
  accentColor_ = accent;
  accentStrongColor_ = accentStrong;
}

QColor LocationsTreeView::accent() const {
  // Until setColors gives a valid accent, the palette's highlight colour stands in for it. The
  // selection bar in paintRow tests accentColor_ directly and so has no such fallback.
  return accentColor_.isValid() ? accentColor_ : viewport()->palette().color(QPalette::Highlight);
}

// --- Hit tests -------------------------------------------------------------------------------

QModelIndex LocationsTreeView::rowIndexAt(const QPoint& point) const {
  // Finds the row at a height even when the point itself hits no item. It then probes the same y
  // across the viewport, from the leading edge, one indentation at a time: a width of 320 with a
  // step of 32 tries x = 0, 32 and so on up to 288. It goes to the base class's indexAt, so it
  // reports the row underneath the pinned header, not the header.
  QModelIndex index = QTreeView::indexAt(point);
  if (index.isValid()) return index;
  // A step of at least 1 keeps the loops below moving when the indentation is 0.
  const int step = std::max(1, indentation());
  const int width = viewport()->width();
  if (isRightToLeft()) {
    for (int x = width - 1; x >= 0; x -= step) {
      index = QTreeView::indexAt(QPoint(x, point.y()));
      if (index.isValid()) return index;
    }
  } else {
    for (int x = 0; x < width; x += step) {
      index = QTreeView::indexAt(QPoint(x, point.y()));
      if (index.isValid()) return index;
    }
  }
  return {};
}

bool LocationsTreeView::isOnParentRow(const QModelIndex& index, const QPoint& point) const {
  // Covers the item and the indentation before it, arrow included, but not the space after the
  // item. QRect::right() is the last pixel inside, hence the + 1: an item at left 32 and 200 wide
  // has right 231, and the area spans x 0 to 231. The overridden visualRect makes this work for
  // the pinned row too.
  if (!index.isValid() || model() == nullptr || !model()->hasChildren(index)) return false;
  const QRect item = visualRect(index);
  const QRect area = isRightToLeft() ? QRect(item.left(), item.top(),
                                             viewport()->width() - item.left(), item.height())
                                     : QRect(0, item.top(), item.right() + 1, item.height());
  return area.contains(point);
}

bool LocationsTreeView::isSmartConnectHit(const QModelIndex& index, const QPoint& point) const {
  // Only the shown flag is tested here; callers check smartConnectEnabled_ themselves. A press on
  // a disabled area is therefore still recognised as a hit and does not toggle the group.
  if (!smartConnectShown_ || !index.isValid()) return false;
  const QRect item = visualRect(index);
  if (isSmartConnectRow(index)) {
    return QRect(0, item.top(), viewport()->width(), item.height()).contains(point);
  }
  // On a group only the trailing action area counts, so the rest of the row is left for toggling.
  if (offersGroupConnect(index)) return trailingActionRect(item, layoutDirection()).contains(point);
  return false;
}

QRect LocationsTreeView::branchIndicatorRect(const QRect& rowRect) const {
  if (!rowRect.isValid()) return {};
  // The arrow column lies directly before the item: an item at left 64 with an indentation of 32
  // gets x 32 to 63. The clamp keeps an item at left 0 from getting a column outside the viewport.
  const int x = isRightToLeft() ? rowRect.right() + 1 : std::max(0, rowRect.left() - indentation());
  return QRect(x, rowRect.top(), indentation(), rowRect.height());
}

QColor LocationsTreeView::rowBackground(const QModelIndex& index, bool selected,
                                        bool hovered) const {
  const QColor base = viewport()->palette().color(QPalette::Base);
  const QColor colour = locationsRowBackground(base, accent(), selected, isConnectedRow(index),
                                               holdsConnectedRow(index), hovered, index.row());
  // Callers fill with this colour unconditionally, so an invalid result is replaced by the plain
  // base colour.
  return colour.isValid() ? colour : base;
}

// --- The sticky group header --------------------------------------------------------------

LocationsTreeView::StickyHeader LocationsTreeView::stickyGroupHeader() const {
  // Works only with QTreeView's own visualRect. The override calls this method, so using it here
  // would recurse without end. A view whose root index is invalid gets no header.
  if (!stickyHeaderEnabled_ || !rootIndex().isValid() || model() == nullptr) return {};
  const QModelIndex top = rowIndexAt(QPoint(viewport()->width() / 2, 0));
  if (!top.isValid()) return {};
  QModelIndex group;
  // Climbs from the topmost visible row towards the root and takes the nearest expanded group, so
  // with nested groups the innermost one is pinned.
  for (QModelIndex i = top; i.isValid() && i != rootIndex(); i = i.parent()) {
    if (!isGroupRow(i) || !isExpanded(i)) continue;
    // When the top row is itself the group, it qualifies only if the next visible row is its
    // child; an expanded group showing no children has nothing to stay pinned over.
    if (i == top && indexBelow(top).parent() != top) continue;
    group = i;
    break;
  }
  if (!group.isValid()) return {};
  const QRect own = QTreeView::visualRect(group);
  // A group whose row has not yet been scrolled past the top edge is drawn in its normal place and
  // needs no header.
  if (!own.isValid() || own.top() >= 0) return {};
  const int height = own.height();
  int headerTop = 0;
  // Looks for the first row outside the group that starts within the header's height; it pushes
  // the header up so the two touch. With a height of 40 and such a row at top 25, headerTop
  // becomes -15 and the header ends at y 24. Rows starting at 40 or lower cannot overlap, so the
  // search stops there.
  for (QModelIndex row = indexBelow(top); row.isValid(); row = indexBelow(row)) {
    const QRect r = QTreeView::visualRect(row);
    if (!r.isValid() || r.top() >= height) break;
    if (!isDescendantOf(row, group)) {
      headerTop = r.top() - height;
      break;
    }
  }
  // Only the vertical position changes, so the pinned row keeps its indentation and width.
  return {group, own.translated(0, headerTop - own.top())};
}

QRect LocationsTreeView::stickyStrip(const StickyHeader& header) const {
  // The strip spans the whole viewport width and loses any part pushed above the top: a header at
  // -15 with height 40 leaves y 0 to 24. Hit testing and repainting both rely on this visible
  // part.
  if (!header.group.isValid()) return {};
  return QRect(0, header.rect.top(), viewport()->width(), header.rect.height())
      .intersected(viewport()->rect());
}

QModelIndex LocationsTreeView::stickyHeaderIndexAt(const QPoint& point) const {
  if (!stickyHeaderEnabled_ || !viewport()->rect().contains(point)) return {};
  const StickyHeader header = stickyGroupHeader();
  return stickyStrip(header).contains(point) ? header.group : QModelIndex();
}

QRect LocationsTreeView::visualRect(const QModelIndex& index) const {
  const QRect base = QTreeView::visualRect(index);
  // Only an expanded row that starts above the viewport can be the pinned one, so other rows skip
  // the header computation.
  if (stickyHeaderEnabled_ && base.isValid() && base.top() < 0 && isExpanded(index)) {
    const StickyHeader header = stickyGroupHeader();
    if (header.group == index) return header.rect;
  }
  return base;
}

QModelIndex LocationsTreeView::indexAt(const QPoint& point) const {
  const QModelIndex header = stickyHeaderIndexAt(point);
  return header.isValid() ? header : QTreeView::indexAt(point);
}

void LocationsTreeView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  QTreeView::scrollTo(index, hint);
  // Other hints ask for a particular position, so only EnsureVisible is corrected for the header.
  if (hint != EnsureVisible) return;
  const StickyHeader header = stickyGroupHeader();
  if (!header.group.isValid()) return;
  const QRect target = QTreeView::visualRect(index);
  if (target.isValid() && target.top() <= header.rect.bottom()) {
    QScrollBar* bar = verticalScrollBar();
    // Moves a row hidden by the header to just below it. With the target at top 10 and a header
    // height of 40, the bar goes back by 30 and the row lands at 40.
    bar->setValue(bar->value() + (target.top() - header.rect.height()));
  }
}

void LocationsTreeView::scrollContentsBy(int dx, int dy) {
  // Copied before the base call, because a paint during that call would overwrite lastStickyRect_.
  const QRect last = lastStickyRect_;
  QTreeView::scrollContentsBy(dx, dy);
  // Scrolling shifts pixels already painted, the old header's among them. A strip 40 high scrolled
  // by dy = 25 leaves a stale copy at y 25 to 64, which reaches beyond the header's own area and
  // has to be repainted as well.
  if (!last.isNull()) viewport()->update(last.translated(dx, dy));
  updateStickyHeaderArea();
}

void LocationsTreeView::updateStickyHeaderArea() {
  // Uniting the strip last painted with the one due now both erases a header that shrank or
  // vanished and draws one that appeared.
  const QRect area = lastStickyRect_.united(stickyStrip(stickyGroupHeader()));
  if (!area.isEmpty()) viewport()->update(area);
}

void LocationsTreeView::updateRow(const QModelIndex& index) {
  // The overridden visualRect gives the pinned place for a pinned group, so its hover change is
  // repainted where it is seen. An invalid index has no valid rectangle and repaints nothing.
  const QRect r = visualRect(index);
  if (r.isValid()) viewport()->update(QRect(0, r.top(), viewport()->width(), r.height()));
}

void LocationsTreeView::setHoveredIndex(const QModelIndex& index) {
  if (QModelIndex(hoveredIndex_) == index) return;
  // The old row is kept before the member is overwritten, since both rows change their background.
  const QModelIndex old = hoveredIndex_;
  hoveredIndex_ = index;
  updateRow(old);
  updateRow(index);
  updateStickyHeaderArea();
}

void LocationsTreeView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                    const QList<int>& roles) {
  QTreeView::dataChanged(topLeft, bottomRight, roles);
  // The strip shows live model data away from the group's own row, so it is repainted after any
  // change without checking whether the group lies in the changed range.
  updateStickyHeaderArea();
}

void LocationsTreeView::selectionChanged(const QItemSelection& selected,
                                         const QItemSelection& deselected) {
  QTreeView::selectionChanged(selected, deselected);
  updateStickyHeaderArea();
}

// --- Painting ------------------------------------------------------------------------------

void LocationsTreeView::paintEvent(QPaintEvent* event) {
  // The rows come first, so the header is drawn over them. The base class has also finished
  // painting by the time a second QPainter is opened on the viewport, which may have only one
  // active at a time.
  QTreeView::paintEvent(event);
  const StickyHeader header = stickyGroupHeader();
  // Recorded before the early return, so that a header which has gone is remembered as an empty
  // strip.
  lastStickyRect_ = stickyStrip(header);
  if (lastStickyRect_.isEmpty()) return;
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.widget = this;
  // Only expanded groups are pinned, so the open state is set without asking the view.
  option.state |= QStyle::State_Open;
  QPainter painter(viewport());
  paintRow(&painter, option, header.group, header.rect);
}

void LocationsTreeView::changeEvent(QEvent* event) {
  QTreeView::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    // Row backgrounds and the fallback colours are read from the viewport's palette while
    // painting, so a new palette or style affects every visible row.
    viewport()->update();
  }
}

void LocationsTreeView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  // Uses the base rectangle, not the overridden one, so that a pinned group's ordinary row stays
  // at its scrolled place; paintEvent alone draws the pinned copy.
  paintRow(painter, option, index, QTreeView::visualRect(index));
}

void LocationsTreeView::drawBranches(QPainter* painter, const QRect& /*rect*/,
                                     const QModelIndex& index) const {
  const QRect item = QTreeView::visualRect(index);
  paintBranchIndicator(painter, branchIndicatorRect(item), index, item);
}

void LocationsTreeView::paintRow(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index, const QRect& itemRect) const {
  if (!itemRect.isValid()) return;
  QStyleOptionViewItem opt = option;
  // Selection is expressed by the background and the edge bar, so the selected and focus states
  // are withheld from the delegate.
  opt.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
  const bool hovered = index == QModelIndex(hoveredIndex_);
  opt.state.setFlag(QStyle::State_MouseOver, hovered);
  opt.rect = itemRect;
  const bool selected = selectionModel() != nullptr && selectionModel()->isSelected(index);
  const QColor background = rowBackground(index, selected, hovered);
  const QRect strip(0, itemRect.top(), viewport()->width(), itemRect.height());

  painter->save();
  clipToRoundedViewBottom(painter, viewport());
  painter->fillRect(strip, background);
  // The rounded clip ends here and covers only the fill; the delegate below paints without it.
  painter->restore();

  paintBranchIndicator(painter, branchIndicatorRect(itemRect), index, itemRect);
  if (QAbstractItemDelegate* delegate = itemDelegateForIndex(index)) {
    delegate->paint(painter, opt, index);
  }

  // Drawn last so that the item cannot cover it, and only when an accent colour was set.
  if (selected && accentColor_.isValid()) {
    const bool light = viewport()->palette().color(QPalette::Base).lightness() > 127;
    const QColor bar = light && accentStrongColor_.isValid() ? accentStrongColor_ : accentColor_;
    // The bar is 3 pixels wide on the leading edge. Right to left, a viewport 320 wide has right()
    // 319, so the bar starts at 317 and covers 317 to 319.
    const int x = isRightToLeft() ? strip.right() - 2 : 0;
    painter->save();
    clipToRoundedViewBottom(painter, viewport());
    painter->fillRect(QRect(x, strip.top(), 3, strip.height()), bar);
    painter->restore();
  }
}

void LocationsTreeView::paintBranchIndicator(QPainter* painter, const QRect& indicator,
                                             const QModelIndex& index,
                                             const QRect& itemRect) const {
  // Fills the space between the viewport's edge and the item with the row's background, then draws
  // the arrow for rows with children. Filling more than the arrow column leaves no unpainted gap
  // at deeper levels.
  if (!indicator.isValid()) return;
  const bool selected = selectionModel() != nullptr && selectionModel()->isSelected(index);
  const bool hovered = index == QModelIndex(hoveredIndex_);
  QRect area;
  if (!itemRect.isValid()) {
    area = QRect(0, indicator.top(), indicator.right() + 1, indicator.height());
  } else if (isRightToLeft()) {
    area = QRect(itemRect.right() + 1, indicator.top(),
                 viewport()->width() - (itemRect.right() + 1), indicator.height());
  } else {
    area = QRect(0, indicator.top(), std::max(indicator.right() + 1, itemRect.left()),
                 indicator.height());
  }
  painter->save();
  clipToRoundedViewBottom(painter, viewport());
  painter->fillRect(area, rowBackground(index, selected, hovered));
  if (model() != nullptr && model()->hasChildren(index)) {
    const QPalette& pal = viewport()->palette();
    QColor colour;
    // Holding the connected row takes precedence over selection, so such a group keeps an accent
    // arrow even while selected.
    if (holdsConnectedRow(index)) {
      colour = accent();
    } else if (selected) {
      colour = textColor_.isValid() ? textColor_ : pal.color(QPalette::Text);
    } else {
      colour = mutedColor_.isValid() ? mutedColor_ : pal.color(QPalette::PlaceholderText);
    }
    // QRect::center rounds toward zero, which would move the arrow of a header pushed above the
    // viewport's top by a pixel.
    const int cx = indicator.left() + (indicator.width() - 1) / 2;
    const int cy = indicator.top() + (indicator.height() - 1) / 2;
    QPolygon arrow;
    // An expanded row's arrow points down; a collapsed one's points towards its item, which is to
    // the left in a right-to-left layout.
    if (isExpanded(index)) {
      arrow << QPoint(cx - 4, cy - 2) << QPoint(cx + 4, cy - 2) << QPoint(cx, cy + 4);
    } else if (isRightToLeft()) {
      arrow << QPoint(cx + 2, cy - 4) << QPoint(cx + 2, cy + 4) << QPoint(cx - 4, cy);
    } else {
      arrow << QPoint(cx - 2, cy - 4) << QPoint(cx - 2, cy + 4) << QPoint(cx + 4, cy);
    }
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(colour);
    painter->drawPolygon(arrow);
  }
  painter->restore();
}

// --- Input ---------------------------------------------------------------------------------

void LocationsTreeView::keyPressEvent(QKeyEvent* event) {
  if (smartConnectEnabled_) {
    const QModelIndex current = currentIndex();
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    // Return and Enter work on smart-connect rows and on groups that offer connecting, but Space
    // only on the former; on a group, Space goes to the base class.
    if (current.isValid() && ((isSmartConnectRow(current) && (enter || key == Qt::Key_Space)) ||
                              (offersGroupConnect(current) && enter))) {
      event->accept();
      // Repeats from a held key are swallowed without emitting, so one key press activates once.
      if (!event->isAutoRepeat()) emit smartConnectActivated(current);
      return;
    }
  }
  QTreeView::keyPressEvent(event);
}

bool LocationsTreeView::mousePress(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  const bool doubleClick = event->type() == QEvent::MouseButtonDblClick;
  // The second press of a double-click is flagged by Qt.
  const bool secondPress =
      !doubleClick && event->flags().testFlag(Qt::MouseEventCreatedDoubleClick);
  // After a toggle from the pinned header the rows may have moved, and another row can lie under
  // the cursor. The rest of that double-click is swallowed so that it does not act on that row.
  if ((doubleClick || secondPress) && lastToggleFromHeader_) {
    pressConsumed_ = true;
    return true;
  }
  lastToggleFromHeader_ = false;
  pressedSmartIndex_ = QPersistentModelIndex();
  const QModelIndex header = stickyHeaderIndexAt(pos);
  const bool overHeader = header.isValid();
  const QModelIndex index = overHeader ? header : rowIndexAt(pos);

  // Must be tested before isOnParentRow: a group's action area lies on its row, and the other
  // order would toggle the group instead of connecting.
  if (isSmartConnectHit(index, pos)) {
    pressConsumed_ = true;
    // Only a plain press arms the activation; the signal itself waits for the release.
    if (smartConnectEnabled_ && !secondPress && !doubleClick) pressedSmartIndex_ = index;
    return true;
  }
  if (isOnParentRow(index, pos)) {
    pressConsumed_ = true;
    // The flagged second press is skipped but the double-click event is not, so a double-click
    // toggles twice and leaves the group as it was.
    if (!secondPress) {
      lastToggleFromHeader_ = overHeader;
      setExpanded(index, !isExpanded(index));
      if (selectionModel() != nullptr) {
        selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      }
      // The group's own row was above the viewport while it was pinned. Once collapsed it loses
      // its header, so the view scrolls back to it.
      if (overHeader && !isExpanded(index)) scrollTo(index, EnsureVisible);
    }
    return true;
  }
  pressConsumed_ = false;
  if (overHeader) return true;
  // Calls the base version by name; this class's viewportEvent would route the press straight back
  // here.
  return QTreeView::viewportEvent(event);
}

bool LocationsTreeView::mouseRelease(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  const QModelIndex header = stickyHeaderIndexAt(pos);
  const bool overHeader = header.isValid();
  const QModelIndex index = overHeader ? header : rowIndexAt(pos);
  if (pressConsumed_) {
    pressConsumed_ = false;
    // The pending press is copied and cleared before the signal, so slots run with no press
    // outstanding.
    const QModelIndex pressed = pressedSmartIndex_;
    pressedSmartIndex_ = QPersistentModelIndex();
    // Activation needs the release on the same index and still inside its smart-connect area, so
    // moving off before letting go cancels it.
    if (smartConnectEnabled_ && pressed.isValid() && index == pressed &&
        isSmartConnectHit(index, pos)) {
      emit smartConnectActivated(index);
    }
    return true;
  }
  if (overHeader) {
    // Ends the base class's press below the last row, so no row under the header is clicked.
    const QScrollBar* bar = verticalScrollBar();
    // This is the end of the content in viewport coordinates. With a height of 400, a maximum of
    // 600 and a value of 250, y is 750, where 1000 pixels of content end.
    const QPointF below(0, viewport()->height() + bar->maximum() - bar->value());
    QMouseEvent moved(event->type(), below, viewport()->mapToGlobal(below), event->button(),
                      event->buttons(), event->modifiers(), event->pointingDevice());
    QTreeView::viewportEvent(&moved);
    return true;
  }
  // An invalid index makes hasChildren answer for the model's root, but its indicator rectangle is
  // empty and contains no point, so the release still reaches the base class.
  if (model() != nullptr && model()->hasChildren(index) &&
      branchIndicatorRect(QTreeView::visualRect(index)).contains(pos)) {
    return true;  // groups toggle on press only
  }
  return QTreeView::viewportEvent(event);
}

bool LocationsTreeView::viewportEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(event);
      const QModelIndex header = stickyHeaderIndexAt(help->pos());
      const QModelIndex index = header.isValid() ? header : rowIndexAt(help->pos());
      // Smart-connect rows are left out here and keep their ordinary tooltip; only a group's
      // action area gets this text.
      if (smartConnectEnabled_ && isSmartConnectHit(index, help->pos()) &&
          !isSmartConnectRow(index)) {
        // Takes the first line of the display text: "Name\nDetail" gives "Name".
        const QString group =
            index.data(Qt::DisplayRole).toString().section(QLatin1Char('\n'), 0, 0);
        QToolTip::showText(
            help->globalPos(),
            QCoreApplication::translate("LocationsPage", "Connect auto-selected server in %1")
                .arg(group),
            viewport());
        return true;
      }
      if (header.isValid()) {
        // An empty text hides any tooltip still showing.
        QToolTip::showText(help->globalPos(), header.data(Qt::ToolTipRole).toString(), viewport());
        return true;
      }
      break;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const QPoint pos = mouse->position().toPoint();
      const QModelIndex header = stickyHeaderIndexAt(pos);
      const QModelIndex index = header.isValid() ? header : rowIndexAt(pos);
      setHoveredIndex(index);
      const bool smart = isSmartConnectHit(index, pos);
      // A disabled smart-connect area gets no hand although it lies on a group's row, because a
      // press there does nothing.
      if ((smart && smartConnectEnabled_) || (!smart && isOnParentRow(index, pos))) {
        viewport()->setCursor(Qt::PointingHandCursor);
      } else {
        viewport()->unsetCursor();
      }
      if (pressConsumed_ && mouse->buttons().testFlag(Qt::LeftButton)) return true;
      // Moves over the header are kept from the base class, which would otherwise go on tracking
      // the mouse beneath it.
      if (header.isValid()) return true;
      break;
    }
    case QEvent::Leave:
      // Without this the last row under the mouse would stay highlighted after the pointer has
      // left.
      setHoveredIndex(QModelIndex());
      viewport()->unsetCursor();
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) return mousePress(mouse);
      pressConsumed_ = false;
      // Other buttons do nothing on the header, and their press does not reach the row it covers.
      if (stickyHeaderIndexAt(mouse->position().toPoint()).isValid()) return true;
      break;
    }
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) return mouseRelease(mouse);
      if (stickyHeaderIndexAt(mouse->position().toPoint()).isValid()) return true;
      break;
    }
    default:
      break;
  }
  return QTreeView::viewportEvent(event);
}

}  // namespace velto::gui
