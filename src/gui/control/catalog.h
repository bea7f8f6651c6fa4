// The catalog requests: the daemon's node list, its refresh from the backend, the tabs and
// groups, a node's favourite mark; the records the GUI holds them in, their decoders, the node's
// one-line label and the smart selector of a match.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

namespace velto::gui {

struct NodeInfo {
  bool valid = false;
  QString id;
  QString name;
  std::optional<QStringList> tags;  // absent unless "tags" is an array; absent != empty
  QString region;
  QString type;
  int signalLevel = -1;  // -1 ... 100; -1 unknown
  int pingMs = -1;       // -1 unknown
  bool operator==(const NodeInfo&) const = default;
};

struct NodesInfo {
  bool valid = false;
  QList<NodeInfo> nodes;
  NodeInfo selected;
  NodeInfo connected;
  QString last_updated;
  bool stale = true;  // of the empty record; a decoded reply without "stale" reads false
  bool pingRunningKnown = false;
  bool pingRunning = false;
  bool operator==(const NodesInfo&) const = default;
};

struct NodeGroupInfo {
  QString id;
  QString name;
  QString code;
  int level = 0;
  int rank = 0;
  QStringList node_ids;
  QList<NodeGroupInfo> subgroups;
  // Defaulted out of line: g++ 12 deletes an in-class default whose members hold the type itself.
  bool operator==(const NodeGroupInfo&) const;
};

struct CatalogTabInfo {
  QString group_type;
  QStringList node_ids;
  QList<NodeGroupInfo> groups;
  bool operator==(const CatalogTabInfo&) const = default;
};

// The favourites tab: group_type, trimmed, is "FAVORITE" in any letter case. The catalog views
// and the application state's favourite edits both go by it.
bool isFavoriteTab(const CatalogTabInfo& tab);

struct NodeGroupsInfo {
  bool valid = false;
  QList<CatalogTabInfo> tabs;
  QString last_updated;
  bool stale = true;
  qint64 favorite_revision = 0;
  bool operator==(const NodeGroupsInfo&) const = default;
};

namespace ControlClient {

NodesInfo fetchNodes(const QString& address, int timeoutMs, QString* errorText = nullptr,
                     const std::atomic<bool>* cancelFlag = nullptr);
NodesInfo refreshNodes(const QString& address, int timeoutMs, QString* errorText = nullptr,
                       const std::atomic<bool>* cancelFlag = nullptr);
NodeGroupsInfo fetchNodeGroups(const QString& address, int timeoutMs, QString* errorText = nullptr,
                               const std::atomic<bool>* cancelFlag = nullptr);
// groupsOut (may be null) gets the reply's "favorite_groups" when the node list decoded and the
// key holds an object; it is left as the caller set it otherwise.
NodesInfo setNodeFavorite(const QString& address, const QString& nodeID, bool favorite,
                          const QString& expectedUserNumber, NodeGroupsInfo* groupsOut,
                          int timeoutMs, QString* errorText = nullptr,
                          const std::atomic<bool>* cancelFlag = nullptr);

NodesInfo parseNodesInfo(const QByteArray& body, QString* errorText);
NodeGroupsInfo parseNodeGroupsInfo(const QJsonObject& object);
NodeInfo parseNodeInfo(const QJsonObject& object);
NodeGroupInfo parseNodeGroupInfo(const QJsonObject& object);
// "[id] [region] name", each part only when there.
QString nodeDisplayLabel(const QJsonObject& object);
// The same of the members already read: the "id" member, "region" and "name".
QString nodeDisplayLabel(const QJsonValue& id, const QString& region, const QString& name);
QByteArray favoriteRequestBody(const QString& nodeID, bool favorite,
                               const QString& expectedUserNumber);
// "vip" for a tab, "vip:#34" for a group of a tab, empty for every other match.
QString smartSelectorFromMatch(const QJsonObject& match);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::NodeInfo)
Q_DECLARE_METATYPE(velto::gui::NodesInfo)
Q_DECLARE_METATYPE(velto::gui::NodeGroupsInfo)
