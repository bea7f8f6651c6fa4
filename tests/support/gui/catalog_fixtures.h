// Builders of the GUI's catalog records for tests: tabs with groups and node IDs, nodes with or
// without tags, and runtime records, so that every GUI test writes its catalog the same short way.
#pragma once

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>

#include "gui/control/catalog.h"
#include "gui/control/runtime_info.h"

namespace velto::gui::fixtures {

inline NodeInfo node(const QString& id, const QString& name, const QString& region = {},
                     std::optional<QStringList> tags = std::nullopt) {
  NodeInfo n;
  n.valid = true;
  n.id = id;
  n.name = name;
  n.region = region;
  n.tags = std::move(tags);
  return n;
}

// A group: group("12", "US", 2).named("United States").nodes({"101"}).sub(...).
struct GroupBuilder {
  NodeGroupInfo info;
  GroupBuilder& named(const QString& name) {
    info.name = name;
    return *this;
  }
  GroupBuilder& nodes(std::initializer_list<QString> ids) {
    info.node_ids.append(QStringList(ids));
    return *this;
  }
  GroupBuilder& sub(const NodeGroupInfo& group) {
    info.subgroups.append(group);
    return *this;
  }
  operator NodeGroupInfo() const { return info; }
};

inline GroupBuilder group(const QString& id, const QString& code = {}, int level = 0) {
  GroupBuilder b;
  b.info.id = id;
  b.info.code = code;
  b.info.level = level;
  return b;
}

// A tab: tab("VIP").group(group(...)).nodes({...}).
struct TabBuilder {
  CatalogTabInfo info;
  TabBuilder& group(const NodeGroupInfo& g) {
    info.groups.append(g);
    return *this;
  }
  TabBuilder& nodes(std::initializer_list<QString> ids) {
    info.node_ids.append(QStringList(ids));
    return *this;
  }
  operator CatalogTabInfo() const { return info; }
};

inline TabBuilder tab(const QString& groupType) {
  TabBuilder b;
  b.info.group_type = groupType;
  return b;
}

inline NodeGroupsInfo catalog(std::initializer_list<TabBuilder> tabs) {
  NodeGroupsInfo c;
  c.valid = true;
  c.stale = false;
  for (const TabBuilder& t : tabs) c.tabs.append(t.info);
  return c;
}

inline NodesInfo nodeList(std::initializer_list<NodeInfo> nodes) {
  NodesInfo n;
  n.valid = true;
  n.stale = false;
  n.nodes = QList<NodeInfo>(nodes);
  return n;
}

// runtime().connected("[123] [us] Chicago", "123").since("...").
struct RuntimeBuilder {
  RuntimeInfo info;
  RuntimeBuilder& connected(const QString& label, const QString& id = {}) {
    info.tunnelState = QStringLiteral("connected");
    info.connectedNodeLabel = label;
    info.connectedNodeId = id;
    return *this;
  }
  RuntimeBuilder& disconnected() {
    info.tunnelState = QStringLiteral("disconnected");
    return *this;
  }
  RuntimeBuilder& since(const QString& when) {
    info.connectedSince = when;
    return *this;
  }
  RuntimeBuilder& source(const QString& reconnectSource) {
    info.reconnectSource = reconnectSource;
    return *this;
  }
  operator RuntimeInfo() const { return info; }
};

inline RuntimeBuilder runtime() {
  RuntimeBuilder b;
  b.info.valid = true;
  return b;
}

// A valid mode of a transport and policy (and the region of the legacy region policies).
inline ModeInfo mode(const QString& transport, const QString& policy = {},
                     const QString& region = {}) {
  ModeInfo m;
  m.valid = true;
  m.transport = transport;
  m.policy = policy;
  m.region = region;
  return m;
}

inline KillSwitchInfo killSwitch(bool enabled, const QString& mode = {},
                                 const QString& guard = {}) {
  KillSwitchInfo k;
  k.valid = true;
  k.enabled = enabled;
  k.mode = mode;
  k.guard = guard;
  return k;
}

}  // namespace velto::gui::fixtures
