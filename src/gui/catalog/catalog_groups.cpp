/*
 * Answers questions about the catalog's group trees by recursion over records the caller owns, and
 * keeps no state. Country codes are normalised before they are compared, and the country name
 * lookups pass over favourites tabs. nodeCountryGroupName tries the groups that list the node
 * before it falls back to the region alone. findGroupPath and the favourite ID set trim the listed
 * IDs, while nodeIdSet and the searches built on it compare them exactly. Group pointers point
 * into the caller's record and are valid only while it stays unchanged.
 */
#include "gui/catalog/catalog_groups.h"

#include "gui/catalog/countries.h"

namespace velto::gui {
namespace {

void findShallowestCountryGroup(const NodeGroupInfo& group, const QString& code, int depth,
                                const NodeGroupInfo** best, int* bestDepth) {
  // Only a strictly smaller depth replaces the best one, so among groups of equal depth the first
  // in list order wins. The best is carried across calls, which lets the caller compare all tabs
  // and top groups, each starting at depth 0.
  if (isCountryGroup(group) && normalizeCountryCode(group.code) == code &&
      (*best == nullptr || depth < *bestDepth)) {
    *best = &group;
    *bestDepth = depth;
  }
  for (const NodeGroupInfo& sub : group.subgroups) {
    findShallowestCountryGroup(sub, code, depth + 1, best, bestDepth);
  }
}

void addTrimmedIds(const QStringList& ids, QSet<QString>* out) {
  for (const QString& id : ids) {
    const QString t = id.trimmed();
    if (!t.isEmpty()) out->insert(t);
  }
}

bool hasId(const NodeInfo& node) { return node.valid && !node.id.isEmpty(); }

}  // namespace

QString groupDisplayName(const NodeGroupInfo& group) {
  if (!group.name.isEmpty()) return group.name;
  if (!group.code.isEmpty()) return group.code;
  if (!group.id.isEmpty()) return group.id;
  return QStringLiteral("Group");
}

bool isCountryGroup(const NodeGroupInfo& group) {
  return !findCountry(normalizeCountryCode(group.code)).code.isEmpty();
}

bool isSingleNodeCountryGroup(const NodeGroupInfo& group) {
  // The size test has to come before first(), which must not be called on an empty list.
  return isCountryGroup(group) && group.subgroups.isEmpty() && group.node_ids.size() == 1 &&
         !group.node_ids.first().trimmed().isEmpty();
}

bool isFavoritesGroup(const CatalogTabInfo& tab, const NodeGroupInfo& group) {
  if (!isFavoriteTab(tab)) return false;
  // Either the code or the name is enough, ignoring case and surrounding space. Outside a
  // favourites tab a group with the same name does not count.
  const QString code = group.code.trimmed().toLower();
  return code == QLatin1String("fav") || code == QLatin1String("favorite") ||
         group.name.trimmed().toLower() == QLatin1String("favorites");
}

QString countryGroupNameForRegion(const NodeGroupsInfo& groups, const QString& region) {
  const QString code = normalizeCountryCode(region);
  if (code.isEmpty() || !groups.valid) return {};
  const NodeGroupInfo* best = nullptr;
  int bestDepth = 0;
  for (const CatalogTabInfo& tab : groups.tabs) {
    if (isFavoriteTab(tab)) continue;
    for (const NodeGroupInfo& group : tab.groups) {
      findShallowestCountryGroup(group, code, 0, &best, &bestDepth);
    }
  }
  // The shallowest group decides even when its name is blank; the result is then empty and no
  // deeper group is tried.
  return best ? best->name.trimmed() : QString();
}

// Depth-first search that uses path as its stack: each call adds its group and takes it off again
// on failure, so a failed search leaves path as it was. If Europe holds Germany and Germany lists
// the node, path ends as Europe, Germany. nodeId must arrive trimmed, because only the listed IDs
// are trimmed here.
bool findGroupPath(const NodeGroupInfo& group, const QString& nodeId,
                   QList<const NodeGroupInfo*>* path) {
  if (path == nullptr || nodeId.isEmpty()) return false;
  path->append(&group);
  const qsizetype length = path->size();
  for (const NodeGroupInfo& sub : group.subgroups) {
    if (findGroupPath(sub, nodeId, path)) return true;
    path->resize(length);
  }
  for (const QString& id : group.node_ids) {
    if (id.trimmed() == nodeId) return true;
  }
  path->removeLast();
  return false;
}

QString nodeCountryGroupName(const NodeInfo& node, const NodeGroupsInfo& groups) {
  const QString region = normalizeCountryCode(node.region);
  if (region.isEmpty() || !groups.valid) return {};
  const QString id = node.id.trimmed();
  if (!id.isEmpty()) {
    for (const CatalogTabInfo& tab : groups.tabs) {
      if (isFavoriteTab(tab)) continue;
      for (const NodeGroupInfo& top : tab.groups) {
        QList<const NodeGroupInfo*> path;
        if (!findGroupPath(top, id, &path)) continue;
        // Walks from the group that lists the node outwards, so the innermost country group of the
        // node's region names it. Groups of other countries and plain groups are passed over.
        for (auto it = path.crbegin(); it != path.crend(); ++it) {
          const NodeGroupInfo& group = **it;
          if (!isCountryGroup(group) || normalizeCountryCode(group.code) != region) continue;
          const QString name = group.name.trimmed();
          if (!name.isEmpty()) return name;
          // A blank name on the nearest matching group ends this path without trying its
          // ancestors; the search goes on with the next top group.
          break;
        }
      }
    }
  }
  // Reached when the node has no ID, or no group path that lists it gave a name.
  return countryGroupNameForRegion(groups, region);
}

// Meant to be applied group by group along a path. Groups that are no country leave the fold as it
// is, code holds the last country seen, and mixed stays true once set: DE, DE gives DE unmixed,
// while DE, FR, DE gives DE mixed.
GroupCountryFold foldGroupCountry(const GroupCountryFold& fold, const NodeGroupInfo& group) {
  if (!isCountryGroup(group)) return fold;
  GroupCountryFold result = fold;
  const QString code = normalizeCountryCode(group.code);
  if (!result.code.isEmpty() && result.code != code) result.mixed = true;
  result.code = code;
  return result;
}

// A mixed fold matches no node, even when its last code equals the node's region.
bool nodeMatchesGroupCountry(const GroupCountryFold& fold, const NodeInfo& node) {
  const QString region = normalizeCountryCode(node.region);
  return !region.isEmpty() && !fold.code.isEmpty() && region == fold.code && !fold.mixed;
}

QSet<QString> favoriteNodeIds(const NodeGroupsInfo& groups) {
  QSet<QString> ids;
  for (const CatalogTabInfo& tab : groups.tabs) {
    if (!isFavoriteTab(tab)) continue;
    addTrimmedIds(tab.node_ids, &ids);
    for (const NodeGroupInfo& group : tab.groups) collectGroupNodeIds(group, &ids);
  }
  return ids;
}

void collectGroupNodeIds(const NodeGroupInfo& group, QSet<QString>* ids) {
  addTrimmedIds(group.node_ids, ids);
  for (const NodeGroupInfo& sub : group.subgroups) collectGroupNodeIds(sub, ids);
}

QSet<QString> nodeIdSet(const QStringList& ids) {
  QSet<QString> set;
  for (const QString& id : ids) {
    if (!id.isEmpty()) set.insert(id);
  }
  return set;
}

bool groupHasAnyNodeIn(const NodeGroupInfo& group, const QSet<QString>& ids) {
  for (const QString& id : group.node_ids) {
    if (ids.contains(id)) return true;
  }
  for (const NodeGroupInfo& sub : group.subgroups) {
    if (groupHasAnyNodeIn(sub, ids)) return true;
  }
  return false;
}

bool groupContainsAnyNode(const NodeGroupInfo& group, const QStringList& ids) {
  return groupHasAnyNodeIn(group, nodeIdSet(ids));
}

bool tabContainsAnyNode(const CatalogTabInfo& tab, const QStringList& ids) {
  const QSet<QString> set = nodeIdSet(ids);
  // An empty set can match nothing, so the walk over the groups is spared.
  if (set.isEmpty()) return false;
  for (const QString& id : tab.node_ids) {
    if (set.contains(id)) return true;
  }
  for (const NodeGroupInfo& group : tab.groups) {
    if (groupHasAnyNodeIn(group, set)) return true;
  }
  return false;
}

// The connected node is the current one, and the selected node takes that place when none is
// connected. With A connected and B selected, A is current and B gets the suffix; with only B
// selected, B is current and has no suffix.
NodeMenuMarker nodeMenuMarker(const NodeInfo& node, const NodesInfo& nodes) {
  NodeMenuMarker marker;
  if (!hasId(node)) return marker;
  QString currentId;
  if (hasId(nodes.connected)) {
    currentId = nodes.connected.id;
  } else if (hasId(nodes.selected)) {
    currentId = nodes.selected.id;
  }
  marker.current = !currentId.isEmpty() && node.id == currentId;
  // node.id is known to be non-empty here, so the equality also rules out a selected record
  // without an ID.
  if (!marker.current && nodes.selected.valid && nodes.selected.id == node.id) {
    marker.suffix = QStringLiteral(" [selected]");
  }
  return marker;
}

QStringList activeNodeIds(const NodesInfo& nodes) {
  QStringList ids;
  if (hasId(nodes.connected)) ids.append(nodes.connected.id);
  // With the same node connected and selected the list has one entry; with neither it is empty.
  if (hasId(nodes.selected) && !ids.contains(nodes.selected.id)) ids.append(nodes.selected.id);
  return ids;
}

}  // namespace velto::gui
