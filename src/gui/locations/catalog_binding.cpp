// Binding a new catalog: every push rebuilds the whole tree model, which loses the view's
// expansion, current item and scroll value; setCatalog brings them back. A refresh that only
// moved favourites keeps the exact place; any other brings back the expansion by item keys and
// the tab's saved scroll value, but not the current item.
#include "gui/locations/catalog_binding.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>

#include <algorithm>
#include <functional>

#include "gui/catalog/catalog_filter_model.h"
#include "gui/catalog/catalog_tree_model.h"
#include "gui/catalog/tiers.h"
#include "gui/locations/locations_page.h"
#include "gui/locations/view_memory.h"
#include "gui/widgets/locations_tree_view.h"

namespace velto::gui {

NodeGroupsInfo catalogWithNodesFallback(const NodeGroupsInfo& catalog, const NodesInfo& nodes) {
  if (!nodes.valid || nodes.nodes.isEmpty()) return catalog;
  bool needsFallback = !catalog.valid;
  if (!needsFallback) {
    needsFallback = std::all_of(catalog.tabs.begin(), catalog.tabs.end(), [](const auto& tab) {
      return tierKey(tab.group_type) == QLatin1String("FAVORITE");
    });
  }
  if (!needsFallback) return catalog;
  QStringList ids;
  for (const NodeInfo& node : nodes.nodes) {
    if (!node.id.isEmpty()) ids << node.id;
  }
  if (ids.isEmpty()) return catalog;
  NodeGroupsInfo result = catalog;
  result.valid = true;
  result.stale = nodes.stale;
  CatalogTabInfo all;
  all.node_ids = ids;
  result.tabs.prepend(all);
  return result;
}

QList<TabEntry> tabEntriesForCatalog(const NodeGroupsInfo& catalog) {
  QList<TabEntry> entries;
  const QStringList tiers = tierOrder();
  for (const QString& tier : tiers) {
    TabEntry entry{tier, tierTitle(tier), -1};
    for (int at = 0; at < catalog.tabs.size(); ++at) {
      if (tierKey(catalog.tabs.at(at).group_type) == tier) {
        entry.catalogIndex = at;
        break;
      }
    }
    entries << entry;
  }
  for (int at = 0; at < catalog.tabs.size(); ++at) {
    const QString& type = catalog.tabs.at(at).group_type;
    const QString key = tierKey(type);
    if (tiers.contains(key)) continue;
    entries << TabEntry{key.isEmpty() ? QStringLiteral("UNKNOWN:%1").arg(at) : key,
                        tierTitle(type), at};
  }
  return entries;
}

NodeGroupsInfo catalogWithoutFavorites(const NodeGroupsInfo& catalog) {
  NodeGroupsInfo result = catalog;
  result.favorite_revision = 0;
  result.last_updated.clear();
  result.tabs.removeIf(
      [](const CatalogTabInfo& tab) { return tierKey(tab.group_type) == QLatin1String("FAVORITE"); });
  return result;
}

bool isMinorCatalogChange(const NodeGroupsInfo& oldCatalog, const NodesInfo& oldNodes,
                          const NodeGroupsInfo& newCatalog, const NodesInfo& newNodes) {
  if (newCatalog.tabs == oldCatalog.tabs) return false;
  NodesInfo a = oldNodes;
  NodesInfo b = newNodes;
  a.last_updated.clear();
  b.last_updated.clear();
  if (!(a == b)) return false;
  return catalogWithoutFavorites(oldCatalog) == catalogWithoutFavorites(newCatalog);
}

bool isTabEnabled(const TabEntry& entry, bool catalogHasTabs) {
  return entry.catalogIndex >= 0 || entry.key == QLatin1String(kProfilesTabKey) ||
         (catalogHasTabs && entry.key == QLatin1String("FAVORITE"));
}

namespace {

QString activeServerIdOf(const NodesInfo& nodes) {
  if (nodes.connected.valid && !nodes.connected.id.trimmed().isEmpty()) {
    return nodes.connected.id.trimmed();
  }
  return nodes.selected.id.trimmed();
}

// Calls visit on every row of the model, depth first in row order.
void walkRows(const QAbstractItemModel* model, const QModelIndex& parent,
              const std::function<void(const QModelIndex&)>& visit) {
  const int rows = model->rowCount(parent);
  for (int row = 0; row < rows; ++row) {
    const QModelIndex child = model->index(row, 0, parent);
    visit(child);
    walkRows(model, child, visit);
  }
}

}  // namespace

void LocationsPage::setCatalog(const NodeGroupsInfo& catalog, const NodesInfo& nodes) {
  // Expansion is remembered by the source items' keys: the rebuild below replaces every index.
  QSet<QString> expanded;
  walkRows(filterModel_, QModelIndex(), [&](const QModelIndex& index) {
    if (treeView_->isExpanded(index)) expanded.insert(itemPathKey(filterModel_->mapToSource(index)));
  });
  const bool minor = isMinorCatalogChange(catalog_, nodes_, catalog, nodes);
  const bool onProfiles = isProfilesTabCurrent();
  const QStringList currentPath =
      minor ? itemPathKeys(filterModel_->mapToSource(treeView_->currentIndex())) : QStringList();
  const bool searching = hasSearchText();
  const bool keepScroll = minor && !onProfiles;
  const int keptScroll = scrollValue();
  // Persistent indexes of the old model do not survive the rebuild.
  savedCurrentByTab_.clear();
  if (!currentTabKey_.isEmpty() && !onProfiles && !searching) {
    savedScrollByTab_.insert(currentTabKey_, scrollValue());
  }
  const QString active = activeServerIdOf(nodes);
  if (active != activeServerId_) {
    activeServerId_ = active;
    revealedTabKeys_.clear();
    followTabKeys_.clear();
  }
  nodes_ = nodes;
  catalog_ = catalog;

  const NodeGroupsInfo effective = catalogWithNodesFallback(catalog, nodes);
  model_->rebuild(effective, nodes);
  if (effective.valid || nodes.valid) {
    if (catalog.stale || nodes.stale) {
      messageLabel_->setText(tr("Cached locations may be stale. Refresh to update."));
      messageLabel_->show();
    } else {
      messageLabel_->clear();
      messageLabel_->hide();
    }
  }
  const bool hasTabs = effective.valid && !effective.tabs.isEmpty();
  const bool catalogHasTabs = catalog.valid && !catalog.tabs.isEmpty();
  const QString previousKey = currentKey();

  QList<TabEntry> entries = tabEntriesForCatalog(effective);
  const bool hasProfiles = profilesPane_->profileCount() > 0;
  if (hasProfiles) entries << TabEntry{QLatin1String(kProfilesTabKey), tr("Profiles"), -1};
  {
    const QSignalBlocker blocker(tabBar_);
    while (tabBar_->count() > 0) tabBar_->removeTab(tabBar_->count() - 1);
    tabRows_.clear();
    tabKeys_.clear();
    for (const TabEntry& entry : entries) {
      const int tab = tabBar_->addTab(entry.title);
      tabRows_ << entry.catalogIndex;
      tabKeys_ << entry.key;
      tabBar_->setTabEnabled(tab, isTabEnabled(entry, catalogHasTabs));
    }
    int chosen = -1;
    for (int tab = 0; tab < entries.size() && chosen < 0; ++tab) {
      if (entries.at(tab).key != previousKey || !tabBar_->isTabEnabled(tab)) continue;
      if (entries.at(tab).key == QLatin1String(kProfilesTabKey) && !listShowsProfiles()) continue;
      chosen = tab;
    }
    for (int tab = 0; tab < entries.size() && chosen < 0; ++tab) {
      if (entries.at(tab).catalogIndex >= 0) chosen = tab;
    }
    if (chosen < 0 && !entries.isEmpty()) {
      chosen = 0;
      tabBar_->setTabEnabled(0, true);
    }
    tabBar_->setCurrentIndex(chosen);
    tabBar_->setVisible(hasTabs || hasProfiles);
  }
  const bool profilesNow = isProfilesTabCurrent();
  if (searchActive_) {
    const int scope = searchScopeTabIndex_;
    if (scope < 0 || scope >= tabBar_->count() || !tabBar_->isTabEnabled(scope) ||
        tabKeys_.value(scope) == QLatin1String(kProfilesTabKey)) {
      searchScopeTabIndex_ = -1;
      setSearchGlobal(!profilesNow);
    }
  }
  if (!hasTabs && !profilesNow) {
    listStack_->setCurrentWidget(emptyPage_);
    showAllMatchesButton_->hide();
    emptyLabel_->setText(effective.valid ? tr("No locations in cached catalog.")
                                         : tr("Locations will appear after the catalog loads."));
  }
  updateViewState();
  if (!profilesNow && !hasSearchText()) currentTabKey_ = currentKey();

  if (!expanded.isEmpty()) {
    const QSignalBlocker blocker(treeView_);
    walkRows(model_, QModelIndex(), [&](const QModelIndex& source) {
      const QModelIndex proxy = filterModel_->mapFromSource(source);
      if (proxy.isValid() && expanded.contains(itemPathKey(source))) treeView_->expand(proxy);
    });
  }
  if (!profilesNow && !currentPath.isEmpty()) {
    const QModelIndex proxy = filterModel_->mapFromSource(findIndexByPath(model_, currentPath));
    const QModelIndex root = treeView_->rootIndex();
    bool underRoot = false;
    for (QModelIndex at = proxy.parent(); proxy.isValid() && !underRoot; at = at.parent()) {
      underRoot = at == root;
      if (!at.isValid()) break;
    }
    if (underRoot) {
      const bool autoScroll = treeView_->hasAutoScroll();
      treeView_->setAutoScroll(false);
      treeView_->setCurrentIndex(proxy);
      treeView_->setAutoScroll(autoScroll);
    }
  }
  if (keepScroll) {
    if (listShowsTree()) setScrollValue(keptScroll);
    scheduleKeptPositionRestore(currentTabKey_, searching, keptScroll);
  } else if (!hasSearchText()) {
    const auto saved = savedScrollByTab_.constFind(currentTabKey_);
    if (saved != savedScrollByTab_.constEnd()) {
      scheduleScrollRestore(currentTabKey_, saved.value(), true, true);
    }
  }
  updateActions();
}

}  // namespace velto::gui
