// The tray's construction: its icon, menu, status timer and connections, and the menu's 26
// entries in their order with their starting texts and states.
#include <QActionGroup>
#include <QApplication>
#include <QCoreApplication>

#include "gui/catalog/node_in_use.h"
#include "gui/shell/tray_app.h"
#include "gui/text/tray_menu_text.h"
#include "gui/widgets/on_demand_icons.h"

namespace velto::gui {

// worker and preferences may be null: without a worker no answers are connected and send returns
// early, and without preferences there is no activity store. state must not be null, since
// buildMenu reads it unchecked.
VeltoTrayApp::VeltoTrayApp(AppState* state, ControlWorker* worker, GuiPreferences* preferences,
                           QObject* parent)
    : ShellTray(parent), worker_(worker), appState_(state) {
  if (preferences != nullptr) recentActivity_ = new RecentActivityStore(preferences);
  icon_ = new QSystemTrayIcon(this);
  // The menu gets no parent, because a widget cannot be the child of an object that is not a
  // widget. The destructor deletes it instead.
  menu_ = new QMenu();
  statusTimer_ = new QTimer(this);
  statusTimer_->setObjectName(QLatin1String(kTrayStatusTimerName));
  releaseTimer_ = new QTimer(this);
  releaseTimer_->setObjectName(QLatin1String(kTrayMenuReleaseTimerName));
  releaseTimer_->setSingleShot(true);
  releaseTimer_->setInterval(250);

  registerControlMetaTypes();
  // Queued calls can look an argument type up by its name; this makes the spelling without the
  // outer namespace known.
  qRegisterMetaType<DaemonServiceRecovery::State>("DaemonServiceRecovery::State");

  using C = ControlWorker;
  using T = VeltoTrayApp;
  if (worker_ != nullptr) {
    connect(worker_, &C::statusFinished, this, &T::handleStatusFinished);
    connect(worker_, &C::userFinished, this, &T::handleUserFinished);
    connect(worker_, &C::nodesFinished, this, &T::handleNodesFinished);
    connect(worker_, &C::nodeGroupsFinished, this, &T::handleNodeGroupsFinished);
    connect(worker_, &C::configPathsFinished, this, &T::handleConfigPathsFinished);
    connect(worker_, &C::killSwitchFinished, this, &T::handleKillSwitchFinished);
    connect(worker_, &C::connectFinished, this, &T::handleConnectFinished);
    connect(worker_, &C::disconnectFinished, this, &T::handleDisconnectFinished);
    connect(worker_, &C::logoutFinished, this, &T::handleLogoutFinished);
    connect(worker_, &C::modeFinished, this, &T::handleModeFinished);
  }
  connect(appState_, &AppState::runtimeChanged, this, &T::handleRuntimeStateChanged);
  connect(appState_, &AppState::userChanged, this, &T::handleUserStateChanged);
  connect(appState_, &AppState::nodesChanged, this, &T::handleNodesStateChanged);
  connect(appState_, &AppState::nodeGroupsChanged, this, &T::handleNodeGroupsStateChanged);
  connect(appState_, &AppState::killSwitchChanged, this, &T::handleKillSwitchStateChanged);
  connect(appState_, &AppState::nodesRefreshCooldownChanged, this,
          &T::handleNodesRefreshCooldownChanged);
  connect(icon_, &QSystemTrayIcon::activated, this, &T::handleTrayActivated);
  // One start gives one poll; the next waits until the timer is started again.
  statusTimer_->setSingleShot(true);
  connect(statusTimer_, &QTimer::timeout, this, &T::refreshStatusAndKillSwitch);
  connect(releaseTimer_, &QTimer::timeout, this, &T::releaseWhenMenusClosed);

  // Comes last, because it reads appState_ and fills menu_, which are set above.
  buildMenu();
}

VeltoTrayApp::~VeltoTrayApp() {
  statusTimer_->stop();
  // This also deletes the submenus and entries, which the menu owns. The tray icon is a child of
  // this object and goes later, in the QObject destructor; it does not own its context menu.
  delete menu_;
  delete recentActivity_;
}

// The first call loads both icons whatever the state is, and later calls hand out the same two.
QIcon VeltoTrayApp::trayStateIcon(bool on) {
  // Read when the tray first draws one: a start without a tray to show them reads neither.
  static const QIcon onIcon = fileIconOnDemand(QStringLiteral(":/icons/tray-on.png"));
  static const QIcon offIcon = fileIconOnDemand(QStringLiteral(":/icons/tray-off.png"));
  return on ? onIcon : offIcon;
}

// Adds two items, a separator and the title, so "Mode" shows as "[ Mode ]" below a line. The title
// is disabled so that it cannot be clicked.
QAction* VeltoTrayApp::addSectionHeader(QMenu* menu, const QString& title) {
  menu->addSeparator();
  QAction* header = menu->addAction(QStringLiteral("[ %1 ]").arg(title));
  header->setEnabled(false);
  QFont font = header->font();
  font.setWeight(QFont::Bold);
  header->setFont(font);
  return header;
}

// Qt flips the mark on a click before it emits triggered, so the mark at first shows what was
// asked for and not what the daemon has accepted. Connected slots that take a bool receive the new
// mark.
QAction* VeltoTrayApp::addCheckable(QMenu* menu, const QString& text) {
  QAction* action = menu->addAction(text);
  action->setCheckable(true);
  return action;
}

// A mode is a pair of transport and policy: "Split" under Velto Proxy sends "proxy" and "split",
// while Automatic and WireGuard leave the policy empty. The entries join no QActionGroup here, so
// Qt does not clear the mark of the previous mode by itself.
QAction* VeltoTrayApp::addModeEntry(const QString& text, const QString& transport,
                                    const QString& policy, const QString& statusText) {
  QAction* action = addCheckable(menu_, text);
  // The strings are captured by value, because the parameters are gone when the click comes.
  connect(action, &QAction::triggered, this, [this, transport, policy, statusText] {
    ModeInfo mode;
    mode.transport = transport;
    mode.policy = policy;
    setMode(mode, statusText);
  });
  return action;
}

void VeltoTrayApp::buildNodeMenuHeader() {
  currentNodeAction_ = nodeMenu_->addAction(TrayMenuText::currentLoading());
  currentNodeAction_->setEnabled(false);
  // Replaces the loading text at once with a text made from what AppState already holds.
  setDataText(currentNodeAction_,
              currentLocationMenuText(appState_->runtime(), appState_->nodes(),
                                      appState_->nodeGroups()));
  refreshNodesAction_ = nodeMenu_->addAction(trayTr("Refresh Nodes"));
  connect(refreshNodesAction_, &QAction::triggered, this, &VeltoTrayApp::refreshNodes);
  nodeMenu_->addSeparator();
  nodesPlaceholderAction_ = nodeMenu_->addAction(TrayMenuText::loadingNodes());
  nodesPlaceholderAction_->setEnabled(false);
}

// The 26 entries include the four section headers but not the ten separators. Entries show in the
// order they are added, so moving a helper call moves its part of the menu.
void VeltoTrayApp::buildMenu() {
  using T = VeltoTrayApp;
  namespace Text = TrayMenuText;
  statusAction_ = menu_->addAction(trayTr("Velto: starting..."));
  statusAction_->setEnabled(false);
  daemonAction_ = menu_->addAction(trayTr("Daemon: checking..."));
  daemonAction_->setEnabled(false);
  menu_->addSeparator();
  openAction_ = menu_->addAction(trayTr("Open Velto..."));
  connect(openAction_, &QAction::triggered, this, &T::openVeltoRequested);
  menu_->addSeparator();
  connectAction_ = menu_->addAction(trayTr("Connect"));
  connect(connectAction_, &QAction::triggered, this, &T::connectEntryTriggered);
  disconnectAction_ = menu_->addAction(trayTr("Disconnect"));
  connect(disconnectAction_, &QAction::triggered, this, &T::disconnectRuntime);
  nodeMenu_ = menu_->addMenu(trayTr("Node / Location"));
  buildNodeMenuHeader();
  connect(nodeMenu_, &QMenu::aboutToShow, this, &T::prepareNodeMenu);

  addSectionHeader(menu_, trayTr("Mode"));
  automaticAction_ = addModeEntry(trayTr("Automatic"), QStringLiteral("auto"), QString(),
                                  Text::switchingToAutomatic());
  wireGuardAction_ = addModeEntry(trayTr("WireGuard"), QStringLiteral("wireguard"), QString(),
                                  Text::switchingToWireGuard());
  addVeltoVPNModeEntries();
  addProxyModeEntries();
  addSystemProxyMenu();
  addLocalNetworkMenu();
  // Comes after the helpers, because the pointers to the mode, split, proxy and LAN entries are
  // null until those have run.
  refreshModeEntries();

  menu_->addSeparator();
  killSwitchAction_ = addCheckable(menu_, trayTr("Kill Switch"));
  // Starts disabled, as no kill-switch state has been shown yet. The slot gets the new mark as its
  // argument: a click on an unmarked entry passes true.
  killSwitchAction_->setEnabled(false);
  connect(killSwitchAction_, &QAction::triggered, this, &T::setKillSwitchEnabled);
  menu_->addSeparator();
  refreshStatusAction_ = menu_->addAction(trayTr("Refresh Status"));
  connect(refreshStatusAction_, &QAction::triggered, this, &T::refreshStatusAndKillSwitch);
  openLogsAction_ = menu_->addAction(trayTr("Open Logs"));
  connect(openLogsAction_, &QAction::triggered, this, &T::openLogs);
  menu_->addSeparator();
  accountAction_ = menu_->addAction(trayTr("Account: checking..."));
  accountAction_->setEnabled(false);
  connect(accountAction_, &QAction::triggered, this, &T::accountRequested);
  logoutAction_ = menu_->addAction(trayTr("Logout"));
  logoutAction_->setEnabled(false);
  connect(logoutAction_, &QAction::triggered, this, &T::logoutAccount);
  menu_->addSeparator();
  quitAction_ = menu_->addAction(trayTr("Quit"));
  // Goes straight to the application and not through the worker, so quitting does not depend on an
  // answer from the daemon.
  connect(quitAction_, &QAction::triggered, qApp, &QCoreApplication::quit);

  // These follow the top menu only. aboutToHide comes just before the menu disappears, so its slot
  // cannot yet take the menu as closed.
  connect(menu_, &QMenu::aboutToShow, this, &T::handleMenuAboutToShow);
  connect(menu_, &QMenu::aboutToHide, this, &T::handleMenuAboutToHide);
}

// The VeltoVPN modes and their split options.
void VeltoTrayApp::addVeltoVPNModeEntries() {
  using T = VeltoTrayApp;
  namespace Text = TrayMenuText;
  addSectionHeader(menu_, trayTr("Mode: VeltoVPN"));
  veltoGlobalAction_ = addModeEntry(trayTr("Global"), QStringLiteral("veltovpn"),
                                    QStringLiteral("global"), Text::switchingToVeltoVPN());
  veltoSplitAction_ = addModeEntry(trayTr("Split"), QStringLiteral("veltovpn"),
                                   QStringLiteral("split"), Text::switchingVeltoVPNSplit());
  veltoSplitOptionsMenu_ = menu_->addMenu(trayTr("Split Options"));
  // This is the entry that opens the submenu. Being checkable lets it carry a mark of its own.
  veltoSplitOptionsMenu_->menuAction()->setCheckable(true);
  veltoDefaultTunnelAction_ = addCheckable(veltoSplitOptionsMenu_, trayTr("Default: Tunnel"));
  // The label says Tunnel but the value sent is "proxy", the same word the Velto Proxy menu sends
  // for its own default.
  connect(veltoDefaultTunnelAction_, &QAction::triggered, this,
          [this] { setVeltoSplitDefaultRoute(QStringLiteral("proxy")); });
  veltoDefaultDirectAction_ = addCheckable(veltoSplitOptionsMenu_, trayTr("Default: Direct"));
  connect(veltoDefaultDirectAction_, &QAction::triggered, this,
          [this] { setVeltoSplitDefaultRoute(QStringLiteral("direct")); });
  veltoRegionsMenu_ = veltoSplitOptionsMenu_->addMenu(trayTr("Regions"));
  // Runs at each opening of the submenu. The entries must exist before they can be marked, so the
  // build comes first; true picks the VeltoVPN submenu and false the Velto Proxy one.
  connect(veltoRegionsMenu_, &QMenu::aboutToShow, this, [this] {
    ensureRegionMenu(true);
    updateVeltoRegionMarks();
  });
  veltoGFWListAction_ = addCheckable(veltoSplitOptionsMenu_, trayTr("GFWList -> Tunnel"));
  connect(veltoGFWListAction_, &QAction::triggered, this, &T::setVeltoSplitGFWList);
  veltoCustomRulesAction_ = addCheckable(veltoSplitOptionsMenu_, trayTr("Custom Split Rules"));
  connect(veltoCustomRulesAction_, &QAction::triggered, this, &T::setVeltoSplitCustomRules);
}

// The Velto Proxy modes and their split options.
void VeltoTrayApp::addProxyModeEntries() {
  using T = VeltoTrayApp;
  namespace Text = TrayMenuText;
  addSectionHeader(menu_, trayTr("Mode: Velto Proxy"));
  proxyGlobalAction_ = addModeEntry(trayTr("Global"), QStringLiteral("proxy"), QStringLiteral("global"),
                                    Text::switchingToVeltoProxy());
  proxySplitAction_ = addModeEntry(trayTr("Split"), QStringLiteral("proxy"), QStringLiteral("split"),
                                   Text::switchingToVeltoProxySplit());
  proxySplitOptionsMenu_ = menu_->addMenu(trayTr("Split Options"));
  proxySplitOptionsMenu_->menuAction()->setCheckable(true);
  proxyDefaultProxyAction_ = addCheckable(proxySplitOptionsMenu_, trayTr("Default: Proxy"));
  connect(proxyDefaultProxyAction_, &QAction::triggered, this,
          [this] { setProxyRoutingDefault(QStringLiteral("proxy")); });
  proxyDefaultDirectAction_ = addCheckable(proxySplitOptionsMenu_, trayTr("Default: Direct"));
  connect(proxyDefaultDirectAction_, &QAction::triggered, this,
          [this] { setProxyRoutingDefault(QStringLiteral("direct")); });
  proxyRegionsMenu_ = proxySplitOptionsMenu_->addMenu(trayTr("Regions"));
  connect(proxyRegionsMenu_, &QMenu::aboutToShow, this, [this] {
    ensureRegionMenu(false);
    updateProxyRegionMarks();
  });
  // The last split option on this side: custom split rules are offered for VeltoVPN only.
  proxyGFWListAction_ = addCheckable(proxySplitOptionsMenu_, trayTr("GFWList -> Proxy"));
  connect(proxyGFWListAction_, &QAction::triggered, this, &T::setProxyRoutingGFWList);
}

void VeltoTrayApp::addSystemProxyMenu() {
  systemProxyMenu_ = menu_->addMenu(trayTr("System Proxy"));
  // A QActionGroup is exclusive by default, so checking "On" clears "Off". A click on the entry
  // already marked keeps the mark but still emits triggered, so the setter can be called with the
  // value in force. The submenu owns the group.
  auto* systemProxyGroup = new QActionGroup(systemProxyMenu_);
  const auto systemProxyEntry = [&](const QString& text, const QString& value) {
    QAction* a = addCheckable(systemProxyMenu_, text);
    systemProxyGroup->addAction(a);
    // The outer lambda may capture by reference because it is used only within this function; this
    // one outlives the call and needs its own copy of value.
    connect(a, &QAction::triggered, this, [this, value] { setSystemProxyPreference(value); });
    return a;
  };
  systemProxyOffAction_ = systemProxyEntry(trayTr("Off"), QStringLiteral("off"));
  systemProxyOnAction_ = systemProxyEntry(trayTr("On"), QStringLiteral("on"));
  systemProxyLockAction_ = systemProxyEntry(trayTr("Lock"), QStringLiteral("lock"));
}

void VeltoTrayApp::addLocalNetworkMenu() {
  addSectionHeader(menu_, trayTr("LAN Access"));
  localNetworkMenu_ = menu_->addMenu(trayTr("Local Network"));
  // A separate group, so a choice here leaves the System Proxy marks alone.
  auto* localNetworkGroup = new QActionGroup(localNetworkMenu_);
  const auto localNetworkEntry = [&](const QString& text, const QString& value) {
    QAction* a = addCheckable(localNetworkMenu_, text);
    localNetworkGroup->addAction(a);
    connect(a, &QAction::triggered, this, [this, value] { setLocalNetworkPreference(value); });
    return a;
  };
  localNetworkDirectAction_ = localNetworkEntry(trayTr("Direct"), QStringLiteral("direct"));
  localNetworkProtectedAction_ =
      localNetworkEntry(trayTr("Protected"), QStringLiteral("protected"));
}

void VeltoTrayApp::start() {
  // Comes before show, as Qt warns about a tray icon shown without an icon set.
  updateTrayIcon();
  icon_->setContextMenu(menu_);
  icon_->setToolTip(TrayMenuText::appName());
  icon_->show();
  // The first status and kill-switch request goes out 250 ms after the start. daemonUsable_ begins
  // as true, so this is skipped only when it was cleared before start was called.
  if (daemonUsable_) statusTimer_->start(250);
}

// Trigger is a plain click. Where a double click is reported as Trigger and then DoubleClick, the
// signal goes out twice, so its receiver must accept repeats. Other reasons, such as a middle
// click, do nothing here.
void VeltoTrayApp::handleTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
    emit openVeltoRequested();
  }
}

}  // namespace velto::gui
