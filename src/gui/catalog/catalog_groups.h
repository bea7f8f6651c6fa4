// The groups of the catalog: their names and kinds (country groups, the favourites group, the
// single-node country groups the views show as one node row), the country group a node or region
// belongs to, the node-ID sets, and how a node row of a menu is marked.
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "gui/control/catalog.h"

namespace velto::gui {

// Running result of folding the groups above a node to one common country.
struct GroupCountryFold {
  QString code;
  bool mixed = false;
  bool operator==(const GroupCountryFold&) const = default;
};

struct NodeMenuMarker {
  bool current = false;
  QString suffix;
  bool operator==(const NodeMenuMarker&) const = default;
};

QString groupDisplayName(const NodeGroupInfo& group);
bool isCountryGroup(const NodeGroupInfo& group);
bool isSingleNodeCountryGroup(const NodeGroupInfo& group);
bool isFavoritesGroup(const CatalogTabInfo& tab, const NodeGroupInfo& group);
// The name of the shallowest country group of the region outside the favourite tabs.
QString countryGroupNameForRegion(const NodeGroupsInfo& groups, const QString& region);
// Subgroups are searched before the group's own node IDs; path holds the groups down to the one
// that lists the node when this returns true.
bool findGroupPath(const NodeGroupInfo& group, const QString& nodeId,
                   QList<const NodeGroupInfo*>* path);
QString nodeCountryGroupName(const NodeInfo& node, const NodeGroupsInfo& groups);
GroupCountryFold foldGroupCountry(const GroupCountryFold& fold, const NodeGroupInfo& group);
bool nodeMatchesGroupCountry(const GroupCountryFold& fold, const NodeInfo& node);
QSet<QString> favoriteNodeIds(const NodeGroupsInfo& groups);
void collectGroupNodeIds(const NodeGroupInfo& group, QSet<QString>* ids);
QSet<QString> nodeIdSet(const QStringList& ids);
bool groupHasAnyNodeIn(const NodeGroupInfo& group, const QSet<QString>& ids);
bool groupContainsAnyNode(const NodeGroupInfo& group, const QStringList& ids);
bool tabContainsAnyNode(const CatalogTabInfo& tab, const QStringList& ids);
NodeMenuMarker nodeMenuMarker(const NodeInfo& node, const NodesInfo& nodes);
// The connected node's ID, then the selected node's when it differs.
QStringList activeNodeIds(const NodesInfo& nodes);

}  // namespace velto::gui
