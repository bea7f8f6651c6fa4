// The favourite marks the user toggles: one request per node in flight, only the latest wish
// behind it, merged into the favourites tab until the daemon confirms them.
#include "gui/appstate/favorites.h"

#include <QSet>

#include <algorithm>
#include <utility>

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
    // Subgroups are pruned before this level's removeIf, so a group whose last subgroup disappears
    // is itself seen as empty and goes too.
    removeNodeFromGroups(group.subgroups, id);
  }
  groups.removeIf(groupIsEmpty);
}

bool anyGroupIsEmpty(const QList<NodeGroupInfo>& groups) {
  return std::any_of(groups.begin(), groups.end(), [](const NodeGroupInfo& group) {
    return groupIsEmpty(group) || anyGroupIsEmpty(group.subgroups);
  });
}

void collectNodeIds(const QList<NodeGroupInfo>& groups, QSet<QString>& ids) {
  for (const NodeGroupInfo& group : groups) {
    for (const QString& id : group.node_ids) ids.insert(id);
    collectNodeIds(group.subgroups, ids);
  }
}

// applyFavoriteChange over many nodes of one record, with the favourites tab's node ids kept in a
// set: a mark or an unmark that changes nothing costs a lookup instead of a walk of the tab.
class FavoriteTabEditor {
 public:
  explicit FavoriteTabEditor(NodeGroupsInfo& groups) : groups_(groups) {
    // The const view keeps begin() from detaching the implicitly shared tab list; a deep copy is
    // left to the first real edit.
    const auto& tabs = std::as_const(groups_.tabs);
    const auto tab = std::find_if(tabs.begin(), tabs.end(), isFavoriteTab);
    if (tab == tabs.end()) return;
    tabIndex_ = tab - tabs.begin();
    for (const QString& id : tab->node_ids) ids_.insert(id);
    collectNodeIds(tab->groups, ids_);
    mayHoldEmptyGroups_ = anyGroupIsEmpty(tab->groups);
  }

  void apply(const QString& id, bool favorite) {
    if (favorite) {
      if (ids_.contains(id)) return;
      ids_.insert(id);
      if (tabIndex_ < 0) {
        applyFavoriteChange(groups_, id, true);  // makes the tab at the front
        tabIndex_ = 0;
        return;
      }
      groups_.tabs[tabIndex_].node_ids.append(id);
      return;
    }
    if (tabIndex_ < 0) return;
    // An unmark also prunes groups that were empty already; after one walk none is left.
    if (!ids_.remove(id) && !mayHoldEmptyGroups_) return;
    CatalogTabInfo& tab = groups_.tabs[tabIndex_];
    tab.node_ids.removeAll(id);
    removeNodeFromGroups(tab.groups, id);
    mayHoldEmptyGroups_ = false;
  }

 private:
  // Must outlive the editor. The favourites tab must not be edited behind the editor's back, or
  // ids_ no longer agrees with it.
  NodeGroupsInfo& groups_;
  // -1 while the record has no favourites tab. An index rather than a pointer, because detaching
  // or prepending moves the tabs.
  qsizetype tabIndex_ = -1;
  QSet<QString> ids_;
  bool mayHoldEmptyGroups_ = false;
};

}  // namespace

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

// target and source must be different records, since the removal comes first. The rising insert
// position keeps source order: two favourites tabs land at 0 and 1, ahead of target's other tabs.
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
    // The tab's groups are checked as well, so a node already listed inside a group is not added a
    // second time at the top level.
    if (!tabContainsNode(*tab, id)) tab->node_ids.append(id);
    return;
  }
  tab->node_ids.removeAll(id);
  removeNodeFromGroups(tab->groups, id);
}

// Returns true when the caller has to send the request now. A node's queue holds one or two
// wishes: the one in flight, then the latest one if it differs. With true in flight, a click to
// false gives [true, false]; a click back to true gives [true], and nothing more is sent after the
// answer.
bool AppState::queueFavoriteChange(const QString& nodeId, bool favorite) {
  // Creates an empty queue for a new node, which is filled at once below. No empty queue may stay
  // in the map, as completeFavoriteChange takes the first entry and buildFavoritesView reads the
  // last one unchecked.
  QList<bool>& queue = pendingFavorites_[nodeId];
  bool sendNow = false;
  if (queue.isEmpty()) {
    queue.append(favorite);
    sendNow = true;
  } else {
    queue.resize(1);
    if (queue.first() != favorite) queue.append(favorite);
  }
  // The cached view merges nodeGroups_ with the pending wishes, so a change to either makes it
  // stale. It is dropped before the signal lets listeners run.
  favoritesView_.reset();
  emit favoriteChangesChanged();
  return sendNow;
}

// Takes the answered wish off the queue and returns the next one to send, or nullopt when none
// waits. From [true, false] it returns false, which stays at the head as the new request in
// flight. An answer for a node without an entry, as after resetCatalogAccount cleared the map,
// changes nothing.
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
  favoritesView_.reset();
  NodeGroupsInfo merged = nodeGroups_;
  if (succeeded) {
    // acceptNodes and acceptNodeGroups compare this counter with the one in their token, so
    // answers requested before this point are recognised as not knowing the new mark.
    ++favoriteChanges_;
    if (groups.valid) {
      // Without a revision the answer cannot be ordered, so its tab is taken and the confirmed
      // wish is applied on top. With one, an older answer is ignored: at stored revision 7, an
      // answer of 6 changes nothing, while 7 or 8 replaces the tab.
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
  // After a failed request the groups are unchanged but the pending wishes are not, so listeners
  // still have to be told.
  if (merged == nodeGroups_) {
    emit favoriteChangesChanged();
  } else {
    setNodeGroups(std::move(merged));
  }
  return next;
}

// Works on a copy, so nodeGroups_ keeps what was accepted or confirmed, and a wish that fails
// disappears at the next build. The revision and stamp are cleared because the mixed result
// corresponds to no single answer.
void AppState::buildFavoritesView() const {
  NodeGroupsInfo view = nodeGroups_;
  view.favorite_revision = 0;
  view.last_updated.clear();
  FavoriteTabEditor editor(view);
  for (auto it = pendingFavorites_.cbegin(); it != pendingFavorites_.cend(); ++it) {
    // The last wish is what the user sees: with [true, false] the node is already shown unmarked
    // while the request for true is still out.
    editor.apply(it.key(), it.value().last());
  }
  favoritesView_ = std::move(view);
}

QSet<QString> AppState::pendingFavoriteNodeIds() const {
  QSet<QString> ids;
  for (auto it = pendingFavorites_.cbegin(); it != pendingFavorites_.cend(); ++it) {
    ids.insert(it.key());
  }
  return ids;
}

}  // namespace velto::gui
