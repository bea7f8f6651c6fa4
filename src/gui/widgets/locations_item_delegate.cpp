/*
 * Paints catalogue and profile rows from item roles and reports clicks on a node's star. Both
 * paint and the public rowLayout go through layoutRow, which cuts the row into rectangles from the
 * trailing edge inwards; the paint helpers then draw into those rectangles and skip invalid ones.
 * Colours are resolved afresh for each paint, from the ones set on the delegate or else from the
 * palette. The action square comes from one function used by both the layout and editorEvent, so
 * the painted star and its click area coincide. The delegate's own state is limited to its kind,
 * colours and switches.
 */
#include "gui/widgets/locations_item_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPolygon>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <optional>

#include "gui/widgets/flag_pixmap.h"
#include "gui/widgets/signal_bars.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

constexpr int kActionSize = 32;
constexpr int kIconBox = 18;

bool rtl(Qt::LayoutDirection direction) { return direction == Qt::RightToLeft; }

// A box of width w at the trailing end of r, and r shortened to end gap pixels before it.
QRect takeTrailing(QRect& r, int w, int gap, Qt::LayoutDirection direction) {
  // QRect::right() is left + width - 1, hence the ones in these sums. With r from 0 to 99, w 24
  // and gap 8, the box covers 76 to 99 and r then ends at 67: 68 + 8 + 24 is the original 100.
  QRect box;
  if (rtl(direction)) {
    box = QRect(r.left(), r.top(), w, r.height());
    r.setLeft(box.right() + 1 + gap);
  } else {
    box = QRect(r.right() - w + 1, r.top(), w, r.height());
    r.setRight(box.left() - 1 - gap);
  }
  return box;
}

// r shortened to end gap pixels before box (which sits at r's trailing side).
void endBefore(QRect& r, const QRect& box, int gap, Qt::LayoutDirection direction) {
  if (rtl(direction)) {
    r.setLeft(box.right() + 1 + gap);
  } else {
    r.setRight(box.left() - 1 - gap);
  }
}

QRect centred(const QRect& outer, int w, int h) {
  return QRect(outer.left() + (outer.width() - w) / 2, outer.top() + (outer.height() - h) / 2, w,
               h);
}

// Mixes each channel linearly and returns an opaque colour. A base of 255 and an accent of 55 give
// 223 at t = 0.16 and 207 at t = 0.24.
QColor blend(const QColor& base, const QColor& accent, double t) {
  auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a * (1.0 - t) + b * t)); };
  return QColor(mix(base.red(), accent.red()), mix(base.green(), accent.green()),
                mix(base.blue(), accent.blue()), 255);
}

bool isSelectedInView(const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (option.state.testFlag(QStyle::State_Selected)) return true;
  // Without the state flag the selection model decides. The walk starts at the option's widget
  // itself, so it works whether that is the view or a child of it, and it stops at the first view
  // that has a selection model.
  for (const QWidget* w = option.widget; w != nullptr; w = w->parentWidget()) {
    const auto* view = qobject_cast<const QAbstractItemView*>(w);
    if (view != nullptr && view->selectionModel() != nullptr) {
      return view->selectionModel()->isSelected(index);
    }
  }
  return false;
}

// An integer of a role, or nothing when the role is absent or not a number.
std::optional<int> intRole(const QModelIndex& index, int role) {
  const QVariant v = index.data(role);
  if (!v.isValid()) return std::nullopt;
  bool ok = false;
  const int value = v.toInt(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// Two points smaller, but not below 10: 13 becomes 11 and 11 becomes 10. A font sized in pixels
// reports a point size of -1 and also ends at 10.
QFont smallFontOf(const QFont& font) {
  QFont small = font;
  small.setPointSizeF(std::max(10.0, font.pointSizeF() - 2));
  return small;
}

void drawBolt(QPainter* painter, const QRect& square, const QColor& color) {
  const QRect box = centred(square, kIconBox, kIconBox);
  // The points are drawn on an 18 by 18 grid, matching kIconBox, and then moved to the box.
  // Changing the constant alone would shift the bolt off centre, not scale it.
  QPolygon bolt(
      {QPoint(11, 0), QPoint(2, 11), QPoint(8, 11), QPoint(6, 18), QPoint(16, 7), QPoint(10, 7)});
  bolt.translate(box.topLeft());
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(Qt::NoPen);
  painter->setBrush(color);
  painter->drawPolygon(bolt);
  painter->restore();
}

}  // namespace

// This test and holdsConnectedRow share ConnectedTarget but differ in their other role. The
// background tint and the check badge depend on holdsConnectedRow; this one merely picks their
// stronger form, so a row with Connected alone gets neither.
bool isConnectedRow(const QModelIndex& index) {
  return index.data(LocationsRole::Connected).toBool() ||
         index.data(LocationsRole::ConnectedTarget).toBool();
}

bool holdsConnectedRow(const QModelIndex& index) {
  return index.data(LocationsRole::ContainsConnected).toBool() ||
         index.data(LocationsRole::ConnectedTarget).toBool();
}

QRect trailingActionRect(const QRect& rowRect, Qt::LayoutDirection direction) {
  if (!rowRect.isValid()) return {};
  const QRect inset = rowRect.adjusted(8, 4, -8, -4);
  // A row at 0,0 of 300 by 48 is inset to 8 through 291, so left to right the square starts at x =
  // 291 - 31 = 260 and y = (48 - 32) / 2 = 8. Mirrored, it starts at x = 8.
  const int x = rtl(direction) ? inset.left() : inset.right() - (kActionSize - 1);
  const int y = rowRect.y() + (rowRect.height() - kActionSize) / 2;
  return QRect(x, y, kActionSize, kActionSize);
}

QPixmap favoritePixmap(bool filled, const QColor& color, qreal devicePixelRatio) {
  if (!color.isValid()) return {};
  // Everything that changes the rendered pixels is in the key, including the pixel ratio; leaving
  // one out would return a star of the wrong shape, colour or sharpness.
  const QString key = QStringLiteral("velto-favorite:%1:%2:%3")
                          .arg(filled ? QStringLiteral("filled") : QStringLiteral("outline"))
                          .arg(static_cast<quint32>(color.rgba()))
                          .arg(QString::number(devicePixelRatio, 'g'));
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  pixmap = tintedSvgPixmap(
      filled ? QStringLiteral(":/icons/star-filled.svg") : QStringLiteral(":/icons/star.svg"),
      QSize(kIconBox, kIconBox), color, devicePixelRatio);
  // A failed render is not cached, so the next call tries again.
  if (!pixmap.isNull()) QPixmapCache::insert(key, pixmap);
  return pixmap;
}

void drawCheckBadge(QPainter* painter, const QRect& box, const QColor& color, bool filled) {
  if (painter == nullptr || !box.isValid()) return;
  const QRect square = centred(box, kIconBox, kIconBox);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  QFont font = painter->font();
  // pointSizeF() is -1 for a font sized in pixels, and 12 stands in for it. From 12 the filled
  // badge uses 11 and the outline one 10, which is also the lower bound.
  const qreal size = font.pointSizeF() > 0 ? font.pointSizeF() : 12;
  font.setPointSizeF(std::max<qreal>(10, size - (filled ? 1 : 2)));
  font.setWeight(QFont::DemiBold);
  painter->setFont(font);
  if (filled) {
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    painter->drawEllipse(square);
    painter->setPen(Qt::white);
  } else {
    painter->setPen(color);
  }
  painter->drawText(square, Qt::AlignCenter, QStringLiteral("✓"));
  painter->restore();
}

void clipToRoundedViewBottom(QPainter* painter, const QWidget* widget) {
  if (painter == nullptr || widget == nullptr) return;
  const QRectF r = widget->rect();
  QPainterPath path;
  // The two shapes overlap. Under the path's default odd-even rule the overlap would count as
  // outside and the rows there would vanish; winding fill keeps the union. The plain rectangle
  // stops 7 pixels short of the bottom, so it squares the top corners and leaves the bottom ones
  // round.
  path.setFillRule(Qt::WindingFill);
  path.addRoundedRect(r, 7, 7);
  if (r.height() > 7) path.addRect(r.adjusted(0, 0, 0, -7));
  painter->setClipPath(path, painter->hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
}

QColor locationsRowBackground(const QColor& base, const QColor& accent, bool selectedInView,
                              bool connected, bool holdsConnected, bool hovered, int row) {
  // The checks run in order of precedence: selection hides the connection tint, which hides hover,
  // which hides the striping of odd rows. Dark bases are lightened by larger factors than light
  // ones are darkened. An even row with no other state falls through to an invalid colour, and
  // paint then skips the fill.
  const bool light = base.lightness() > 127;
  if (selectedInView) return light ? base.darker(118) : base.lighter(180);
  if (holdsConnected) return blend(base, accent, connected ? 0.24 : 0.16);
  if (hovered) return light ? base.darker(108) : base.lighter(140);
  if (row % 2 == 1) return light ? base.darker(102) : base.lighter(110);
  return {};
}

LocationsItemDelegate::LocationsItemDelegate(QObject* parent, int kind)
    : QStyledItemDelegate(parent), kind_(kind) {}

// Colours are stored as given, even invalid ones; resolveColors picks the fallbacks at paint time,
// so a later palette change still reaches colours left unset.
void LocationsItemDelegate::setColors(const QColor& text, const QColor& muted, const QColor& accent,
                                      const QColor& accentStrong, const QColor& accentText) {
  textColor_ = text;
  mutedColor_ = muted;
  accentColor_ = accent;
  accentStrongColor_ = accentStrong;
  accentTextColor_ = accentText;
}

void LocationsItemDelegate::setActionsEnabled(bool enabled) { actionsEnabled_ = enabled; }

// The first flag affects the layout, because a shown bolt reserves the action square and narrows
// the text; the second changes just the bolt's colour.
void LocationsItemDelegate::setSmartConnectState(bool shown, bool enabled) {
  smartConnectShown_ = shown;
  smartConnectEnabled_ = enabled;
}

LocationsItemDelegate::Colors LocationsItemDelegate::resolveColors(
    const QStyleOptionViewItem& option) const {
  const QPalette& pal = option.widget != nullptr ? option.widget->palette() : option.palette;
  const QPalette::ColorGroup group =
      option.state.testFlag(QStyle::State_Enabled) ? QPalette::Active : QPalette::Disabled;
  Colors c;
  c.text = textColor_.isValid() ? textColor_ : pal.color(group, QPalette::Text);
  c.muted = mutedColor_.isValid() ? mutedColor_ : pal.color(group, QPalette::PlaceholderText);
  c.accent = accentColor_.isValid() ? accentColor_ : pal.color(group, QPalette::Highlight);
  // These two fall back to colours resolved just above, so accent and text must be set first. With
  // only an accent configured, the strong accent equals it and the accent text equals the plain
  // text colour.
  c.accentStrong = accentStrongColor_.isValid() ? accentStrongColor_ : c.accent;
  c.accentText = accentTextColor_.isValid() ? accentTextColor_ : c.text;
  c.base = pal.color(QPalette::Base);
  c.disabledText = pal.color(QPalette::Disabled, QPalette::Text);
  return c;
}

// Cuts the row from the trailing edge inwards: action, bars, latency, mark; then the flag from the
// leading edge, and the text gets the rest. Order matters, as each part shrinks content for the
// next. For a 300 wide left-to-right node row with signal, a 40 wide latency text and a flag:
// action 260 to 291, bars 234 to 251, latency 184 to 223, mark 150 to 173, flag 8 to 31, text 44
// to 141.
LocationsItemDelegate::RowLayout LocationsItemDelegate::layoutRow(const QStyleOptionViewItem& opt,
                                                                  const QModelIndex& index,
                                                                  const QFont& smallFont) const {
  const Qt::LayoutDirection dir = opt.direction;
  RowLayout l;
  l.nodeRow =
      kind_ == LocationsTree && !index.data(LocationsRole::NodeId).toString().trimmed().isEmpty();
  l.selectedInView = isSelectedInView(opt, index);
  const bool hovered = opt.state.testFlag(QStyle::State_MouseOver);
  const bool smartRow = index.data(LocationsRole::SmartConnect).toBool();
  const bool catalogFavorite = index.data(LocationsRole::CatalogFavorite).toBool();
  const bool pageFavorite = index.data(LocationsRole::Favorite).toBool();

  QRect content = opt.rect.adjusted(8, 4, -8, -4);
  // Profile rows keep 32 more pixels free at the leading edge, so their flag and text start
  // further in than those of tree rows.
  if (kind_ == ProfilesList) {
    if (rtl(dir)) {
      content.setRight(content.right() - 32);
    } else {
      content.setLeft(content.left() + 32);
    }
  }

  l.showBolt = smartConnectShown_ &&
               (smartRow || !index.data(LocationsRole::GroupSelector).toString().isEmpty());
  // Together the first two tests mean that either favourite flag is set: if the catalogue flag is
  // false, the inequality holds exactly when the page flag is true. Otherwise the star waits for
  // selection or hover.
  l.showStar = l.nodeRow &&
               (catalogFavorite || catalogFavorite != pageFavorite || l.selectedInView || hovered);
  // The square is reserved for a node row even while its star is hidden, so the text does not move
  // when the pointer enters the row.
  if (l.nodeRow || kind_ == ProfilesList || l.showBolt) {
    l.action = trailingActionRect(opt.rect, dir);
    endBefore(content, l.action, 8, dir);
  }

  // A level of 0 still gets bars; a missing or non-numeric role gets none and leaves the room to
  // the text.
  if (const std::optional<int> level = intRole(index, LocationsRole::SignalLevel)) {
    const int x = rtl(dir) ? content.left() : content.right() - 17;
    l.bars = QRect(x, opt.rect.top() + (opt.rect.height() - 14) / 2, 18, 14);
    endBefore(content, l.bars, 10, dir);
  }

  if (const std::optional<int> ping = intRole(index, LocationsRole::PingMs); ping && *ping >= 0) {
    const QString text = QCoreApplication::translate("LocationsItemDelegate", "%1 ms").arg(*ping);
    const int w = QFontMetrics(smallFont).horizontalAdvance(text);
    // The latency is dropped when it would use up the remaining width. Its rectangle then stays
    // invalid, which is how paint knows to leave it out. A negative ping is treated like a missing
    // one.
    if (w + 10 < content.width()) {
      l.latencyText = text;
      l.latency = takeTrailing(content, w, 10, dir);
    }
  }

  // Node and profile rows reserve the mark's place even when nothing is drawn in it, so titles in
  // such rows end at the same point whether connected or not. The width test covers the 24 pixel
  // box plus its gap of 8.
  if ((l.nodeRow || kind_ == ProfilesList || smartRow || holdsConnectedRow(index)) &&
      content.width() > 32) {
    l.mark = takeTrailing(content, 24, 8, dir);
  }

  const QPixmap flag =
      flagPixmap(index.data(LocationsRole::FlagCode).toString().trimmed().toLower());
  // flagPixmap gives null for an empty code. A tree row then lets its text start where the flag
  // would be, while a profile row keeps the box for the file icon that paintFlag draws.
  if (!flag.isNull() || kind_ == ProfilesList) {
    const int y = opt.rect.top() + (opt.rect.height() - 16) / 2;
    if (rtl(dir)) {
      l.flag = QRect(content.right() - 23, y, 24, 16);
      content.setRight(l.flag.left() - 1 - 12);
    } else {
      l.flag = QRect(content.left(), y, 24, 16);
      content.setLeft(l.flag.right() + 1 + 12);
    }
  }
  l.text = content;
  return l;
}

LocationsItemDelegate::RowLayout LocationsItemDelegate::rowLayout(
    const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  // Fills in the index's own data, such as its font, as paint does. Without it the latency could
  // be measured in another font and the rectangles would differ from the painted ones.
  initStyleOption(&opt, index);
  return layoutRow(opt, index, smallFontOf(opt.font));
}

void LocationsItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  if (painter == nullptr || !index.isValid()) return;
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const Qt::LayoutDirection dir = opt.direction;

  const Colors c = resolveColors(opt);
  const bool hovered = opt.state.testFlag(QStyle::State_MouseOver);
  const bool connected = isConnectedRow(index);
  const bool holds = holdsConnectedRow(index);

  const QFont smallFont = smallFontOf(opt.font);
  const RowLayout l = layoutRow(opt, index, smallFont);
  const QColor background = locationsRowBackground(c.base, c.accent, l.selectedInView, connected,
                                                   holds, hovered, index.row());

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, false);
  // The clip comes before the first fill so that the background is cut as well; the outer restore
  // lifts it before the next row.
  clipToRoundedViewBottom(painter, opt.widget);
  if (background.isValid()) painter->fillRect(opt.rect, background);

  if (kind_ == ProfilesList && l.selectedInView) {
    // Marks the selected profile with a strip 3 pixels wide on the leading edge; right() is the
    // last pixel inside the row, so mirrored it starts at right() - 2. The stronger accent is used
    // on light bases.
    const QColor bar =
        c.base.lightness() >= 128 && c.accentStrong.isValid() ? c.accentStrong : c.accent;
    const int x = rtl(dir) ? opt.rect.right() - 2 : opt.rect.left();
    painter->fillRect(QRect(x, opt.rect.top(), 3, opt.rect.height()), bar);
  }
  paintAction(painter, opt, index, l, c, hovered);
  if (l.bars.isValid()) {
    // The optional can be read directly because layoutRow gives bars a valid rectangle only when
    // this role holds a number. Values outside the scale are clamped, so 130 is drawn as 100.
    const int level = std::clamp(*intRole(index, LocationsRole::SignalLevel), 0, 100);
    painter->save();
    VeltoSignalBars::paint(painter, l.bars, level, c.accent, c.muted, dir);
    painter->restore();
  }
  if (l.latency.isValid()) {
    painter->setFont(smallFont);
    painter->setPen(c.muted);
    painter->drawText(l.latency, Qt::AlignCenter, l.latencyText);
  }
  paintMark(painter, index, l, c, connected, holds);
  paintFlag(painter, opt, index, l);
  paintTexts(painter, opt, index, l, c, smallFont, holds);
  painter->restore();
}

// The trailing action square: the bolt, the profile's "…" or the node's favourite star.
void LocationsItemDelegate::paintAction(QPainter* painter, const QStyleOptionViewItem& opt,
                                        const QModelIndex& index, const RowLayout& l,
                                        const Colors& c, bool hovered) const {
  if (!l.action.isValid()) return;
  // The bolt comes first: where it is shown, neither the "…" nor the star is drawn, since they
  // share one square.
  if (l.showBolt) {
    const QColor bolt = !smartConnectEnabled_ ? c.disabledText : hovered ? c.accent : c.muted;
    drawBolt(painter, l.action, bolt);
  } else if (kind_ == ProfilesList) {
    painter->setFont(opt.font);
    painter->setPen(actionsEnabled_ ? c.muted : c.disabledText);
    painter->drawText(l.action, Qt::AlignCenter, QStringLiteral("…"));
  } else if (l.nodeRow && l.showStar) {
    // Filling follows the catalogue flag alone. A row that is a favourite just in the page's set
    // shows the outline star.
    const bool favorite = index.data(LocationsRole::CatalogFavorite).toBool();
    const qreal ratio = opt.widget != nullptr ? opt.widget->devicePixelRatioF() : 1.0;
    const QPixmap star = favoritePixmap(favorite, favorite || hovered ? c.accent : c.muted, ratio);
    if (!star.isNull()) {
      painter->drawPixmap(centred(l.action, kIconBox, kIconBox).topLeft(), star);
    }
  }
}

// The connected mark (a check badge on the row that holds the connection) or the selected
// node's ring.
void LocationsItemDelegate::paintMark(QPainter* painter, const QModelIndex& index,
                                      const RowLayout& l, const Colors& c, bool connected,
                                      bool holds) const {
  if (l.mark.isValid()) {
    // The connection outranks the selection, so a selected node that also holds the connection
    // shows the badge and no ring.
    if (holds) {
      drawCheckBadge(painter, l.mark, c.accent, connected);
    } else if (l.nodeRow && index.data(LocationsRole::Selected).toBool()) {
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing, true);
      const QPointF centre = QRectF(l.mark).center();
      painter->setPen(QPen(c.accentText, 1.5));
      painter->setBrush(Qt::NoBrush);
      painter->drawEllipse(centre, 6, 6);
      painter->setPen(Qt::NoPen);
      painter->setBrush(c.accentText);
      painter->drawEllipse(centre, 2, 2);
      painter->restore();
    }
  }
}

// The row's flag, or the style's file icon where no flag is known.
void LocationsItemDelegate::paintFlag(QPainter* painter, const QStyleOptionViewItem& opt,
                                      const QModelIndex& index, const RowLayout& l) const {
  if (l.flag.isValid()) {
    // The code must be trimmed and lowercased just as in layoutRow; otherwise the box could be
    // reserved for one flag and filled from another lookup.
    const QPixmap flag =
        flagPixmap(index.data(LocationsRole::FlagCode).toString().trimmed().toLower());
    if (!flag.isNull()) {
      painter->save();
      // The flag image is larger than its 24 by 16 box, and smooth scaling keeps it from looking
      // jagged.
      painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
      painter->drawPixmap(l.flag, flag);
      painter->restore();
    } else {
      const QStyle* style = opt.widget != nullptr ? opt.widget->style() : QApplication::style();
      const QIcon icon = style->standardIcon(QStyle::SP_FileIcon, nullptr, opt.widget);
      icon.paint(painter, l.flag, Qt::AlignCenter);
    }
  }
}

// The title, and under it the badges (or the display's second line) in the small font; node and
// profile rows elide both to the text box.
void LocationsItemDelegate::paintTexts(QPainter* painter, const QStyleOptionViewItem& opt,
                                       const QModelIndex& index, const RowLayout& l,
                                       const Colors& c, const QFont& smallFont, bool holds) const {
  const Qt::LayoutDirection dir = opt.direction;
  const QString display = index.data(Qt::DisplayRole).toString();
  const QString title = display.section(QLatin1Char('\n'), 0, 0).trimmed();
  const QStringList badges = index.data(LocationsRole::Badges).toStringList();
  // Badges replace the second display line instead of joining it: with "Name\nDetail" and a
  // non-empty badge list, "Detail" is not shown.
  const QString subtitle = !badges.isEmpty() ? joinDetailParts(badges, dir)
                                             : display.section(QLatin1Char('\n'), 1, 1).trimmed();
  QFont titleFont = opt.font;
  const bool emphasised = l.nodeRow && (index.data(LocationsRole::Connected).toBool() ||
                                        index.data(LocationsRole::Selected).toBool());
  if (emphasised) titleFont.setWeight(QFont::Medium);

  painter->setLayoutDirection(dir);
  QColor titlePen = c.text;
  if (emphasised) {
    titlePen = c.accentText;
  } else if (!l.nodeRow && kind_ != ProfilesList && holds) {
    titlePen = c.accent;
  }
  const bool elide = l.nodeRow || kind_ == ProfilesList;
  // The side is already chosen from the direction here. Without AlignAbsolute Qt would mirror it
  // once more in a right-to-left painter and put the text on the wrong side.
  const int align = (rtl(dir) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute |
                    Qt::AlignVCenter | Qt::TextSingleLine;
  const QFontMetrics titleMetrics(titleFont);
  const QFontMetrics smallMetrics(smallFont);
  auto shown = [&](const QFontMetrics& m, const QString& text) {
    return elide ? elidedText(m, text, l.text.width(), dir) : text;
  };
  painter->setFont(titleFont);
  painter->setPen(titlePen);
  if (subtitle.isEmpty()) {
    painter->drawText(l.text, align, shown(titleMetrics, title));
  } else {
    const int block = titleMetrics.height() + 2 + smallMetrics.height();
    // Centres both lines as one block: heights of 16 and 14 with a gap of 2 make 32, so a 40 high
    // box leaves 4 above. If the block does not fit, it starts at the top of the box, so the title
    // keeps its place and the second line runs over.
    const int half = (l.text.height() - block) / 2;
    const int top = half >= 1 ? l.text.top() + half : l.text.top();
    painter->drawText(QRect(l.text.x(), top, l.text.width(), titleMetrics.height()), align,
                      shown(titleMetrics, title));
    painter->setFont(smallFont);
    painter->setPen(c.muted);
    painter->drawText(
        QRect(l.text.x(), top + titleMetrics.height() + 2, l.text.width(), smallMetrics.height()),
        align, shown(smallMetrics, subtitle));
  }
}

QSize LocationsItemDelegate::sizeHint(const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
  const QSize base = QStyledItemDelegate::sizeHint(option, index);
  // A profile row asks for no width of its own. The 48 minimum leaves 8 pixels above and below the
  // 32 pixel action square; the 34 of a one-line tree row leaves 1.
  if (kind_ == ProfilesList) return QSize(0, std::max(48, base.height()));
  const bool twoLines =
      index.data(LocationsRole::SmartConnect).toBool() ||
      !index.data(Qt::DisplayRole).toString().section(QLatin1Char('\n'), 1, 1).trimmed().isEmpty();
  return QSize(base.width(), std::max(twoLines ? 48 : 34, base.height()));
}

bool LocationsItemDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                        const QStyleOptionViewItem& option,
                                        const QModelIndex& index) {
  // The event type is checked before the cast below, which is valid only for mouse events.
  if (event != nullptr && index.isValid() &&
      !index.data(LocationsRole::NodeId).toString().isEmpty() &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
    const auto* mouse = static_cast<const QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton &&
        trailingActionRect(option.rect, option.direction).contains(mouse->position().toPoint())) {
      // The press is swallowed without a signal, so one click reports once. The delegate does not
      // change the flag itself: the star keeps its look until the model returns a new
      // CatalogFavorite value.
      if (event->type() == QEvent::MouseButtonRelease) {
        emit favoriteClicked(index, !index.data(LocationsRole::CatalogFavorite).toBool());
      }
      return true;
    }
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}

}  // namespace velto::gui
