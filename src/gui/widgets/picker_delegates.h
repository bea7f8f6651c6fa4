// The row painters of the language picker (a name, an optional second line from role 257 and a
// check mark) and of the region picker (a check box and a name). Rows are toggled by the dialogs'
// list widgets, never by the delegates. The geometry functions are what paint uses, in left-to-
// right terms before mirroring.
#pragma once

#include <QRect>
#include <QStyledItemDelegate>

namespace velto::gui {

// The secondary text of a language picker row.
inline constexpr int kLanguagePickerSecondaryRole = Qt::UserRole + 1;

struct LanguagePickerRowGeometry {
  QRect text;
  QRect mark;
};
struct RegionPickerRowGeometry {
  QRect box;
  QRect text;
};

// The option rectangle narrowed by 14 px on both sides (width at least 0).
QRect pickerContentRect(const QRect& optionRect);
LanguagePickerRowGeometry languagePickerRowGeometry(const QRect& content);
// The top of the two-line block of a text rectangle, one pixel between the lines.
int languagePickerTwoLineTop(const QRect& text, int lineHeight);
RegionPickerRowGeometry regionPickerRowGeometry(const QRect& content);

// What both pickers share: rows toggled by the list, not the delegate, and the row background.
class PickerItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  bool editorEvent(QEvent*, QAbstractItemModel*, const QStyleOptionViewItem&,
                   const QModelIndex&) override {
    return false;
  }
  // Completes opt for index, paints only the row background (hover, selection) and returns the
  // colour group of the row.
  QPalette::ColorGroup beginRow(QPainter* painter, QStyleOptionViewItem& opt,
                                const QModelIndex& index) const;
};

class LanguagePickerItemDelegate : public PickerItemDelegate {
 public:
  using PickerItemDelegate::PickerItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class RegionPickerItemDelegate : public PickerItemDelegate {
 public:
  using PickerItemDelegate::PickerItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace velto::gui
