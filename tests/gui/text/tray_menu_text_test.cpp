// The tray and status texts: every function's source text and context, written out here rather
// than taken from the code, checked through a catalogue that translates each source text of the
// table to a marked copy under its context, so a wrong text or a wrong context shows.
#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/text/tray_menu_text.h"

namespace velto::gui {
namespace {

// Translates exactly the (context, source) pairs it holds, as "[context|source]".
class TableTranslator : public QTranslator {
 public:
  // Returning a null QString tells Qt that this translator has no entry, and the lookup ends at
  // the source text. Disambiguation and plural number are ignored, so context and source alone
  // decide.
  QString translate(const char* context, const char* source, const char*, int) const override {
    // Context and source are joined in the way the tests fill the set: "TrayMenuText" and "Direct"
    // give the key "TrayMenuText|Direct" and the result "[TrayMenuText|Direct]". The two spellings
    // must stay alike, or no lookup succeeds.
    const QString key = QString::fromUtf8(context) + '|' + QString::fromUtf8(source);
    return known.contains(key) ? '[' + key + ']' : QString();
  }
  // The base class reports empty while no catalogue file is loaded, and installTranslator refuses
  // an empty translator, so this override is what lets the table be installed.
  bool isEmpty() const override { return false; }
  // A set, so a pair shared by two functions folds into one entry, as "Mode" under
  // NavigationSidebar does for mode and modeLine.
  QSet<QString> known;
};

// One call of one function with the lookup it must make and the text it must return. A function
// that chooses between texts can have several rows, as currentNode has for its flag.
struct Row {
  // Printed when a row fails and otherwise unused, so it may carry an extra word such as "stale".
  const char* name;
  const char* context;
  const char* source;  // exactly as the texts are specified
  // A function and not a ready string, because the table is built before the translator is
  // installed; a result computed then would be untranslated.
  std::function<QString()> call;
  // Written out in full and not derived from source, so text that a function adds outside the
  // translated part is checked as well.
  const char* expected;  // the call's result with the marked translation
};

// Shows whether arguments are filled in one step. With "could not open %1: %2", filling one after
// the other gives "could not open A%2: %2" and then "could not open AB: B", while the expected
// text keeps "A%2: B". Both arguments sit at namespace scope, so the lambdas of the table can use
// them without a capture.
QString a1 = QStringLiteral("A%2");  // a first argument that carries a placeholder
QString a2 = QStringLiteral("B");

// Builds the row of a function without arguments whose whole result is one text under
// TrayMenuText. T0(direct, "Direct") gives the name "direct", the source "Direct" and the expected
// "[TrayMenuText|Direct]". The source must be a string literal, since it is joined to its
// neighbours at compile time. Functions with arguments, another context or text outside the
// translation need a full row.
#define T0(fn, src)                                                                       \
  {                                                                                       \
#fn, "TrayMenuText", src, [] { return TrayMenuText::fn(); }, "[TrayMenuText|" src "]" \
  }

// The place of the closing bracket in an expected text tells what belongs to the translation.
// "[NavigationSidebar|Locations]..." has its dots added afterwards, and "[NavigationSidebar|Mode]:
// A%2" its colon and argument, while connectingTo keeps its dots inside because they are part of
// the source text.
const std::vector<Row>& rows() {
  // Built once, at the first call, and shared by both loops of the test. For accountLine the
  // lookup is made with "Account: %1", placeholder included; the marked copy
  // "[TrayMenuText|Account: %1]" is then filled with the argument. A function that filled in the
  // argument before translating would look up "Account: A%2", find no entry and return it without
  // brackets.
  static const std::vector<Row> all = {
      T0(accountCached, "Account: cached"),
      {"accountLine", "TrayMenuText", "Account: %1", [] { return TrayMenuText::accountLine(a1); },
       "[TrayMenuText|Account: A%2]"},
      T0(accountLoggedIn, "Account: logged in"),
      T0(accountLoginRequired, "Account: Login Required"),
      T0(accountOperationFailed, "account operation failed"),
      T0(accountUnavailable, "Account: unavailable"),
      T0(allNodes, "All Nodes"),
      {"locationsMenuEntry", "NavigationSidebar", "Locations",
       [] { return TrayMenuText::locationsMenuEntry(); }, "[NavigationSidebar|Locations]..."},
      T0(connectFailed, "Velto: connect failed"),
      T0(connecting, "Velto: connecting..."),
      {"connectingTo", "TrayMenuText", "Velto: connecting %1...",
       [] { return TrayMenuText::connectingTo(a1); }, "[TrayMenuText|Velto: connecting A%2...]"},
      T0(couldNotLoadNodeGroups, "Could not load node groups"),
      T0(couldNotLoadNodes, "Could not load nodes"),
      {"couldNotOpen", "TrayMenuText", "could not open %1: %2",
       [] { return TrayMenuText::couldNotOpen(a1, a2); }, "[TrayMenuText|could not open A%2: B]"},
      T0(couldNotRefreshNodeGroups, "Could not refresh node groups"),
      T0(couldNotRefreshNodes, "Could not refresh nodes"),
      T0(currentLoading, "Current: loading..."),
      {"currentNode stale", "TrayMenuText", "Current: %1 (stale)",
       [] { return TrayMenuText::currentNode(a1, true); }, "[TrayMenuText|Current: A%2 (stale)]"},
      {"currentNode", "TrayMenuText", "Current: %1",
       [] { return TrayMenuText::currentNode(a1, false); }, "[TrayMenuText|Current: A%2]"},
      T0(customRulesOff, "custom rules off"),
      T0(customRules, "custom rules"),
      T0(daemonUnavailable, "daemon unavailable"),
      {"defaultRoute", "TrayMenuText", "default %1", [] { return TrayMenuText::defaultRoute(a1); },
       "[TrayMenuText|default A%2]"},
      T0(direct, "Direct"),
      T0(disablingKillSwitch, "Velto: disabling kill switch..."),
      T0(disconnectFailed, "Velto: disconnect failed"),
      T0(disconnecting, "Velto: disconnecting..."),
      T0(enablingKillSwitch, "Velto: enabling kill switch..."),
      {"errorLine", "TrayMenuText", "Error: %1", [] { return TrayMenuText::errorLine(a1); },
       "[TrayMenuText|Error: A%2]"},
      T0(gfwListProxy, "gfwlist proxy"),
      T0(gfwListTunnel, "gfwlist tunnel"),
      T0(killSwitchDisabled, "Kill switch disabled"),
      T0(killSwitchEnabled, "Kill switch enabled"),
      T0(killSwitchOperationFailed, "kill-switch operation failed"),
      {"killSwitchLine", "TrayMenuText", "Kill Switch: %1",
       [] { return TrayMenuText::killSwitchLine(a1); }, "[TrayMenuText|Kill Switch: A%2]"},
      T0(killSwitch, "Kill Switch"),
      T0(loadingNodes, "Loading nodes..."),
      {"localNetworkModeName protected", "TrayMenuText", "Protected",
       [] { return TrayMenuText::localNetworkModeName("protected"); }, "[TrayMenuText|Protected]"},
      {"localNetworkLine", "TrayMenuText", "Local Network: %1",
       [] { return TrayMenuText::localNetworkLine(a1); }, "[TrayMenuText|Local Network: A%2]"},
      {"location", "TrayMenuText", "Location: %1", [] { return TrayMenuText::location(a1); },
       "[TrayMenuText|Location: A%2]"},
      {"locationWithDetail", "TrayMenuText", "Location: %1 \u00b7 %2",
       [] { return TrayMenuText::locationWithDetail(a1, a2); },
       "[TrayMenuText|Location: A%2 \u00b7 B]"},
      T0(lockdown, "Lockdown"),
      T0(lockdownUnavailable, "Lockdown unavailable"),
      T0(logDirectory, "log directory"),
      T0(loggedOut, "Logged out"),
      T0(loggingOut, "Velto: logging out..."),
      {"missing", "TrayMenuText", "missing %1", [] { return TrayMenuText::missing(a1); },
       "[TrayMenuText|missing A%2]"},
      T0(modeOperationFailed, "mode operation failed"),
      {"modeLine", "NavigationSidebar", "Mode", [] { return TrayMenuText::modeLine(a1); },
       "[NavigationSidebar|Mode]: A%2"},
      {"mode", "NavigationSidebar", "Mode", [] { return TrayMenuText::mode(); },
       "[NavigationSidebar|Mode]"},
      T0(modeUpdated, "Mode updated"),
      T0(noCachedNodes, "No cached nodes"),
      T0(noNodes, "No nodes"),
      T0(nodesNotLoaded, "Nodes not loaded"),
      T0(none, "None"),
      T0(off, "Off"),
      T0(on, "On"),
      T0(operationFailed, "operation failed"),
      T0(appName, "Velto"),
      T0(statusDaemonUnavailable, "Velto: daemon unavailable"),
      T0(veltoProxyGlobal, "Velto Proxy: Global"),
      {"veltoProxySplit", "TrayMenuText", "Velto Proxy: Split (%1)",
       [] { return TrayMenuText::veltoProxySplit(a1); }, "[TrayMenuText|Velto Proxy: Split (A%2)]"},
      {"statusLine", "TrayMenuText", "Velto: %1", [] { return TrayMenuText::statusLine(a1); },
       "[TrayMenuText|Velto: A%2]"},
      T0(tooltipDaemonUnavailable, "Velto - daemon unavailable"),
      {"doesNotExist", "TrayMenuText", "%1 does not exist: %2",
       [] { return TrayMenuText::doesNotExist(a1, a2); }, "[TrayMenuText|A%2 does not exist: B]"},
      T0(proxy, "Proxy"),
      T0(ready, "ready"),
      T0(refreshingNodes, "Refreshing nodes..."),
      {"regions", "TrayMenuText", "regions %1 %2", [] { return TrayMenuText::regions(a1, a2); },
       "[TrayMenuText|regions A%2 B]"},
      {"regionsUse", "TrayMenuText", "Regions use %1: %2",
       [] { return TrayMenuText::regionsUse(a1, a2); }, "[TrayMenuText|Regions use A%2: B]"},
      T0(switchingVeltoVPNSplit, "Velto: switching VeltoVPN split..."),
      T0(switchingToAutomatic, "Velto: switching to Automatic..."),
      T0(switchingToVeltoProxy, "Velto: switching to Velto Proxy..."),
      T0(switchingToVeltoProxySplit, "Velto: switching to Velto Proxy Split..."),
      T0(switchingToVeltoVPN, "Velto: switching to VeltoVPN..."),
      T0(switchingToWireGuard, "Velto: switching to WireGuard..."),
      {"systemProxySetTo", "TrayMenuText", "System proxy set to %1",
       [] { return TrayMenuText::systemProxySetTo(a1); }, "[TrayMenuText|System proxy set to A%2]"},
      {"systemProxyLine", "TrayMenuText", "System Proxy: %1",
       [] { return TrayMenuText::systemProxyLine(a1); }, "[TrayMenuText|System Proxy: A%2]"},
      T0(tunnel, "Tunnel"),
      T0(updated, "Updated"),
      T0(updatingLocalNetworkRouting, "Velto: updating local network routing..."),
      T0(updatingVeltoProxyGFWList, "Velto: updating Velto Proxy GFWList..."),
      T0(updatingVeltoProxyRegions, "Velto: updating Velto Proxy regions..."),
      T0(updatingVeltoProxySplit, "Velto: updating Velto Proxy Split..."),
      T0(updatingVeltoVPNCustomRules, "Velto: updating VeltoVPN custom rules..."),
      T0(updatingVeltoVPNGFWList, "Velto: updating VeltoVPN GFWList..."),
      T0(updatingVeltoVPNRegions, "Velto: updating VeltoVPN regions..."),
      T0(updatingVeltoVPNSplit, "Velto: updating VeltoVPN split..."),
      T0(updatingSystemProxy, "Velto: updating system proxy..."),
  };
  return all;
}

// A wrong source or context shows in one of two ways: a pair the table lacks comes back without
// brackets, and a pair that belongs to another row comes back with that row's words in them.
TEST(TrayMenuText, EverySourceTextUnderItsContext) {
  TableTranslator translator;
  // The first pass registers the pairs of all rows before a single function is called, so a
  // function that picks another row's text is answered with that text and the failure names what
  // it used.
  for (const Row& r : rows()) {
    translator.known.insert(QString::fromUtf8(r.context) + '|' + QString::fromUtf8(r.source));
  }
  // Asserted, because without the translator nearly every row would fail for the same reason.
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  for (const Row& r : rows()) {
    EXPECT_EQ(r.call(), QString::fromUtf8(r.expected)) << r.name;
  }
  // Must come before the checks below, which expect plain English from the same functions.
  QCoreApplication::removeTranslator(&translator);
  // Untranslated, the arguments fill the English source texts.
  EXPECT_EQ(TrayMenuText::locationWithDetail("A%2", "B"), QString::fromUtf8("Location: A%2 · B"));
  // Compared without brackets: with no translator installed the source text itself serves as the
  // pattern.
  EXPECT_EQ(TrayMenuText::couldNotOpen("x", "y"), "could not open x: y");
  EXPECT_EQ(TrayMenuText::locationsMenuEntry(), "Locations...");
}

// No translator is installed here, so results are the English words. The four functions treat case
// and blanks differently, and the table fixes each one's handling, so giving them a common
// clean-up step would change results.
TEST(TrayMenuText, Choices) {
  struct Case {
    // One signature for all four functions lets a single table and loop serve them; the name
    // beside it is for the failure message.
    std::function<QString(const QString&)> fn;
    const char* name;
    const char* input;
    const char* expected;
  };
  // Case is ignored but blanks are not: "DIRECT" gives "Direct", while " tunnel" matches nothing.
  // An unknown route such as "bypass" is returned as it came.
  const auto route = [](const QString& s) { return TrayMenuText::routeName(s); };
  // Blanks are trimmed and case is ignored for known states, so "  Connected " gives "connected".
  // An unknown state is trimmed but keeps its case, as " Degraded " gives "Degraded", and an empty
  // one reads "ready".
  const auto state = [](const QString& s) { return TrayMenuText::runtimeStateName(s); };
  // The match is exact: "on" gives "On", but "ON" and " on" fall through to "Off". Both "lock" and
  // "lock-on" read "Lock".
  const auto proxy = [](const QString& s) { return TrayMenuText::systemProxyPreferenceName(s); };
  // Exact as well: "protected" is matched in lower case, and "Protected" or an empty string falls
  // back to "Direct".
  const auto local = [](const QString& s) { return TrayMenuText::localNetworkModeName(s); };
  const Case cases[] = {
      {route, "routeName", "tunnel", "Tunnel"},
      {route, "routeName", "DIRECT", "Direct"},
      {route, "routeName", "Proxy", "Proxy"},
      {route, "routeName", "bypass", "bypass"},
      {route, "routeName", " tunnel", " tunnel"},
      {state, "runtimeStateName", "  Connected ", "connected"},
      {state, "runtimeStateName", "DISCONNECTING", "disconnecting"},
      {state, "runtimeStateName", "Degraded", "Degraded"},
      {state, "runtimeStateName", " Degraded ", "Degraded"},
      {state, "runtimeStateName", "", "ready"},
      {state, "runtimeStateName", " Ready", "ready"},
      {proxy, "systemProxyPreferenceName", "lock-on", "Lock"},
      {proxy, "systemProxyPreferenceName", "lock", "Lock"},
      {proxy, "systemProxyPreferenceName", "on", "On"},
      {proxy, "systemProxyPreferenceName", "ON", "Off"},
      {proxy, "systemProxyPreferenceName", " on", "Off"},
      {local, "localNetworkModeName", "protected", "Protected"},
      {local, "localNetworkModeName", "Protected", "Direct"},
      {local, "localNetworkModeName", "direct", "Direct"},
      {local, "localNetworkModeName", "", "Direct"},
  };
  for (const Case& c : cases) {
    // The input is printed in quotes on failure, so leading and trailing blanks can be seen.
    EXPECT_EQ(c.fn(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
        << c.name << "(\"" << c.input << "\")";
  }
}

// Checks that the words chosen from an input pass through the catalogue too. A function that
// returned its literal directly would satisfy the English table above and fail here.
TEST(TrayMenuText, ChoicesAreTranslated) {
  TableTranslator translator;
  // These are the source texts in the case in which they are looked up: lower case for the runtime
  // states, capitalised for the others.
  for (const char* s : {"connected", "disconnected", "connecting", "disconnecting", "ready",
                        "Tunnel", "Lock", "Direct"}) {
    translator.known.insert(QStringLiteral("TrayMenuText|") + s);
  }
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  // The input is reduced to the known word before the lookup. " Connecting" itself is not in the
  // table, so brackets in the result mean that "connecting" was the text translated.
  EXPECT_EQ(TrayMenuText::runtimeStateName(" Connecting"), "[TrayMenuText|connecting]");
  EXPECT_EQ(TrayMenuText::runtimeStateName(""), "[TrayMenuText|ready]");
  EXPECT_EQ(TrayMenuText::routeName("tunnel"), "[TrayMenuText|Tunnel]");
  EXPECT_EQ(TrayMenuText::systemProxyPreferenceName("lock-on"), "[TrayMenuText|Lock]");
  // The fallback for an empty mode is translated like an explicit choice.
  EXPECT_EQ(TrayMenuText::localNetworkModeName(""), "[TrayMenuText|Direct]");
  QCoreApplication::removeTranslator(&translator);
}

}  // namespace
}  // namespace velto::gui
