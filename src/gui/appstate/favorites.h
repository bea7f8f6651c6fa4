// The favourites tab of the node groups: which tab it is, and the edits AppState makes to it
// while the user's favourite marks wait for the daemon. Pure functions of any thread; node ids
// are compared exactly.
#pragma once

#include <QString>

#include "gui/control/catalog.h"

namespace velto::gui {

// isFavoriteTab is the catalog record's (gui/control/catalog.h).
bool hasFavoriteTab(const NodeGroupsInfo& groups);
// The group's node ids, then its subgroups at any depth.
bool groupContainsNode(const NodeGroupInfo& group, const QString& id);
// The tab's node ids or any of its groups.
bool tabContainsNode(const CatalogTabInfo& tab, const QString& id);

// target's favourites tabs replaced by source's (in source order, at the front), and source's
// favorite_revision.
void replaceFavoriteTab(NodeGroupsInfo& target, const NodeGroupsInfo& source);

// Marks or unmarks id in the first favourites tab: a mark is appended unless the tab already
// holds the node; an unmark removes every occurrence and the groups it leaves empty, at every
// depth (the tab stays); a mark without a tab makes a "FAVORITE" tab at the front.
void applyFavoriteChange(NodeGroupsInfo& groups, const QString& id, bool favorite);

}  // namespace velto::gui
