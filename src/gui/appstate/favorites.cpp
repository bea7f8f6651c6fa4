// The favourite marks the user toggles: one request per node in flight, only the latest wish
// behind it, merged into the favourites tab until the daemon confirms them.
#include "gui/appstate/favorites.h"

#include <algorithm>

#include "gui/appstate/app_state.h"

namespace velto::gui {
namespace {

bool groupIsEmpty(const NodeGroupInfo& group) {
  return group.node_ids.isEmpty() && group.subgroups.isEmpty();
}

// Removes id at every depth, then the groups it left with neither nodes nor subgroups.
void removeNodeFromGroups(QList<NodeGroupInfo>& groups, const QString& id) {
  for (NodeGroupInfo& group : groups) {
    group.node_ids.removeAll(id);
    removeNodeFromGroups(group.subgroups, id);
  }
  groups.removeIf(groupIsEmpty);
}

}  // namespace

bool isFavoriteTab(const CatalogTabInfo& tab) {
  return tab.group_type.trimmed().compare(QLatin1String("FAVORITE"), Qt::CaseInsensitive) == 0;
}

bool hasFavoriteTab(const NodeGroupsInfo& groups) {
  return std::any_of(groups.tabs.begin(), groups.tabs.end(), isFavoriteTab);
}

bool groupContainsNode(const NodeGroupInfo& group, const QString& id) {
  if (group.node_ids.contains(id)) return true;
  return std::any_of(group.subgroups.begin(), group.subgroups.end(),
                     [&](const NodeGroupInfo& sub) { return groupContainsNode(sub, id); });
}

bool tabContainsNode(const CatalogTabInfo& tab, const QString& id) {
  if (tab.node_ids.contains(id)) return true;
  return std::any_of(tab.groups.begin(), tab.groups.end(),
                     [&](const NodeGroupInfo& group) { return groupContainsNode(group, id); });
}

void replaceFavoriteTab(NodeGroupsInfo& target, const NodeGroupsInfo& source) {
  target.tabs.removeIf(isFavoriteTab);
  qsizetype at = 0;
  for (const CatalogTabInfo& tab : source.tabs) {
    if (isFavoriteTab(tab)) target.tabs.insert(at++, tab);
  }
  target.favorite_revision = source.favorite_revision;
}

void applyFavoriteChange(NodeGroupsInfo& groups, const QString& id, bool favorite) {
  const auto tab = std::find_if(groups.tabs.begin(), groups.tabs.end(), isFavoriteTab);
  if (tab == groups.tabs.end()) {
    if (!favorite) return;
    CatalogTabInfo created;
    created.group_type = QStringLiteral("FAVORITE");
    created.node_ids = {id};
    groups.tabs.prepend(created);
    return;
  }
  if (favorite) {
    if (!tabContainsNode(*tab, id)) tab->node_ids.append(id);
    return;
  }
  tab->node_ids.removeAll(id);
  removeNodeFromGroups(tab->groups, id);
}

bool AppState::queueFavoriteChange(const QString& nodeId, bool favorite) {
  QList<bool>& queue = pendingFavorites_[nodeId];
  bool sendNow = false;
  if (queue.isEmpty()) {
    queue.append(favorite);
    sendNow = true;
  } else {
    queue.resize(1);
    if (queue.first() != favorite) queue.append(favorite);
  }
  emit favoriteChangesChanged();
  return sendNow;
}

std::optional<bool> AppState::completeFavoriteChange(const QString& nodeId, bool succeeded,
                                                     const NodeGroupsInfo& groups) {
  const auto entry = pendingFavorites_.find(nodeId);
  if (entry == pendingFavorites_.end()) return std::nullopt;
  const bool sent = entry->takeFirst();
  std::optional<bool> next;
  if (entry->isEmpty()) {
    pendingFavorites_.erase(entry);
  } else {
    next = entry->first();
  }
  NodeGroupsInfo merged = nodeGroups_;
  if (succeeded) {
    ++favoriteChanges_;
    if (groups.valid) {
      if (groups.favorite_revision == 0) {
        replaceFavoriteTab(merged, groups);
        applyFavoriteChange(merged, nodeId, sent);
      } else if (groups.favorite_revision >= nodeGroups_.favorite_revision) {
        replaceFavoriteTab(merged, groups);
      }
    } else {
      applyFavoriteChange(merged, nodeId, sent);
    }
  }
  if (merged == nodeGroups_) {
    emit favoriteChangesChanged();
  } else {
    setNodeGroups(std::move(merged));
  }
  return next;
}

NodeGroupsInfo AppState::nodeGroupsWithPendingFavorites() const {
  NodeGroupsInfo view = nodeGroups_;
  view.favorite_revision = 0;
  view.last_updated.clear();
  for (auto it = pendingFavorites_.cbegin(); it != pendingFavorites_.cend(); ++it) {
    applyFavoriteChange(view, it.key(), it.value().last());
  }
  return view;
}

QSet<QString> AppState::pendingFavoriteNodeIds() const {
  QSet<QString> ids;
  for (auto it = pendingFavorites_.cbegin(); it != pendingFavorites_.cend(); ++it) {
    ids.insert(it.key());
  }
  return ids;
}

}  // namespace velto::gui
