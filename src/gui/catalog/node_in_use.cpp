/*
 * Decides which node counts as in use and words it for labels, menus and status lines.
 * resolveCurrentNode walks a fixed order: what the runtime reports as connected, the node it has
 * selected, then the node list's own picks. resolveNodeForLabel turns a runtime label into a full
 * node record. The current* functions each run that resolution again and pass the resulting node
 * and label on to be split into title, region and badges. No state is kept between calls, so they
 * may be called in any order.
 */
#include "gui/catalog/node_in_use.h"

#include <QCoreApplication>

#include "gui/text/tray_menu_text.h"

namespace velto::gui {
namespace {

const QString kSmartSource = QStringLiteral("smart");
const QString kProfileSource = QStringLiteral("profile");

}  // namespace

// The id to look for comes from knownId, else the runtime node's id, else a leading numeric tag of
// the label, else listNode's id. With label "[12] Oslo", no other runtime id and listNode 7, the
// target is 12; if the list lacks 12, listNode is refused and an empty node comes back, so a label
// is never paired with another node's data.
NodeInfo resolveNodeForLabel(const QString& label, const NodeInfo& listNode, const NodesInfo& nodes,
                             const NodeInfo& runtimeNode, const QString& knownId) {
  const QString rtId = runtimeNode.id.trimmed();
  const QString labelId = rtId.isEmpty() ? leadingNumericTag(label) : rtId;
  const QString wanted = knownId.isEmpty() ? labelId : knownId;
  const QString listId = listNode.id.trimmed();
  const QString target = wanted.isEmpty() ? listId : wanted;
  // Both ids may be empty here: a valid runtime node without an id still matches when nothing else
  // supplied one, and is then the last resort below.
  const bool rtMatch = runtimeNode.valid && target == rtId;

  // A node the list holds without tags borrows the runtime's copy of them.
  const auto lendTags = [&](NodeInfo node) {
    if (!node.tags && rtMatch && node.id.trimmed() == rtId) node.tags = runtimeNode.tags;
    return node;
  };
  // The full list comes first; an empty target must skip it, or it would match an entry whose id
  // is blank.
  if (!target.isEmpty()) {
    for (const NodeInfo& node : nodes.nodes) {
      if (node.valid && node.id.trimmed() == target) return lendTags(node);
    }
  }
  // listNode stands in when the list search found nothing. An id taken from the label tolerates a
  // listNode without an id, but a knownId must equal it exactly.
  if (listNode.valid && (knownId.isEmpty() || knownId == listId) &&
      (wanted.isEmpty() || listId.isEmpty() || listId == wanted)) {
    return lendTags(listNode);
  }
  return rtMatch ? runtimeNode : NodeInfo{};
}

// The label is set in the two runtime branches alone. An empty tunnelState means the connection
// state is not reported, so a connected label or id is then enough to count as connected.
CurrentNode resolveCurrentNode(const RuntimeInfo& runtime, const NodesInfo& nodes) {
  CurrentNode current;
  if (isRuntimeConnected(runtime) ||
      (runtime.tunnelState.isEmpty() && (!runtime.connectedNodeLabel.trimmed().isEmpty() ||
                                         !runtime.connectedNodeId.trimmed().isEmpty()))) {
    current.label = runtime.connectedNodeLabel;
    current.node = resolveNodeForLabel(current.label, nodes.connected, nodes, runtime.connectedNode,
                                       runtime.connectedNodeId.trimmed());
  } else if (!runtime.selectedNodeLabel.trimmed().isEmpty()) {
    current.label = runtime.selectedNodeLabel;
    current.node =
        resolveNodeForLabel(current.label, nodes.selected, nodes, runtime.selectedNode, QString());
  } else if (hasNonNodeTarget(runtime)) {
    // Smart connect, a profile or a cleared target: no node.
  } else if (runtime.tunnelState.isEmpty()) {
    if (nodes.connected.valid) {
      current.node = nodes.connected;
    } else if (nodes.selected.valid) {
      current.node = nodes.selected;
    }
  } else {
    // The tunnel state is known and not connected, so the list's connected node is passed over and
    // its selected one is used, valid or not.
    current.node = nodes.selected;
  }
  return current;
}

// A selected node label outweighs the reconnect fields. The profile id counts only while
// reconnectSource is empty; a source with another value means that a node may still be the target.
bool hasNonNodeTarget(const RuntimeInfo& runtime) {
  if (!runtime.valid || isRuntimeConnected(runtime) ||
      !runtime.selectedNodeLabel.trimmed().isEmpty()) {
    return false;
  }
  return runtime.reconnectTargetCleared || runtime.reconnectSource == kSmartSource ||
         runtime.reconnectSource == kProfileSource ||
         (runtime.reconnectSource.isEmpty() && !runtime.selectedProfile.id.isEmpty());
}

QString connectedNodeTitle(const RuntimeInfo& runtime) {
  if (!isRuntimeConnected(runtime)) return {};
  const QString id = runtime.connectedNodeId.trimmed();
  if (!id.isEmpty()) return id;
  QString title = runtime.connectedNodeLabel.trimmed();
  // Strips one bracketed part per round from the end: "Oslo 3 [a] [b]" becomes "Oslo 3 [a]", then
  // "Oslo 3". A closing bracket without an opening one ends the loop, which would otherwise not
  // shorten the text.
  while (title.endsWith(QLatin1Char(']'))) {
    const qsizetype open = title.lastIndexOf(QLatin1Char('['));
    if (open < 0) break;
    title = title.left(open).trimmed();
  }
  return title;
}

// A cleared target overrides the source and the profile id. The connection state is not looked at.
bool isProfileConnection(const RuntimeInfo& runtime) {
  if (runtime.reconnectTargetCleared) return false;
  return runtime.reconnectSource == kProfileSource ||
         (runtime.reconnectSource.isEmpty() && !runtime.selectedProfile.id.isEmpty());
}

QString activeConnectedNodeId(const RuntimeInfo& runtime) {
  if (!isRuntimeConnected(runtime)) return {};
  if (!runtime.connectedNodeId.isEmpty()) return runtime.connectedNodeId.trimmed();
  return leadingNumericTag(runtime.connectedNodeLabel);
}

QString currentNodeLabel(const RuntimeInfo& runtime, const NodesInfo& nodes) {
  const CurrentNode cur = resolveCurrentNode(runtime, nodes);
  const QString title = nodeLabelParts(cur.node, cur.label).title;
  return title.isEmpty() ? noneLabel() : title;
}

// Returns "unknown" when there is a title or badge but no region code, and empty when there is
// nothing to show, so callers can tell the two apart.
QString currentNodeRegion(const RuntimeInfo& runtime, const NodesInfo& nodes) {
  const CurrentNode cur = resolveCurrentNode(runtime, nodes);
  const NodeLabelParts parts = nodeLabelParts(cur.node, cur.label);
  if (!parts.regionCode.isEmpty()) return parts.regionCode;
  if (!parts.title.isEmpty() || !parts.badges.isEmpty()) return QStringLiteral("unknown");
  return {};
}

NodeDisplayEntry currentNodeDisplayEntry(const RuntimeInfo& runtime, const NodesInfo& nodes,
                                         const NodeGroupsInfo& groups) {
  const CurrentNode cur = resolveCurrentNode(runtime, nodes);
  return nodeDisplayEntry(cur.node, cur.label, groups);
}

QString currentLocationText(const RuntimeInfo& runtime, const NodesInfo& nodes,
                            const NodeGroupsInfo& groups) {
  const CurrentNode cur = resolveCurrentNode(runtime, nodes);
  // An invalid node may still carry a region, tags or id, which the label functions read without
  // checking valid. A blank node makes the text come from the label alone.
  const NodeInfo node =
      (!runtime.connectedNodeLabel.trimmed().isEmpty() && !cur.node.valid) ? NodeInfo{} : cur.node;
  const NodeLabelParts parts = nodeLabelPartsWithGroup(node, cur.label, groups, false);
  const QString text = prefixedTitle(parts.regionName, parts.title);
  return text.isEmpty() ? noneLabel() : text;
}

QString currentLocationMenuText(const RuntimeInfo& runtime, const NodesInfo& nodes,
                                const NodeGroupsInfo& groups) {
  QString text = currentLocationText(runtime, nodes, groups);
  // noneLabel() serves as the marker for no location here, so both functions must keep using the
  // same text.
  if (text == noneLabel()) text = autoNodeLabel();
  return TrayMenuText::currentNode(text, nodes.valid && nodes.stale);
}

QString currentLocationTitle(const RuntimeInfo& runtime, const NodesInfo& nodes) {
  const CurrentNode cur = resolveCurrentNode(runtime, nodes);
  const QString title = nodeLabelParts(cur.node, cur.label).title;
  return title.isEmpty() ? autoNodeLabel() : title;
}

QString locationStatusLine(const RuntimeInfo& runtime, const NodesInfo& nodes) {
  return locationStatusLine(runtime, nodes, QDateTime::currentDateTimeUtc());
}

// Takes the clock as a parameter, so the result depends on the arguments alone.
QString locationStatusLine(const RuntimeInfo& runtime, const NodesInfo& nodes,
                           const QDateTime& nowUtc) {
  const QString location = currentLocationTitle(runtime, nodes);
  const QDateTime since = connectedSince(runtime);
  if (isRuntimeConnected(runtime) && since.isValid()) {
    return TrayMenuText::locationWithDetail(location, formatUptime(since.secsTo(nowUtc)));
  }
  return TrayMenuText::location(location);
}

QDateTime connectedSince(const RuntimeInfo& runtime) {
  const QString text = runtime.connectedSince.trimmed();
  if (text.isEmpty()) return {};
  // A time without an offset is read as local time, which is why the result is converted to UTC.
  const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  return parsed.isValid() ? parsed.toUTC() : QDateTime();
}

// Rounds down and shows at most two units: 5400 gives "1h 30m", 93600 gives "1d 2h", and 88200
// gives "1d" because minutes are dropped from one day on. A start later than now gives negative
// seconds, shown as less than a minute.
QString formatUptime(qint64 seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return QCoreApplication::translate("NodeMenuModel", "less than 1m");
  const qint64 minutes = seconds / 60;
  if (minutes < 60) return QStringLiteral("%1m").arg(minutes);
  const qint64 hours = minutes / 60;
  const qint64 restMinutes = minutes % 60;
  if (hours < 24) {
    return restMinutes == 0 ? QStringLiteral("%1h").arg(hours)
                            : QStringLiteral("%1h %2m").arg(hours).arg(restMinutes);
  }
  const qint64 days = hours / 24;
  const qint64 restHours = hours % 24;
  return restHours == 0 ? QStringLiteral("%1d").arg(days)
                        : QStringLiteral("%1d %2h").arg(days).arg(restHours);
}

}  // namespace velto::gui
