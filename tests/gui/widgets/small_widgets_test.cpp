// The small widgets: the flag cache, the flow layout in both directions, the chevrons, the
// elided label and the two picker delegates' rows.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSpacerItem>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "gui/widgets/chevron_label.h"
#include "gui/widgets/elided_label.h"
#include "gui/widgets/flag_pixmap.h"
#include "gui/widgets/flow_layout.h"
#include "gui/widgets/nav_card.h"
#include "gui/widgets/picker_delegates.h"
#include "gui/widgets/qt_compat.h"
#include "gui/widgets/theme_palette.h"

namespace velto::gui {
namespace {

// Copies of a QPixmap share one cacheKey and a fresh load gets a new one, so equal keys prove a
// cache hit and unequal keys a reload. QPixmapCache is process-wide, so the test clears the flags
// first; an entry left by an earlier test would defeat the check that the fallback is not cached
// yet.
TEST(FlagPixmap, CacheAndFallback) {
  clearFlagPixmapCache();
  const QPixmap de = flagPixmap("de");
  ASSERT_FALSE(de.isNull());
  EXPECT_EQ(de.devicePixelRatio(), 3);
  // At ratio 3 the 24 x 16 logical size means 72 x 48 real pixels.
  EXPECT_EQ(de.deviceIndependentSize(), QSizeF(24, 16));
  EXPECT_EQ(flagPixmap("  DE ").cacheKey(), de.cacheKey());  // the same cached pixmap

  QPixmap cached;
  EXPECT_FALSE(QPixmapCache::find("velto-flag:unknown", &cached));
  const QPixmap unknown = flagPixmap("q1");
  ASSERT_FALSE(unknown.isNull());
  EXPECT_TRUE(QPixmapCache::find("velto-flag:unknown", &cached));
  EXPECT_FALSE(QPixmapCache::find("velto-flag:q1", &cached));  // cached once, as "unknown"
  EXPECT_EQ(flagPixmap(" Q2").cacheKey(), unknown.cacheKey());
  EXPECT_EQ(flagPixmap("unknown").cacheKey(), unknown.cacheKey());
  // QImage equality also compares the pixel format, so the resource is converted to the pixmap's
  // format before the comparison.
  EXPECT_EQ(unknown.toImage(),
            QImage(":/flags/unknown.png").convertToFormat(unknown.toImage().format()));
  // A blank code gives a null pixmap, not the unknown flag, so callers have to handle a null
  // result.
  EXPECT_TRUE(flagPixmap("").isNull());
  EXPECT_TRUE(flagPixmap("   ").isNull());

  clearFlagPixmapCache();
  EXPECT_FALSE(QPixmapCache::find("velto-flag:de", &cached));
  EXPECT_FALSE(QPixmapCache::find("velto-flag:unknown", &cached));
  const QPixmap again = flagPixmap("de");  // loaded again
  // The local copy in de outlives the clearing, so its key is still in use and a reloaded pixmap
  // must have another one.
  EXPECT_NE(again.cacheKey(), de.cacheKey());
  EXPECT_EQ(again.toImage(), de.toImage());
}

TEST(FlowLayout, WrapsInBothDirections) {
  for (Qt::LayoutDirection d : {Qt::LeftToRight, Qt::RightToLeft}) {
    QWidget host;
    host.setLayoutDirection(d);
    // Margin 2, then 6 px between items in a row and 4 px between rows. A width of 104 leaves 100
    // px for items: two of 40 with their gap take 86, a third would need 132 and wraps.
    auto* flow = new FlowLayout(&host, 2, 6, 4);
    // The first item is wider than the row and stands alone on it.
    const QSize sizes[] = {{150, 20}, {40, 10}, {40, 30}, {40, 10}};
    for (const QSize& s : sizes) {
      flow->addItem(new QSpacerItem(s.width(), s.height(), QSizePolicy::Fixed, QSizePolicy::Fixed));
    }
    const int height = flow->heightForWidth(104);
    flow->setGeometry(QRect(0, 0, 104, height));
    // The measuring run looks only at the width: a rectangle of height 0 still yields the full
    // height.
    EXPECT_EQ(flow->doLayout(QRect(0, 0, 104, 0), true), height);
    // Rows: [150] at y 2, [40 40] at y 26 (2 + 20 + 4), [40] at y 60 (26 + 30 + 4).
    EXPECT_EQ(height, 2 + 20 + 4 + 30 + 4 + 10 + 2);
    const bool rtl = d == Qt::RightToLeft;
    // Effective area: x 2..101; left to right from 2, right to left from 102 leftwards.
    EXPECT_EQ(flow->itemAt(0)->geometry(), QRect(rtl ? 102 - 150 : 2, 2, 150, 20));
    EXPECT_EQ(flow->itemAt(1)->geometry(), QRect(rtl ? 62 : 2, 26, 40, 10));
    // Left to right the second item of the row starts at 2 + 40 + 6 = 48; right to left it starts
    // at 62 - 6 - 40 = 16.
    EXPECT_EQ(flow->itemAt(2)->geometry(), QRect(rtl ? 16 : 48, 26, 40, 30));
    EXPECT_EQ(flow->itemAt(3)->geometry(), QRect(rtl ? 62 : 2, 60, 40, 10));
    // Widest and tallest item each plus both margins, though they are different items: 150 + 4 and
    // 30 + 4.
    EXPECT_EQ(flow->minimumSize(), QSize(154, 34));
    EXPECT_EQ(flow->sizeHint(), flow->minimumSize());
    EXPECT_TRUE(flow->hasHeightForWidth());
    EXPECT_EQ(flow->expandingDirections(), Qt::Orientations());
    EXPECT_EQ(flow->itemAt(4), nullptr);
    EXPECT_EQ(flow->itemAt(-1), nullptr);
    EXPECT_EQ(flow->takeAt(9), nullptr);
    // takeAt passes ownership to the caller, so the item has to be deleted here; the layout no
    // longer does it.
    QLayoutItem* taken = flow->takeAt(3);
    ASSERT_NE(taken, nullptr);
    delete taken;
    EXPECT_EQ(flow->count(), 3);
  }
}

TEST(ChevronLabel, TextFollowsTheDirectionPaintedDoesNot) {
  QWidget host;
  ChevronLabel text(&host, 0);
  ChevronLabel painted(&host, 1);
  EXPECT_EQ(text.objectName(), "VeltoVPNCardChevron");
  EXPECT_EQ(text.text(), QString::fromUtf8("\u203a"));
  EXPECT_EQ(painted.size(), QSize(12, 12));
  EXPECT_EQ(painted.text(), "");
  // Neither label has a direction of its own, so both inherit the application's, and the text
  // label must swap its glyph without being told directly.
  QApplication::setLayoutDirection(Qt::RightToLeft);
  EXPECT_EQ(text.text(), QString::fromUtf8("\u2039"));
  EXPECT_EQ(painted.text(), "");
  // The direction is application-wide; left reversed, it would leak into the tests that run later.
  QApplication::setLayoutDirection(Qt::LeftToRight);
  EXPECT_EQ(text.text(), QString::fromUtf8("\u203a"));

  // The painted V in the foreground colour, centred.
  painted.setStyleSheet("");
  QPalette p = painted.palette();
  p.setColor(QPalette::WindowText, Qt::red);
  painted.setPalette(p);
  QImage image(12, 12, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  // DrawChildren without the window background leaves unpainted pixels transparent, which the
  // alpha check above the tip relies on.
  painted.render(&image, {}, {}, QWidget::DrawChildren);
  EXPECT_GT(image.pixelColor(6, 7).red(), 200);  // the tip of the V
  EXPECT_EQ(image.pixelColor(6, 3).alpha(), 0);  // above the tip
}

TEST(ElidedLabel, SizesAndElision) {
  const QString text = QStringLiteral("A very long region name that never fits");
  ElidedLabel label(text);
  label.setContentsMargins(0, 3, 0, 5);
  const QFontMetricsF m(label.font());
  // The tallest of three font measures, plus one device pixel, rounded up, plus the margins 3 + 5.
  // With h = 17 at ratio 1 that is 18 + 8 = 26.
  const qreal h = std::max({m.lineSpacing(), m.height(), m.boundingRect(text).height()});
  const int expected = int(std::ceil(h + 1.0 / label.devicePixelRatioF())) + 8;
  // The minimum width of 0 lets a layout squeeze the label below its text, while the size hint
  // still asks for the full width.
  EXPECT_EQ(label.minimumSizeHint(), QSize(0, expected));
  EXPECT_EQ(label.sizeHint(), QSize(label.QLabel::sizeHint().width(), expected));

  label.resize(80, 30);
  const QString elided = label.displayedText();
  EXPECT_TRUE(elided.endsWith(QString::fromUtf8("\u2026"))) << elided.toStdString();
  // Without the trailing ellipsis the rest must be a prefix of the text, so the cut is at the end.
  EXPECT_TRUE(text.startsWith(elided.chopped(1)));
  EXPECT_EQ(label.paintAlignment(), Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);

  label.setLayoutDirection(Qt::RightToLeft);
  EXPECT_EQ(label.displayedText(),
            label.fontMetrics().elidedText(text, Qt::ElideRight, label.contentsRect().width(),
                                           Qt::TextForceRightToLeft));
  EXPECT_TRUE(label.paintAlignment().testFlag(Qt::AlignRight));
  // AlignAbsolute keeps left at the left even in a right-to-left label; the vertical part is
  // replaced by centring, whatever was set.
  label.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignBottom);
  EXPECT_EQ(label.paintAlignment(), Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
}

TEST(VeltoNavCard, SizesFollowItsLayout) {
  VeltoNavCard card;
  const QSize plain = card.sizeHint();
  auto* layout = new QVBoxLayout(&card);
  // addWidget makes the card its parent, but inner is declared later and so destroyed first; the
  // card never tries to delete this stack object.
  QWidget inner;
  inner.setMinimumSize(200, 60);
  layout->addWidget(&inner);
  EXPECT_EQ(card.sizeHint(), layout->sizeHint());
  EXPECT_EQ(card.minimumSizeHint(), layout->minimumSize());
  EXPECT_NE(card.sizeHint(), plain);
  layout->removeWidget(&inner);
}

TEST(PickerDelegates, RowGeometry) {
  // The content is the row less 14 px on each side, never negative.
  EXPECT_EQ(pickerContentRect(QRect(0, 0, 300, 52)), QRect(14, 0, 272, 52));
  EXPECT_EQ(pickerContentRect(QRect(0, 0, 20, 10)).width(), 0);

  const LanguagePickerRowGeometry lang = languagePickerRowGeometry(QRect(14, 0, 272, 52));
  // The mark takes the last 22 px and a gap of 10 precedes it, leaving 272 - 22 - 10 = 240 for the
  // text.
  EXPECT_EQ(lang.mark, QRect(14 + 250, 0, 22, 52));
  EXPECT_EQ(lang.text, QRect(14, 0, 240, 52));
  const LanguagePickerRowGeometry narrow = languagePickerRowGeometry(QRect(14, 0, 15, 52));
  // With less than 22 px the mark shrinks to the content and the text width stops at 0 instead of
  // going negative.
  EXPECT_EQ(narrow.mark.width(), 15);
  EXPECT_EQ(narrow.text.width(), 0);
  // Two lines as a block with one pixel between them; a short row never starts above the top.
  EXPECT_EQ(languagePickerTwoLineTop(QRect(0, 0, 100, 52), 17), (52 - 35) / 2);
  // Two lines of 17 and the pixel between them need 35, more than the 20 available, so the block
  // starts at the row's top, 5.
  EXPECT_EQ(languagePickerTwoLineTop(QRect(0, 5, 100, 20), 17), 5);

  const RegionPickerRowGeometry region = regionPickerRowGeometry(QRect(14, 0, 272, 40));
  // Centred vertically: (40 - 18) / 2 = 11.
  EXPECT_EQ(region.box, QRect(14, 11, 18, 18));
  EXPECT_EQ(region.text, QRect(14 + 18 + 10, 0, 272 - 18 - 10, 40));
  const RegionPickerRowGeometry tenPixels = regionPickerRowGeometry(QRect(14, 0, 272, 10));
  // The box keeps its 18 px in a 10 px row, so it reaches past the bottom.
  EXPECT_EQ(tenPixels.box, QRect(14, 0, 18, 18));  // at the content top, never above
}

// Paints one row of a delegate into an image of the row's size.
QImage paintRow(const QStyledItemDelegate& delegate, QStandardItem* item, QSize size,
                Qt::LayoutDirection direction) {
  QStandardItemModel model;
  // The model takes ownership and deletes the item on return, so every call needs an item of its
  // own.
  model.appendRow(item);
  QStyleOptionViewItem option;
  option.rect = QRect(QPoint(0, 0), size);
  option.direction = direction;
  option.palette = themePalette(ColorScheme::Light).toQPalette();
  option.state = QStyle::State_Enabled | QStyle::State_Active;
  option.font = QApplication::font();
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  delegate.paint(&painter, option, model.index(0, 0));
  painter.end();
  return image;
}

// One exactly matching pixel is enough, since antialiased edges blend; alpha is not compared. The
// rectangle must lie inside the image.
bool hasColourIn(const QImage& image, const QRect& rect, const QColor& colour) {
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      if (image.pixelColor(x, y).rgb() == colour.rgb()) return true;
    }
  }
  return false;
}

TEST(PickerDelegates, CheckMarksAndBoxes) {
  const ThemePalette p = themePalette(ColorScheme::Light);
  LanguagePickerItemDelegate language;
  auto* checked = new QStandardItem("Deutsch");
  checked->setCheckable(true);
  checked->setCheckState(Qt::Checked);
  checked->setData("German", kLanguagePickerSecondaryRole);
  const QSize size(300, 52);
  for (Qt::LayoutDirection d : {Qt::LeftToRight, Qt::RightToLeft}) {
    // A clone for each pass, because paintRow's model deletes what it is given; the original stays
    // with the test, which deletes it below.
    auto* item = checked->clone();
    const QImage image = paintRow(language, item, size, d);
    const QRect mark = languagePickerRowGeometry(pickerContentRect(QRect({0, 0}, size))).mark;
    // The row geometry is computed left to right and mirrored within the whole row: the mark at x
    // 264 moves to 300 - 264 - 22 = 14.
    const QRect shown = QStyle::visualRect(d, QRect({0, 0}, size), mark);
    EXPECT_TRUE(hasColourIn(image, shown, QColor(p.accent))) << "direction " << d;
  }
  auto* unchecked = checked->clone();
  unchecked->setCheckState(Qt::Unchecked);
  const QImage plain = paintRow(language, unchecked, size, Qt::LeftToRight);
  EXPECT_FALSE(hasColourIn(plain, QRect(0, 0, 300, 52), QColor(p.accent)));
  delete checked;

  QStyleOptionViewItem option;
  option.font = QApplication::font();
  QStandardItemModel model(1, 1);
  // Two text lines plus 13, but at least 52: a font height of 17 gives 47 and so 52, one of 21
  // gives 55.
  EXPECT_EQ(language.sizeHint(option, model.index(0, 0)).height(),
            std::max(2 * QFontMetrics(option.font).height() + 13, 52));
  RegionPickerItemDelegate region;
  EXPECT_EQ(region.sizeHint(option, model.index(0, 0)).height(), 40);

  auto* tick = new QStandardItem("Japan");
  tick->setCheckable(true);
  tick->setCheckState(Qt::Checked);
  const QImage boxed = paintRow(region, tick, QSize(300, 40), Qt::LeftToRight);
  const QRect box = regionPickerRowGeometry(pickerContentRect(QRect(0, 0, 300, 40))).box;
  EXPECT_EQ(boxed.pixelColor(box.left() + 2, box.top() + 2).rgb(), QColor(p.accentStrong).rgb());
  EXPECT_TRUE(hasColourIn(boxed, box, Qt::white));  // the tick in HighlightedText
  auto* open = new QStandardItem("Japan");
  // No check state is set, which counts as unchecked, so the box is filled with the surface
  // colour.
  open->setCheckable(true);
  const QImage empty = paintRow(region, open, QSize(300, 40), Qt::LeftToRight);
  EXPECT_EQ(empty.pixelColor(box.left() + 4, box.top() + 4).rgb(), QColor(p.surface).rgb());
}

}  // namespace
}  // namespace velto::gui
