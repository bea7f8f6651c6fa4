/*
 * Turns fixed English literals into translated interface text, filling placeholders from the
 * arguments where a text has them. The two helpers in the unnamed namespace choose the translation
 * context, and the public functions reach the translator through them. Nothing is stored: a text
 * is looked up when its function is called, so a caller holding an older QString has to ask again
 * after the language changes. The last functions also choose between texts, mapping raw setting
 * and state words to display names.
 */
#include "gui/text/tray_menu_text.h"

#include <QCoreApplication>

namespace velto::gui::TrayMenuText {
namespace {

// The literal is the lookup key within the context, and translate returns it unchanged when no
// installed translator has an entry. Rewording a literal therefore loses its translations until
// they are keyed to the new wording.
QString tr(const char* text) { return QCoreApplication::translate("TrayMenuText", text); }
// Looks the word up under the sidebar's context, so a borrowed word needs no second translation
// entry for the tray.
QString sidebarText(const char* text) {
  return QCoreApplication::translate("NavigationSidebar", text);
}

}  // namespace

QString accountCached() { return tr("Account: cached"); }
QString accountLine(const QString& account) { return tr("Account: %1").arg(account); }
QString accountLoggedIn() { return tr("Account: logged in"); }
QString accountLoginRequired() { return tr("Account: Login Required"); }
// Lower case and without a prefix, so it can be embedded: errorLine(accountOperationFailed())
// reads "Error: account operation failed" in English.
QString accountOperationFailed() { return tr("account operation failed"); }
QString accountUnavailable() { return tr("Account: unavailable"); }
QString allNodes() { return tr("All Nodes"); }
QString connectFailed() { return tr("Velto: connect failed"); }
QString connecting() { return tr("Velto: connecting..."); }
QString connectingTo(const QString& target) { return tr("Velto: connecting %1...").arg(target); }
QString couldNotLoadNodeGroups() { return tr("Could not load node groups"); }
QString couldNotLoadNodes() { return tr("Could not load nodes"); }
QString couldNotOpen(const QString& what, const QString& error) {
  // Chained arg calls would differ here: with what "a%2b" and error "denied", the second call
  // would also replace the "%2" that came in with what. The two-argument call gives "could not
  // open a%2b: denied".
  return tr("could not open %1: %2").arg(what, error);
}
QString couldNotRefreshNodeGroups() { return tr("Could not refresh node groups"); }
QString couldNotRefreshNodes() { return tr("Could not refresh nodes"); }
QString currentLoading() { return tr("Current: loading..."); }
QString customRulesOff() { return tr("custom rules off"); }
QString customRules() { return tr("custom rules"); }
QString daemonUnavailable() { return tr("daemon unavailable"); }
QString defaultRoute(const QString& route) { return tr("default %1").arg(route); }
QString direct() { return tr("Direct"); }
QString disablingKillSwitch() { return tr("Velto: disabling kill switch..."); }
QString disconnectFailed() { return tr("Velto: disconnect failed"); }
QString disconnecting() { return tr("Velto: disconnecting..."); }
QString enablingKillSwitch() { return tr("Velto: enabling kill switch..."); }
QString errorLine(const QString& message) { return tr("Error: %1").arg(message); }
QString gfwListProxy() { return tr("gfwlist proxy"); }
QString gfwListTunnel() { return tr("gfwlist tunnel"); }
QString killSwitchDisabled() { return tr("Kill switch disabled"); }
QString killSwitchEnabled() { return tr("Kill switch enabled"); }
QString killSwitchOperationFailed() { return tr("kill-switch operation failed"); }
QString killSwitchLine(const QString& state) { return tr("Kill Switch: %1").arg(state); }
QString killSwitch() { return tr("Kill Switch"); }
QString loadingNodes() { return tr("Loading nodes..."); }
QString localNetworkLine(const QString& name) { return tr("Local Network: %1").arg(name); }
QString location(const QString& label) { return tr("Location: %1").arg(label); }
QString locationWithDetail(const QString& label, const QString& detail) {
  // The middle dot is part of the lookup key, and translate reads the literal as UTF-8, so this
  // source has to stay saved in that encoding.
  return tr("Location: %1 · %2").arg(label, detail);
}
QString lockdown() { return tr("Lockdown"); }
QString lockdownUnavailable() { return tr("Lockdown unavailable"); }
QString logDirectory() { return tr("log directory"); }
QString loggedOut() { return tr("Logged out"); }
QString loggingOut() { return tr("Velto: logging out..."); }
QString missing(const QString& what) { return tr("missing %1").arg(what); }
QString modeOperationFailed() { return tr("mode operation failed"); }
QString modeUpdated() { return tr("Mode updated"); }
QString noCachedNodes() { return tr("No cached nodes"); }
QString noNodes() { return tr("No nodes"); }
QString nodesNotLoaded() { return tr("Nodes not loaded"); }
QString none() { return tr("None"); }
QString off() { return tr("Off"); }
QString on() { return tr("On"); }
QString operationFailed() { return tr("operation failed"); }
QString appName() { return tr("Velto"); }
// statusLine(daemonUnavailable()) gives the same English words, but this is a single key, so a
// translation can word the whole line on its own.
QString statusDaemonUnavailable() { return tr("Velto: daemon unavailable"); }
QString veltoProxyGlobal() { return tr("Velto Proxy: Global"); }
QString veltoProxySplit(const QString& summary) {
  // The brackets belong to the pattern and stay for an empty summary, which gives "Velto Proxy:
  // Split ()".
  return tr("Velto Proxy: Split (%1)").arg(summary);
}
QString statusLine(const QString& status) { return tr("Velto: %1").arg(status); }
QString tooltipDaemonUnavailable() { return tr("Velto - daemon unavailable"); }
QString doesNotExist(const QString& what, const QString& path) {
  return tr("%1 does not exist: %2").arg(what, path);
}
QString proxy() { return tr("Proxy"); }
QString ready() { return tr("ready"); }
QString refreshingNodes() { return tr("Refreshing nodes..."); }
QString regions(const QString& first, const QString& second) {
  return tr("regions %1 %2").arg(first, second);
}
QString regionsUse(const QString& route, const QString& list) {
  return tr("Regions use %1: %2").arg(route, list);
}
QString switchingVeltoVPNSplit() { return tr("Velto: switching VeltoVPN split..."); }
QString switchingToAutomatic() { return tr("Velto: switching to Automatic..."); }
QString switchingToVeltoProxy() { return tr("Velto: switching to Velto Proxy..."); }
QString switchingToVeltoProxySplit() { return tr("Velto: switching to Velto Proxy Split..."); }
QString switchingToVeltoVPN() { return tr("Velto: switching to VeltoVPN..."); }
QString switchingToWireGuard() { return tr("Velto: switching to WireGuard..."); }
QString systemProxySetTo(const QString& name) { return tr("System proxy set to %1").arg(name); }
QString systemProxyLine(const QString& name) { return tr("System Proxy: %1").arg(name); }
QString tunnel() { return tr("Tunnel"); }
QString updated() { return tr("Updated"); }
QString updatingLocalNetworkRouting() { return tr("Velto: updating local network routing..."); }
QString updatingVeltoProxyGFWList() { return tr("Velto: updating Velto Proxy GFWList..."); }
QString updatingVeltoProxyRegions() { return tr("Velto: updating Velto Proxy regions..."); }
QString updatingVeltoProxySplit() { return tr("Velto: updating Velto Proxy Split..."); }
QString updatingVeltoVPNCustomRules() { return tr("Velto: updating VeltoVPN custom rules..."); }
QString updatingVeltoVPNGFWList() { return tr("Velto: updating VeltoVPN GFWList..."); }
QString updatingVeltoVPNRegions() { return tr("Velto: updating VeltoVPN regions..."); }
QString updatingVeltoVPNSplit() { return tr("Velto: updating VeltoVPN split..."); }
QString updatingSystemProxy() { return tr("Velto: updating system proxy..."); }

QString locationsMenuEntry() { return sidebarText("Locations") + QStringLiteral("..."); }

QString currentNode(const QString& label, bool stale) {
  // Two complete patterns instead of a suffix added afterwards, so a translation can put the stale
  // mark where its grammar needs it.
  return stale ? tr("Current: %1 (stale)").arg(label) : tr("Current: %1").arg(label);
}

QString localNetworkModeName(const QString& mode) {
  // The comparison is case-sensitive, so "Protected" and an empty mode both take the second text,
  // the same one direct() returns.
  return mode == QLatin1String("protected") ? tr("Protected") : tr("Direct");
}

QString mode() { return sidebarText("Mode"); }

// With the English sidebar word and the summary "Split" the line is "Mode: Split". Only the word
// is translated here; the summary is inserted as the caller passes it.
QString modeLine(const QString& summary) { return QStringLiteral("%1: %2").arg(mode(), summary); }

// Letter case is ignored but surrounding spaces are not: "TUNNEL" gives the translated "Tunnel",
// while "tunnel " comes back as it is. Returning an unknown route unchanged keeps it visible
// instead of blank.
QString routeName(const QString& route) {
  if (route.compare(QLatin1String("direct"), Qt::CaseInsensitive) == 0) return tr("Direct");
  if (route.compare(QLatin1String("tunnel"), Qt::CaseInsensitive) == 0) return tr("Tunnel");
  if (route.compare(QLatin1String("proxy"), Qt::CaseInsensitive) == 0) return tr("Proxy");
  return route;
}

QString runtimeStateName(const QString& state) {
  // Two forms are kept, lower for comparing and trimmed for showing an unknown state. " Connected
  // " matches "connected" and is translated; " Paused " matches nothing and comes back as
  // "Paused".
  const QString trimmed = state.trimmed();
  const QString lower = trimmed.toLower();
  // A state made only of spaces is empty after trimming and takes this branch too.
  if (lower.isEmpty() || lower == QLatin1String("ready")) return tr("ready");
  if (lower == QLatin1String("connected")) return tr("connected");
  if (lower == QLatin1String("disconnected")) return tr("disconnected");
  if (lower == QLatin1String("connecting")) return tr("connecting");
  if (lower == QLatin1String("disconnecting")) return tr("disconnecting");
  return trimmed;
}

QString systemProxyPreferenceName(const QString& preference) {
  // Two stored spellings share one display name. "LOCK" or an empty preference matches neither
  // comparison here nor the next one, and so ends at "Off".
  if (preference == QLatin1String("lock") || preference == QLatin1String("lock-on")) {
    return tr("Lock");
  }
  if (preference == QLatin1String("on")) return tr("On");
  return tr("Off");
}

}  // namespace velto::gui::TrayMenuText
