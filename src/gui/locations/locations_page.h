// The Locations page: the catalog's tier tabs and trees and the profiles tab. Stand-in until the
// locations page is built: the page's signals and operations, recording what the main window
// calls (the catalog pushes counted, the last state given) and answering its queries from
// values a test sets.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "gui/control/catalog.h"
#include "gui/control/profile_requests.h"
#include "gui/profiles/profiles_pane.h"
#include "gui/widgets/theme_palette.h"

namespace velto::gui {

class LocationsPage : public QWidget {
  Q_OBJECT

 public:
  explicit LocationsPage(QWidget* parent = nullptr);

  ProfilesPane* profilesPane() const { return profilesPane_; }

  void applyTheme(const ThemePalette& palette);
  void setCatalog(const NodeGroupsInfo& groups, const NodesInfo& nodes);
  void setConnectionState(const QString& connectedMatch, bool busy);
  void setFavoriteNodeIds(const QSet<QString>& ids);
  void setRefreshCooldown(int seconds);
  void setProfiles(const ProfilesInfo& profiles, const QString& error);
  void handleProfileMutationFinished(ProfileOperation operation, const QString& profileID,
                                     const QString& error);
  void showProfile(const QString& profileID);
  void showSearch(const QString& text);
  bool hasSearchText() const { return !searchText_.trimmed().isEmpty(); }
  bool isProfilesTabCurrent() const { return profilesTabCurrent_; }
  void leaveProfilesTab();
  bool currentItemFlag(int which) const;
  bool revealItemWithFlag(int which);
  void resetViewStateForActiveServer();
  void updateViewState();
  void clearStatusMessage();

  // The stand-in's record and its scripted answers.
  int setCatalogCount() const { return setCatalogCount_; }
  NodesInfo lastNodes() const { return lastNodes_; }
  NodeGroupsInfo lastGroups() const { return lastGroups_; }
  QString connectedMatch() const { return connectedMatch_; }
  bool connectionBusy() const { return connectionBusy_; }
  int refreshCooldown() const { return refreshCooldown_; }
  QString searchText() const { return searchText_; }
  QString shownProfile() const { return shownProfile_; }
  int revealCount() const { return revealCount_; }
  void setProfilesTabCurrent(bool current) { profilesTabCurrent_ = current; }
  void setRevealResult(bool found) { revealResult_ = found; }

 signals:
  void browseChanged();
  void refreshRequested();
  void connectNodeRequested(const QString& nodeID, const QString& label);
  void connectSmartRequested(const QString& selector);
  void favoriteNodeRequested(const QString& nodeID, bool favorite);
  void profilesRequested();

 private:
  ProfilesPane* profilesPane_;
  int setCatalogCount_ = 0;
  NodesInfo lastNodes_;
  NodeGroupsInfo lastGroups_;
  QString connectedMatch_;
  bool connectionBusy_ = false;
  int refreshCooldown_ = 0;
  QString searchText_;
  QString shownProfile_;
  bool profilesTabCurrent_ = false;
  bool revealResult_ = false;
  int revealCount_ = 0;
};

}  // namespace velto::gui
