// The locations tree over the catalogue tree model with the kind-0 delegate, shown offscreen the
// way the locations page configures it: the pinned group header while scrolling, group toggles
// by click and double-click, keyboard scrolling below the header and smart connect by click and
// keyboard.
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/catalog/catalog_tree_model.h"
#include "gui/widgets/locations_item_delegate.h"
#include "gui/widgets/locations_tree_view.h"

namespace velto::gui {
namespace {

using fixtures::catalog;
using fixtures::group;
using fixtures::GroupBuilder;
using fixtures::node;
using fixtures::nodeList;
using fixtures::tab;

// How many pixels of two images of one size differ.
int differingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QColor p = a.pixelColor(x, y);
      const QColor q = b.pixelColor(x, y);
      n += p.rgb() != q.rgb();
    }
  }
  return n;
}

// Two long groups and a short one in one tab, shown as the locations page shows a tab.
class LocationsTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodesInfo nodes;
    nodes.valid = true;
    nodes.stale = false;
    GroupBuilder usGroup = group("12", "US", 2).named("United States");
    GroupBuilder deGroup = group("13", "DE", 2).named("Germany");
    GroupBuilder frGroup = group("14", "FR", 2).named("France");
    for (int i = 0; i < 30; ++i) {
      const QString id = QString::number(100 + i);
      usGroup.info.node_ids << id;
      nodes.nodes << node(id, QStringLiteral("US %1").arg(i), "us");
    }
    for (int i = 0; i < 20; ++i) {
      const QString id = QString::number(200 + i);
      deGroup.info.node_ids << id;
      nodes.nodes << node(id, QStringLiteral("DE %1").arg(i), "de");
    }
    for (int i = 0; i < 3; ++i) {
      const QString id = QString::number(300 + i);
      frGroup.info.node_ids << id;
      nodes.nodes << node(id, QStringLiteral("FR %1").arg(i), "fr");
    }
    model.rebuild(catalog({tab("VIP").group(usGroup).group(deGroup).group(frGroup)}), nodes);
    view.setModel(&model);
    view.setItemDelegate(&delegate);
    view.setHeaderHidden(true);
    view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.setUniformRowHeights(false);
    view.setAnimated(false);
    view.setAlternatingRowColors(false);
    view.setRootIndex(model.index(0, 0));
    view.setStickyGroupHeaderEnabled(true);
    view.resize(400, 300);
    view.show();
    view.expandAll();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    smart = child(0);
    us = child(1);
    de = child(2);
    fr = child(3);
    ASSERT_EQ(smart.data(LocationsRole::Kind).toString(), "smart-connect");
    ASSERT_EQ(us.data().toString(), "United States");
    ASSERT_EQ(fr.data().toString(), "France");
  }

  QModelIndex child(int row) { return model.index(row, 0, view.rootIndex()); }
  QScrollBar* bar() { return view.verticalScrollBar(); }
  int contentTop(const QModelIndex& index) {  // the row's top with the view scrolled to 0
    return view.QTreeView::visualRect(index).top() + bar()->value();
  }
  void scrollToContent(int y) {
    bar()->setValue(y);
    QCoreApplication::processEvents();
  }
  // A plain move over the viewport (no button held), as the window system delivers it.
  void moveTo(QPoint p) {
    QMouseEvent move(QEvent::MouseMove, p, view.viewport()->mapToGlobal(p), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &move);
  }
  QImage grab() { return view.viewport()->grab().toImage(); }
  QPoint inWindow(QPoint viewportPoint) {
    return view.viewport()->mapTo(view.window(), viewportPoint);
  }

  CatalogTreeModel model;
  LocationsTreeView view;
  LocationsItemDelegate delegate{nullptr, LocationsItemDelegate::LocationsTree};
  QModelIndex smart, us, de, fr;
};

TEST_F(LocationsTreeTest, HeaderPinnedAndPushedUpByTheNextGroup) {
  EXPECT_FALSE(view.stickyGroupHeader().group.isValid()) << "the group row is in view";
  const int rowHeight = view.QTreeView::visualRect(us).height();
  ASSERT_EQ(rowHeight, 34);
  const QImage unscrolled = grab();
  const int usTop = contentTop(us);
  const QImage groupRow = unscrolled.copy(0, usTop, unscrolled.width(), rowHeight);

  // Deep in the long group: its row is pinned at the top and painted as it is in place.
  scrollToContent(usTop + 200);
  LocationsTreeView::StickyHeader header = view.stickyGroupHeader();
  EXPECT_EQ(header.group, us);
  EXPECT_EQ(header.rect.top(), 0);
  EXPECT_EQ(view.visualRect(us).top(), 0);
  EXPECT_EQ(view.indexAt(QPoint(200, 10)), us);
  EXPECT_NE(view.QTreeView::indexAt(QPoint(200, 10)), us);
  EXPECT_EQ(differingPixels(grab().copy(0, 0, groupRow.width(), rowHeight), groupRow), 0);

  // The next group's row reaches the header and pushes it up, pixel by pixel.
  const int deTop = contentTop(de);
  for (int overlap : {1, 2, 3, 17, 33}) {
    scrollToContent(deTop - rowHeight + overlap);
    header = view.stickyGroupHeader();
    EXPECT_EQ(header.group, us) << overlap;
    EXPECT_EQ(header.rect.top(), -overlap);
    const QImage now = grab().copy(0, 0, groupRow.width(), rowHeight - overlap);
    const QImage expected = groupRow.copy(0, overlap, groupRow.width(), rowHeight - overlap);
    const int differing = differingPixels(now, expected);
    EXPECT_GE(differing, 0);
    EXPECT_EQ(differing, 0) << overlap;
  }
  // Germany at the top: its own row, no header until it scrolls out.
  scrollToContent(deTop);
  EXPECT_FALSE(view.stickyGroupHeader().group.isValid());
  scrollToContent(deTop + 1);
  EXPECT_EQ(view.stickyGroupHeader().group, de);
  // Off, nothing is pinned.
  view.setStickyGroupHeaderEnabled(false);
  EXPECT_FALSE(view.stickyGroupHeader().group.isValid());
  EXPECT_EQ(view.visualRect(de), view.QTreeView::visualRect(de));
}

// A click on the pinned header collapses the group and brings its row into view; the second click
// of a quick double-click lands on other rows and toggles nothing.
TEST_F(LocationsTreeTest, HeaderClickCollapsesAndScrollsIntoView) {
  QSignalSpy collapsed(&view, &QTreeView::collapsed);
  QSignalSpy expanded(&view, &QTreeView::expanded);
  scrollToContent(contentTop(us) + 300);
  ASSERT_EQ(view.stickyGroupHeader().group, us);
  QTest::mouseDClick(view.windowHandle(), Qt::LeftButton, {}, inWindow(QPoint(200, 10)));
  QCoreApplication::processEvents();
  EXPECT_EQ(collapsed.count(), 1);
  EXPECT_EQ(expanded.count(), 0);
  EXPECT_FALSE(view.isExpanded(us));
  EXPECT_TRUE(view.isExpanded(de));
  EXPECT_EQ(view.currentIndex(), us);
  const QRect r = view.visualRect(us);
  EXPECT_GE(r.top(), 0);
  EXPECT_LE(r.bottom(), view.viewport()->height());
  EXPECT_FALSE(view.stickyGroupHeader().group.isValid());
}

// On a group row in place: the first press toggles, Qt's flagged second press does not, the
// double-click event toggles again.
TEST_F(LocationsTreeTest, DoubleClickOnAGroupRow) {
  QSignalSpy collapsed(&view, &QTreeView::collapsed);
  QSignalSpy expanded(&view, &QTreeView::expanded);
  const QPoint p(100, view.visualRect(us).center().y());
  QTest::mouseDClick(view.windowHandle(), Qt::LeftButton, {}, inWindow(p));
  EXPECT_EQ(collapsed.count(), 1);
  EXPECT_EQ(expanded.count(), 1);
  EXPECT_TRUE(view.isExpanded(us));
  // A single click anywhere on the row toggles, the indentation included, and selects the row.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(3, p.y()));
  EXPECT_FALSE(view.isExpanded(us));
  EXPECT_TRUE(view.selectionModel()->isSelected(us));
  EXPECT_EQ(view.currentIndex(), us);
}

// Keyboard navigation to a row hidden under the header scrolls it to just below the header.
TEST_F(LocationsTreeTest, KeyboardNavigationScrollsBelowTheHeader) {
  const QModelIndex fifth = model.index(5, 0, us);
  const QModelIndex sixth = model.index(6, 0, us);
  scrollToContent(contentTop(fifth) - 5);  // the fifth node is under the header
  ASSERT_EQ(view.stickyGroupHeader().group, us);
  view.setCurrentIndex(sixth);
  view.setFocus();
  QTest::keyClick(&view, Qt::Key_Up);
  EXPECT_EQ(view.currentIndex(), fifth);
  EXPECT_EQ(view.visualRect(fifth).top(), 34);
  EXPECT_EQ(view.stickyGroupHeader().group, us);
}

TEST_F(LocationsTreeTest, SmartConnectClicksKeysAndCursor) {
  QSignalSpy activated(&view, &LocationsTreeView::smartConnectActivated);
  delegate.setSmartConnectState(true, true);
  view.setSmartConnectState(true, true);
  const QPoint smartPoint = view.visualRect(smart).center();
  const QPoint usBolt = trailingActionRect(view.visualRect(us), Qt::LeftToRight).center();

  moveTo(usBolt);
  EXPECT_EQ(view.viewport()->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, usBolt);
  ASSERT_EQ(activated.count(), 1);
  EXPECT_EQ(activated.at(0).at(0).value<QModelIndex>(), us);
  EXPECT_TRUE(view.isExpanded(us)) << "the bolt does not toggle the group";
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, smartPoint);
  ASSERT_EQ(activated.count(), 2);
  EXPECT_EQ(activated.at(1).at(0).value<QModelIndex>(), smart);

  // A release on another row than the press connects nothing.
  scrollToContent(contentTop(fr) - 100);
  const QPoint frNow = trailingActionRect(view.visualRect(fr), Qt::LeftToRight).center();
  const QPoint nodeNow =
      trailingActionRect(view.visualRect(model.index(0, 0, fr)), Qt::LeftToRight).center();
  QTest::mousePress(view.viewport(), Qt::LeftButton, {}, frNow);
  QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, nodeNow);
  EXPECT_EQ(activated.count(), 2);
  scrollToContent(0);

  // Return on the "Smart Connect" row, held: one signal, the repeats accepted without one.
  view.setFocus();
  view.setCurrentIndex(smart);
  QTest::keyPress(&view, Qt::Key_Return);
  for (int i = 0; i < 3; ++i) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(&view, &repeat);
    EXPECT_TRUE(repeat.isAccepted());
  }
  QTest::keyRelease(&view, Qt::Key_Return);
  EXPECT_EQ(activated.count(), 3);
  QTest::keyClick(&view, Qt::Key_Space);
  EXPECT_EQ(activated.count(), 4);
  view.setCurrentIndex(us);
  QTest::keyClick(&view, Qt::Key_Space);
  EXPECT_EQ(activated.count(), 4) << "Space is only the Smart Connect row's";
  QTest::keyClick(&view, Qt::Key_Enter);
  EXPECT_EQ(activated.count(), 5);

  // Disabled (a connection is busy): nothing is activated, the cursor is the arrow.
  view.setSmartConnectState(true, false);
  delegate.setSmartConnectState(true, false);
  moveTo(QPoint(usBolt.x() - 100, usBolt.y()));
  moveTo(usBolt);
  EXPECT_FALSE(view.viewport()->testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(view.viewport()->cursor().shape(), Qt::ArrowCursor);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, usBolt);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, smartPoint);
  view.setCurrentIndex(smart);
  QTest::keyClick(&view, Qt::Key_Return);
  EXPECT_EQ(activated.count(), 5);
  EXPECT_TRUE(view.isExpanded(us));

  // Not shown: the bolt's place is part of the group row, whose click toggles it.
  view.setSmartConnectState(false, false);
  moveTo(usBolt);
  EXPECT_EQ(view.viewport()->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, usBolt);
  EXPECT_FALSE(view.isExpanded(us));
  EXPECT_EQ(activated.count(), 5);
}

// The row painting: a full-width selection strip with the accent bar at the leading edge and the
// expand arrow in the indentation.
TEST_F(LocationsTreeTest, RowsArePaintedFullWidth) {
  const QColor accent(0xff, 0, 0);
  const QColor accentStrong(0xaa, 0, 0);
  view.setColors(QColor(0x10, 0x10, 0x10), QColor(0x80, 0x80, 0x80), accent, accentStrong);
  delegate.setColors(QColor(0x10, 0x10, 0x10), QColor(0x80, 0x80, 0x80), accent, accentStrong,
                     QColor(0, 0, 0xff));
  QPalette palette = view.palette();
  palette.setColor(QPalette::Base, Qt::white);
  view.setPalette(palette);
  view.viewport()->setPalette(palette);
  const QModelIndex node = model.index(0, 0, us);
  view.selectionModel()->select(node, QItemSelectionModel::ClearAndSelect);
  const QRect r = view.visualRect(node);
  const QImage image = grab();
  EXPECT_EQ(image.pixelColor(1, r.center().y()).rgb(), accentStrong.rgb());
  const QRgb selected = QColor(Qt::white).darker(118).rgb();
  EXPECT_EQ(image.pixelColor(10, r.center().y()).rgb(), selected) << "the indentation too";
  EXPECT_EQ(image.pixelColor(view.viewport()->width() - 2, r.top() + 1).rgb(), selected);
  // The group's arrow in the 32 pixels before its item.
  const QRect g = view.visualRect(us);
  const QRect arrow(std::max(0, g.left() - 32), g.top(), 32, g.height());
  int inked = 0;
  for (int y = arrow.top(); y <= arrow.bottom(); ++y) {
    for (int x = arrow.left(); x <= arrow.right(); ++x) {
      inked += image.pixelColor(x, y).red() < 0xc0;
    }
  }
  EXPECT_GT(inked, 10);
}

}  // namespace
}  // namespace velto::gui
