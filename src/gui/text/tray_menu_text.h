// The family of tray and status texts: the tray's tool tip, status line and menu entries, the
// shell's connection status texts and parts of the mode and location summaries, under the
// translation context "TrayMenuText" (the three borrowed from the sidebar under
// "NavigationSidebar"), so that every place shows the same wording with one set of translations.
// A text with two arguments fills both in one pass: a "%2" inside the first argument stays.
#pragma once

#include <QString>

namespace velto::gui::TrayMenuText {

QString accountCached();
QString accountLine(const QString& account);
QString accountLoggedIn();
QString accountLoginRequired();
QString accountOperationFailed();
QString accountUnavailable();
QString allNodes();
QString connectFailed();
QString connecting();
QString connectingTo(const QString& target);
QString couldNotLoadNodeGroups();
QString couldNotLoadNodes();
QString couldNotOpen(const QString& what, const QString& error);
QString couldNotRefreshNodeGroups();
QString couldNotRefreshNodes();
QString currentLoading();
QString customRulesOff();
QString customRules();
QString daemonUnavailable();
QString defaultRoute(const QString& route);
QString direct();
QString disablingKillSwitch();
QString disconnectFailed();
QString disconnecting();
QString enablingKillSwitch();
QString errorLine(const QString& message);
QString gfwListProxy();
QString gfwListTunnel();
QString killSwitchDisabled();
QString killSwitchEnabled();
QString killSwitchOperationFailed();
QString killSwitchLine(const QString& state);
QString killSwitch();
QString loadingNodes();
QString localNetworkLine(const QString& name);
QString location(const QString& label);
QString locationWithDetail(const QString& label, const QString& detail);
QString lockdown();
QString lockdownUnavailable();
QString logDirectory();
QString loggedOut();
QString loggingOut();
QString missing(const QString& what);
QString modeOperationFailed();
QString modeUpdated();
QString noCachedNodes();
QString noNodes();
QString nodesNotLoaded();
QString none();
QString off();
QString on();
QString operationFailed();
QString appName();
QString statusDaemonUnavailable();
QString veltoProxyGlobal();
QString veltoProxySplit(const QString& summary);
QString statusLine(const QString& status);
QString tooltipDaemonUnavailable();
QString doesNotExist(const QString& what, const QString& path);
QString proxy();
QString ready();
QString refreshingNodes();
QString regions(const QString& first, const QString& second);
QString regionsUse(const QString& route, const QString& list);
QString switchingVeltoVPNSplit();
QString switchingToAutomatic();
QString switchingToVeltoProxy();
QString switchingToVeltoProxySplit();
QString switchingToVeltoVPN();
QString switchingToWireGuard();
QString systemProxySetTo(const QString& name);
QString systemProxyLine(const QString& name);
QString tunnel();
QString updated();
QString updatingLocalNetworkRouting();
QString updatingVeltoProxyGFWList();
QString updatingVeltoProxyRegions();
QString updatingVeltoProxySplit();
QString updatingVeltoVPNCustomRules();
QString updatingVeltoVPNGFWList();
QString updatingVeltoVPNRegions();
QString updatingVeltoVPNSplit();
QString updatingSystemProxy();

// "Locations" of the sidebar followed by an untranslated "...".
QString locationsMenuEntry();
// "Current: %1 (stale)" when stale, else "Current: %1".
QString currentNode(const QString& label, bool stale);
// "Protected" when mode is exactly "protected", else "Direct".
QString localNetworkModeName(const QString& mode);
// "Mode" of the sidebar, and the untranslated "%1: %2" of it with the summary.
QString mode();
QString modeLine(const QString& summary);
// "Direct", "Tunnel" or "Proxy" when route equals that word in any letter case, else route.
QString routeName(const QString& route);
// The trimmed, lower-cased state: empty or "ready" gives "ready"; connected, disconnected,
// connecting and disconnecting their translations; anything else the trimmed state as written.
QString runtimeStateName(const QString& state);
// "Lock" for exactly "lock" or "lock-on", "On" for exactly "on", else "Off".
QString systemProxyPreferenceName(const QString& preference);

}  // namespace velto::gui::TrayMenuText
