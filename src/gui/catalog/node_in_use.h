// The node in use, found from the daemon status and the node list in a fixed order of
// preference, and the texts that name it: labels, location lines, the uptime.
#pragma once

#include <QDateTime>
#include <QString>

#include "gui/catalog/node_labels.h"
#include "gui/control/catalog.h"
#include "gui/control/runtime_info.h"

namespace velto::gui {

struct CurrentNode {
  NodeInfo node;
  QString label;  // the runtime label it was found from; empty when from the node list alone
  bool operator==(const CurrentNode&) const = default;
};

CurrentNode resolveCurrentNode(const RuntimeInfo& runtime, const NodesInfo& nodes);
NodeInfo resolveNodeForLabel(const QString& label, const NodeInfo& listNode, const NodesInfo& nodes,
                             const NodeInfo& runtimeNode, const QString& knownId);
// The target is smart connect, a profile, or was cleared: no node is in use.
bool hasNonNodeTarget(const RuntimeInfo& runtime);
bool isProfileConnection(const RuntimeInfo& runtime);
QString activeConnectedNodeId(const RuntimeInfo& runtime);
// The key of the node a connected runtime uses, compared with the node list's connected id: the
// runtime's node id (trimmed), else its node label without the bracketed parts at its end; empty
// while not connected.
QString connectedNodeTitle(const RuntimeInfo& runtime);
QString currentNodeLabel(const RuntimeInfo& runtime, const NodesInfo& nodes);
QString currentNodeRegion(const RuntimeInfo& runtime, const NodesInfo& nodes);
NodeDisplayEntry currentNodeDisplayEntry(const RuntimeInfo& runtime, const NodesInfo& nodes,
                                         const NodeGroupsInfo& groups);
QString currentLocationText(const RuntimeInfo& runtime, const NodesInfo& nodes,
                            const NodeGroupsInfo& groups);
QString currentLocationMenuText(const RuntimeInfo& runtime, const NodesInfo& nodes,
                                const NodeGroupsInfo& groups);
QString currentLocationTitle(const RuntimeInfo& runtime, const NodesInfo& nodes);
// "Location: %1 · <uptime>" while connected with a known start, else "Location: %1".
QString locationStatusLine(const RuntimeInfo& runtime, const NodesInfo& nodes);
QString locationStatusLine(const RuntimeInfo& runtime, const NodesInfo& nodes,
                           const QDateTime& nowUtc);
QDateTime connectedSince(const RuntimeInfo& runtime);
QString formatUptime(qint64 seconds);

}  // namespace velto::gui
