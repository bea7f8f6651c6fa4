// What the list shows (the tab's tree, the search's matches, an empty text or the profiles pane)
// and what Connect connects to.
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>

#include "gui/catalog/catalog_filter_model.h"
#include "gui/catalog/catalog_tree_model.h"
#include "gui/catalog/node_labels.h"
#include "gui/locations/locations_page.h"
#include "gui/widgets/locations_tree_view.h"

namespace velto::gui {

// Matches the key trimmed and in any case, so " free " counts as FREE. Other keys fall back to the
// tab's title, and a blank title to the general text.
QString LocationsPage::emptyTextForTab(const QString& key, const QString& title) {
  const QString k = key.trimmed().toUpper();
  if (k == QLatin1String("FAVORITE")) return tr("No favorites yet.");
  if (k == QLatin1String("FREE")) return tr("No free locations available.");
  if (k == QLatin1String("NODES")) return tr("No nodes available.");
  if (title.trimmed().isEmpty()) return tr("No locations available.");
  return tr("No locations in %1.").arg(title.trimmed());
}

void LocationsPage::showEmpty(const QString& text, bool showAllMatches) {
  emptyLabel_->setText(text);
  showAllMatchesButton_->setVisible(showAllMatches);
  listStack_->setCurrentWidget(emptyPage_);
}

void LocationsPage::showTreeOrEmpty(const QModelIndex& root, const QString& emptyText,
                                    bool showAllMatches, bool expandAll) {
  // Counts rows in the filter model, so only those that pass the filter. An invalid root means the
  // top level, that is, the tiers themselves.
  if (filterModel_->rowCount(root) > 0) {
    showAllMatchesButton_->hide();
    listStack_->setCurrentWidget(treeView_);
    // Matches may sit inside collapsed groups, so searches ask for the whole tree open.
    if (expandAll) treeView_->expandAll();
  } else {
    showEmpty(emptyText, showAllMatches);
  }
}

// Derives the whole display from the current tab, the search text and the search scope. Outside
// the profiles tab it clears the tree's current item, so a caller that wants to keep the tab's
// position must save it first, as tabChanged does.
void LocationsPage::updateViewState() {
  const bool profiles = isProfilesTabCurrent();
  toolsStack_->setCurrentIndex(profiles ? 1 : 0);
  actionStack_->setCurrentIndex(profiles ? 1 : 0);
  updateRefreshButton();
  // Only hidden on the profiles tab: the text stays in the label and shows again on a tier tab.
  messageLabel_->setVisible(!profiles && !messageLabel_->text().isEmpty());
  if (profiles) {
    listStack_->setCurrentWidget(profilesPane_);
    updateActions();
    return;
  }
  // Both must go: connectTarget reads the selection first and then the current index, so either
  // one left over could still name an item from the previous view.
  const auto clearCurrent = [this] {
    treeView_->selectionModel()->clearSelection();
    treeView_->setCurrentIndex(QModelIndex());
  };
  if (!hasSearchText()) {
    const int tab = tabBar_->currentIndex();
    if (tab < 0 || tab >= tabRows_.size()) {
      clearCurrent();
      treeView_->setRootIndex(QModelIndex());
      showEmpty(emptyTextForTab(QString(), QString()), false);
    } else if (tabRows_.at(tab) >= 0) {
      clearCurrent();
      // tabRows_ holds source rows while the tree shows the filter model, so the tier's index is
      // mapped before it becomes the root.
      const QModelIndex root = filterModel_->mapFromSource(model_->index(tabRows_.at(tab), 0));
      treeView_->setRootIndex(root);
      showTreeOrEmpty(root, emptyTextForTab(tabKeys_.value(tab), tabBar_->tabText(tab)), false,
                      false);
    } else {
      // The tab has no catalog row. The text tells apart a catalog that has other tiers, one that
      // hasn't loaded (neither the groups nor the nodes are valid) and one that loaded without
      // rows.
      clearCurrent();
      treeView_->setRootIndex(QModelIndex());
      QString text;
      if (model_->rowCount() > 0) {
        text = emptyTextForTab(tabKeys_.value(tab), tabBar_->tabText(tab));
      } else if (!catalog_.valid && !nodes_.valid) {
        text = tr("Locations will appear after the catalog loads.");
      } else {
        text = tr("No locations in cached catalog.");
      }
      showEmpty(text, false);
    }
  } else if (searchScopeTabIndex_ < 0 || searchScopeTabIndex_ >= tabRows_.size()) {
    // Without a scope the invalid root puts the matches of all tiers in one list.
    clearCurrent();
    treeView_->setRootIndex(QModelIndex());
    showTreeOrEmpty(QModelIndex(), tr("No matching locations."), false, true);
  } else {
    clearCurrent();
    const int row = tabRows_.at(searchScopeTabIndex_);
    // The root is invalid when the tab has no row or the filter has dropped the whole tier.
    const QModelIndex root =
        row >= 0 ? filterModel_->mapFromSource(model_->index(row, 0)) : QModelIndex();
    treeView_->setRootIndex(root);
    const QString noMatches =
        tr("No matches in %1.").arg(tabBar_->tabText(searchScopeTabIndex_));
    // An invalid root must not reach showTreeOrEmpty: it would count the top level and show the
    // other tiers' matches under this tab.
    if (root.isValid()) {
      showTreeOrEmpty(root, noMatches, true, true);
    } else {
      showEmpty(noMatches, true);
    }
  }
  updateActions();
}

QString LocationsPage::labelForNodeId(const QString& nodeId) const {
  const QString id = nodeId.trimmed();
  if (id.isEmpty()) return QString();
  for (const NodeInfo& node : nodes_.nodes) {
    if (node.id == id) return nodeDisplayText(node, id, catalog_);
  }
  return QString();
}

namespace {

// Keeps only the text before the first line break: "Berlin\n3 nodes" gives "Berlin".
QString firstLine(const QModelIndex& index) {
  const QString text = index.data(Qt::DisplayRole).toString();
  const qsizetype newline = text.indexOf(QLatin1Char('\n'));
  return newline < 0 ? text : text.left(newline);
}

}  // namespace

// Tries the chosen item first and falls back to the tab's own smart selector. The kind stays None
// when the tree isn't shown or nothing there can be connected to.
LocationsPage::ConnectTarget LocationsPage::connectTarget() const {
  ConnectTarget target;
  if (!treeView_ || !treeView_->model() || !treeView_->selectionModel() || !listShowsTree()) {
    return target;
  }
  const QModelIndexList selected = treeView_->selectionModel()->selectedRows();
  const QModelIndex candidate = selected.isEmpty() ? treeView_->currentIndex() : selected.first();
  const QModelIndex root = treeView_->rootIndex();
  const bool searching = hasSearchText();
  // With no root any valid item counts. Otherwise the walk up the parents must meet the root, so
  // an item left from another tab is ignored; the root itself counts as under it.
  bool underRoot = candidate.isValid() && !root.isValid();
  for (QModelIndex at = candidate; !underRoot && at.isValid(); at = at.parent()) {
    underRoot = at == root;
  }
  if (underRoot) {
    const QString id = candidate.data(CatalogTreeModel::NodeIdRole).toString().trimmed();
    if (!id.isEmpty()) return {TargetKind::Node, id, labelForNodeId(id)};
    const QString selector =
        candidate.data(CatalogTreeModel::SmartSelectorRole).toString().trimmed();
    // During a search only nodes are targets, so a group with a selector yields None.
    if (!searching && !selector.isEmpty()) return {TargetKind::Smart, selector, firstLine(candidate)};
    return target;
  }
  if (searching) return target;
  if (root.isValid()) {
    const QString selector = root.data(CatalogTreeModel::SmartSelectorRole).toString().trimmed();
    if (selector.isEmpty()) return target;
    return {TargetKind::Smart, selector, firstLine(root)};
  }
  // Smart with an empty ID: callers must test the kind, since the ID alone looks the same as None.
  if (treeView_->model()->rowCount() > 0) return {TargetKind::Smart, QString(), QString()};
  return target;
}

}  // namespace velto::gui
