// The tree of the locations page. Beyond a plain tree view it paints its own rows (full-width
// backgrounds, its own expand arrows, a selection bar), keeps the row of the group being scrolled
// through pinned at the top (the sticky group header, which behaves like the row it shows:
// visualRect and indexAt answer with the pinned place), toggles a group with one click anywhere
// on its row, shows a pointing hand over what can be clicked, and offers smart connect: a click
// or Return on a "Smart Connect" row, or a click on a group's bolt, emits smartConnectActivated.
// The rows are drawn by the LocationsItemDelegate of kind 0 the page installs; the roles are
// LocationsRole's. The page configures the view (header hidden, per-pixel vertical scrolling,
// which the scrollTo adjustment counts on, non-uniform row heights, no animation).
//
// A left press the view handles itself stays consumed until its release: no drag selection
// starts and the release never reaches the base class. GUI thread only.
#pragma once

#include <QColor>
#include <QPersistentModelIndex>
#include <QRect>
#include <QTreeView>

namespace velto::gui {

class LocationsTreeView : public QTreeView {
  Q_OBJECT

 public:
  struct StickyHeader {
    QModelIndex group;  // invalid when no header is shown
    QRect rect;         // the group's row at its pinned place; null when none
  };

  explicit LocationsTreeView(QWidget* parent = nullptr);

  // Shown: smart-connect areas are hit at all; enabled: they may be activated (disabling forgets
  // a press on one).
  void setSmartConnectState(bool shown, bool enabled);
  void setStickyGroupHeaderEnabled(bool enabled);
  void setColors(const QColor& text, const QColor& muted, const QColor& accent,
                 const QColor& accentStrong);
  bool smartConnectShown() const { return smartConnectShown_; }
  bool smartConnectEnabled() const { return smartConnectEnabled_; }
  bool stickyGroupHeaderEnabled() const { return stickyHeaderEnabled_; }

  // The group whose row is pinned at the top and where it is drawn (pushed up by the next group).
  StickyHeader stickyGroupHeader() const;

  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint& point) const override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;

 signals:
  void smartConnectActivated(const QModelIndex& index);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
  void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;

 private:
  QModelIndex rowIndexAt(const QPoint& point) const;
  bool isOnParentRow(const QModelIndex& index, const QPoint& point) const;
  bool isSmartConnectHit(const QModelIndex& index, const QPoint& point) const;
  QRect branchIndicatorRect(const QRect& rowRect) const;
  QColor rowBackground(const QModelIndex& index, bool selected, bool hovered) const;
  QModelIndex stickyHeaderIndexAt(const QPoint& point) const;
  QRect stickyStrip(const StickyHeader& header) const;
  void updateRow(const QModelIndex& index);
  void setHoveredIndex(const QModelIndex& index);
  void updateStickyHeaderArea();
  void paintRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                const QRect& itemRect) const;
  void paintBranchIndicator(QPainter* painter, const QRect& indicator, const QModelIndex& index,
                            const QRect& itemRect) const;
  bool mousePress(QMouseEvent* event);
  bool mouseRelease(QMouseEvent* event);
  QColor accent() const;

  QPersistentModelIndex hoveredIndex_;
  QPersistentModelIndex pressedSmartIndex_;
  QRect lastStickyRect_;
  bool pressConsumed_ = false;
  bool lastToggleFromHeader_ = false;
  bool smartConnectEnabled_ = false;
  bool smartConnectShown_ = false;
  bool stickyHeaderEnabled_ = false;
  QColor textColor_;
  QColor mutedColor_;
  QColor accentColor_;
  QColor accentStrongColor_;
};

}  // namespace velto::gui
