// The catalog surfaces for the screenshot program, over the generated large catalog (no daemon):
// the VPN page's quick-entry popup in history and in search mode, the locations tree scrolled so
// that a group's header is pinned, and the profile rows of the profiles list.
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <memory>

#include "gallery.h"
#include "gui/catalog/catalog_groups.h"
#include "gui/catalog/catalog_tree_model.h"
#include "gui/mainwindow/quick_entry_popup.h"
#include "gui/mainwindow/quick_search.h"
#include "gui/widgets/locations_item_delegate.h"
#include "gui/widgets/locations_tree_view.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/widget_helpers.h"
#include "support/gui/large_catalog.h"

namespace velto::gui {
namespace {

// Built on the first call and then shared by the popup and the tree shots, so a catalog of this
// size is generated once however many themes and directions are drawn. It is handed out as const
// because a change made for one shot would show in the next.
const fixtures::LargeCatalog& galleryCatalog() {
  static const fixtures::LargeCatalog c = [] {
    fixtures::LargeCatalog large = fixtures::largeCatalog(1200, 60);
    // This must happen before the lambda returns, since the result is const from then on. Index 42
    // has to exist, so the generated list needs at least 43 nodes.
    large.nodes.connected = large.nodes.nodes[42];
    return large;
  }();
  return c;
}

// The caller owns the returned widget, and whatever is parented to it goes with it. Children
// inherit the layout direction from here, and the style sheet is generated for the same direction,
// so both must be given the same value.
std::unique_ptr<QWidget> root(const ThemePalette& p, Qt::LayoutDirection direction) {
  auto w = std::make_unique<QWidget>();
  w->setObjectName(QStringLiteral("VeltoWindowRoot"));
  w->setAttribute(Qt::WA_StyledBackground);
  w->setLayoutDirection(direction);
  w->setStyleSheet(p.styleSheet(direction));
  return w;
}

// Call this last, with the content in place: the colours reach only the widgets that exist by now.
// Pending events are run after show() so that layout and painting are done before the grab. The
// pixmap does not depend on the widget, so callers may destroy the root on return.
QPixmap shoot(QWidget* w, const ThemePalette& p, QSize size) {
  setPaletteRecursively(w, p.toQPalette());
  applyScrollBarColors(w, p);
  w->resize(size);
  w->show();
  QApplication::processEvents();
  return w->grab();
}

// The popup over a stand-in of the page: a top limit and the search field it sits on.
QPixmap quickEntry(const ThemePalette& p, Qt::LayoutDirection d, bool search) {
  // No layout is used, so these fixed positions decide the room for the popup. The limit ends at y
  // = 16 + 60 = 76 and the field begins at y = 510, which leaves 434 pixels between them.
  auto page = root(p, d);
  page->resize(460, 560);
  auto* limit = new QWidget(page.get());
  limit->setGeometry(16, 16, 428, 60);
  auto* field = new QLineEdit(page.get());
  field->setObjectName("VeltoVPNSearch");
  field->setGeometry(16, 510, 428, 36);
  // Set before the page is first shown. Qt matches style sheet rules on dynamic properties when it
  // polishes a widget, so a later change would need a re-polish to be seen.
  field->setProperty("veltoPopupOpen", true);
  auto* popup = new VpnQuickEntryPopup(page.get());
  popup->applyTheme(p);
  QuickSearch quick;
  quick.rebuild(galleryCatalog().groups, galleryCatalog().nodes);
  if (search) {
    field->setText("ger");
    bool more = false;
    popup->setSearchResults("ger", quick.search("ger", 10, &more), more);
    popup->moveSelection(1);
  } else {
    // The ampersand in one entry is there on purpose: Qt reads it as a shortcut marker in button
    // text. The last recent node carries its own title and region, while the other two give only
    // an id.
    popup->setHistory({"Tokyo", "streaming", "Trinidad & Tobago"},
                      quick.recentItems({RecentNode{"10042", "", ""}, RecentNode{"10007", "", ""},
                                         RecentNode{"99999", "[99999] Old node", "jp"}}),
                      {"STREAMING", "P2P", "Gaming", "IPv6", "Netflix", "Low latency"});
  }
  setPaletteRecursively(page.get(), p.toQPalette());
  // The page is shown first so that the field and the limit are on a visible window when the popup
  // is placed against them. shoot() then asks for the size the page already has, so the placement
  // stays valid.
  page->show();
  popup->showAbove(field, limit);
  return shoot(page.get(), p, page->size());
}

QPixmap locationsTree(const ThemePalette& p, Qt::LayoutDirection d) {
  auto w = root(p, d);
  auto* layout = new QVBoxLayout(w.get());
  layout->setContentsMargins(16, 16, 16, 16);
  auto* model = new CatalogTreeModel(w.get());
  model->rebuild(galleryCatalog().groups, galleryCatalog().nodes);
  model->setFavoriteNodeIds(favoriteNodeIds(galleryCatalog().groups));
  auto* view = new LocationsTreeView(w.get());
  auto* delegate = new LocationsItemDelegate(view, LocationsItemDelegate::LocationsTree);
  // setModel() resets the root index and installs a new selection model, so it has to come before
  // setRootIndex() and the selection made further down.
  view->setModel(model);
  view->setItemDelegate(delegate);
  view->setHeaderHidden(true);
  view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view->setUniformRowHeights(false);
  // Without animation an expanded branch has its final height at once, so neither the scroll sum
  // nor the grab can catch it halfway.
  view->setAnimated(false);
  view->setAlternatingRowColors(false);
  const QColor text(p.textPrimary), muted(p.textMuted), accent(p.accent), strong(p.accentStrong),
      accentText(p.accentText);
  // The view and the delegate are told the colours and the smart-connect state separately. A
  // change to one pair of calls has to be repeated in the other.
  view->setColors(text, muted, accent, strong);
  delegate->setColors(text, muted, accent, strong, accentText);
  view->setSmartConnectState(true, true);
  delegate->setSmartConnectState(true, true);
  view->setStickyGroupHeaderEnabled(true);
  const QModelIndex vip = model->index(2, 0);  // after "favorite" and "svip"
  view->setRootIndex(vip);
  layout->addWidget(view);
  w->resize(460, 560);
  w->show();
  // Expanded groups, scrolled into the second one so that its row is pinned at the top.
  for (int row = 0; row < model->rowCount(vip); ++row) view->expand(model->index(row, 0, vip));
  // Lets the view lay out the expanded rows and update the scroll range. Before that, visualRect()
  // could be out of date and setValue() would clamp to the old maximum.
  QApplication::processEvents();
  const QModelIndex second = model->index(3, 0, vip);
  // visualRect() counts from the viewport's top, so the current scroll value is added to get a
  // position in the content. With value 0 and the row at 900, the new value is 960 and the row's
  // top lies 60 pixels above the edge. This needs the per-pixel scroll mode set above; per item,
  // the value would count rows.
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() +
                                      view->visualRect(second).top() + 60);
  // Only the selection changes here. Making the row current as well could scroll the view to it
  // and undo the position just set.
  view->selectionModel()->select(model->index(4, 0, second), QItemSelectionModel::ClearAndSelect);
  return shoot(w.get(), p, w->size());
}

QPixmap profileRows(const ThemePalette& p, Qt::LayoutDirection d) {
  auto w = root(p, d);
  auto* layout = new QVBoxLayout(w.get());
  layout->setContentsMargins(16, 16, 16, 16);
  auto* model = new QStandardItemModel(w.get());
  struct Row {
    const char* text;
    const char* flag;
  } rows[] = {{"Office\nWireGuard · Frankfurt", "de"},
              {"Home router\nveltosocks", ""},
              {"Travel\nWireGuard · Tokyo", "jp"},
              {"A profile with a long name that does not fit\nWireGuard", ""}};
  // The texts hold a non-ASCII dot and so are read as UTF-8. The newline splits each into two
  // lines, and an empty flag code gives a row without a region.
  for (const Row& r : rows) {
    auto* item = new QStandardItem(QString::fromUtf8(r.text));
    item->setData(QString::fromLatin1(r.flag), LocationsRole::FlagCode);
    model->appendRow(item);
  }
  // item(0) is null until a row has been appended, so this has to follow the loop.
  model->item(0)->setData(true, LocationsRole::ConnectedTarget);
  auto* list = new QListView(w.get());
  auto* delegate = new LocationsItemDelegate(list, LocationsItemDelegate::ProfilesList);
  // The last argument is an invalid colour, in the place where locationsTree() passes the accent
  // text colour.
  delegate->setColors(QColor(p.textPrimary), QColor(p.textMuted), QColor(p.accent),
                      QColor(p.accentStrong), QColor());
  list->setModel(model);
  list->setItemDelegate(delegate);
  list->setMouseTracking(true);
  list->selectionModel()->select(model->index(2, 0), QItemSelectionModel::ClearAndSelect);
  layout->addWidget(list);
  return shoot(w.get(), p, QSize(420, 260));
}

}  // namespace

// Building the table draws nothing. An entry does its work when its function is called, and a
// QApplication must exist by then. The lambdas fix the extra argument of quickEntry().
const std::vector<ThemedSurface>& catalogSurfaces() {
  static const std::vector<ThemedSurface> all = {
      {"quick_entry_history",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return quickEntry(p, d, false); }},
      {"quick_entry_search",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return quickEntry(p, d, true); }},
      {"locations_tree_pinned_header",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return locationsTree(p, d); }},
      {"profile_rows",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return profileRows(p, d); }},
  };
  return all;
}

}  // namespace velto::gui
