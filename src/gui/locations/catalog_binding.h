// What the Locations page derives from each catalog it is handed: the effective catalog (a
// "Nodes" tab of every node when the catalog has nothing else to show), the tab entries (the four
// tiers always, in fixed order, then any other catalog tab), the enabling rule, and the test
// that tells a refresh that only changed the favourites (which keeps the user's exact place)
// from one that rebuilds the view's memory.
#pragma once

#include <QList>
#include <QString>

#include "gui/control/catalog.h"

namespace velto::gui {

struct TabEntry {
  QString key;
  QString title;
  int catalogIndex = -1;  // the tab's position in the effective catalog, its top-level model row
  bool operator==(const TabEntry&) const = default;
};

inline constexpr char kProfilesTabKey[] = "local:profiles";

// The catalog with a first tab of every node's ID when the node list is valid and not empty and
// the catalog is not valid or holds only favourites tabs; otherwise the catalog unchanged.
NodeGroupsInfo catalogWithNodesFallback(const NodeGroupsInfo& catalog, const NodesInfo& nodes);
QList<TabEntry> tabEntriesForCatalog(const NodeGroupsInfo& catalog);
// favorite_revision 0, last_updated empty, every favourites tab removed.
NodeGroupsInfo catalogWithoutFavorites(const NodeGroupsInfo& catalog);
// The tabs differ, the nodes are equal but for last_updated, and the catalogs without their
// favourites are equal: a refresh that only moved favourites.
bool isMinorCatalogChange(const NodeGroupsInfo& oldCatalog, const NodesInfo& oldNodes,
                          const NodeGroupsInfo& newCatalog, const NodesInfo& newNodes);
bool isTabEnabled(const TabEntry& entry, bool catalogHasTabs);

}  // namespace velto::gui
