#include "gui/control/catalog.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

#include "gui/control/errors.h"
#include "gui/control/json_fields.h"
#include "gui/control/transport.h"

namespace velto::gui {

bool NodeGroupInfo::operator==(const NodeGroupInfo&) const = default;

}  // namespace velto::gui

namespace velto::gui::ControlClient {
namespace {

NodesInfo nodesRequest(const QString& address, const QByteArray& method, const QString& path,
                       const QByteArray& body, int timeoutMs, QString* errorText,
                       const std::atomic<bool>* cancelFlag, QByteArray* replyBody = nullptr) {
  const ControlReply r = sendRequest(address, method, path, body, timeoutMs, errorText, cancelFlag);
  if (!isSuccess(r)) {
    requestFailureMessage(r, errorText);
    return {};
  }
  if (replyBody != nullptr) *replyBody = r.body;
  return parseNodesInfo(r.body, errorText);
}

}  // namespace

NodesInfo fetchNodes(const QString& address, int timeoutMs, QString* errorText,
                     const std::atomic<bool>* cancelFlag) {
  return nodesRequest(address, "GET", "/v1/nodes", {}, timeoutMs, errorText, cancelFlag);
}

NodesInfo refreshNodes(const QString& address, int timeoutMs, QString* errorText,
                       const std::atomic<bool>* cancelFlag) {
  return nodesRequest(address, "POST", "/v1/nodes/refresh", "{}", timeoutMs, errorText, cancelFlag);
}

NodeGroupsInfo fetchNodeGroups(const QString& address, int timeoutMs, QString* errorText,
                               const std::atomic<bool>* cancelFlag) {
  const ControlReply r =
      sendRequest(address, "GET", "/v1/nodes/groups", {}, timeoutMs, errorText, cancelFlag);
  if (!isSuccess(r)) {
    requestFailureMessage(r, errorText);
    return {};
  }
  const std::optional<QJsonObject> parsed =
      jsonBodyObject(r.body, errorText, QLatin1String("invalid node groups JSON"));
  return parsed ? parseNodeGroupsInfo(*parsed) : NodeGroupsInfo{};
}

NodesInfo setNodeFavorite(const QString& address, const QString& nodeID, bool favorite,
                          const QString& expectedUserNumber, NodeGroupsInfo* groupsOut,
                          int timeoutMs, QString* errorText, const std::atomic<bool>* cancelFlag) {
  QByteArray body;
  const NodesInfo nodes = nodesRequest(address, "POST", "/v1/nodes/favorite",
                                       favoriteRequestBody(nodeID, favorite, expectedUserNumber),
                                       timeoutMs, errorText, cancelFlag, &body);
  if (groupsOut != nullptr && nodes.valid) {
    const QJsonValue groups = QJsonDocument::fromJson(body).object().value("favorite_groups");
    if (groups.isObject()) *groupsOut = parseNodeGroupsInfo(groups.toObject());
  }
  return nodes;
}

NodesInfo parseNodesInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> parsed =
      jsonBodyObject(body, errorText, QLatin1String("invalid nodes JSON"));
  if (!parsed) return {};
  const QJsonObject& o = *parsed;
  NodesInfo out;
  out.valid = true;
  out.last_updated = jsonStringField(o, "last_updated");
  out.stale = jsonBoolField(o, "stale");
  out.pingRunningKnown = o.contains("pingRunning");
  out.pingRunning = jsonBoolField(o, "pingRunning");
  const QJsonArray nodes = o.value("nodes").toArray();
  out.nodes.reserve(nodes.size());
  for (const QJsonValue& n : nodes) {
    if (n.isObject()) out.nodes.append(parseNodeInfo(n.toObject()));
  }
  out.selected = parseNodeInfo(jsonObjectField(o, "selected"));
  out.connected = parseNodeInfo(jsonObjectField(o, "connected"));
  return out;
}

NodeInfo parseNodeInfo(const QJsonObject& o) {
  NodeInfo n;
  if (o.isEmpty()) return n;
  n.valid = true;
  n.id = jsonIdText(o.value(QLatin1String("id")));
  n.name = jsonStringField(o, "name");
  // Each optional member looked up once.
  const QJsonValue tags = o.value(QLatin1String("tags"));
  if (tags.isArray()) n.tags = jsonStringListValue(tags);
  n.region = jsonStringField(o, "region");
  n.type = jsonStringField(o, "type");
  const QJsonValue signal = o.value(QLatin1String("signalLevel"));
  if (!signal.isUndefined()) n.signalLevel = std::clamp(jsonIntValue(signal, -1), -1, 100);
  const QJsonValue ping = o.value(QLatin1String("pingMs"));
  if (!ping.isUndefined()) n.pingMs = std::max(jsonIntValue(ping, -1), -1);
  return n;
}

NodeGroupInfo parseNodeGroupInfo(const QJsonObject& o) {
  NodeGroupInfo g;
  g.id = jsonIdText(o.value("id"));
  g.name = jsonStringField(o, "name");
  g.code = jsonStringField(o, "code");
  g.level = jsonIntField(o, "level");
  g.rank = jsonIntField(o, "rank");
  g.node_ids = jsonStringListField(o, "node_ids");
  const QJsonArray subgroups = o.value("subgroups").toArray();
  for (const QJsonValue& s : subgroups) {
    if (s.isObject()) g.subgroups.append(parseNodeGroupInfo(s.toObject()));
  }
  return g;
}

NodeGroupsInfo parseNodeGroupsInfo(const QJsonObject& o) {
  NodeGroupsInfo out;
  out.valid = true;
  out.last_updated = jsonStringField(o, "last_updated");
  out.stale = jsonBoolField(o, "stale");
  const QJsonValue revision = o.value("favorite_revision");
  out.favorite_revision = revision.isDouble() ? std::max<qint64>(revision.toInteger(0), 0) : 0;
  const QJsonArray tabs = o.value("tabs").toArray();
  for (const QJsonValue& t : tabs) {
    if (!t.isObject()) continue;
    const QJsonObject to = t.toObject();
    CatalogTabInfo tab;
    tab.group_type = jsonStringField(to, "group_type");
    tab.node_ids = jsonStringListField(to, "node_ids");
    const QJsonArray groups = to.value("groups").toArray();
    for (const QJsonValue& g : groups) {
      if (g.isObject()) tab.groups.append(parseNodeGroupInfo(g.toObject()));
    }
    out.tabs.append(tab);
  }
  return out;
}

QString nodeDisplayLabel(const QJsonObject& o) {
  if (o.isEmpty()) return QString();
  return nodeDisplayLabel(o.value("id"), jsonStringField(o, "region"), jsonStringField(o, "name"));
}

QString nodeDisplayLabel(const QJsonValue& id, const QString& region, const QString& name) {
  // One string built in place: the status reads two labels on every refresh.
  QString out;
  out.reserve(region.size() + name.size() + 24);
  auto part = [&out](const QString& text, bool bracketed) {
    if (!out.isEmpty()) out += ' ';
    if (bracketed) out += '[';
    out += text;
    if (bracketed) out += ']';
  };
  if (id.isString()) {
    part(id.toString(), true);
  } else if (id.isDouble()) {
    part(QString::number(jsonIntValue(id, 0)), true);
  }
  if (!region.isEmpty()) part(region, true);
  if (!name.isEmpty()) part(name, false);
  return out;
}

QByteArray favoriteRequestBody(const QString& nodeID, bool favorite,
                               const QString& expectedUserNumber) {
  QJsonObject o{{"node", nodeID}, {"favorite", favorite}};
  if (!expectedUserNumber.isEmpty()) o.insert("expected_user_number", expectedUserNumber);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString smartSelectorFromMatch(const QJsonObject& match) {
  const QString kind = jsonStringField(match, "kind");
  const bool group = kind == QLatin1String("tab-group") || kind == QLatin1String("tab-subgroup");
  if (!group && kind != QLatin1String("tab")) return QString();
  const QString tab = jsonStringField(match, "tab").trimmed().toLower();
  if (!group) return tab;
  if (tab.isEmpty()) return QString();
  const QString id = jsonIdText(match.value("id"));
  bool ok = false;
  const qint64 n = id.toLongLong(&ok, 10);
  if (!ok || n < 1) return QString();
  return tab + QStringLiteral(":#") + id;
}

}  // namespace velto::gui::ControlClient

namespace velto::gui {

bool isFavoriteTab(const CatalogTabInfo& tab) {
  return tab.group_type.trimmed().compare(QLatin1String("FAVORITE"), Qt::CaseInsensitive) == 0;
}

}  // namespace velto::gui
