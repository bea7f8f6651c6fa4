// The locations row painter over the catalogue tree model (kind 0) and a small profiles list
// (kind 1): where each part of a row goes, what is drawn there (read from pixels of a row painted
// into an image), and the star's click.
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/catalog/catalog_tree_model.h"
#include "gui/widgets/locations_item_delegate.h"

namespace velto::gui {
namespace {

using fixtures::catalog;
using fixtures::group;
using fixtures::node;
using fixtures::nodeList;
using fixtures::tab;
using Layout = LocationsItemDelegate::RowLayout;

static_assert(LocationsRole::Kind == CatalogTreeModel::KindRole);
static_assert(LocationsRole::GroupSelector == CatalogTreeModel::GroupSelectorRole);
static_assert(LocationsRole::ConnectedTarget == CatalogTreeModel::ConnectedTargetRole);

const QColor kText(0x10, 0x10, 0x10);
const QColor kMuted(0x80, 0x80, 0x80);
const QColor kAccent(0xff, 0x00, 0x00);
const QColor kAccentStrong(0xaa, 0x00, 0x00);
const QColor kAccentText(0x00, 0x00, 0xff);

bool nearColor(const QColor& a, const QColor& b, int tolerance = 40) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

int countNearColor(const QImage& image, const QRect& rect, const QColor& color,
                   int tolerance = 40) {
  int n = 0;
  const QRect r = rect.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x)
      n += nearColor(image.pixelColor(x, y), color, tolerance);
  }
  return n;
}

// Pixels of rect that differ from the colour at from.
int countInked(const QImage& image, const QRect& rect, QPoint from) {
  const QColor background = image.pixelColor(from);
  int n = 0;
  const QRect r = rect.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x)
      n += !nearColor(image.pixelColor(x, y), background, 8);
  }
  return n;
}

QModelIndex findRow(const QAbstractItemModel& model, const std::function<bool(QModelIndex)>& match,
                    const QModelIndex& parent = {}) {
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex index = model.index(row, 0, parent);
    if (match(index)) return index;
    if (QModelIndex inner = findRow(model, match, index); inner.isValid()) return inner;
  }
  return {};
}

class LocationsDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodesInfo nodes = nodeList({node("101", "Chicago", "us"), node("102", "Dallas", "us"),
                                node("103", "Plain", ""), node("104", "Boston", "us")});
    nodes.nodes[0].signalLevel = 80;
    nodes.nodes[0].pingMs = 35;
    nodes.selected = nodes.nodes[3];
    model.rebuild(
        catalog(
            {tab("VIP").group(
                 group("12", "US", 2).named("United States").nodes({"101", "102", "103", "104"})),
             tab("favorite").nodes({"101"})}),
        nodes);
    model.setFavoriteNodeIds({"101"});
    QPalette palette = view.palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x00, 0xc0, 0x00));
    view.setPalette(palette);
    view.setModel(&model);
    view.setItemDelegate(&delegate);
    view.resize(400, 400);
    delegate.setColors(kText, kMuted, kAccent, kAccentStrong, kAccentText);
  }

  QModelIndex nodeRow(const QString& id) {
    return findRow(model, [&](const QModelIndex& i) {
      return i.data(LocationsRole::NodeId).toString() == id;
    });
  }
  QModelIndex kindRow(const QString& kind) {
    return findRow(model, [&](const QModelIndex& i) {
      return i.data(LocationsRole::Kind).toString() == kind;
    });
  }

  QStyleOptionViewItem option(int width = 400, int height = 48, QStyle::State extra = {},
                              Qt::LayoutDirection direction = Qt::LeftToRight,
                              QWidget* widget = nullptr) {
    QStyleOptionViewItem opt;
    opt.rect = QRect(0, 0, width, height);
    opt.state = QStyle::State_Enabled | extra;
    opt.widget = widget != nullptr ? widget : &view;
    opt.font = view.font();
    opt.palette = opt.widget->palette();
    opt.direction = direction;
    return opt;
  }

  QImage paint(LocationsItemDelegate& d, const QStyleOptionViewItem& opt,
               const QModelIndex& index) {
    QImage image(opt.rect.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    d.paint(&painter, opt, index);
    return image;
  }

  CatalogTreeModel model;
  QTreeView view;
  LocationsItemDelegate delegate{nullptr, LocationsItemDelegate::LocationsTree};
};

TEST(LocationsDelegateHelpers, TrailingActionRectAndPixmaps) {
  EXPECT_EQ(trailingActionRect(QRect(0, 0, 400, 48), Qt::LeftToRight), QRect(360, 8, 32, 32));
  EXPECT_EQ(trailingActionRect(QRect(0, 0, 400, 48), Qt::RightToLeft), QRect(8, 8, 32, 32));
  EXPECT_EQ(trailingActionRect(QRect(10, 100, 200, 34), Qt::LeftToRight), QRect(170, 101, 32, 32));
  EXPECT_FALSE(trailingActionRect(QRect(), Qt::LeftToRight).isValid());

  EXPECT_TRUE(favoritePixmap(true, QColor(), 1).isNull());
  const QPixmap star = favoritePixmap(true, kAccent, 2);
  ASSERT_FALSE(star.isNull());
  EXPECT_EQ(star.size(), QSize(36, 36));
  QPixmap cached;
  ASSERT_TRUE(QPixmapCache::find(
      QStringLiteral("velto-favorite:filled:%1:2").arg(static_cast<quint32>(kAccent.rgba())),
      &cached));
  EXPECT_EQ(cached.cacheKey(), star.cacheKey());
  EXPECT_FALSE(favoritePixmap(false, kAccent, 1.5).isNull());
  EXPECT_TRUE(QPixmapCache::find(
      QStringLiteral("velto-favorite:outline:%1:1.5").arg(static_cast<quint32>(kAccent.rgba())),
      &cached));

  // The check badge: white on a disc when filled, the colour alone when not; nothing for an
  // invalid box.
  QImage image(60, 30, QImage::Format_ARGB32);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    drawCheckBadge(&painter, QRect(0, 0, 30, 30), kAccent, true);
    drawCheckBadge(&painter, QRect(30, 0, 30, 30), kAccent, false);
    drawCheckBadge(&painter, QRect(), kText, true);
    drawCheckBadge(nullptr, QRect(0, 0, 30, 30), kText, true);
  }
  EXPECT_GT(countNearColor(image, QRect(0, 0, 30, 30), kAccent, 10), 150);
  EXPECT_TRUE(nearColor(image.pixelColor(7, 15), kAccent, 10));  // the disc's left edge
  EXPECT_GT(countNearColor(image, QRect(30, 0, 30, 30), kAccent, 60), 5);
  EXPECT_TRUE(nearColor(image.pixelColor(37, 15), Qt::white, 10));  // no disc
}

TEST(LocationsDelegateHelpers, RoundedBottomClip) {
  QWidget widget;
  widget.resize(100, 50);
  QImage image(100, 50, QImage::Format_ARGB32);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    clipToRoundedViewBottom(&painter, &widget);
    painter.fillRect(image.rect(), Qt::black);
  }
  EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));  // square top corners
  EXPECT_EQ(image.pixelColor(99, 0), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(0, 49), QColor(Qt::white));  // rounded bottom corners
  EXPECT_EQ(image.pixelColor(99, 49), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(50, 49), QColor(Qt::black));
}

TEST(LocationsDelegateHelpers, RowBackgroundRules) {
  const QColor white(Qt::white);
  const QColor dark(0x20, 0x20, 0x20);
  EXPECT_EQ(locationsRowBackground(white, kAccent, true, true, true, true, 1), white.darker(118));
  EXPECT_EQ(locationsRowBackground(dark, kAccent, true, false, false, false, 0), dark.lighter(180));
  // 255 * 0.76 + 255 * 0.24, 255 * 0.76 = 193.8 -> 194
  EXPECT_EQ(locationsRowBackground(white, kAccent, false, true, true, true, 1),
            QColor(255, 194, 194));
  EXPECT_EQ(locationsRowBackground(white, kAccent, false, false, true, true, 1),
            QColor(255, 214, 214));  // 255 * 0.84 = 214.2
  EXPECT_EQ(locationsRowBackground(white, kAccent, false, false, false, true, 0),
            white.darker(108));
  EXPECT_EQ(locationsRowBackground(dark, kAccent, false, false, false, false, 3),
            dark.lighter(110));
  EXPECT_FALSE(locationsRowBackground(white, kAccent, false, false, false, false, 2).isValid());
}

TEST_F(LocationsDelegateTest, SizeHints) {
  QStandardItemModel texts;
  texts.appendRow(new QStandardItem("Title"));
  texts.appendRow(new QStandardItem("Title\nSub"));
  texts.appendRow(new QStandardItem("Title\n   "));
  const QStyleOptionViewItem opt = option();
  EXPECT_EQ(delegate.sizeHint(opt, texts.index(0, 0)).height(), 34);
  EXPECT_EQ(delegate.sizeHint(opt, texts.index(1, 0)).height(), 48);
  EXPECT_EQ(delegate.sizeHint(opt, texts.index(2, 0)).height(), 34);
  EXPECT_EQ(delegate.sizeHint(opt, kindRow("smart-connect")).height(), 48);
  LocationsItemDelegate profiles(nullptr, LocationsItemDelegate::ProfilesList);
  EXPECT_EQ(profiles.sizeHint(opt, texts.index(0, 0)), QSize(0, 48));
}

// The star's square is reserved on every node row, so the text never moves when the star
// appears; it shows for a favourite, while the two favourite flags disagree, and on hover.
TEST_F(LocationsDelegateTest, StarSquareAndWhenTheStarShows) {
  const QModelIndex dallas = nodeRow("102");
  const Layout plain = delegate.rowLayout(option(), dallas);
  EXPECT_TRUE(plain.nodeRow);
  EXPECT_EQ(plain.action, QRect(360, 8, 32, 32));
  EXPECT_FALSE(plain.showStar);
  const Layout hovered = delegate.rowLayout(option(400, 48, QStyle::State_MouseOver), dallas);
  EXPECT_TRUE(hovered.showStar);
  EXPECT_EQ(hovered.text, plain.text);

  const QImage none = paint(delegate, option(), dallas);
  EXPECT_EQ(countInked(none, plain.action, QPoint(plain.action.center())), 0);
  const QImage hover = paint(delegate, option(400, 48, QStyle::State_MouseOver), dallas);
  EXPECT_GT(countNearColor(hover, plain.action, kAccent), 10) << "an outline star in the accent";

  // Chicago: a favourite in both: filled in the accent.
  const QImage favourite = paint(delegate, option(), nodeRow("101"));
  EXPECT_GT(countNearColor(favourite, plain.action, kAccent), 60);

  // The page's set and the catalogue disagree: an outline star in the muted colour until the
  // catalogue follows.
  model.setFavoriteNodeIds({"101", "102"});
  EXPECT_TRUE(delegate.rowLayout(option(), dallas).showStar);
  const QImage pending = paint(delegate, option(), dallas);
  EXPECT_GT(countNearColor(pending, plain.action, kMuted), 10);
  EXPECT_EQ(countNearColor(pending, plain.action, kAccent), 0);
  model.setFavoriteNodeIds({});
  EXPECT_TRUE(delegate.rowLayout(option(), nodeRow("101")).showStar) << "catalogue favourite";

  // Selected in the view (through the view's selection model, as the tree hands rows over).
  view.selectionModel()->select(dallas, QItemSelectionModel::ClearAndSelect);
  EXPECT_TRUE(delegate.rowLayout(option(), dallas).showStar);
}

TEST_F(LocationsDelegateTest, StarClickEmitsOnceOnRelease) {
  view.show();
  view.expandAll();
  QSignalSpy clicked(&delegate, &LocationsItemDelegate::favoriteClicked);
  const QModelIndex dallas = nodeRow("102");
  const QRect row = view.visualRect(dallas);
  ASSERT_TRUE(row.isValid());
  const QPoint star = trailingActionRect(row, Qt::LeftToRight).center();
  QTest::mousePress(view.viewport(), Qt::LeftButton, {}, star);
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_FALSE(view.selectionModel()->isSelected(dallas)) << "the press is consumed";
  QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, star);
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.at(0).at(0).value<QModelIndex>(), dallas);
  EXPECT_TRUE(clicked.at(0).at(1).toBool());
  EXPECT_FALSE(view.selectionModel()->isSelected(dallas));

  // Chicago is a favourite: its star asks for false. A click beside the star selects the row.
  const QRect chicago = view.visualRect(nodeRow("101"));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    trailingActionRect(chicago, Qt::LeftToRight).center());
  ASSERT_EQ(clicked.count(), 2);
  EXPECT_FALSE(clicked.at(1).at(1).toBool());
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    QPoint(chicago.center().x(), chicago.center().y()));
  EXPECT_EQ(clicked.count(), 2);
  EXPECT_TRUE(view.selectionModel()->isSelected(nodeRow("101")));
  // A group row has no star to click.
  const QRect us = view.visualRect(kindRow("group"));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    trailingActionRect(us, Qt::LeftToRight).center());
  EXPECT_EQ(clicked.count(), 2);
}

// Bars and latency take space only when known; a latency that does not fit and a mark in 32
// pixels or less are skipped.
TEST_F(LocationsDelegateTest, BarsLatencyAndMarkSpace) {
  const Layout chicago = delegate.rowLayout(option(), nodeRow("101"));
  const Layout dallas = delegate.rowLayout(option(), nodeRow("102"));
  EXPECT_EQ(chicago.bars, QRect(334, 17, 18, 14));
  EXPECT_TRUE(chicago.latency.isValid());
  EXPECT_EQ(chicago.latencyText, "35 ms");
  EXPECT_EQ(chicago.latency.right(), chicago.bars.left() - 11);
  EXPECT_EQ(chicago.mark.right(), chicago.latency.left() - 11);
  EXPECT_FALSE(dallas.bars.isValid());
  EXPECT_FALSE(dallas.latency.isValid());
  EXPECT_EQ(dallas.mark, QRect(328, 4, 24, 40));  // right after the action's 8-pixel gap
  EXPECT_EQ(dallas.text.right(), dallas.mark.left() - 9);
  const QImage image = paint(delegate, option(), nodeRow("101"));
  EXPECT_GT(countNearColor(image, chicago.bars, kAccent), 10) << "80: four accent bars";
  EXPECT_GT(countInked(image, chicago.latency, QPoint(chicago.latency.left() - 2, 2)), 5);

  // 30 pixels left after the bars: too few for the latency, and for the mark.
  const int narrow = 114;
  const Layout cramped = delegate.rowLayout(option(narrow), nodeRow("101"));
  EXPECT_TRUE(cramped.bars.isValid());
  EXPECT_FALSE(cramped.latency.isValid());
  EXPECT_TRUE(cramped.latencyText.isEmpty());
  EXPECT_FALSE(cramped.mark.isValid()) << cramped.text.width();
  // Exactly 33 wide before the mark: it is drawn.
  const int content33 = 8 + 33 + 8 + 32 + 8;
  EXPECT_TRUE(delegate.rowLayout(option(content33), nodeRow("102")).mark.isValid());
  EXPECT_FALSE(delegate.rowLayout(option(content33 - 1), nodeRow("102")).mark.isValid());
}

TEST_F(LocationsDelegateTest, MarksAndBackgrounds) {
  // Boston is the selected server: the ring in the accent text colour, the title emphasised.
  const QModelIndex boston = nodeRow("104");
  const Layout l = delegate.rowLayout(option(), boston);
  const QImage selected = paint(delegate, option(), boston);
  EXPECT_GT(countNearColor(selected, l.mark, kAccentText, 60), 10);
  EXPECT_GT(countNearColor(selected, l.text, kAccentText, 60), 10) << "emphasised title";
  // Dallas: no mark, the title in the text colour.
  const QImage dallas = paint(delegate, option(), nodeRow("102"));
  EXPECT_EQ(countNearColor(dallas, l.mark, kAccentText, 60), 0);
  EXPECT_GT(countNearColor(dallas, l.text, kText, 30), 10);

  // Connected to the group's target: the group row is tinted by 0.24, its title in the accent,
  // the filled badge drawn; a tab holding it by 0.16.
  model.setConnectedMatch("vip:#12");
  const QModelIndex us = kindRow("group");
  const QImage group = paint(delegate, option(), us);
  EXPECT_EQ(group.pixelColor(2, 2), QColor(255, 194, 194));
  const Layout gl = delegate.rowLayout(option(), us);
  const QRect disc(gl.mark.left() + 3, gl.mark.top() + (gl.mark.height() - 18) / 2, 18, 18);
  EXPECT_GT(countInked(group, disc.adjusted(4, 4, -4, -4), disc.center()) +
                countInked(group, disc.adjusted(4, 4, -4, -4), disc.topLeft() + QPoint(4, 4)),
            2)
      << "the white mark on the disc";
  EXPECT_GT(countNearColor(group, gl.mark, kAccent, 10), 100);
  EXPECT_GT(countNearColor(group, gl.text, kAccent, 30), 10);
}

// No bolt while smart connect is not shown (and the group keeps its width); shown, it is drawn in
// the muted colour, the accent on hover, and the disabled text colour when disabled.
TEST_F(LocationsDelegateTest, SmartConnectBolt) {
  const QModelIndex us = kindRow("group");
  const Layout hidden = delegate.rowLayout(option(), us);
  EXPECT_FALSE(hidden.showBolt);
  EXPECT_FALSE(hidden.action.isValid());
  EXPECT_EQ(hidden.text.right(), 391);
  const QRect square = trailingActionRect(QRect(0, 0, 400, 48), Qt::LeftToRight);
  EXPECT_EQ(countInked(paint(delegate, option(), us), square, QPoint(2, 2)), 0);

  delegate.setSmartConnectState(true, true);
  const Layout shown = delegate.rowLayout(option(), us);
  EXPECT_TRUE(shown.showBolt);
  EXPECT_EQ(shown.action, square);
  EXPECT_EQ(shown.text.right(), square.left() - 9);
  EXPECT_GT(countNearColor(paint(delegate, option(), us), square, kMuted, 10), 30);
  EXPECT_GT(countNearColor(paint(delegate, option(400, 48, QStyle::State_MouseOver), us), square,
                           kAccent, 10),
            30);
  EXPECT_TRUE(delegate.rowLayout(option(), kindRow("smart-connect")).showBolt);
  delegate.setSmartConnectState(true, false);
  const QImage disabled = paint(delegate, option(400, 48, QStyle::State_MouseOver), us);
  EXPECT_GT(countNearColor(disabled, square, QColor(0x00, 0xc0, 0x00), 10), 30);
  EXPECT_EQ(countNearColor(disabled, square, kAccent, 10), 0);
}

// Right to left the action, bars, latency and mark stack from the left edge and the flag sits at
// the right; a node without a flag code starts its text at the content's leading edge.
TEST_F(LocationsDelegateTest, DirectionsAndFlags) {
  const QModelIndex chicago = nodeRow("101");
  const Layout ltr = delegate.rowLayout(option(), chicago);
  EXPECT_LT(ltr.flag.right(), ltr.text.left());
  EXPECT_EQ(ltr.flag, QRect(8, 16, 24, 16));
  EXPECT_EQ(ltr.text.left(), 8 + 24 + 12);
  EXPECT_LT(ltr.text.right(), ltr.mark.left());
  EXPECT_LT(ltr.mark.right(), ltr.latency.left());
  EXPECT_LT(ltr.latency.right(), ltr.bars.left());
  EXPECT_LT(ltr.bars.right(), ltr.action.left());

  const Layout rtl = delegate.rowLayout(option(400, 48, {}, Qt::RightToLeft), chicago);
  EXPECT_EQ(rtl.action, QRect(8, 8, 32, 32));
  EXPECT_EQ(rtl.bars.left(), rtl.action.right() + 9);
  EXPECT_LT(rtl.bars.right(), rtl.latency.left());
  EXPECT_LT(rtl.latency.right(), rtl.mark.left());
  EXPECT_LT(rtl.mark.right(), rtl.text.left());
  EXPECT_LT(rtl.text.right(), rtl.flag.left());
  EXPECT_EQ(rtl.flag, QRect(400 - 8 - 24, 16, 24, 16));
  // Each part mirrors its left-to-right place.
  EXPECT_EQ(rtl.mark.left(), 399 - ltr.mark.right());
  EXPECT_EQ(rtl.latency.width(), ltr.latency.width());
  const QImage image = paint(delegate, option(400, 48, {}, Qt::RightToLeft), chicago);
  EXPECT_GT(countNearColor(image, rtl.action, kAccent), 60) << "the filled star at the left";
  EXPECT_GT(countInked(image, rtl.flag, QPoint(2, 2)), 100);

  QStandardItemModel bare;
  auto* item = new QStandardItem("Bare");
  item->setData("105", LocationsRole::NodeId);
  bare.appendRow(item);
  const Layout plain = delegate.rowLayout(option(), bare.index(0, 0));
  EXPECT_TRUE(plain.nodeRow);
  EXPECT_FALSE(plain.flag.isValid());
  EXPECT_EQ(plain.text.left(), 8);
}

// The profiles list: a 32-pixel leading reserve, the "…" action, the file icon for a profile
// without a flag, the selection bar at the leading edge (the right one in right to left).
TEST_F(LocationsDelegateTest, ProfileRows) {
  QStandardItemModel profiles;
  auto* work = new QStandardItem("Work\nWireGuard");
  auto* home = new QStandardItem("Home");
  home->setData("de", LocationsRole::FlagCode);
  profiles.appendRow(work);
  profiles.appendRow(home);
  QTreeView list;
  list.setPalette(view.palette());
  list.setModel(&profiles);
  LocationsItemDelegate d(nullptr, LocationsItemDelegate::ProfilesList);
  d.setColors(kText, kMuted, kAccent, kAccentStrong, QColor());
  list.setItemDelegate(&d);
  list.resize(400, 200);

  const QModelIndex w = profiles.index(0, 0);
  const Layout l = d.rowLayout(option(400, 48, {}, Qt::LeftToRight, &list), w);
  EXPECT_FALSE(l.nodeRow);
  EXPECT_EQ(l.action, QRect(360, 8, 32, 32));
  EXPECT_EQ(l.flag.left(), 8 + 32);
  EXPECT_FALSE(l.showStar);
  const QImage plain = paint(d, option(400, 48, {}, Qt::LeftToRight, &list), w);
  EXPECT_GT(countInked(plain, l.flag, QPoint(2, 2)), 20) << "the standard file icon";
  const auto greenish = [](const QImage& image, const QRect& r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        n += c.green() > c.red() + 30;
      }
    }
    return n;
  };
  EXPECT_GT(countInked(plain, l.action, l.action.topLeft()), 2) << "the \"…\"";
  EXPECT_EQ(greenish(plain, l.action), 0);
  EXPECT_TRUE(nearColor(plain.pixelColor(1, 24), Qt::white, 2)) << "no bar when not selected";
  d.setActionsEnabled(false);
  const QImage busy = paint(d, option(400, 48, {}, Qt::LeftToRight, &list), w);
  EXPECT_GT(greenish(busy, l.action), 2) << "the disabled text colour";

  list.selectionModel()->select(w, QItemSelectionModel::ClearAndSelect);
  const QImage selected = paint(d, option(400, 48, {}, Qt::LeftToRight, &list), w);
  EXPECT_EQ(selected.pixelColor(1, 24), kAccentStrong) << "light base: the strong accent";
  const QImage mirrored = paint(d, option(400, 48, {}, Qt::RightToLeft, &list), w);
  EXPECT_EQ(mirrored.pixelColor(398, 24), kAccentStrong);
  EXPECT_NE(mirrored.pixelColor(1, 24), kAccentStrong);

  const Layout flagged =
      d.rowLayout(option(400, 48, {}, Qt::LeftToRight, &list), profiles.index(1, 0));
  EXPECT_EQ(flagged.flag, l.flag);
  EXPECT_EQ(flagged.text.left(), l.text.left());
}

}  // namespace
}  // namespace velto::gui
