// Builders of the records the GUI's application state holds: runtimes, users, node lists and
// catalog tabs whose groups nest to any depth. Header-only.
#pragma once

#include <QString>
#include <QStringList>

#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/runtime_info.h"

namespace velto::testing::gui {

// A valid runtime of the given sign-in word; connected (tunnel "connected") when since is set.
inline ::velto::gui::RuntimeInfo runtimeOf(const QString& authState,
                                           const QString& connectedSince = {}) {
  ::velto::gui::RuntimeInfo r;
  r.valid = true;
  r.daemonState = "running";
  r.authState = authState;
  if (!connectedSince.isEmpty()) {
    r.tunnelState = "connected";
    r.connectedSince = connectedSince;
  }
  return r;
}

inline ::velto::gui::UserInfo userOf(const QString& number, const QString& email) {
  ::velto::gui::UserInfo u;
  u.valid = true;
  u.user_number = number;
  u.email = email;
  return u;
}

inline ::velto::gui::NodeInfo nodeOf(const QString& id) {
  ::velto::gui::NodeInfo n;
  n.valid = true;
  n.id = id;
  n.name = "node " + id;
  return n;
}

inline ::velto::gui::NodesInfo nodesOf(const QStringList& ids, const QString& lastUpdated) {
  ::velto::gui::NodesInfo nodes;
  nodes.valid = true;
  nodes.stale = false;
  nodes.last_updated = lastUpdated;
  for (const QString& id : ids) nodes.nodes.append(nodeOf(id));
  return nodes;
}

// A chain of groups depth levels deep whose innermost group holds ids.
inline ::velto::gui::NodeGroupInfo nestedGroup(const QString& name, int depth,
                                               const QStringList& ids) {
  ::velto::gui::NodeGroupInfo group;
  group.id = name + QString::number(depth);
  group.name = name;
  group.level = depth;
  if (depth <= 1) {
    group.node_ids = ids;
  } else {
    group.subgroups.append(nestedGroup(name, depth - 1, ids));
  }
  return group;
}

inline ::velto::gui::CatalogTabInfo tabOf(const QString& type, const QStringList& ids,
                                          const QList<::velto::gui::NodeGroupInfo>& groups = {}) {
  ::velto::gui::CatalogTabInfo tab;
  tab.group_type = type;
  tab.node_ids = ids;
  tab.groups = groups;
  return tab;
}

inline ::velto::gui::NodeGroupsInfo groupsOf(const QList<::velto::gui::CatalogTabInfo>& tabs,
                                             const QString& lastUpdated, qint64 revision) {
  ::velto::gui::NodeGroupsInfo groups;
  groups.valid = true;
  groups.stale = false;
  groups.tabs = tabs;
  groups.last_updated = lastUpdated;
  groups.favorite_revision = revision;
  return groups;
}

}  // namespace velto::testing::gui
