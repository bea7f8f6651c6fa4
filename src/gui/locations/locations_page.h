// The Locations page: the service's catalog as one tab per tier, each a searchable tree of groups
// and nodes, plus the imported profiles as one more tab. It holds no connection logic: every
// request leaves as a signal the main window relays, and the main window feeds it through the
// methods below. It remembers per tab where the user was (scroll value, current item, expanded
// groups) across tab switches, searches and catalog refreshes, and reveals the active server
// (the connected node, else the selected one) the first time a tab holding it is shown, keeping
// it centred until the user moves the view. Work that must wait for the view's layout runs from
// zero-delay timers bound to the tree and dropped once the user has browsed since. GUI thread.
#pragma once

#include <QHash>
#include <QIcon>
#include <QList>
#include <QPersistentModelIndex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "gui/control/catalog.h"
#include "gui/control/profile_requests.h"
#include "gui/locations/catalog_binding.h"
#include "gui/profiles/profiles_pane.h"
#include "gui/widgets/theme_palette.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QToolButton;

namespace velto::gui {

class CatalogFilterModel;
class CatalogTreeModel;
class LocationsTreeView;

class LocationsPage : public QWidget {
  Q_OBJECT

 public:
  enum class TargetKind { None, Node, Smart };
  struct ConnectTarget {
    TargetKind kind = TargetKind::None;
    QString id;  // node ID or smart selector
    QString label;
  };

  explicit LocationsPage(QWidget* parent = nullptr);
  ~LocationsPage() override;

  ProfilesPane* profilesPane() const { return profilesPane_; }

  void setCatalog(const NodeGroupsInfo& catalog, const NodesInfo& nodes);
  void setFavoriteNodeIds(const QSet<QString>& ids);
  void setConnectionState(const QString& connectedMatch, bool busy);
  void setRefreshCooldown(int seconds);
  void setProfiles(const ProfilesInfo& profiles, const QString& error);
  // The profile is the daemon's record; its ID is empty when the operation failed.
  void handleProfileMutationFinished(ProfileOperation operation, const ProfileInfo& profile,
                                     const QString& error);
  // The same for callers that hold only the profile's ID; the next list refresh brings the rest.
  void handleProfileMutationFinished(ProfileOperation operation, const QString& profileID,
                                     const QString& error);
  void showProfile(const QString& profileID);
  void leaveProfilesTab();
  void showSearch(const QString& text);
  void applyTheme(const ThemePalette& palette);
  void clearStatusMessage();
  void updateViewState();
  bool hasSearchText() const;
  bool isProfilesTabCurrent() const;
  // Role SelectedRole + which (0 selected, 1 connected, 2 contains connected) at the current item.
  bool currentItemFlag(int which) const;
  // Ends any search silently and reveals the first item with role SelectedRole + which.
  bool revealItemWithFlag(int which);
  // On leaving the page: tabs holding the active server reveal it again on the next visit.
  void resetViewStateForActiveServer();

  ConnectTarget connectTarget() const;
  QString labelForNodeId(const QString& nodeId) const;
  bool connectionBusy() const { return busy_; }
  int refreshCooldown() const { return refreshCooldownSeconds_; }
  const NodesInfo& nodes() const { return nodes_; }
  const NodeGroupsInfo& catalog() const { return catalog_; }
  quint64 browseGeneration() const { return browseGeneration_; }
  QStringList tabKeys() const { return tabKeys_; }
  int searchScopeTabIndex() const { return searchScopeTabIndex_; }

 signals:
  void browseChanged();
  void refreshRequested();
  void connectNodeRequested(const QString& nodeID, const QString& label);
  void connectSmartRequested(const QString& selector);
  void favoriteNodeRequested(const QString& nodeID, bool favorite);
  void profilesRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // locations_page.cpp
  void buildWidgets();
  void connectWidgets();
  void updateActions();
  void updateRefreshButton();
  void updateToolbarIcons();
  QIcon toolbarIcon(const QString& resource) const;
  void toggleGroups();
  bool anyTopRowExpanded() const;
  QString currentKey() const;
  bool listShowsTree() const;
  bool listShowsProfiles() const;
  // locations_search.cpp
  void searchTextChanged(const QString& text);
  void setSearchGlobal(bool global);
  bool tabBarEvent(QEvent* event);
  void browsedInTree();
  // locations_view_state.cpp
  static QString emptyTextForTab(const QString& key, const QString& title);
  void showEmpty(const QString& text, bool showAllMatches);
  void showTreeOrEmpty(const QModelIndex& root, const QString& emptyText, bool showAllMatches,
                       bool expandAll);
  // locations_profiles_tab.cpp
  void syncProfilesTab();
  int profilesTabIndex() const;
  int firstEnabledTierTab() const;
  // view_memory.cpp
  void tabChanged(int index);
  bool revealActiveServerInTab(int tab);
  void centerOnItem(const QModelIndex& index);
  void saveTabView(const QString& key);
  void scheduleScrollRestore(const QString& key, int value, bool requireNotSearching,
                             bool requireNoCurrent);
  void scheduleKeptPositionRestore(const QString& key, bool searching, int value);
  int activeServerRole() const;
  QModelIndex tabSourceIndex(int tab) const;
  QModelIndex proxyRoot() const;
  int scrollValue() const;
  void setScrollValue(int value);

  CatalogTreeModel* model_ = nullptr;
  CatalogFilterModel* filterModel_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QToolButton* toggleGroupsButton_ = nullptr;
  QToolButton* refreshButton_ = nullptr;
  QToolButton* importButton_ = nullptr;
  QStackedWidget* toolsStack_ = nullptr;
  QStackedWidget* actionStack_ = nullptr;
  ProfilesPane* profilesPane_ = nullptr;
  QPushButton* connectButton_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QTabBar* tabBar_ = nullptr;
  LocationsTreeView* treeView_ = nullptr;
  QStackedWidget* listStack_ = nullptr;
  QWidget* emptyPage_ = nullptr;
  QLabel* emptyLabel_ = nullptr;
  QPushButton* showAllMatchesButton_ = nullptr;
  NodesInfo nodes_;
  NodeGroupsInfo catalog_;
  bool busy_ = false;
  int refreshCooldownSeconds_ = 0;
  QList<int> tabRows_;
  QStringList tabKeys_;
  QSet<QString> revealedTabKeys_;
  QSet<QString> followTabKeys_;
  QHash<QString, int> savedScrollByTab_;
  QHash<QString, QPersistentModelIndex> savedCurrentByTab_;
  QString currentTabKey_;
  QString activeServerId_;
  QString pendingProfileId_;
  quint64 browseGeneration_ = 0;
  int preSearchTabIndex_ = -1;
  int searchScopeTabIndex_ = -1;
  bool searchActive_ = false;
  const QEvent* lastWheel_ = nullptr;  // compared only, never read through
  quint64 lastWheelTime_ = 0;
  ThemePalette palette_;
  QIcon expandIcon_;
  QIcon collapseIcon_;
  QIcon refreshIcon_;
};

}  // namespace velto::gui
