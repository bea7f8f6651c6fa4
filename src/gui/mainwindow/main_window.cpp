// The main window's construction and wiring, page switching with its side effects, the handlers
// of user actions with the sign-in check, window sizing and the close behaviour.
#include "gui/mainwindow/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/catalog/node_in_use.h"
#include "gui/locations/locations_page.h"
#include "gui/mainwindow/delayed_busy_indicator.h"
#include "gui/mainwindow/navigation_sidebar.h"
#include "gui/mainwindow/recent_activity_store.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/pages/mode_page.h"
#include "gui/pages/settings_page.h"
#include "gui/pages/account_page.h"
#include "gui/profiles/profiles_pane.h"
#include "gui/text/website_links.h"
#include "gui/widgets/notification_host.h"
#include "gui/widgets/qt_compat.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/title_bar.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {

MainWindow::MainWindow(AppState* state, GuiPreferences* preferences, QWidget* parent)
    : QMainWindow(parent), appState_(state) {
  // Without preferences from the caller the window owns a set of its own. preferences_ points at
  // the set in use either way, so later code need not know who owns it.
  if (!preferences) {
    ownedPreferences_ = std::make_unique<GuiPreferences>();
    preferences = ownedPreferences_.get();
  }
  preferences_ = preferences;
  recentActivity_ = std::make_unique<RecentActivityStore>(preferences_);
  appearance_ = preferences_->appearance();
  showVPNIP_ = preferences_->showVPNIP();
  showWindowOnLaunch_ = preferences_->showWindowOnLaunch();
  launchAtLogin_ = preferences_->launchAtLogin();

  // The indicators are created before the pages their callbacks address, hence the null checks. A
  // change that falls into that gap is not lost: the wire methods read shown() when they build a
  // page.
  modeBusyIndicator_ = std::make_unique<DelayedBusyIndicator>(this, [this](bool shown) {
    if (modePage_) modePage_->setModeBusy(shown);
  });
  // One settings flag drives two pages, since the Mode page shows the state of settings requests
  // as well.
  settingsBusyIndicator_ = std::make_unique<DelayedBusyIndicator>(this, [this](bool shown) {
    if (settingsPage_) settingsPage_->setSettingsBusy(shown);
    if (modePage_) modePage_->setSettingsBusy(shown);
  });

  setWindowTitle(tr("Velto"));
  setMinimumWidth(780);
  // The style sheet goes on before any child exists: set later, it would polish the whole tree
  // a second time (applyTheme below keeps an unchanged sheet). The window is polished first: a
  // widget whose style sheet rules were read before its polish has them dropped and read again
  // there, and for the window that means parsing its whole sheet twice.
  ensurePolished();
  setStyleSheet(themePalette(resolvedScheme() == 2 ? ColorScheme::Dark : ColorScheme::Light)
                    .applicationStyleSheet());
  auto* closeAction = new QAction(this);
  closeAction->setObjectName("VeltoCloseWindowAction");
  closeAction->setShortcut(QKeySequence::Close);
  closeAction->setShortcutContext(Qt::WindowShortcut);
  connect(closeAction, &QAction::triggered, this, &QWidget::close);
  addAction(closeAction);

  auto* root = new QWidget(this);
  root->setObjectName("VeltoWindowRoot");
  auto* rootLayout = new QHBoxLayout(root);
  rootLayout->setContentsMargins(0, 0, 0, 0);
  rootLayout->setSpacing(0);
  sidebar_ = new NavigationSidebar;
  connect(sidebar_, &NavigationSidebar::pageRequested, this, &MainWindow::showPage);

  contentColumn_ = new QWidget;
  auto* contentLayout = new QVBoxLayout(contentColumn_);
  contentLayout->setContentsMargins(24, 8, 32, 28);
  contentLayout->setSpacing(18);
  pageTitleLabel_ = createStatusTitleLabel(tr("VPN"));
  pageTitleLabel_->setObjectName("VeltoCurrentPageTitle");
  pageStack_ = new QStackedWidget;
  contentLayout->addWidget(pageTitleLabel_, 0);
  contentLayout->addWidget(pageStack_, 1);

  auto* divider = new QFrame;
  divider->setObjectName("VeltoSidebarDivider");
  divider->setFixedWidth(1);
  divider->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  rootLayout->addWidget(sidebar_, 0);
  rootLayout->addWidget(divider, 0);
  rootLayout->addWidget(contentColumn_, 1);
  setCentralWidget(root);
  // The pages are built inside the styled window: a page built apart and moved in afterwards
  // has its whole tree re-styled, and every scroll area in it measures its content again. Only
  // the VPN page is part of the first frame; the others follow (buildHiddenPages).
  wireVpnPage();

  // The host is a child of root but is not added to its layout, so nothing places it by itself.
  // resizeEvent calls positionNotification for that.
  notificationHost_ = new NotificationHost(root);
  notificationHost_->hide();

  connectAppState();
  auto* watcher = new ColorSchemeWatcher(this);
  connect(watcher, &ColorSchemeWatcher::changed, this, [this] { applyTheme(); });
  applyTheme();
  // Page 0 is already current, as the first widget added to an empty stack becomes so. The call
  // therefore sets the sidebar and title without any of the effects of leaving a page, and without
  // building the hidden pages.
  showPage(0);
  refreshFromState();
  if (lastConnectedNodeKey_.isEmpty()) refreshCatalog();
  if (locationsPage_ && appState_) {
    locationsPage_->setRefreshCooldown(appState_->nodesRefreshCooldownSeconds());
  }
}

// The one place that builds the pages behind the VPN page, and brings them to what the window
// already shows: the theme, the application state, the catalog and the busy flags the window
// keeps. Building them costs more than the rest of the window's first frame together (their
// widgets, then the style sheet's polish and the size hints of every one of them at the first
// show), for pages the user does not see yet. Their minimum sizes stay within the VPN page's,
// so the window's minimum and first size are what they were with every page built
// (MainWindowTest.HiddenPagesBuildLaterWithTheSameMinimum).
void MainWindow::buildHiddenPages() {
  // The accessors, showPage and the timer started after the first paint all lead here; whichever
  // comes first builds the pages and the rest return at once.
  if (hiddenPagesBuilt()) return;
  // The order of these calls fixes the page numbers, because each wire method appends its page to
  // the stack: 0 is VPN, 1 Locations, 2 Mode, 3 Settings, 4 Account. showPage and its callers use
  // these numbers, so a reordering must change them too.
  wireLocationsPage();
  wireModePage();
  wireSettingsPage();
  wireAccountPage();
  const ThemePalette palette =
      themePalette(colorScheme_ == 2 ? ColorScheme::Dark : ColorScheme::Light);
  for (QWidget* page : std::initializer_list<QWidget*>{locationsPage_, modePage_, settingsPage_,
                                                       accountPage_}) {
    applyWindowTheme(page);
  }
  locationsPage_->applyTheme(palette);
  modePage_->applyTheme(palette);
  settingsPage_->applyTheme(palette);
  // The account, mode, settings and split rules flags are handed over in the wire methods; this
  // one is handed over here because wireAccountPage does not set it.
  if (purchaseBusy_) accountPage_->setPurchaseBusy(true);
  // Both refreshes already ran for the window while these pages did not exist, so they run again
  // to fill them.
  refreshFromState();
  refreshCatalog();
  if (appState_) locationsPage_->setRefreshCooldown(appState_->nodesRefreshCooldownSeconds());
}

// Shared by buildHiddenPages and by the VPN page, which gets it as a callback for widgets it hands
// over itself. It reads colorScheme_ as last stored, so a widget themed late matches the rest of
// the window.
void MainWindow::applyWindowTheme(QWidget* widget) const {
  const ThemePalette palette =
      themePalette(colorScheme_ == 2 ? ColorScheme::Dark : ColorScheme::Light);
  setPaletteRecursively(widget, palette.toQPalette());
  applyToggleSwitchColors(widget, palette);
  applyScrollBarColors(widget, palette);
}

// Asking for one page builds all four, so this and the three accessors below return a built page,
// whereas the plain members are null until then. Code that should not trigger the build tests the
// member instead.
LocationsPage* MainWindow::locationsPage() {
  buildHiddenPages();
  return locationsPage_;
}

ModePage* MainWindow::modePage() {
  buildHiddenPages();
  return modePage_;
}

SettingsPage* MainWindow::settingsPage() {
  buildHiddenPages();
  return settingsPage_;
}

AccountPage* MainWindow::accountPage() {
  buildHiddenPages();
  return accountPage_;
}

bool MainWindow::event(QEvent* event) {
  // The flag lets the first paint alone schedule the build. Both deferred calls have the window as
  // their context object, so they are dropped if it is destroyed before they run.
  if (event->type() == QEvent::Paint && !firstFramePainted_) {
    firstFramePainted_ = true;
    // Once the frame is out and the events it queued have run: a queued call, then a timer
    // started from it, which the event loop runs only after another pass.
    QMetaObject::invokeMethod(
        this, [this] { QTimer::singleShot(0, this, [this] { buildHiddenPages(); }); },
        Qt::QueuedConnection);
  }
  return QMainWindow::event(event);
}

MainWindow::~MainWindow() {
  writeGuiMemoryLog("MainWindow destroyed");
  if (vpnPage_) vpnPage_->hideQuickEntry();
  // The indicators' destructors stop timers that are children of this window, so they have to run
  // before the base class deletes its children. The VPN page was given the raw store pointer and,
  // as a child widget, is destroyed after the store, so its teardown must not use it.
  modeBusyIndicator_.reset();
  settingsBusyIndicator_.reset();
  recentActivity_.reset();
}

// Requests that start a node connection pass through the handlers with the sign-in check. Cancel
// and disconnect are forwarded as they are, so the window does not hold up a request to end a
// connection.
void MainWindow::wireVpnPage() {
  vpnPage_ = new VpnPage(recentActivity_.get(), pageStack_);
  VpnPage* p = vpnPage_;
  p->setLateWidgetTheming([this](QWidget* w) { applyWindowTheme(w); });
  connect(p, &VpnPage::connectRuntimeRequested, this, [this] { requestRuntimeConnection(); });
  connect(p, &VpnPage::recoverDaemonServiceRequested, this,
          &MainWindow::recoverDaemonServiceRequested);
  connect(p, &VpnPage::cancelConnectRequested, this, &MainWindow::cancelConnectRequested);
  connect(p, &VpnPage::disconnectRuntimeRequested, this, &MainWindow::disconnectRuntimeRequested);
  connect(p, &VpnPage::connectNodeRequested, this,
          [this](const QString& id, const QString& label) { requestNodeConnection(id, label); });
  connect(p, &VpnPage::recentConnectionsCleared, this, &MainWindow::recentConnectionsCleared);
  // Queued, so that the window is resized from the event loop and not in the middle of the page's
  // own emit. growToFitVpnPage reads the overflow afresh when it runs.
  connect(p, &VpnPage::verticalOverflowChanged, this, &MainWindow::growToFitVpnPage,
          Qt::QueuedConnection);
  connect(p, &VpnPage::openLocationsSearchRequested, this, [this](const QString& query) {
    const QString text = query.trimmed();
    recentActivity_->rememberSearch(text);
    // The page switch comes before the search: on a first visit showPage builds the Locations
    // page, and until then locationsPage_ is null and the text would go nowhere.
    showPage(1);
    if (locationsPage_) locationsPage_->showSearch(text);
  });
  connect(p, &VpnPage::recentHistoryClearFailed, this,
          [this] { showOperationError(QString()); });
  connect(p, &VpnPage::locationsRequested, this, [this] { openLocationsForActiveTarget(); });
  connect(p, &VpnPage::modeRequested, this, [this] { showPage(2); });
  connect(p, &VpnPage::settingsRequested, this, [this] {
    showPage(3);
    if (settingsPage_) settingsPage_->scrollToSafetySection();
  });
  connect(p, &VpnPage::localNetworkSettingsRequested, this, [this] {
    showPage(2);
    if (modePage_) modePage_->scrollToLocalNetworkSection();
  });
  connect(p, &VpnPage::accountRequested, this, [this] { showPage(4); });
  p->setShowExitIP(showVPNIP_);
  if (appState_) p->setTraffic(appState_->traffic());
  pageStack_->addWidget(p);
}

void MainWindow::wireLocationsPage() {
  locationsPage_ = new LocationsPage(pageStack_);
  LocationsPage* p = locationsPage_;
  connect(p, &LocationsPage::refreshRequested, this, [this] { requestLocationsRefresh(); });
  connect(p, &LocationsPage::connectNodeRequested, this,
          [this](const QString& id, const QString& label) { requestNodeConnection(id, label); });
  connect(p, &LocationsPage::connectSmartRequested, this,
          [this](const QString& selector) { requestSmartConnection(selector); });
  connect(p, &LocationsPage::favoriteNodeRequested, this,
          [this](const QString& id, bool favorite) { requestNodeFavorite(id, favorite); });
  connect(p, &LocationsPage::profilesRequested, this, &MainWindow::profilesRequested);
  // Once the user browses by hand, a reveal still waiting for the catalog is given up, so that it
  // cannot pull the list away from what they are looking at.
  connect(p, &LocationsPage::browseChanged, this, [this] {
    revealActiveServerPending_ = false;
    userBrowsedLocations_ = true;
  });
  // The pane's disconnect and cancel requests leave through the same window signals as the VPN
  // page's. Its connect request skips ensureSignedIn, in line with requestRuntimeConnection, which
  // exempts profile connections too.
  ProfilesPane* pane = p->profilesPane();
  connect(pane, &ProfilesPane::profileContentRequested, this,
          &MainWindow::profileContentRequested);
  connect(pane, &ProfilesPane::mutationRequested, this, &MainWindow::mutateProfileRequested);
  connect(pane, &ProfilesPane::connectRequested, this, &MainWindow::connectProfileRequested);
  connect(pane, &ProfilesPane::disconnectRequested, this, &MainWindow::disconnectRuntimeRequested);
  connect(pane, &ProfilesPane::cancelRequested, this, &MainWindow::cancelConnectRequested);
  pageStack_->addWidget(p);
}

void MainWindow::wireModePage() {
  modePage_ = new ModePage(pageStack_);
  ModePage* p = modePage_;
  connect(p, &ModePage::setModeRequested, this, &MainWindow::setModeRequested);
  connect(p, &ModePage::splitRulesRequested, this, &MainWindow::splitRulesRequested);
  connect(p, &ModePage::importSplitRulesRequested, this, &MainWindow::importSplitRulesRequested);
  connect(p, &ModePage::setLocalNetworkRequested, this, &MainWindow::setLocalNetworkRequested);
  connect(p, &ModePage::openKillSwitchSettingsRequested, this, [this] {
    showPage(3);
    if (settingsPage_) settingsPage_->scrollToSafetySection();
  });
  // The indicator callbacks skip a page that does not exist, so a request already shown as busy
  // when the page is built has to be copied into it here.
  p->setModeBusy(modeBusyIndicator_->shown());
  p->setSettingsBusy(settingsBusyIndicator_->shown());
  p->setSplitRulesLoading(splitRulesLoading_);
  p->setSplitRulesSaving(splitRulesSaving_);
  pageStack_->addWidget(p);
}

void MainWindow::wireSettingsPage() {
  settingsPage_ = new SettingsPage(pageStack_);
  SettingsPage* p = settingsPage_;
  connect(p, &SettingsPage::openRoutingModeRequested, this, [this](bool splitRules) {
    showPage(2);
    if (!modePage_) return;
    if (splitRules) {
      modePage_->scrollToSplitRulesSection();
    } else {
      modePage_->scrollToLocalNetworkSection();
    }
  });
  connect(p, &SettingsPage::setKillSwitchEnabledRequested, this,
          &MainWindow::setKillSwitchEnabledRequested);
  connect(p, &SettingsPage::setKillSwitchModeRequested, this,
          &MainWindow::setKillSwitchModeRequested);
  connect(p, &SettingsPage::switchToAutoAndEnableKillSwitchRequested, this,
          &MainWindow::switchToAutoAndEnableKillSwitchRequested);
  connect(p, &SettingsPage::chooseModeForKillSwitchRequested, this,
          &MainWindow::chooseModeForKillSwitchRequested);
  connect(p, &SettingsPage::setSystemProxyRequested, this, &MainWindow::setSystemProxyRequested);
  connect(p, &SettingsPage::setAPIURLRequested, this, &MainWindow::setAPIURLRequested);
  connect(p, &SettingsPage::resetAPIURLRequested, this, &MainWindow::resetAPIURLRequested);
  connect(p, &SettingsPage::setAutoConnectRequested, this, &MainWindow::setAutoConnectRequested);
  connect(p, &SettingsPage::setLanguageRequested, this, &MainWindow::setLanguageRequested);
  connect(p, &SettingsPage::checkUpdateRequested, this, &MainWindow::checkUpdateRequested);
  connect(p, &SettingsPage::setProxyListenersRequested, this,
          &MainWindow::setProxyListenersRequested);
  connect(p, &SettingsPage::setSplitDNSLocalRequested, this,
          &MainWindow::setSplitDNSLocalRequested);
  connect(p, &SettingsPage::setSplitDNSPolicyRequested, this,
          &MainWindow::setSplitDNSPolicyRequested);
  connect(p, &SettingsPage::clearSplitDNSLocalRequested, this,
          &MainWindow::clearSplitDNSLocalRequested);
  connect(p, &SettingsPage::resetSplitDNSRequested, this, &MainWindow::resetSplitDNSRequested);
  connect(p, &SettingsPage::repairDiagnosticsRequested, this,
          &MainWindow::repairDiagnosticsRequested);
  connect(p, &SettingsPage::openLogsRequested, this, [this] {
    // Cleared before the emit: a directly connected slot may report a new error at once, and
    // clearing afterwards would wipe it.
    if (settingsPage_) settingsPage_->clearError();
    dismissNotification();
    emit openLogsRequested();
  });
  connect(p, &SettingsPage::openExternalURLRequested, this, [this](const QUrl& url) {
    if (settingsPage_) settingsPage_->clearError();
    dismissNotification();
    emit openExternalURLRequested(url);
  });
  connect(p, &SettingsPage::appearancePreferenceRequested, this,
          &MainWindow::setAppearancePreference);
  connect(p, &SettingsPage::showVPNIPRequested, this, &MainWindow::setShowVPNIPPreference);
  connect(p, &SettingsPage::showWindowOnLaunchRequested, this,
          &MainWindow::setShowWindowOnLaunchPreference);
  connect(p, &SettingsPage::launchAtLoginRequested, this,
          &MainWindow::setLaunchAtLoginPreference);
  p->setSettingsBusy(settingsBusyIndicator_->shown());
  pageStack_->addWidget(p);
}

void MainWindow::wireAccountPage() {
  accountPage_ = new AccountPage(pageStack_);
  AccountPage* p = accountPage_;
  connect(p, &AccountPage::loginRequested, this, &MainWindow::loginRequested);
  connect(p, &AccountPage::logoutRequested, this, &MainWindow::logoutRequested);
  // Renewal asks for its address through purchaseURLRequested, while sign-up and password reset
  // open website addresses put together here. All three clear the old error first, so that one
  // raised by the request stays visible.
  connect(p, &AccountPage::renewRequested, this, [this] {
    if (accountPage_) accountPage_->clearError();
    emit purchaseURLRequested(linkLanguage());
  });
  connect(p, &AccountPage::signUpRequested, this, [this] {
    if (accountPage_) accountPage_->clearError();
    emit openExternalURLRequested(websitePurchaseURL(linkLanguage()));
  });
  connect(p, &AccountPage::forgotPasswordRequested, this, [this] {
    if (accountPage_) accountPage_->clearError();
    emit openExternalURLRequested(websitePasswordResetURL(linkLanguage()));
  });
  p->setAccountBusy(accountBusy_);
  pageStack_->addWidget(p);
}

QString MainWindow::linkLanguage() const {
  // Without an application state, default values stand in, so links still get a language.
  if (!appState_) return websiteLanguage(LanguageConfigInfo{}, RuntimeInfo{});
  return websiteLanguage(appState_->languageConfig(), appState_->runtime());
}

int MainWindow::currentPage() const { return pageStack_ ? pageStack_->currentIndex() : -1; }

void MainWindow::showPage(int index) {
  // The build must precede the range check, which relies on the stack's count. With the VPN page
  // alone the count is 1, and showPage(3) would be rejected because 3 >= 1.
  if (index > 0) buildHiddenPages();
  if (!pageStack_ || index < 0 || index >= pageStack_->count()) return;
  // Read before the switch, as the leave effects and the Locations part below depend on where the
  // user came from.
  const int previous = pageStack_->currentIndex();
  pageStack_->setCurrentIndex(index);
  if (index != 1) revealActiveServerPending_ = false;
  // Leaving a page takes a real change of index. Selecting the current page again skips this block
  // but still runs the entry effects below, so settingsVisibleRequested is emitted again for page
  // 3.
  if (previous != index) {
    if (previous == 1 && locationsPage_) locationsPage_->resetViewStateForActiveServer();
    if (previous == 0 && vpnPage_) vpnPage_->hideQuickEntry();
    if (previous == 2) emit modePageLeft();
  }
  if (sidebar_) sidebar_->setCurrentIndex(index);
  pageTitleLabel_->setText(sidebar_ ? sidebar_->pageTitle(index) : QString());
  pageTitleLabel_->setVisible(index != 0);
  if (index == 3) emit settingsVisibleRequested();
  // The rules are requested on entry as long as there are no valid ones and neither a load nor a
  // save is running, so going back and forth does not pile up requests.
  if (index == 2 && appState_ && !appState_->splitRules().valid && !splitRulesLoading_ &&
      !splitRulesSaving_) {
    emit splitRulesRequested();
  }
  if (index != 1 || !locationsPage_) return;
  locationsPage_->updateViewState();
  // Profiles are requested again on each arrival from another page, even with the Profiles tab
  // current, but not when Locations is selected while already open.
  if (previous != 1) emit profilesRequested();
  // With the Profiles tab current there is no server list to scroll, and a second click on
  // Locations must not move a list the user is already browsing.
  if (locationsPage_->isProfilesTabCurrent() || previous == 1) return;
  userBrowsedLocations_ = false;
  const RuntimeInfo runtime = appState_ ? appState_->runtime() : RuntimeInfo{};
  const bool connected = isRuntimeConnected(runtime);
  // The target is the connected node while connected, otherwise the catalog's selected node. A
  // selected ID of blanks is trimmed to nothing and counts as no target.
  const bool hasTarget = connected ? !connectedNodeKey().isEmpty()
                                   : (lastCatalogNodes_.selected.valid &&
                                      !lastCatalogNodes_.selected.id.trimmed().isEmpty());
  const bool nodesValid = appState_ && appState_->nodes().valid;
  // An unfinished node list also leaves the reveal pending, since the target may still arrive with
  // it. Search text rules the reveal out, as the user is then looking for something else.
  revealActiveServerPending_ = !locationsPage_->hasSearchText() && (hasTarget || !nodesValid);
  // The reveal is tried at once, but the flag drops only when the item was found and the node
  // groups are loaded with at least one tab. If the nodes are there and the groups are not, the
  // item may be revealed now and the flag still stays up.
  if (revealActiveServerPending_ && locationsPage_->revealItemWithFlag(connected ? 1 : 0) &&
      appState_ && appState_->nodeGroups().valid && !appState_->nodeGroups().tabs.isEmpty()) {
    revealActiveServerPending_ = false;
  }
}

// A cached sign-in counts as signed in. Otherwise, also without an application state, the user is
// moved to the Account page, so a caller that gets false must stop without emitting its request.
bool MainWindow::ensureSignedIn() {
  const QString auth = appState_ ? appState_->runtime().authState : QString();
  if (auth == "logged_in" || auth == "cached") return true;
  showPage(4);
  // Used without a null check because showPage(4) has just built the page.
  accountPage_->showError(tr("Sign in to connect."));
  return false;
}

void MainWindow::requestNodeConnection(const QString& nodeID, const QString& label) {
  const QString id = nodeID.trimmed();
  // The ID is tested first, so a blank one is dropped quietly instead of sending a signed-out user
  // to the Account page.
  if (id.isEmpty() || !ensureSignedIn()) return;
  if (locationsPage_) locationsPage_->clearStatusMessage();
  dismissNotification();
  QString text = label.trimmed();
  if (recentActivity_ && appState_) {
    // The groups are passed on only while the catalog snapshot is valid; otherwise an empty set
    // takes their place, and the label is resolved from the node list and the caller's text.
    const NodeGroupsInfo groups = catalogSnapshotValid_ ? lastCatalogGroups_ : NodeGroupsInfo{};
    text = recentActivity_->resolveRecentNode(id, appState_->nodes(), groups, text).label;
  }
  // Emitted before the page switch, so directly connected slots have already run when the VPN page
  // comes up.
  emit connectNodeRequested(id, text);
  showPage(0);
  // showPage hides the quick entry when the VPN page is left. A request made from the VPN page
  // itself changes no page, so the quick entry has to be dismissed here.
  if (vpnPage_) vpnPage_->dismissQuickEntry();
}

void MainWindow::requestSmartConnection(const QString& selector) {
  // A running connection or mode change drops the request silently. That test stands before the
  // sign-in check, so a busy window does not switch to the Account page.
  if (connectionBusy_ || modeBusy_ || !ensureSignedIn()) return;
  clearLocationsMessage();
  emit connectSmartRequested(selector.trimmed());
  showPage(0);
  if (vpnPage_) vpnPage_->dismissQuickEntry();
}

// Unlike the connect handlers, this one leaves a signed-in user on the current page.
void MainWindow::requestNodeFavorite(const QString& nodeID, bool favorite) {
  const QString id = nodeID.trimmed();
  if (id.isEmpty() || !ensureSignedIn()) return;
  clearLocationsMessage();
  emit setNodeFavoriteRequested(id, favorite);
}

void MainWindow::requestLocationsRefresh() {
  clearLocationsMessage();
  emit refreshLocationsRequested();
}

void MainWindow::requestRuntimeConnection() {
  const RuntimeInfo runtime = appState_ ? appState_->runtime() : RuntimeInfo{};
  // A profile connection does not depend on the account, so it goes ahead in any sign-in state.
  // Without an application state the default runtime decides.
  if (!isProfileConnection(runtime) && !ensureSignedIn()) return;
  if (vpnPage_) vpnPage_->setPendingConnection(QString(), QString(), false);
  emit connectRuntimeRequested();
}

void MainWindow::openLocationsForActiveTarget() {
  showPage(1);
  const RuntimeInfo runtime = appState_ ? appState_->runtime() : RuntimeInfo{};
  const bool connected = isRuntimeConnected(runtime);
  ProfileInfo profile;
  if (connected) {
    // While connected, the active profile is the target. Otherwise, if the runtime is set to a
    // profile, the one to reconnect to wins when it has an ID, and the selected one is used when
    // it has none. An empty ID after this means the target is a server.
    profile = runtime.connectedProfile;
  } else if (isProfileConnection(runtime)) {
    profile = runtime.reconnectProfile.id.isEmpty() ? runtime.selectedProfile
                                                    : runtime.reconnectProfile;
  }
  if (!locationsPage_) return;
  if (!profile.id.isEmpty()) {
    // showPage returns before its reveal when the Profiles tab is current, so for a server target
    // the tab is left and the reveal made up here. If the item is not found yet, the reveal stays
    // pending.
    locationsPage_->showProfile(profile.id);
  } else if (locationsPage_->isProfilesTabCurrent()) {
    locationsPage_->leaveProfilesTab();
    revealActiveServerPending_ = !locationsPage_->revealItemWithFlag(connected ? 1 : 0);
  }
}

int MainWindow::availableWindowHeight() const {
  const QScreen* s = screen();
  const int available = s ? s->availableGeometry().height() : 0;
  // resize() sets the size without the frame, so the title bar's height is taken off. With no
  // screen the result is zero or negative: applyInitialSize then falls back to the minimum height,
  // and growToFitVpnPage does nothing.
  return available - style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
}

void MainWindow::applyInitialSize() {
  if (vpnPage_) {
    // findChildren lists a parent before its children, so walking the list backwards settles the
    // inner layouts before the outer ones, with the page itself last. Without this the size hint
    // read below could still rest on layout requests waiting in the queue.
    const QList<QWidget*> widgets = vpnPage_->findChildren<QWidget*>();
    for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
      if ((*it)->isVisible()) QCoreApplication::sendPostedEvents(*it, QEvent::LayoutRequest);
    }
    QCoreApplication::sendPostedEvents(vpnPage_, QEvent::LayoutRequest);
  }
  const QMargins m = contentColumn_->layout()->contentsMargins();
  int content = m.top() + m.bottom();
  if (!pageTitleLabel_->isHidden()) {
    content += pageTitleLabel_->sizeHint().height() + contentColumn_->layout()->spacing();
  }
  if (vpnPage_) content += vpnPage_->sizeHint().height();
  // The margins add 8 + 28 = 36. With the title hidden and a page hint of 600, the content is 636:
  // a screen with 800 available gives 636, one with 620 gives 620. The window's minimum wins over
  // both, even where the screen is smaller.
  const int height = qMax(minimumSizeHint().height(), qMin(availableWindowHeight(), content));
  resize(780, height);
  // Recorded after the resize, because resizeEvent clears autoSize_ when it sees a size that
  // differs from it. Reading size() also picks up any limit applied to the requested size.
  autoSize_ = size();
}

void MainWindow::growToFitVpnPage() {
  // Growth applies while the window still has the size this code gave it. After any other resize
  // autoSize_ is an invalid QSize, which matches no real size, and the window is left alone.
  if (size() != autoSize_ || !vpnPage_ || !vpnPage_->isVisible()) return;
  if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
  // The scroll range is exactly the height that is missing. At a height of 636 with a range of 50
  // the target is 686, or 660 if the screen has no more; a target at or below the current height
  // is ignored, so the window does not shrink here.
  const int target =
      qMin(availableWindowHeight(), vpnPage_->verticalScrollMaximum() + height());
  if (target > height()) {
    resize(width(), target);
    autoSize_ = size();
  }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Also reached from within our own resize calls, which is why both callers store the size again
  // afterwards.
  if (size() != autoSize_) autoSize_ = QSize();
  positionNotification();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  const auto* change = static_cast<QWindowStateChangeEvent*>(event);
  // Growth asked for while the window was minimized was turned down, so it is tried once more on
  // leaving that state. It is queued to run after the state change has been handled.
  if (!(windowState() & Qt::WindowMinimized) && (change->oldState() & Qt::WindowMinimized)) {
    QMetaObject::invokeMethod(this, [this] { growToFitVpnPage(); }, Qt::QueuedConnection);
  }
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  applyTitleBarTheme();
  // The initial size is worked out on the first show alone, so a window hidden to the tray comes
  // back at the size it had. WA_Resized marks a size set explicitly beforehand, which is kept, as
  // is a maximized or full-screen state.
  if (!firstShowPending_) return;
  firstShowPending_ = false;
  if (!testAttribute(Qt::WA_Resized) && !isMaximized() && !isFullScreen()) applyInitialSize();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Closing has three outcomes: quit the application, hide and keep the window, or let it close
  // for deletion. The last two first announce the move to the tray.
  if (!hideToTrayOnClose_) {
    QMainWindow::closeEvent(event);
    event->accept();
    QCoreApplication::quit();
    return;
  }
  if (vpnPage_) vpnPage_->hideQuickEntry();
  // Hiding does not pass through showPage, so leaving the Mode page has to be announced here. The
  // page stays current, and switching away from it after a hidden window returns emits the signal
  // again.
  if (currentPage() == 2) emit modePageLeft();
  emit hiddenToTray();
  if (!deleteOnClose_) {
    event->ignore();
    hide();
    return;
  }
  // Cuts the state's connections to this window before the close goes through, so a state change
  // arriving before the window is gone no longer reaches it.
  if (appState_) QObject::disconnect(appState_, nullptr, this, nullptr);
  event->accept();
}

}  // namespace velto::gui
