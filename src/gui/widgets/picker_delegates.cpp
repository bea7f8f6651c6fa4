/*
 * Paints picker rows in two layers. beginRow fills the option from the model and lets the style
 * draw the bare background; the delegate's paint then draws text and check state over it, so
 * beginRow has to run before opt.text, opt.checkState or the colour group is used. The geometry
 * functions work in left-to-right coordinates, and mirroring happens once, at the moment of
 * drawing, through QStyle::visualRect.
 */
#include "gui/widgets/picker_delegates.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include <algorithm>

#include "gui/widgets/qt_compat.h"

namespace velto::gui {
namespace {

// Mirrors ltrRect within the row, then shortens the text to fit: in a row 200 px wide from 0, a
// rectangle at 14 of width 100 lands at 86 when right-to-left. The text is measured with the
// painter's current font, so the caller must set the font first and must not pass a rectangle that
// is already mirrored.
void drawElided(QPainter* painter, const QStyleOptionViewItem& opt, const QRect& ltrRect,
                const QString& text) {
  const QRect r = QStyle::visualRect(opt.direction, opt.rect, ltrRect);
  const Qt::TextElideMode mode = opt.direction == Qt::RightToLeft ? Qt::ElideLeft : Qt::ElideRight;
  const QString elided = painter->fontMetrics().elidedText(text, mode, r.width());
  painter->drawText(
      r, static_cast<int>(QStyle::visualAlignment(opt.direction, Qt::AlignLeft) | Qt::AlignVCenter),
      elided);
}

}  // namespace

QPalette::ColorGroup PickerItemDelegate::beginRow(QPainter* painter, QStyleOptionViewItem& opt,
                                                  const QModelIndex& index) const {
  initStyleOption(&opt, index);
  // Stripped on a copy, because the caller still reads the text and check state from opt. Without
  // the stripping the style would draw them itself, beneath the delegate's own.
  QStyleOptionViewItem background = opt;
  background.text.clear();
  background.icon = QIcon();
  background.features &= ~(QStyleOptionViewItem::HasCheckIndicator |
                           QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration);
  QStyle* style = opt.widget != nullptr ? opt.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &background, painter, opt.widget);
  // Disabled is tested first, so a disabled row in an active window still gets the disabled
  // colours.
  if (!opt.state.testFlag(QStyle::State_Enabled)) return QPalette::Disabled;
  return opt.state.testFlag(QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
}

QRect pickerContentRect(const QRect& optionRect) {
  QRect r = optionRect.adjusted(14, 0, -14, 0);
  // A row 20 px wide would come out at -8; the geometry functions count on a width of at least 0.
  if (r.width() < 0) r.setWidth(0);
  return r;
}

// The mark takes its 22 px first, then a gap of up to 10, and the text gets what is left. A width
// of 200 gives text 0 to 168 and the mark at 178; a width of 25 leaves 3 px, all used by the gap,
// so the text is 0 wide and never negative.
LanguagePickerRowGeometry languagePickerRowGeometry(const QRect& content) {
  const int w = content.width();
  const int m = std::min(w, 22);
  const int r = w - m;
  return {QRect(content.left(), content.top(), r - std::min(r, 10), content.height()),
          QRect(content.left() + r, content.top(), m, content.height())};
}

// With a height of 52 and lines of 17 the block is 35 high and starts 8 px down. A block taller
// than the rectangle starts at its top and runs over the bottom.
int languagePickerTwoLineTop(const QRect& text, int lineHeight) {
  return text.top() + std::max((text.height() - (2 * lineHeight + 1)) / 2, 0);
}

// The box is a square of up to 18 px, narrower only when the content is, centred vertically. A
// width of 200 puts the text at 28 with 172 px; a height of 40 puts the box 11 px down.
RegionPickerRowGeometry regionPickerRowGeometry(const QRect& content) {
  const int w = content.width();
  const int b = std::min(w, 18);
  const int r = w - b;
  const int g = std::min(r, 10);
  return {QRect(content.left(), content.top() + std::max((content.height() - b) / 2, 0), b, b),
          QRect(content.left() + b + g, content.top(), r - g, content.height())};
}

void LanguagePickerItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  const QPalette::ColorGroup group = beginRow(painter, opt, index);
  const LanguagePickerRowGeometry g = languagePickerRowGeometry(pickerContentRect(opt.rect));
  const QString primary = opt.text;
  const QString secondary =
      index.model() != nullptr ? index.data(kLanguagePickerSecondaryRole).toString() : QString();
  painter->save();
  // Intersecting keeps a clip the painter already has, and cuts off lines that do not fit the row.
  painter->setClipRect(opt.rect, Qt::IntersectClip);
  painter->setFont(opt.font);
  painter->setPen(opt.palette.color(group, QPalette::Text));
  if (secondary.isEmpty()) {
    drawElided(painter, opt, g.text, primary);
  } else {
    const int lineHeight = QFontMetrics(opt.font).height();
    const int top = languagePickerTwoLineTop(g.text, lineHeight);
    drawElided(painter, opt, QRect(g.text.left(), top, g.text.width(), lineHeight), primary);
    painter->setPen(opt.palette.color(group, QPalette::PlaceholderText));
    drawElided(painter, opt, QRect(g.text.left(), top + lineHeight + 1, g.text.width(), lineHeight),
               secondary);
  }
  if (opt.checkState == Qt::Checked) {
    // The mark has a fixed pixel size, so it fits its 22 px column whatever font the row uses.
    QFont markFont = opt.font;
    markFont.setPixelSize(16);
    markFont.setWeight(QFont::Bold);
    painter->setFont(markFont);
    painter->setPen(paletteAccent(opt.palette, group));
    painter->drawText(QStyle::visualRect(opt.direction, opt.rect, g.mark), Qt::AlignCenter,
                      QStringLiteral("\u2713"));
  }
  painter->restore();
}

QSize LanguagePickerItemDelegate::sizeHint(const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  // Two lines, the pixel between them and 12 px of space, but at least 52: lines of 17 give 47, so
  // 52; lines of 20 give 53. Rows without a second line are just as high.
  size.setHeight(std::max(2 * QFontMetrics(option.font).height() + 13, 52));
  return size;
}

void RegionPickerItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  const QPalette::ColorGroup group = beginRow(painter, opt, index);
  const RegionPickerRowGeometry g = regionPickerRowGeometry(pickerContentRect(opt.rect));
  const bool checked = opt.checkState == Qt::Checked;
  const QRect box = QStyle::visualRect(opt.direction, opt.rect, g.box);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  const QColor fill = opt.palette.color(group, checked ? QPalette::Highlight : QPalette::Base);
  const QColor border = opt.palette.color(group, checked ? QPalette::Highlight : QPalette::Mid);
  painter->setPen(QPen(border, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
  painter->setBrush(fill);
  // The half-pixel inset centres the 1 px border on pixel centres, so it stays sharp and inside
  // the box.
  painter->drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4, Qt::AbsoluteSize);
  if (checked) {
    painter->setPen(QPen(opt.palette.color(group, QPalette::HighlightedText), 2, Qt::SolidLine,
                         Qt::RoundCap, Qt::RoundJoin));
    painter->setBrush(Qt::NoBrush);
    // The tick uses fixed offsets. In an 18 px box at 0 the centre is 8, so it spans 4 to 13
    // across and 5 to 12 down. It does not shrink with a narrower box and is not mirrored for
    // right-to-left.
    const QPoint c = box.center();
    QPainterPath tick;
    tick.moveTo(c.x() - 4, c.y() + 1);
    tick.lineTo(c.x() - 1, c.y() + 4);
    tick.lineTo(c.x() + 5, c.y() - 3);
    painter->drawPath(tick);
  }
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->setFont(opt.font);
  painter->setPen(opt.palette.color(group, QPalette::Text));
  drawElided(painter, opt, g.text, opt.text);
  painter->restore();
}

QSize RegionPickerItemDelegate::sizeHint(const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  size.setHeight(40);
  return size;
}

}  // namespace velto::gui
