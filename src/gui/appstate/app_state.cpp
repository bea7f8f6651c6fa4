#include "gui/appstate/app_state.h"

#include <QMetaMethod>

namespace velto::gui {

// Every signal carries a copy of the stored value: a receiver may change the store again before
// it has finished reading its argument.
AppState::AppState(QObject* parent) : QObject(parent), cooldownTimer_(new QTimer(this)) {
  registerWorkerMetaTypes();
  qRegisterMetaType<CatalogRequestToken>("CatalogRequestToken");
  cooldownTimer_->setObjectName(kNodesRefreshCooldownTimerName);
  cooldownTimer_->setInterval(1000);
  cooldownTimer_->setSingleShot(false);
  connect(cooldownTimer_, &QTimer::timeout, this, &AppState::tickNodesRefreshCooldown);
}

void AppState::setTraffic(const TrafficInfo& traffic) {
  traffic_ = traffic;
  emit trafficChanged(TrafficInfo(traffic_));
}

void AppState::setRuntime(RuntimeInfo runtime) {
  // The recovery owns what the user sees of the daemon until it finishes.
  if (recovery_.inProgress) return;
  if (runtime == runtime_) return;
  if (runtime.connectedSince != runtime_.connectedSince || !runtime.valid ||
      !isRuntimeConnected(runtime)) {
    traffic_ = TrafficInfo{};
    emit trafficChanged(TrafficInfo(traffic_));
  }
  runtime_ = runtime;
  if (runtime.valid && !runtime.authState.isEmpty()) {
    const bool signedIn = isRuntimeLoggedIn(runtime);
    const bool reset = signedInKnown_ ? signedIn_ != signedIn : !signedIn;
    signedIn_ = signedIn;
    signedInKnown_ = true;
    if (reset) resetCatalogAccount();
  }
  if (runtime.valid && !isRuntimeLoggedIn(runtime)) clearUser();
  emit runtimeChanged(runtime);  // the argument is already a copy
}

void AppState::setDaemonServiceRecovery(const DaemonServiceRecovery& recovery) {
  if (recovery == recovery_) return;
  recovery_ = recovery;
  emit daemonServiceRecoveryChanged();
}

void AppState::setUser(const UserInfo& user) {
  if (user == user_) return;
  bool accountChanged = false;
  if (user_.valid && user.valid) {
    if (!user_.user_number.isEmpty() && !user.user_number.isEmpty()) {
      accountChanged = user_.user_number != user.user_number;
    } else if (!user_.email.isEmpty() && !user.email.isEmpty()) {
      accountChanged = user_.email != user.email;
    }
  }
  user_ = user;
  if (accountChanged) {
    resetCatalogAccount();
    emit catalogAccountChanged();
  }
  emit userChanged(UserInfo(user_));
}

void AppState::clearUser() { setUser(UserInfo{}); }

void AppState::setNodes(const NodesInfo& nodes) {
  if (nodes == nodes_) return;
  storeNodes(NodesInfo(nodes));
}

void AppState::storeNodes(NodesInfo&& nodes) {
  nodes_ = std::move(nodes);
  // The copy is for receivers that change the store while they read; without one, none is made.
  const int receivers = nodesReceivers_.load(std::memory_order_relaxed);
  if (receivers == 0) return;
  static const QMetaMethod changed = QMetaMethod::fromSignal(&AppState::nodesChanged);
  if (receivers > 0 || isSignalConnected(changed)) emit nodesChanged(NodesInfo(nodes_));
}

void AppState::connectNotify(const QMetaMethod& signal) {
  if (signal != QMetaMethod::fromSignal(&AppState::nodesChanged)) return;
  int n = nodesReceivers_.load();
  while (n >= 0 && !nodesReceivers_.compare_exchange_weak(n, n + 1)) {
  }
}

void AppState::disconnectNotify(const QMetaMethod& signal) {
  // A disconnect of every signal at once names none.
  if (!signal.isValid()) {
    nodesReceivers_.store(-1);
    return;
  }
  if (signal != QMetaMethod::fromSignal(&AppState::nodesChanged)) return;
  int n = nodesReceivers_.load();
  while (n > 0 && !nodesReceivers_.compare_exchange_weak(n, n - 1)) {
  }
}

void AppState::setNodeGroups(NodeGroupsInfo groups) {
  if (signedInKnown_ && !signedIn_) {
    // A signed-out account has no favourites, whatever a late answer says.
    groups.tabs.removeIf(isFavoriteTab);
  } else if (groups.valid && groups.favorite_revision != 0 &&
             groups.favorite_revision < nodeGroups_.favorite_revision) {
    replaceFavoriteTab(groups, nodeGroups_);
  }
  if (groups == nodeGroups_) return;
  if (groups.favorite_revision != nodeGroups_.favorite_revision) ++favoriteChanges_;
  nodeGroups_ = std::move(groups);
  favoritesView_.reset();
  emit nodeGroupsChanged(NodeGroupsInfo(nodeGroups_));
}

namespace {

// Stores value and emits its signal, with a copy, when it differs from the stored one.
template <class T>
void storeChanged(AppState* state, T& member, const T& value, void (AppState::*changed)(const T&)) {
  if (value == member) return;
  member = value;
  (state->*changed)(T(member));
}

}  // namespace

void AppState::setConfigPaths(const ConfigPaths& value) {
  storeChanged(this, configPaths_, value, &AppState::configPathsChanged);
}
void AppState::setKillSwitch(const KillSwitchInfo& value) {
  storeChanged(this, killSwitch_, value, &AppState::killSwitchChanged);
}
void AppState::setVersion(const VersionInfo& value) {
  storeChanged(this, version_, value, &AppState::versionChanged);
}
void AppState::setAPIURLConfig(const APIURLConfigInfo& value) {
  storeChanged(this, apiURLConfig_, value, &AppState::apiURLConfigChanged);
}
void AppState::setLanguageConfig(const LanguageConfigInfo& value) {
  storeChanged(this, languageConfig_, value, &AppState::languageConfigChanged);
}
void AppState::setUpdate(const UpdateInfo& value) {
  storeChanged(this, update_, value, &AppState::updateChanged);
}
void AppState::setSplitDNS(const SplitDNSInfo& value) {
  storeChanged(this, splitDNS_, value, &AppState::splitDNSChanged);
}
void AppState::setSplitRules(const SplitRulesInfo& value) {
  storeChanged(this, splitRules_, value, &AppState::splitRulesChanged);
}

}  // namespace velto::gui
