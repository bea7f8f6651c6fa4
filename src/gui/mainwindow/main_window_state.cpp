// The main window's state refresh (AppState into the pages, the catalog snapshot that spares the
// Locations page a rebuild), its public operations, busy indicators, notifications, the
// preference handlers of the Settings page and the theme.
#include <QApplication>
#include <QLayout>
#include <QStackedWidget>

#include "gui/catalog/node_in_use.h"
#include "gui/catalog/node_labels.h"
#include "gui/locations/locations_page.h"
#include "gui/mainwindow/delayed_busy_indicator.h"
#include "gui/mainwindow/main_window.h"
#include "gui/mainwindow/navigation_sidebar.h"
#include "gui/mainwindow/recent_activity_store.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/pages/mode_page.h"
#include "gui/pages/settings_page.h"
#include "gui/prefs/launch_at_login.h"
#include "gui/pages/account_page.h"
#include "gui/profiles/profiles_pane.h"
#include "gui/widgets/notification_host.h"
#include "gui/widgets/qt_compat.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/title_bar.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

// The checks run from strongest to weakest. With no connection and node "de-1" selected in the
// runtime while the list still has "fr-2" selected, "de-1" is returned; once both carry the same
// id, the list's own entry is returned instead. An empty NodeInfo stands for "no selection".
NodeInfo effectiveSelectedNode(const RuntimeInfo& runtime, const NodesInfo& nodes) {
  if (isRuntimeConnected(runtime)) return NodeInfo{};
  // A blank label is required here. A runtime that still names a selected node keeps it, even when
  // its reconnect source is "smart" or its connection came from a profile.
  if (runtime.valid && runtime.selectedNodeLabel.trimmed().isEmpty() &&
      (runtime.reconnectTargetCleared || runtime.reconnectSource == "smart" ||
       isProfileConnection(runtime))) {
    return NodeInfo{};
  }
  const QString runtimeId = runtime.selectedNode.id.trimmed();
  // Ids are compared trimmed, so stray spaces do not count as a different node. A runtime node
  // with a blank id is passed over and the list's selection stands.
  if (runtime.valid && runtime.selectedNode.valid && !runtimeId.isEmpty() &&
      (!nodes.selected.valid || nodes.selected.id.trimmed() != runtimeId)) {
    return runtime.selectedNode;
  }
  return nodes.selected;
}

// Each signal runs the narrowest refresh that covers it: the full one for runtime, user, kill
// switch and rules, the catalog one for nodes and favorites, the settings one for configuration.
// Traffic and the refresh cooldown go straight to one page. With this as the context object, Qt
// drops the connections when the window is destroyed, which matters because AppState is not owned
// by it. The lambdas test the page pointer on each signal, since a page may be built later.
void MainWindow::connectAppState() {
  if (!appState_) return;
  AppState* s = appState_;
  connect(s, &AppState::runtimeChanged, this, &MainWindow::refreshFromState);
  connect(s, &AppState::daemonServiceRecoveryChanged, this, &MainWindow::refreshFromState);
  connect(s, &AppState::userChanged, this, &MainWindow::refreshFromState);
  connect(s, &AppState::killSwitchChanged, this, &MainWindow::refreshFromState);
  connect(s, &AppState::splitRulesChanged, this, &MainWindow::refreshFromState);
  connect(s, &AppState::trafficChanged, this, [this](const TrafficInfo& traffic) {
    if (vpnPage_) vpnPage_->setTraffic(traffic);
  });
  connect(s, &AppState::nodesChanged, this, &MainWindow::refreshCatalog);
  connect(s, &AppState::nodeGroupsChanged, this, &MainWindow::refreshCatalog);
  connect(s, &AppState::favoriteChangesChanged, this, &MainWindow::refreshCatalog);
  connect(s, &AppState::nodesRefreshCooldownChanged, this, [this](int seconds) {
    if (locationsPage_) locationsPage_->setRefreshCooldown(seconds);
  });
  connect(s, &AppState::configPathsChanged, this, &MainWindow::refreshSettings);
  connect(s, &AppState::versionChanged, this, &MainWindow::refreshSettings);
  connect(s, &AppState::apiURLConfigChanged, this, &MainWindow::refreshSettings);
  connect(s, &AppState::languageConfigChanged, this, &MainWindow::refreshSettings);
  connect(s, &AppState::updateChanged, this, &MainWindow::refreshSettings);
  connect(s, &AppState::splitDNSChanged, this, &MainWindow::refreshSettings);
}

// Pushes one set of AppState copies into whichever pages exist, so the pages agree with each
// other. The recent activity store and both busy indicators are used without a null check and must
// exist before the first call.
void MainWindow::refreshFromState() {
  if (!appState_) return;
  const RuntimeInfo runtime = appState_->runtime();
  const NodesInfo nodes = appState_->nodes();
  const NodeGroupsInfo groups = appState_->nodeGroupsWithPendingFavorites();
  const KillSwitchInfo killSwitch = appState_->killSwitch();
  if (vpnPage_) {
    vpnPage_->updateFromState(runtime, nodes, groups, killSwitch, connectionBusy_, disconnecting_,
                              canceling_, appState_->daemonServiceRecovery());
  }
  recentActivity_->seedFromNodes(nodes, groups);
  if (modePage_) {
    modePage_->updateFromState(runtime, killSwitch, appState_->splitRules(),
                               modeBusyIndicator_->shown(), settingsBusyIndicator_->shown(),
                               splitRulesLoading_, splitRulesSaving_);
  }
  const NodeInfo selected = effectiveSelectedNode(runtime, nodes);
  const QString key = connectedNodeKey();
  // A runtime change can move the connected or selected node without any change to the node list,
  // so the catalog is refreshed from here as well. Comparing with the values the last refresh
  // recorded keeps ordinary runtime updates from doing that work.
  if (key != lastConnectedNodeKey_ || selected != lastCatalogNodes_.selected) refreshCatalog();
  if (locationsPage_) {
    locationsPage_->setConnectionState(
        isRuntimeConnected(runtime) ? runtime.connectedMatch : QString(),
        connectionBusy_ || modeBusy_);
    locationsPage_->profilesPane()->setConnectionState(runtime.connectedProfile, connectionBusy_,
                                                       disconnecting_, canceling_);
  }
  refreshSettings();
  if (accountPage_) accountPage_->updateFromState(runtime, appState_->user());
}

// Builds a normalized copy of the node list for the Locations page and hands it over only when it
// or the groups differ from the last one delivered. The VPN page gets the plain list each time.
void MainWindow::refreshCatalog() {
  if (!appState_) return;
  const NodeGroupsInfo groups = appState_->nodeGroupsWithPendingFavorites();
  const NodesInfo nodes = appState_->nodes();
  const QString key = connectedNodeKey();
  NodesInfo view = nodes;
  // The update time is blanked so that a reload which brings the same nodes with a newer time
  // still compares equal and does not rebuild the page.
  view.last_updated.clear();
  view.selected = effectiveSelectedNode(appState_->runtime(), nodes);
  // The connected entry is made to follow the runtime's key rather than the list's own flag. With
  // no key it is emptied; if the list names another node, the one whose trimmed id equals the key
  // is looked up, and without a match the entry stays empty.
  if (key.isEmpty()) {
    view.connected = NodeInfo{};
  } else if (!(view.connected.valid && view.connected.id.trimmed() == key)) {
    view.connected = NodeInfo{};
    for (const NodeInfo& node : view.nodes) {
      if (node.id.trimmed() == key) {
        view.connected = node;
        break;
      }
    }
  }
  // Recorded before the early returns below, so refreshFromState sees the key as handled even when
  // there is no Locations page yet or the snapshot is unchanged.
  lastConnectedNodeKey_ = key;
  if (vpnPage_) {
    vpnPage_->setCatalog(nodes, groups);
    vpnPage_->setPopularTags(popularTags(0));
  }
  if (!locationsPage_) return;
  // The pending favorite ids are not part of the snapshot comparison, so they have to be passed on
  // before it can return.
  locationsPage_->setFavoriteNodeIds(appState_->pendingFavoriteNodeIds());
  if (catalogSnapshotValid_ && groups == lastCatalogGroups_ && view == lastCatalogNodes_) return;
  lastCatalogGroups_ = groups;
  lastCatalogNodes_ = view;
  catalogSnapshotValid_ = true;
  const bool connected = isRuntimeConnected(appState_->runtime());
  // Has to be read before setCatalog replaces the items, because afterwards the old current item
  // can no longer be asked about. Flag 1 is looked for while connected and flag 0 otherwise.
  const bool wasOnActive = locationsPage_->currentItemFlag(connected ? 1 : 0);
  locationsPage_->setCatalog(groups, view);
  // The list scrolls by itself only when a reveal is pending, or when the user was on the active
  // item and has not browsed away. A search text, the profiles tab or another page being current
  // holds it back, so the user's view is not moved under them.
  if ((revealActiveServerPending_ || (wasOnActive && !userBrowsedLocations_)) &&
      !locationsPage_->hasSearchText() && !locationsPage_->isProfilesTabCurrent() &&
      currentPage() == 1) {
    const bool found = locationsPage_->revealItemWithFlag(connected ? 1 : 0);
    // The reveal counts as done only if the item was found in a valid catalog with tabs. If the
    // first delivery has no tabs, the flag stays set and the next changed catalog tries again; a
    // failed reveal that began from the active item sets the flag too.
    revealActiveServerPending_ = !(found && groups.valid && !groups.tabs.isEmpty());
  }
}

// Hands the page a complete state each time instead of single changes. The preference handlers
// below call it even after a refused change, so that the page is given the value still in force.
void MainWindow::refreshSettings() {
  if (!settingsPage_ || !appState_) return;
  SettingsPageState state;
  state.runtime = appState_->runtime();
  state.killSwitch = appState_->killSwitch();
  state.version = appState_->version();
  state.update = appState_->update();
  state.apiURLConfig = appState_->apiURLConfig();
  state.languageConfig = appState_->languageConfig();
  state.splitDNS = appState_->splitDNS();
  state.configPaths = appState_->configPaths();
  state.appearancePreference = appearance_;
  state.showVPNIP = showVPNIP_;
  state.showWindowOnLaunch = showWindowOnLaunch_;
  state.launchAtLogin = launchAtLogin_;
  state.settingsBusy = settingsBusyIndicator_->shown();
  state.updateCheckBusy = updateCheckBusy_;
  settingsPage_->setState(state);
}

// Gives the key that refreshCatalog matches against node ids. It is empty without a connection and
// for a profile connection, which has no node in the list. The runtime's title is preferred, and
// the list's connected node serves only when that title is empty.
QString MainWindow::connectedNodeKey() const {
  if (!appState_) return {};
  const RuntimeInfo runtime = appState_->runtime();
  if (!isRuntimeConnected(runtime) || runtime.connectedSource == "profile") return {};
  const QString title = connectedNodeTitle(runtime);
  if (!title.isEmpty()) return title;
  const NodeInfo connected = appState_->nodes().connected;
  return connected.valid ? connected.id.trimmed() : QString();
}

QStringList MainWindow::popularTags(int limit) const {
  if (!appState_) return {};
  struct Entry {
    int count = 0;
    QString display;
  };
  QHash<QString, Entry> entries;
  for (const NodeInfo& node : appState_->nodes().nodes) {
    for (const QString& tag : nodeTagLabels(node)) {
      // The case folded tag is the key, so "Streaming" and "streaming" share one entry with a
      // count of 2. The smaller spelling by character code is displayed, here "Streaming",
      // whatever order the nodes come in.
      Entry& entry = entries[tag.toCaseFolded()];
      ++entry.count;
      if (entry.display.isEmpty() || tag < entry.display) entry.display = tag;
    }
  }
  QList<Entry> sorted = entries.values();
  // QHash has no fixed order, so ties must be settled here or the tags could change places between
  // refreshes. With counts A 3, C 2 and b 2 the order is A, b, C, and a limit of 2 returns A and
  // b.
  std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    if (a.count != b.count) return a.count > b.count;
    const int folded = a.display.compare(b.display, Qt::CaseInsensitive);
    if (folded != 0) return folded < 0;
    return a.display < b.display;
  });
  QStringList result;
  for (const Entry& entry : sorted) {
    if (limit > 0 && result.size() >= limit) break;
    result << entry.display;
  }
  return result;
}

void MainWindow::setHideToTrayOnClose(bool hide) { hideToTrayOnClose_ = hide; }

// With this attribute Qt deletes the window once a close event is accepted; a close that is
// ignored or only hides the window leaves it alive.
void MainWindow::setDeleteOnClose(bool remove) {
  deleteOnClose_ = remove;
  setAttribute(Qt::WA_DeleteOnClose, remove);
}

void MainWindow::setConnectionBusy(bool busy, bool disconnecting, bool canceling) {
  // The pending target is cleared before the refresh below, so the VPN page is not redrawn as idle
  // with a target still set. A target given through setPendingConnection therefore lasts until the
  // next call with busy false.
  if (!busy && vpnPage_) vpnPage_->setPendingConnection(QString(), QString(), false);
  connectionBusy_ = busy;
  disconnecting_ = disconnecting;
  canceling_ = canceling;
  refreshFromState();
}

void MainWindow::setPendingConnection(const QString& nodeID, const QString& label, bool smart) {
  if (vpnPage_) vpnPage_->setPendingConnection(nodeID, label, smart);
}

// The Locations page gets the raw flag at once, combined with the connection's, while the Mode
// page is given what the indicator reports as shown.
void MainWindow::setModeBusy(bool busy) {
  modeBusy_ = busy;
  modeBusyIndicator_->setBusy(busy);
  if (locationsPage_ && appState_) {
    const RuntimeInfo runtime = appState_->runtime();
    locationsPage_->setConnectionState(
        isRuntimeConnected(runtime) ? runtime.connectedMatch : QString(),
        connectionBusy_ || modeBusy_);
  }
}

void MainWindow::setSettingsBusy(bool busy) { settingsBusyIndicator_->setBusy(busy); }
void MainWindow::showModeBusyNow() { modeBusyIndicator_->showNow(); }
void MainWindow::showSettingsBusyNow() { settingsBusyIndicator_->showNow(); }

void MainWindow::setSplitRulesBusy(bool busy) {
  if (busy == splitRulesLoading_) return;
  splitRulesLoading_ = busy;
  if (modePage_) modePage_->setSplitRulesLoading(busy);
}

void MainWindow::setSplitRulesImportBusy(bool busy) {
  if (busy == splitRulesSaving_) return;
  splitRulesSaving_ = busy;
  if (modePage_) modePage_->setSplitRulesSaving(busy);
}

void MainWindow::setAccountBusy(bool busy) {
  if (busy == accountBusy_) return;
  accountBusy_ = busy;
  if (accountPage_) accountPage_->setAccountBusy(busy);
}

void MainWindow::setPurchaseBusy(bool busy) {
  purchaseBusy_ = busy;
  if (accountPage_) accountPage_->setPurchaseBusy(busy);
}

void MainWindow::setUpdateCheckBusy(bool busy) {
  updateCheckBusy_ = busy;
  if (settingsPage_) settingsPage_->setUpdateCheckBusy(busy);
}

// Goes through the accessor, which builds the page if needed, so the error has somewhere to
// appear. The clearing methods test the pointer instead: a page that was never built has no error
// to clear.
void MainWindow::showAccountError(const QString& text) { accountPage()->showError(text); }

void MainWindow::clearAccountError() {
  if (accountPage_) accountPage_->clearError();
}

void MainWindow::clearLocationsMessage() {
  if (locationsPage_) locationsPage_->clearStatusMessage();
  dismissNotification();
}

void MainWindow::clearSettingsError() {
  if (settingsPage_) settingsPage_->clearError();
  dismissNotification();
}

void MainWindow::dismissNotification() {
  if (notificationHost_) notificationHost_->dismiss();
}

void MainWindow::showNotification(const QString& text, const QString& kind, int timeoutMs) {
  if (!notificationHost_) return;
  // The message is set first because positioning skips a hidden toast and measures its height from
  // the current text.
  notificationHost_->showMessage(text, kind, timeoutMs);
  positionNotification();
}

void MainWindow::showInfoNotification(const QString& text) { showNotification(text, "", 5000); }

void MainWindow::showOperationError(const QString& text) {
  showNotification(text.trimmed().isEmpty() ? tr("Operation failed") : text, "error", 5000);
}

void MainWindow::showModeError(const QString& text) {
  const QString message = text.trimmed().isEmpty() ? tr("Mode operation failed") : text.trimmed();
  // The split rules editor gets the first chance to show the message. Only when it reports that it
  // did not take it does the toast appear, so the same error is not shown twice.
  if (modePage_ && modePage_->showSplitRulesImportError(message)) return;
  showNotification(message, "error", 5000);
}

void MainWindow::showSettingsError(const QString& text) {
  showNotification(text.trimmed().isEmpty() ? tr("Settings operation failed") : text, "error",
                   5000);
}

void MainWindow::showProfileError(const QString& text) {
  // The pane keeps the error in every case, and the accessor makes sure it exists. The toast is
  // added only when the profiles tab is not the one in view.
  locationsPage()->profilesPane()->showError(text);
  if (currentPage() == 1 && locationsPage_->isProfilesTabCurrent()) return;
  showNotification(text.trimmed().isEmpty() ? tr("Operation failed") : text, "error", 5000);
}

void MainWindow::applyProfilesResult(const ProfilesInfo& profiles, const QString& error) {
  locationsPage()->setProfiles(profiles, error);
}

void MainWindow::deliverProfileContent(const QString& token, const EditableProfileContent& content,
                                       const QString& error) {
  locationsPage()->profilesPane()->handleProfileContent(token, content, error);
}

void MainWindow::applyProfileMutationResult(ProfileOperation operation, const QString& profileID,
                                            const QString& error) {
  locationsPage()->handleProfileMutationFinished(operation, profileID, error);
}

void MainWindow::acceptSplitRulesEditor() {
  if (modePage_) modePage_->acceptSplitRulesEditor();
}

void MainWindow::showAccountPage() { showPage(4); }
void MainWindow::showLocationsPage() { showPage(1); }
void MainWindow::showModePage() { showPage(2); }

// Places the toast at the bottom center of the content column, 20 pixels inside its edges and at
// most 460 wide. For a column at x 92 that is 700 wide, the inner area starts at 112 and is 660
// wide; a toast of 460 gets an offset of 100 and x 212.
void MainWindow::positionNotification() {
  if (!notificationHost_ || !centralWidget() || notificationHost_->isHidden()) return;
  QWidget* column = pageStack_ ? pageStack_->parentWidget() : nullptr;
  const QRect area = column ? column->geometry() : centralWidget()->rect();
  const QRect inner = area.adjusted(20, 20, -20, -20);
  if (inner.width() < 1 || inner.height() < 1) return;
  const int width = notificationHost_->fitToWidth(qMin(inner.width(), 460));
  notificationHost_->resize(width, notificationHost_->height());
  // Wrapped text grows taller as the toast gets narrower, so the height is asked for the final
  // width where the layout supports that. The size hint is the fallback.
  int height = notificationHost_->sizeHint().height();
  if (QLayout* layout = notificationHost_->layout(); layout && layout->hasHeightForWidth()) {
    height = layout->heightForWidth(width);
  }
  height = qMin(inner.height(), height);
  const int offset = (inner.width() - width) / 2;
  const int x = offset >= 1 ? inner.left() + offset : inner.left();
  // QRect::bottom() is the last row inside the rectangle, so the 1 is needed to put the toast's
  // own last row exactly there.
  const int y = inner.bottom() - height + 1;
  notificationHost_->setGeometry(x, y, width, height);
  notificationHost_->raise();
}

void MainWindow::applyTitleBarTheme() {
  const ThemePalette palette = themePalette(colorScheme_ == 2 ? ColorScheme::Dark
                                                              : ColorScheme::Light);
  applyTitleBarColors(this, QColor(palette.windowBg), QColor(palette.textPrimary),
                      colorScheme_ == 2);
}

int MainWindow::resolvedScheme() const {
  if (appearance_ == "light") return 1;
  if (appearance_ == "dark") return 2;
  return systemColorScheme() == ColorScheme::Dark ? 2 : 1;
}

void MainWindow::applyTheme() {
  // Must be set first, because applyTitleBarTheme reads the scheme from this field.
  colorScheme_ = resolvedScheme();
  const ThemePalette palette =
      themePalette(colorScheme_ == 2 ? ColorScheme::Dark : ColorScheme::Light);
  applyTitleBarTheme();
  setPaletteRecursively(this, palette.toQPalette());
  // Setting a sheet again re-polishes every widget, even when it is the same text.
  const QString sheet = palette.applicationStyleSheet();
  if (styleSheet() != sheet) setStyleSheet(sheet);
  if (vpnPage_) vpnPage_->applyTheme(palette);
  if (sidebar_) sidebar_->applyTheme(palette);
  if (locationsPage_) locationsPage_->applyTheme(palette);
  if (modePage_) modePage_->applyTheme(palette);
  if (settingsPage_) settingsPage_->applyTheme(palette);
  applyToggleSwitchColors(this, palette);
  applyScrollBarColors(this, palette);
}

void MainWindow::setAppearancePreference(const QString& preference) {
  // Anything other than "light" or "dark" becomes "system", so resolvedScheme and the stored
  // preference only meet these three values from here.
  const QString value = (preference == "light" || preference == "dark") ? preference : "system";
  if (value != appearance_) {
    appearance_ = value;
    preferences_->setAppearance(value);
    applyTheme();
    // Emitted after the value is stored and the theme applied, so a listener that reads the window
    // sees the new scheme.
    emit appearancePreferenceChanged();
  }
  refreshSettings();
}

void MainWindow::setShowVPNIPPreference(bool enabled) {
  if (enabled != showVPNIP_) {
    // The window's copy changes only after the store accepts the value. On failure it keeps the
    // old one, and the refresh below gives that back to the page.
    if (!preferences_ || preferences_->setShowVPNIP(enabled)) {
      showVPNIP_ = enabled;
      if (vpnPage_) vpnPage_->setShowExitIP(enabled);
    } else {
      settingsPage()->showError(QString());
    }
  }
  refreshSettings();
}

void MainWindow::setShowWindowOnLaunchPreference(bool enabled) {
  if (enabled != showWindowOnLaunch_) {
    showWindowOnLaunch_ = enabled;
    if (preferences_) preferences_->setShowWindowOnLaunch(enabled);
  }
  refreshSettings();
}

// Two places have to agree: the login registration and the stored preference. The registration is
// changed first, and the window's copy only after both succeed.
void MainWindow::setLaunchAtLoginPreference(bool enabled) {
  if (enabled == launchAtLogin_) {
    refreshSettings();
    return;
  }
  LaunchAtLoginRegistration registration;
  QString error;
  if (registration.setEnabled(enabled, &error)) {
    if (!preferences_ || preferences_->setLaunchAtLogin(enabled)) {
      launchAtLogin_ = enabled;
    } else {
      QString ignored;
      // launchAtLogin_ still holds the old value here, so this undoes the registration. If turning
      // it on registers but cannot be stored, it is turned off again. The undo's own error is
      // dropped, and the user sees the general message.
      registration.setEnabled(launchAtLogin_, &ignored);
      settingsPage()->showError(tr("Could not update login startup"));
    }
    refreshSettings();
    return;
  }
  settingsPage()->showError(error.isEmpty() ? tr("Could not update login startup") : error);
  refreshSettings();
}

}  // namespace velto::gui
