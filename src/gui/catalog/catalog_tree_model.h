// The one-column tree of the locations page: tabs, "Smart Connect" rows, groups and nodes, with
// the texts, flags and selectors the delegate, the view, the filter and the page read through the
// roles below. The favourite IDs and the connected match are live state: their setters refresh
// only the affected rows, never reset the model.
#pragma once

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "gui/catalog/catalog_groups.h"
#include "gui/control/catalog.h"

namespace velto::gui {

struct CatalogTreeItem {
  enum Kind { Root = 0, Tab = 1, SmartConnect = 2, Group = 3, Node = 4 };
  Kind kind = Root;
  QString title;
  QString nodeId;
  QString searchText;
  QStringList badges;
  QString smartSelector;
  QString groupSelector;
  QString flagCode;
  int signalLevel = -1;
  int pingMs = -1;
  bool selected = false;
  bool connected = false;
  bool containsConnected = false;
  bool catalogFavorite = false;
  CatalogTreeItem* parent = nullptr;
  std::vector<std::unique_ptr<CatalogTreeItem>> children;
  int row = 0;  // place among the parent's children, so parent() is constant time
};

// "root", "tab", "smart-connect", "group", "node".
QString catalogItemKindName(CatalogTreeItem::Kind kind);

class CatalogTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    NodeIdRole,
    SelectedRole,
    ConnectedRole,
    ContainsConnectedRole,
    SearchTextRole,
    FlagCodeRole,
    SignalLevelRole,
    PingMsRole,
    CatalogFavoriteRole,
    FavoriteRole,
    SmartSelectorRole,
    GroupSelectorRole,
    BadgesRole,
    SmartConnectRole,
    ConnectedTargetRole,
  };

  explicit CatalogTreeModel(QObject* parent = nullptr);
  ~CatalogTreeModel() override;

  void rebuild(const NodeGroupsInfo& groups, const NodesInfo& nodes);
  void setConnectedMatch(const QString& match);
  void setFavoriteNodeIds(const QSet<QString>& ids);

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& index) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  struct BuildState;
  bool addTab(BuildState& state, const CatalogTabInfo& tab);
  bool addGroup(BuildState& state, CatalogTreeItem* parent, const NodeGroupInfo& group,
                const QString& tabSelector, const GroupCountryFold& fold);
  bool addSingleNodeGroup(BuildState& state, CatalogTreeItem* parent, const NodeGroupInfo& group);
  bool addNode(BuildState& state, CatalogTreeItem* parent, const QString& nodeId,
               const GroupCountryFold& fold);
  bool fillNode(BuildState& state, CatalogTreeItem* item, const QString& nodeId);
  void emitFavoriteDataChanged(const QString& nodeId);
  void emitConnectedMatchDataChanged(const QString& oldMatch, const QString& newMatch);
  QVariant markerText(const CatalogTreeItem& item) const;
  QString targetSelector(const CatalogTreeItem& item) const;

  std::unique_ptr<CatalogTreeItem> root_;
  QSet<QString> favoriteIds_;
  QString connectedMatch_;
};

}  // namespace velto::gui
