// The desktop program's single store of the daemon's latest answers. The shell and the tray
// write what the workers deliver through its setters; every window reads the getters and
// follows the change signals. Besides storing, it decides which runtime updates to ignore and
// what they reset, which catalog answers to accept when they arrive out of order or after an
// account change, how the user's favourite marks queue until the daemon confirms them, and the
// countdown before the node list may be refreshed again.
//
// Threads: the GUI thread only; no lock. Signals are emitted synchronously, after the value they
// carry is stored (except trafficChanged from setRuntime, whose receivers still read the previous
// runtime), so a receiver may read the getters and call further operations.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <atomic>
#include <optional>

#include "gui/appstate/catalog_timestamp.h"
#include "gui/appstate/catalog_tokens.h"
#include "gui/appstate/favorites.h"
#include "gui/control/account.h"
#include "gui/control/catalog.h"
#include "gui/control/config_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/update_requests.h"
#include "gui/control/version_status.h"
#include "gui/worker/service_state.h"

namespace velto::gui {

// The cooldown timer's object name, for tests that look it up with findChild.
inline constexpr char kNodesRefreshCooldownTimerName[] = "nodesRefreshCooldownTimer";
inline constexpr int kNodesRefreshCooldownSeconds = 60;

class AppState : public QObject {
  Q_OBJECT

 public:
  explicit AppState(QObject* parent = nullptr);

  RuntimeInfo runtime() const { return runtime_; }
  TrafficInfo traffic() const { return traffic_; }
  UserInfo user() const { return user_; }
  NodesInfo nodes() const { return nodes_; }
  // As stored, without the pending favourite changes.
  NodeGroupsInfo nodeGroups() const { return nodeGroups_; }
  ConfigPaths configPaths() const { return configPaths_; }
  KillSwitchInfo killSwitch() const { return killSwitch_; }
  VersionInfo version() const { return version_; }
  APIURLConfigInfo apiURLConfig() const { return apiURLConfig_; }
  LanguageConfigInfo languageConfig() const { return languageConfig_; }
  UpdateInfo update() const { return update_; }
  SplitDNSInfo splitDNS() const { return splitDNS_; }
  SplitRulesInfo splitRules() const { return splitRules_; }
  DaemonServiceRecovery daemonServiceRecovery() const { return recovery_; }

  // The node groups as the user should see them: the stored ones with every pending favourite
  // applied, favorite_revision 0 and an empty last_updated.
  NodeGroupsInfo nodeGroupsWithPendingFavorites() const {
    if (!favoritesView_) buildFavoritesView();
    return *favoritesView_;
  }
  QSet<QString> pendingFavoriteNodeIds() const;
  int nodesRefreshCooldownSeconds() const { return cooldownSeconds_; }

  // Taken before every nodes or node-groups request: advances the request sequence.
  CatalogRequestToken nextCatalogRequestToken() {
    ++requestSequence_;
    return catalogRequestToken();
  }
  // The same numbers without advancing; its generation is the account of a favourite request.
  CatalogRequestToken catalogRequestToken() const {
    return {accountGeneration_, favoriteChanges_, requestSequence_};
  }
  // Applies a nodes answer when it is of the current account and not older than the last
  // accepted one; true when it was applied (also when it changed nothing).
  bool acceptNodes(NodesInfo answer, const CatalogRequestToken& token);
  // Applies a node-groups answer as acceptNodes does; an older one may still bring a newer
  // favourites tab.
  void acceptNodeGroups(NodeGroupsInfo answer, const CatalogRequestToken& token);
  // Records a favourite toggle; true when the caller must send the favourite request now.
  bool queueFavoriteChange(const QString& nodeId, bool favorite);
  // Records a favourite request's answer; a value when another request must follow with it.
  std::optional<bool> completeFavoriteChange(const QString& nodeId, bool succeeded,
                                             const NodeGroupsInfo& groups);
  // A new catalog account: stamps, sequences and pending favourites of the old one are dropped.
  void resetCatalogAccount();

 public slots:
  void setTraffic(const TrafficInfo& traffic);
  void setRuntime(velto::gui::RuntimeInfo runtime);
  void setDaemonServiceRecovery(const DaemonServiceRecovery& recovery);
  void setUser(const UserInfo& user);
  void setNodes(const NodesInfo& nodes);
  void setNodeGroups(NodeGroupsInfo nodeGroups);
  void setConfigPaths(const ConfigPaths& configPaths);
  void setKillSwitch(const KillSwitchInfo& killSwitch);
  void setVersion(const VersionInfo& version);
  void setAPIURLConfig(const APIURLConfigInfo& apiURLConfig);
  void setLanguageConfig(const LanguageConfigInfo& languageConfig);
  void setUpdate(const UpdateInfo& update);
  void setSplitDNS(const SplitDNSInfo& splitDNS);
  void setSplitRules(const SplitRulesInfo& splitRules);
  void startNodesRefreshCooldown(int seconds = kNodesRefreshCooldownSeconds);
  void clearUser();

 signals:
  void trafficChanged(const velto::gui::TrafficInfo& traffic);
  void runtimeChanged(const velto::gui::RuntimeInfo& runtime);
  void daemonServiceRecoveryChanged();
  void userChanged(const velto::gui::UserInfo& user);
  void nodesChanged(const velto::gui::NodesInfo& nodes);
  void nodeGroupsChanged(const velto::gui::NodeGroupsInfo& nodeGroups);
  void favoriteChangesChanged();
  void catalogAccountChanged();
  void configPathsChanged(const velto::gui::ConfigPaths& configPaths);
  void killSwitchChanged(const velto::gui::KillSwitchInfo& killSwitch);
  void versionChanged(const velto::gui::VersionInfo& version);
  void apiURLConfigChanged(const velto::gui::APIURLConfigInfo& apiURLConfig);
  void languageConfigChanged(const velto::gui::LanguageConfigInfo& languageConfig);
  void updateChanged(const velto::gui::UpdateInfo& update);
  void splitDNSChanged(const velto::gui::SplitDNSInfo& splitDNS);
  void splitRulesChanged(const velto::gui::SplitRulesInfo& splitRules);
  void nodesRefreshCooldownChanged(int secondsRemaining);

 protected:
  void connectNotify(const QMetaMethod& signal) override;
  void disconnectNotify(const QMetaMethod& signal) override;

 private slots:
  // One second of the cooldown (the timer's timeout).
  void tickNodesRefreshCooldown();

 private:
  // Builds favoritesView_ from the stored groups and the pending favourites.
  void buildFavoritesView() const;
  // Stores a node list that differs from the stored one and signals it.
  void storeNodes(NodesInfo&& nodes);

  // The receivers of nodesChanged as connectNotify and disconnectNotify count them, so that a
  // store without any makes no copy and takes no signal-slot lock to find that out. -1 once a
  // disconnect named no signal: from then on the exact check decides.
  std::atomic<int> nodesReceivers_{0};

  RuntimeInfo runtime_;
  DaemonServiceRecovery recovery_;
  TrafficInfo traffic_;
  UserInfo user_;
  NodesInfo nodes_;
  NodeGroupsInfo nodeGroups_;
  // Per node, oldest first: the value in flight, then the latest differing wish.
  QMap<QString, QList<bool>> pendingFavorites_;
  quint64 accountGeneration_ = 0;
  quint64 favoriteChanges_ = 0;
  quint64 requestSequence_ = 0;
  // The stamps as they came and as read: a stamp is parsed once, when it is stored.
  QString nodesStamp_;
  CatalogTimestamp nodesStampTime_;
  quint64 nodesSequence_ = 0;
  QString groupsStamp_;
  CatalogTimestamp groupsStampTime_;
  quint64 groupsSequence_ = 0;
  // nodeGroupsWithPendingFavorites, built on demand and dropped whenever the stored groups or
  // the pending favourites change: a catalog answer alone leaves it as it is.
  mutable std::optional<NodeGroupsInfo> favoritesView_;
  bool signedIn_ = false;
  bool signedInKnown_ = false;
  ConfigPaths configPaths_;
  KillSwitchInfo killSwitch_;
  VersionInfo version_;
  APIURLConfigInfo apiURLConfig_;
  LanguageConfigInfo languageConfig_;
  UpdateInfo update_;
  SplitDNSInfo splitDNS_;
  SplitRulesInfo splitRules_;
  QTimer* cooldownTimer_;
  int cooldownSeconds_ = 0;
};

}  // namespace velto::gui
