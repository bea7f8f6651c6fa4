// The page's per-tab memory: the scroll value and current item of each tab, the tabs where the
// active server was revealed and is still followed (kept centred), and the deferred actions that
// apply them once the view has laid itself out. A deferred action is bound to the tree (it dies
// with it) and does nothing once the user has browsed since it was scheduled.
#include "gui/locations/view_memory.h"

#include <QAbstractItemModel>
#include <QPersistentModelIndex>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>

#include "gui/catalog/catalog_filter_model.h"
#include "gui/catalog/catalog_tree_model.h"
#include "gui/locations/locations_page.h"
#include "gui/widgets/locations_tree_view.h"

namespace velto::gui {

// Names an item by its data rather than its row, so it can be found after rows move. The node ID
// comes first, then the search text, then the display text; the kind in front keeps a group and a
// node with the same text apart, as in "1:berlin" and "2:berlin".
QString itemKey(const QModelIndex& index) {
  QString id = index.data(CatalogTreeModel::NodeIdRole).toString().trimmed();
  if (id.isEmpty()) id = index.data(CatalogTreeModel::SearchTextRole).toString().trimmed();
  if (id.isEmpty()) id = index.data(Qt::DisplayRole).toString().trimmed();
  return QStringLiteral("%1:%2").arg(index.data(CatalogTreeModel::KindRole).toString(), id);
}

QStringList itemPathKeys(const QModelIndex& index) {
  QStringList keys;
  // Walking up and prepending puts the topmost key first, the order in which findBelow descends.
  for (QModelIndex at = index; at.isValid(); at = at.parent()) keys.prepend(itemKey(at));
  return keys;
}

QString itemPathKey(const QModelIndex& index) { return itemPathKeys(index).join(QLatin1Char('/')); }

// Searches depth first and returns the indexes from the child of parent down to the first hit,
// without parent itself. A node inside one group gives [group, node]; no hit gives an empty list.
// An item is tested before its children, so a flagged group ends the search there.
QList<QModelIndex> findPathWithRole(const QAbstractItemModel* model, const QModelIndex& parent,
                                    int role) {
  if (!model) return {};
  const int rows = model->rowCount(parent);
  for (int row = 0; row < rows; ++row) {
    const QModelIndex child = model->index(row, 0, parent);
    if (child.data(role).toBool()) return {child};
    QList<QModelIndex> below = findPathWithRole(model, child, role);
    if (!below.isEmpty()) {
      below.prepend(child);
      return below;
    }
  }
  return {};
}

namespace {

QModelIndex findBelow(const QAbstractItemModel* model, const QModelIndex& parent,
                      const QStringList& path, int depth) {
  if (depth == path.size()) return parent;
  const int rows = model->rowCount(parent);
  for (int row = 0; row < rows; ++row) {
    const QModelIndex child = model->index(row, 0, parent);
    if (itemKey(child) != path.at(depth)) continue;
    // Siblings can share a key. If the rest of the path isn't below this one, the loop goes on to
    // the next instead of giving up.
    const QModelIndex found = findBelow(model, child, path, depth + 1);
    if (found.isValid()) return found;
  }
  return {};
}

}  // namespace

// The whole path has to match from the top level down; a partial match gives an invalid index, not
// the nearest ancestor.
QModelIndex findIndexByPath(const QAbstractItemModel* model, const QStringList& path) {
  if (!model || path.isEmpty()) return {};
  return findBelow(model, QModelIndex(), path, 0);
}

// An invalid root stands for the whole model and contains every valid index; a valid root also
// contains itself.
bool isWithinRoot(const QModelIndex& index, const QModelIndex& root) {
  if (!index.isValid()) return false;
  if (!root.isValid()) return true;
  for (QModelIndex at = index; at.isValid(); at = at.parent()) {
    if (at == root) return true;
  }
  return false;
}

int LocationsPage::scrollValue() const { return treeView_->verticalScrollBar()->value(); }

// The view lays out its rows later than a root change or a rebuild; until then the scroll bar's
// range is the old one and would clamp the value, so the layout is done first.
void LocationsPage::setScrollValue(int value) {
  treeView_->doItemsLayout();
  treeView_->verticalScrollBar()->setValue(value);
}

// The connected node counts only when its record is valid and its ID isn't blank; otherwise the
// selected one is the active server.
int LocationsPage::activeServerRole() const {
  return nodes_.connected.valid && !nodes_.connected.id.trimmed().isEmpty()
             ? CatalogTreeModel::ConnectedRole
             : CatalogTreeModel::SelectedRole;
}

// Returns a source index; map it through filterModel_ before giving it to the tree.
QModelIndex LocationsPage::tabSourceIndex(int tab) const {
  if (tab < 0 || tab >= tabRows_.size() || tabRows_.at(tab) < 0) return {};
  return model_->index(tabRows_.at(tab), 0);
}

// Scrolls at once and again from the event loop, because a layout still to come can move the row.
// The second scroll is skipped if the row has vanished or another item has become current, so
// callers set the current item first.
void LocationsPage::centerOnItem(const QModelIndex& index) {
  treeView_->scrollTo(index, QAbstractItemView::PositionAtCenter);
  const QPersistentModelIndex target(index);
  const quint64 generation = browseGeneration_;
  QTimer::singleShot(0, treeView_, [this, target, generation] {
    if (generation != browseGeneration_ || !target.isValid()) return;
    if (treeView_->currentIndex() != QModelIndex(target)) return;
    treeView_->scrollTo(target, QAbstractItemView::PositionAtCenter);
  });
}

void LocationsPage::scheduleScrollRestore(const QString& key, int value, bool requireNotSearching,
                                          bool requireNoCurrent) {
  const quint64 generation = browseGeneration_;
  QTimer::singleShot(0, treeView_,
                     [this, key, value, requireNotSearching, requireNoCurrent, generation] {
                       // The value belongs to this tab alone; after a switch it would scroll
                       // another tab's rows.
                       if (generation != browseGeneration_ || currentTabKey_ != key) return;
                       if (requireNotSearching && hasSearchText()) return;
                       if (requireNoCurrent && treeView_->currentIndex().isValid()) return;
                       setScrollValue(value);
                     });
}

void LocationsPage::scheduleKeptPositionRestore(const QString& key, bool searching, int value) {
  const quint64 generation = browseGeneration_;
  QTimer::singleShot(0, treeView_, [this, key, searching, value, generation] {
    if (generation != browseGeneration_ || isProfilesTabCurrent() || !listShowsTree()) return;
    if (hasSearchText() != searching) return;
    // During a search currentTabKey_ stays at the tab from before it, so the key is compared only
    // outside one.
    if (!searching && currentTabKey_ != key) return;
    setScrollValue(value);
  });
}

// Makes the active server the tab's current item, opens the groups above it and starts following
// it. False means that nothing was revealed: the tab has no row, a search is on, or the server
// isn't in this tab or is filtered out.
bool LocationsPage::revealActiveServerInTab(int tab) {
  const QModelIndex tabItem = tabSourceIndex(tab);
  if (!tabItem.isValid() || hasSearchText()) return false;
  const QList<QModelIndex> path = findPathWithRole(model_, tabItem, activeServerRole());
  if (path.isEmpty()) return false;
  bool revealed = false;
  {
    const QSignalBlocker blocker(treeView_);
    // Stops before the last entry, which is the server itself: [group, node] expands only the
    // group.
    for (int at = 0; at + 1 < path.size(); ++at) {
      treeView_->expand(filterModel_->mapFromSource(path.at(at)));
    }
    const QModelIndex found = filterModel_->mapFromSource(path.last());
    revealed = found.isValid();
    if (revealed) {
      // Set only on success, so a tab where the server wasn't found tries again on the next visit.
      revealedTabKeys_.insert(tabKeys_.at(tab));
      followTabKeys_.insert(tabKeys_.at(tab));
      treeView_->setCurrentIndex(found);
      centerOnItem(found);
    }
    updateActions();
  }
  return revealed;
}

void LocationsPage::saveTabView(const QString& key) {
  savedScrollByTab_.insert(key, scrollValue());
  // A filter model index: it turns invalid when its row is removed or filtered out, so tabChanged
  // checks it before use.
  savedCurrentByTab_.insert(key, QPersistentModelIndex(treeView_->currentIndex()));
}

// Saves the old tab's view, switches the display, then restores the new tab's. The save must come
// before updateViewState, which clears the current item and changes the root.
void LocationsPage::tabChanged(int index) {
  emit browseChanged();
  // Still the page from before the switch, which tells whether the user comes from the profiles
  // pane.
  QWidget* shown = listStack_->currentWidget();
  const bool searching = hasSearchText();
  // Search matches aren't the tab's own view, and a tab left for the profiles pane was saved on
  // the way there, so neither is saved here.
  if (!searching && !currentTabKey_.isEmpty() && shown != profilesPane_) {
    saveTabView(currentTabKey_);
  }
  if (index >= 0 && index < tabKeys_.size() && tabKeys_.at(index) == QLatin1String(kProfilesTabKey)) {
    setSearchGlobal(false);
    updateViewState();
    emit profilesRequested();
    return;
  }
  // Switching tabs during a search limits it to the new tab. Coming back from the profiles pane
  // keeps a search over all tabs as it was, but a scope moves along: with scope 1, returning to
  // tab 2 makes it 2.
  if (shown != profilesPane_ || (searchScopeTabIndex_ >= 0 && searchScopeTabIndex_ != index)) {
    if (searching && index >= 0 && index != searchScopeTabIndex_) {
      searchScopeTabIndex_ = index;
      setSearchGlobal(false);
    }
  } else {
    setSearchGlobal(searching && searchScopeTabIndex_ == -1);
  }
  updateViewState();
  if (searching) return;
  if (index < 0 || index >= tabKeys_.size()) {
    currentTabKey_.clear();
    return;
  }
  const QString key = tabKeys_.at(index);
  currentTabKey_ = key;
  // The first visit goes to the server; later ones go on to the saved position.
  if (!revealedTabKeys_.contains(key) && revealActiveServerInTab(index)) return;
  const QPersistentModelIndex saved = savedCurrentByTab_.value(key);
  const bool savedUsable = saved.isValid() && isWithinRoot(saved, treeView_->rootIndex());
  if (savedUsable) treeView_->setCurrentIndex(saved);
  if (followTabKeys_.contains(key)) {
    if (savedUsable) {
      centerOnItem(saved);
      return;
    }
    // The saved item is gone, for instance after its row was removed, so a followed tab looks the
    // server up again.
    if (revealActiveServerInTab(index)) return;
  }
  const auto scroll = savedScrollByTab_.constFind(key);
  if (scroll != savedScrollByTab_.constEnd()) scheduleScrollRestore(key, scroll.value(), false, false);
}

void LocationsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A new height moves the centre, so a tab that still follows the server is centred again; one
  // the user has browsed keeps its scroll value.
  if (treeView_ && isVisible() && !hasSearchText() && followTabKeys_.contains(currentTabKey_) &&
      treeView_->currentIndex().isValid()) {
    centerOnItem(treeView_->currentIndex());
  }
}

void LocationsPage::resetViewStateForActiveServer() {
  pendingProfileId_.clear();
  // Saved first, so the visible tab keeps its place if the loop below finds no active server in
  // it.
  if (!isProfilesTabCurrent() && !currentTabKey_.isEmpty() && !hasSearchText()) {
    saveTabView(currentTabKey_);
  }
  const int role = activeServerRole();
  for (int tab = 0; tab < tabKeys_.size(); ++tab) {
    const QModelIndex item = tabSourceIndex(tab);
    if (!item.isValid() || findPathWithRole(model_, item, role).isEmpty()) continue;
    const QString& key = tabKeys_.at(tab);
    revealedTabKeys_.remove(key);
    followTabKeys_.remove(key);
    savedScrollByTab_.remove(key);
    savedCurrentByTab_.remove(key);
  }
}

bool LocationsPage::revealItemWithFlag(int which) {
  if (!model_ || !filterModel_ || !searchField_ || !tabBar_ || !treeView_) return false;
  const QList<QModelIndex> path =
      findPathWithRole(model_, QModelIndex(), CatalogTreeModel::SelectedRole + which);
  if (path.isEmpty()) return false;
  // The first entry of the path is the tier's row, and tabRows_ turns it into a tab: with rows [0,
  // -1, 1], row 1 is tab 2.
  const int tab = int(tabRows_.indexOf(path.first().row()));
  if (tab < 0 || tab >= tabBar_->count()) return false;
  {
    // Blocked, or searchTextChanged would end the search in its own way and bring back the earlier
    // tab. The search state is therefore reset by hand below.
    const QSignalBlocker blocker(searchField_);
    searchField_->clear();
  }
  filterModel_->setFilterText(QString());
  searchActive_ = false;
  searchScopeTabIndex_ = -1;
  preSearchTabIndex_ = tab;
  setSearchGlobal(false);
  {
    const QSignalBlocker blocker(tabBar_);
    tabBar_->setCurrentIndex(tab);
  }
  updateViewState();
  // The blocked tab bar didn't run tabChanged, so the key is set here; resizeEvent and the scroll
  // restores compare against it.
  currentTabKey_ = tabKeys_.at(tab);
  return revealActiveServerInTab(tab);
}

}  // namespace velto::gui
