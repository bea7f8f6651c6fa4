/*
 * Changes a recent list by reading it from the preferences, editing the copy and writing the whole
 * list back. A new connection passes through resolveRecentNode, which gathers label and flag
 * without writing, and then storeRecentNode, which removes the older entry and puts the new one in
 * front. Seeding takes the same storing step and stops once seedingDone_ is set.
 */
#include "gui/mainwindow/recent_activity_store.h"

#include "gui/catalog/node_labels.h"

namespace velto::gui {
namespace {

constexpr int kMaxRecentSearches = 8;
constexpr int kMaxRecentNodes = 5;

}  // namespace

QStringList RecentActivityStore::recentSearches() const {
  return preferences_ ? preferences_->recentSearches() : QStringList{};
}

void RecentActivityStore::rememberSearch(const QString& text) {
  const QString trimmed = text.trimmed();
  if (!preferences_ || trimmed.isEmpty()) return;
  QStringList list = preferences_->recentSearches();
  // Removed first, so a repeated text moves forward instead of appearing twice. The comparison
  // minds case: "DE" and "de" are two entries.
  list.removeAll(trimmed);
  list.prepend(trimmed);
  while (list.size() > kMaxRecentSearches) list.removeLast();
  preferences_->setRecentSearches(list);
}

bool RecentActivityStore::clearRecentSearches() {
  return preferences_ && preferences_->clearRecentSearches();
}

QList<RecentNode> RecentActivityStore::recentNodes() const {
  return preferences_ ? preferences_->recentNodes() : QList<RecentNode>{};
}

bool RecentActivityStore::clearRecentConnections() {
  // A failed clear leaves seedingDone_ as it was.
  if (!preferences_ || !preferences_->clearRecentNodes()) return false;
  seedingDone_ = true;
  return true;
}

RecentNode RecentActivityStore::resolveRecentNode(const QString& nodeId, const NodesInfo& nodes,
                                                  const NodeGroupsInfo& groups,
                                                  const QString& label) const {
  RecentNode entry{nodeId.trimmed(), label.trimmed(), QString()};
  if (!entry.id.isEmpty()) {
    for (const NodeInfo& node : nodes.nodes) {
      if (node.id.trimmed() != entry.id) continue;
      // A label from the caller wins over the catalog's, but the flag is taken from the node
      // found.
      if (entry.label.isEmpty()) {
        entry.label = groups.valid ? nodeDisplayText(node, QString(), groups)
                                   : nodeDisplayTextWithoutGroups(node, QString());
      }
      entry.flagCode = nodeLabelParts(node, QString()).regionCode;
      break;
    }
  }
  // Covers a node that has left the catalog: the earlier entry supplies what is still empty, and
  // after that the id serves as label.
  if (preferences_ && (entry.label.isEmpty() || entry.flagCode.isEmpty())) {
    for (const RecentNode& stored : preferences_->recentNodes()) {
      if (stored.id != entry.id) continue;
      if (entry.label.isEmpty()) entry.label = stored.label;
      if (entry.flagCode.isEmpty()) entry.flagCode = stored.flagCode;
      break;
    }
  }
  if (entry.label.isEmpty()) entry.label = entry.id;
  return entry;
}

void RecentActivityStore::storeRecentNode(const QString& id, const QString& label,
                                          const QString& flagCode) {
  const QString key = id.trimmed();
  if (!preferences_ || key.isEmpty()) return;
  RecentNode entry{key, label.trimmed(), flagCode.trimmed().toLower()};
  QList<RecentNode> list = preferences_->recentNodes();
  for (int i = 0; i < list.size(); ++i) {
    if (list[i].id != key) continue;
    if (entry.label.isEmpty()) entry.label = list[i].label;
    if (entry.flagCode.isEmpty()) entry.flagCode = list[i].flagCode;
    list.removeAt(i);
    // Leaving right after removeAt keeps the index valid; one removal is enough, since each store
    // takes out the id's earlier entry.
    break;
  }
  if (entry.label.isEmpty()) entry.label = key;
  list.prepend(entry);
  while (list.size() > kMaxRecentNodes) list.removeLast();
  preferences_->setRecentNodes(list);
}

RecentNode RecentActivityStore::rememberConnectedNode(const QString& nodeId,
                                                      const NodesInfo& nodes,
                                                      const NodeGroupsInfo& groups,
                                                      const QString& label) {
  const RecentNode entry = resolveRecentNode(nodeId, nodes, groups, label);
  storeRecentNode(entry.id, entry.label, entry.flagCode);
  return entry;
}

void RecentActivityStore::seedFromNodes(const NodesInfo& nodes, const NodeGroupsInfo& groups) {
  if (!preferences_ || seedingDone_ || !nodes.valid) return;
  // The cleared mark is checked as well as the list, or a list the user emptied would be filled
  // again.
  if (preferences_->recentNodesCleared() || !preferences_->recentNodes().isEmpty()) {
    seedingDone_ = true;
    return;
  }
  const NodeInfo& node = nodes.connected.valid ? nodes.connected : nodes.selected;
  if (!node.valid || node.id.isEmpty()) return;  // a later refresh tries again
  storeRecentNode(node.id, nodeDisplayText(node, QString(), groups), QString());
  // The list is read again because a blank id or a list that did not take the entry leaves it
  // empty; the next refresh then gets another try.
  if (!preferences_->recentNodes().isEmpty()) seedingDone_ = true;
}

}  // namespace velto::gui
