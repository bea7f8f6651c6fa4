// The tray through its menu objects: the entries at construction, the mode entries' truth table,
// how a runtime is shown, the activation reasons, the menu-open deferral, the status poll, and
// the mode, kill-switch and log requests. The tray's worker is the recording one, on the GUI
// thread; its answers are the test's.
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QPushButton>
#include <QSignalSpy>

#include "gui/modes/kill_switch_confirm.h"
#include "shell_fixture.h"
#include "tray_peer.h"
#include "url_recorder.h"

namespace velto::gui {
namespace {

using S = DaemonServiceRecovery;

// The members are declared in the order they depend on each other: the tray takes pointers to the
// state and the worker, so both are built before it and destroyed after it, and the peer comes
// last.
class GuiTray : public ::testing::Test {
 protected:
  GuiTray() : tray_(&state_, &worker_, nullptr, nullptr), peer_(tray_) {}

  // Signed with the id the tray holds at this moment, so a status request has to be made before
  // this call.
  void answerStatus(const RuntimeInfo& runtime) {
    emit worker_.statusFinished(peer_.statusRequestId(), runtime, QString(), S::None, false);
  }
  // The service state and noReply are separate inputs: the same state can come with or without a
  // reply, and the tray treats the two differently.
  void failStatus(S::State state, bool noReply, const QString& error = "down") {
    emit worker_.statusFinished(peer_.statusRequestId(), RuntimeInfo{}, error, state, noReply);
  }
  // Events are processed first, so calls still queued for the worker are recorded before they are
  // counted. The count runs from the start of the test or the last clear().
  size_t callCount(const QString& slot) {
    QCoreApplication::processEvents();
    return worker_.callsOf(slot).size();
  }
  // Needs at least one recorded call of that slot, since back() on an empty list is undefined.
  WorkerCall lastCall(const QString& slot) {
    QCoreApplication::processEvents();
    return worker_.callsOf(slot).back();
  }
  // A signed-in runtime with a valid mode, so a test that needs usable mode entries only has to
  // choose transport and policy.
  static RuntimeInfo runtimeWithMode(const QString& transport, const QString& policy = {}) {
    RuntimeInfo r = shelltest::validRuntime();
    r.authState = "logged_in";
    r.mode.valid = true;
    r.mode.transport = transport;
    r.mode.policy = policy;
    return r;
  }

  shelltest::UserFolders folders_;
  AppState state_;
  RecordingWorker worker_{"request"};
  VeltoTrayApp tray_;
  VeltoTrayAppTestPeer peer_;
};

// Walks the real menu in order and compares text, kind and enabled flag row by row, so a moved,
// added or missing entry fails here. No runtime has been set, which is why the mode entries are
// all disabled.
TEST_F(GuiTray, TheMenuAtConstruction) {
  struct Row {
    QString text;
    char kind;  // p plain, h header, c checkable, s submenu, S submenu whose entry is checkable
    bool enabled;
  };
  // The submenu titles of System Proxy and Local Network carry the value from the first
  // refresh of the mode entries, which the builder runs before the Kill Switch entry.
  const std::vector<Row> want = {
      {"Velto: starting...", 'p', false},
      {"Daemon: checking...", 'p', false},
      {"Open Velto...", 'p', true},
      {"Connect", 'p', true},
      {"Disconnect", 'p', true},
      {"Node / Location", 's', true},
      {"[ Mode ]", 'h', false},
      {"Automatic", 'c', false},
      {"WireGuard", 'c', false},
      {"[ Mode: VeltoVPN ]", 'h', false},
      {"Global", 'c', false},
      {"Split", 'c', false},
      {"Split Options", 'S', false},
      {"[ Mode: Velto Proxy ]", 'h', false},
      {"Global", 'c', false},
      {"Split", 'c', false},
      {"Split Options", 'S', false},
      {"System Proxy: Off", 's', false},
      {"[ LAN Access ]", 'h', false},
      {"Local Network: Direct", 's', false},
      {"Kill Switch", 'c', false},
      {"Refresh Status", 'p', true},
      {"Open Logs", 'p', true},
      {"Account: checking...", 'p', false},
      {"Logout", 'p', false},
      {"Quit", 'p', true},
  };
  std::vector<Row> got;
  for (QAction* a : tray_.menu()->actions()) {
    // Separators carry no text to compare, so the row numbers in failure messages count entries
    // only.
    if (a->isSeparator()) continue;
    char kind = 'p';
    // The submenu test comes first: Split Options has a submenu and is checkable too, and would
    // otherwise be taken for a plain checkable entry.
    if (a->menu() != nullptr) {
      kind = a->isCheckable() ? 'S' : 's';
    } else if (a->isCheckable()) {
      kind = 'c';
    } else if (a->text().startsWith("[ ")) {
      // A header differs from other plain entries only by its bracketed text, so the bold font is
      // checked here rather than in the table.
      kind = 'h';
      EXPECT_EQ(a->font().weight(), QFont::Bold) << a->text().toStdString();
    }
    got.push_back({a->text(), kind, a->isEnabled()});
  }
  // Stops the test on a wrong count, because the loop below indexes got by the 26 rows of want.
  ASSERT_EQ(got.size(), 26u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << "row " << i + 1;
    EXPECT_EQ(got[i].kind, want[i].kind) << "row " << i + 1;
    EXPECT_EQ(got[i].enabled, want[i].enabled) << "row " << i + 1;
  }
  // The submenus' entries, and the node submenu's header lines with its placeholder.
  QStringList options;
  for (QAction* a : peer_.veltoOptionsMenu()->actions()) options << a->text();
  // The entry at index 2 falls between the two slices and is not compared.
  EXPECT_EQ(options.mid(0, 2), (QStringList{"Default: Tunnel", "Default: Direct"}));
  EXPECT_EQ(options.mid(3), (QStringList{"GFWList -> Tunnel", "Custom Split Rules"}));
  QStringList node;
  for (QAction* a : peer_.nodeMenu()->actions()) node << (a->isSeparator() ? "-" : a->text());
  // Guards the index 3 used below. The first line's text is not compared.
  ASSERT_EQ(node.size(), 4);
  EXPECT_EQ(node.mid(1), (QStringList{"Refresh Nodes", "-", "Loading nodes..."}));
  EXPECT_FALSE(peer_.nodeMenu()->actions()[3]->isEnabled());
  EXPECT_EQ(peer_.text("spOff"), "Off");
  EXPECT_EQ(peer_.text("lnProtected"), "Protected");
}

// Each row sets a runtime, a kill switch state and the two locks, then reads all the mode entries
// back as one string of flags and one list of checked names. A single mismatch shows the whole
// row, which makes a wrong rule easy to recognise.
TEST_F(GuiTray, TheModeEntriesTruthTable) {
  // Enabled flags, in this order, then the entries that are checked.
  const std::vector<std::string> order = {
      "automatic", "wireguard",   "veltoGlobal", "veltoSplit",   "veltoOptions", "veltoTunnel",
      "veltoDirect", "veltoRegions", "veltoGFWList", "veltoRules", "proxyGlobal",  "proxySplit",
      "proxyOptions", "proxyProxy", "proxyDirect", "proxyRegions", "proxyGFWList", "systemProxy",
      "spOff",       "spOn",        "spLock",      "localNetwork", "lnDirect",     "lnProtected"};
  // Every checkable entry, the Split Options submenus' own entries and their insides included.
  const std::vector<std::string> checkedSet = {
      "automatic",   "wireguard",    "veltoGlobal", "veltoSplit",   "veltoOptions",
      "veltoTunnel", "veltoDirect",  "veltoGFWList", "veltoRules",  "proxyGlobal",
      "proxySplit",  "proxyOptions", "proxyProxy",  "proxyDirect",  "proxyGFWList",
      "spOff",       "spOn",         "spLock",      "lnDirect",     "lnProtected"};
  // A split profile: its default route, GFW list and custom rules.
  const auto profile = [](const QString& route, bool gfwList, bool customRules) {
    return SplitProfileInfo{
        .present = true, .defaultRoute = route, .gfwList = gfwList, .customRules = customRules};
  };
  // The split options with no profile of their own: VeltoVPN's tunnels by default with the GFW
  // list and the custom rules, the proxy's proxies by default.
  const std::vector<std::string> veltoDefaults = {"veltoTunnel", "veltoGFWList", "veltoRules"};
  // Joins three lists in the given order. The result is compared with names collected in
  // checkedSet order, so the pieces have to be passed in that order too. The head is a copy, so
  // veltoDefaults stays unchanged.
  const auto with = [](std::vector<std::string> head, const std::vector<std::string>& middle,
                       const std::vector<std::string>& tail) {
    head.insert(head.end(), middle.begin(), middle.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  KillSwitchInfo off{.valid = true, .enabled = false, .mode = "off"};
  KillSwitchInfo on{.valid = true, .enabled = true, .mode = "on"};
  // Enabled like the plain "on" state; only the mode and the guard tell lockdown from it.
  KillSwitchInfo lockdown{.valid = true, .enabled = true, .mode = "lockdown", .guard = "armed"};
  struct Row {
    const char* what;
    QString transport, policy, systemProxy, localNetwork;
    KillSwitchInfo ks;
    // Three separate reasons for locking the entries: the daemon cannot be used, a mode operation
    // runs, or the mode was not valid. Each gets a row in which it alone disables all 24.
    bool usable, busy, modeValid;
    std::string enabled;
    std::vector<std::string> checked;
    QString systemProxyTitle;
    // The mode's VeltoVPN split profile, its last one, and its proxy split profile.
    SplitProfileInfo split, lastVeltoSplit, proxySplit;
  };
  // One letter for each name in order. The rows split the 24 into groups of 10 for Automatic,
  // WireGuard and VeltoVPN, 7 for the proxy, 4 for the system proxy and 3 for the local network.
  const std::string all = std::string(24, 'E');
  const std::string none = std::string(24, '-');
  // With the kill switch on, the 7 proxy and 4 system proxy flags go off. Lockdown also takes
  // VeltoVPN split with its options, and in "E-E" the Direct choice, leaving the Local Network
  // submenu and Protected. " LOCK-ON " has to read as Lock despite its spaces and capitals, and
  // "auto" as Off. Rows that end at the title use default split profiles.
  const Row rows[] = {
      // VeltoVPN's options show its last split profile while another mode is active.
      {"automatic, kill switch off", "auto", "", "off", "protected", off, true, false, true,
       "EEEEEEEEEE" "EE-----" "EEEE" "EEE",
       {"automatic", "veltoDirect", "veltoRules", "proxyProxy", "spOff", "lnProtected"},
       "System Proxy: Off", {}, profile("direct", false, true)},
      {"proxy split", "proxy", "split", " LOCK-ON ", "direct", off, true, false, true, all,
       with(veltoDefaults, {"proxySplit", "proxyOptions", "proxyDirect", "proxyGFWList"},
            {"spLock", "lnDirect"}),
       "System Proxy: Lock", {}, {}, profile("direct", true, false)},
      {"proxy split, kill switch on", "proxy", "split", "on", "protected", on, true, false, true,
       "EEEEEEEEEE" "-------" "----" "EEE",
       with(veltoDefaults, {"proxySplit", "proxyOptions", "proxyProxy"}, {"spOn", "lnProtected"}),
       "System Proxy: On"},
      {"VeltoVPN global in lockdown", "veltovpn", "", "auto", "direct", lockdown, true, false,
       true, "EEE-------" "-------" "----" "E-E",
       with({"veltoGlobal"}, veltoDefaults, {"proxyProxy", "spOff", "lnDirect"}),
       "System Proxy: Off"},
      {"wireguard, daemon not usable", "wireguard", "", "off", "protected", off, false, false,
       true, none, with({"wireguard"}, veltoDefaults, {"proxyProxy", "spOff", "lnProtected"}),
       "System Proxy: Off"},
      {"VeltoVPN split, an operation runs", "veltovpn", "split", "off", "protected", off, true,
       true, true, none,
       {"veltoSplit", "veltoOptions", "veltoDirect", "veltoGFWList", "proxyProxy", "spOff",
        "lnProtected"},
       "System Proxy: Off", profile("direct", true, false)},
      {"mode not valid", "auto", "", "off", "protected", off, true, false, false, none,
       with({"automatic"}, veltoDefaults, {"proxyProxy", "spOff", "lnProtected"}),
       "System Proxy: Off"},
  };
  for (const Row& r : rows) {
    RuntimeInfo runtime = runtimeWithMode(r.transport, r.policy);
    // Overrides the true set by runtimeWithMode(), for the row that tests an invalid mode.
    runtime.mode.valid = r.modeValid;
    runtime.mode.systemProxy = r.systemProxy;
    runtime.mode.localNetwork = r.localNetwork;
    runtime.mode.splitProfile = r.split;
    runtime.mode.lastVeltoVPNSplitProfile = r.lastVeltoSplit;
    runtime.mode.proxySplitProfile = r.proxySplit;
    // A proxy split whose profile sends everything through the proxy reads as global.
    if (r.transport == "proxy") runtime.mode.lastProxyPolicy = "split";
    // All rows share one tray, so the locks of the row before are lifted first. Without this the
    // unusable daemon of the WireGuard row would still disable everything in the next one.
    tray_.setDaemonUsable(true, QString());
    peer_.setBusy(false);
    state_.setKillSwitch(r.ks);
    state_.setRuntime(runtime);
    // Comes after the runtime, so the row shows that losing the daemon takes the enabled flags but
    // keeps the check marks: "wireguard" stays checked while all flags are '-'.
    if (!r.usable) tray_.setDaemonUsable(false, QString());
    peer_.setBusy(r.busy);
    // setBusy() changes only the flag, so the entries have to be recomputed before they are read.
    peer_.refreshModeEntries();
    std::string enabled;
    std::vector<std::string> checked;
    for (const std::string& name : order) enabled += peer_.entry(name)->isEnabled() ? 'E' : '-';
    // The names are collected in checkedSet order, not in the order of the menu, and the expected
    // lists are written to match.
    for (const std::string& name : checkedSet) {
      if (peer_.entry(name)->isChecked()) checked.push_back(name);
    }
    EXPECT_EQ(enabled, r.enabled) << r.what;
    EXPECT_EQ(checked, r.checked) << r.what;
    EXPECT_EQ(peer_.text("systemProxy"), r.systemProxyTitle) << r.what;
  }
}

// Sets one runtime, user or kill switch after another and reads the lines they produce. The steps
// build on each other: the user is set while the retrying runtime is still in force.
TEST_F(GuiTray, HowARuntimeIsShown) {
  RuntimeInfo connected = shelltest::validRuntime("101");
  connected.lastError = "route & DNS failed";
  state_.setRuntime(connected);
  EXPECT_EQ(peer_.text("status"), "Velto: connected");
  EXPECT_EQ(peer_.text("daemon"), "Error: route && DNS failed");  // shows one '&'
  EXPECT_TRUE(peer_.entry("disconnect")->isEnabled());
  // Connect and Disconnect exclude each other here: a connected runtime leaves only Disconnect
  // enabled.
  EXPECT_FALSE(peer_.entry("connect")->isEnabled());
  EXPECT_EQ(peer_.text("account"), "Account: Login Required");
  EXPECT_TRUE(peer_.entry("account")->isEnabled());

  RuntimeInfo retrying = shelltest::validRuntime();
  // The auto-connect state alone is enough for "connecting..." and for Cancel, with no operation
  // started from the tray.
  retrying.autoConnectState = "retrying";
  retrying.authState = "cached";
  state_.setRuntime(retrying);
  EXPECT_EQ(peer_.text("status"), "Velto: connecting...");
  EXPECT_EQ(peer_.text("connect"), "Cancel");
  EXPECT_TRUE(peer_.entry("connect")->isEnabled());
  EXPECT_EQ(peer_.text("account"), "Account: cached");
  // A valid user's email takes the place of the authentication state "cached" in the account line,
  // with its & doubled.
  state_.setUser(UserInfo{.valid = true, .email = "a&b@velto.test"});
  EXPECT_EQ(peer_.text("account"), "Account: a&&b@velto.test");

  // The same lockdown with two guards: "failed" adds "unavailable" to the title, "active" does
  // not. The entry is checked because the switch is enabled, yet cannot be clicked.
  state_.setKillSwitch(
      KillSwitchInfo{.valid = true, .enabled = true, .mode = "lockdown", .guard = "failed"});
  EXPECT_EQ(peer_.text("killSwitch"), "Kill Switch: Lockdown unavailable");
  EXPECT_TRUE(peer_.entry("killSwitch")->isChecked());
  EXPECT_FALSE(peer_.entry("killSwitch")->isEnabled());
  state_.setKillSwitch(
      KillSwitchInfo{.valid = true, .enabled = true, .mode = "lockdown", .guard = "active"});
  EXPECT_EQ(peer_.text("killSwitch"), "Kill Switch: Lockdown");
}

// Trigger and DoubleClick each ask for the window, giving 2; the other three reasons must leave
// that count as it is.
TEST_F(GuiTray, ClicksOpenTheWindowARightClickDoesNot) {
  QSignalSpy open(&tray_, &ShellTray::openVeltoRequested);
  peer_.activate(QSystemTrayIcon::Trigger);
  peer_.activate(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(open.size(), 2);
  peer_.activate(QSystemTrayIcon::Context);
  peer_.activate(QSystemTrayIcon::MiddleClick);
  peer_.activate(QSystemTrayIcon::Unknown);
  EXPECT_EQ(open.size(), 2);
}

// While any of the tray's menus is showing, its texts must not change under the pointer. The test
// covers a normal close, a submenu that outlives the main menu, and a daemon failure that arrives
// meanwhile.
TEST_F(GuiTray, AChangeWhileTheMenuIsOpenWaitsUntilEverythingClosed) {
  state_.setRuntime(shelltest::validRuntime());
  ASSERT_EQ(peer_.text("status"), "Velto: running");
  // Delivers only the queued calls addressed to the tray. A call queued while one pass runs waits
  // for the next pass, so n passes follow a chain of n queued calls.
  const auto hops = [&](int n) {
    for (int i = 0; i < n; ++i) QCoreApplication::sendPostedEvents(&tray_, QEvent::MetaCall);
  };
  // popup() returns at once, unlike exec(), so the test can go on while the menu is open.
  tray_.menu()->popup(QPoint(10, 10));
  ASSERT_TRUE(peer_.menuOpen());
  state_.setRuntime(shelltest::validRuntime("101"));
  EXPECT_EQ(peer_.text("status"), "Velto: running");
  tray_.menu()->hide();
  hops(2);
  // Two passes after the hide the old text must still stand; the third one applies the new
  // runtime.
  EXPECT_EQ(peer_.text("status"), "Velto: running");
  hops(1);
  EXPECT_EQ(peer_.text("status"), "Velto: connected");
  EXPECT_FALSE(peer_.menuOpen());

  // A submenu still showing: the 250 ms re-check applies it once everything has closed.
  tray_.menu()->popup(QPoint(10, 10));
  // Opened on its own, so it stays visible when the main menu is hidden.
  peer_.veltoOptionsMenu()->popup(QPoint(200, 10));
  state_.setRuntime(shelltest::validRuntime());
  tray_.menu()->hide();
  hops(3);
  EXPECT_EQ(peer_.text("status"), "Velto: connected");
  // The three passes that were enough before now end in an active timer, because a submenu is
  // still visible.
  ASSERT_TRUE(peer_.timer(kTrayMenuReleaseTimerName)->isActive());
  peer_.fire(kTrayMenuReleaseTimerName);
  EXPECT_EQ(peer_.text("status"), "Velto: connected");
  // fire() stopped the timer, so being active again means that the handler found the submenu open
  // and scheduled another look.
  EXPECT_TRUE(peer_.timer(kTrayMenuReleaseTimerName)->isActive());
  peer_.veltoOptionsMenu()->hide();
  // With everything hidden, this check applies the runtime that was set while the menus were open.
  peer_.fire(kTrayMenuReleaseTimerName);
  EXPECT_EQ(peer_.text("status"), "Velto: running");

  // The daemon going away while the menu is open is shown after it closes.
  tray_.menu()->popup(QPoint(10, 10));
  EXPECT_FALSE(tray_.handleStatusUnavailable(S::Stopped, "pipe closed", false));
  // The failure is held back like a runtime change, so the open menu keeps "running".
  EXPECT_EQ(peer_.text("status"), "Velto: running");
  tray_.menu()->hide();
  hops(3);
  EXPECT_EQ(peer_.text("status"), "Velto: daemon unavailable");
  EXPECT_EQ(peer_.text("account"), "Account: unavailable");
}

// Successful answers give 3000 ms when connected or auto-connecting and 8000 ms when idle.
// Failures give 1000 ms while the service is on its way up or down, and 10000 ms when it is
// stopped or paused.
TEST_F(GuiTray, PollIntervalsByState) {
  RuntimeInfo autoConnecting = shelltest::validRuntime();
  autoConnecting.autoConnectState = "connecting";
  struct Case {
    const char* what;
    RuntimeInfo runtime;
    int interval;
  };
  const Case cases[] = {{"connected", shelltest::validRuntime("101"), 3000},
                        {"auto-connecting", autoConnecting, 3000},
                        {"idle", shelltest::validRuntime(), 8000}};
  for (const Case& c : cases) {
    // A new request for each case, so the answer is for the latest id.
    peer_.fetchStatus(false, true);
    answerStatus(c.runtime);
    EXPECT_EQ(peer_.statusInterval(), c.interval) << c.what;
  }
  // The element type is deduced from the first element alone, so that one has to spell out
  // std::pair; the bare braces after it convert to it.
  for (auto [state, interval] : {std::pair{S::Starting, 1000}, {S::Restarting, 1000},
                                 {S::StopPending, 1000}, {S::Stopped, 10000}, {S::Paused, 10000}}) {
    peer_.fetchStatus(false, true);
    failStatus(state, false);
    EXPECT_EQ(peer_.statusInterval(), interval) << state;
  }
}

// One missing reply on a connected runtime is not shown, since the next poll may succeed; a second
// in a row is. A stopped service gets no such grace.
TEST_F(GuiTray, TheQuietRetryOfAConnectedRuntime) {
  for (S::State quiet : {S::None, S::RunningUnresponsive, S::Running, S::Unknown}) {
    // A tray for each state, so the pending retry of one round cannot count as the first failure
    // of the next. They share the fixture's worker and state, so the request id has to be read
    // from the local peer.
    VeltoTrayApp tray(&state_, &worker_, nullptr, nullptr);
    VeltoTrayAppTestPeer peer(tray);
    // state_ still holds the connected runtime of the previous round. Clearing it first makes the
    // connected runtime arrive as a change for the new tray.
    state_.setRuntime(RuntimeInfo{});
    state_.setRuntime(shelltest::validRuntime("101"));
    QSignalSpy unavailable(&tray, &ShellTray::runtimeStatusUnavailable);
    peer.fetchStatus(false, true);
    // The first missing reply: the retry is marked, the text stays "connected", the poll keeps its
    // 3000 ms and no signal goes out.
    emit worker_.statusFinished(peer.statusRequestId(), RuntimeInfo{}, "no reply", quiet, true);
    EXPECT_TRUE(peer.statusRetryPending()) << quiet;
    EXPECT_EQ(peer.text("status"), "Velto: connected") << quiet;
    EXPECT_EQ(peer.statusInterval(), 3000) << quiet;
    EXPECT_EQ(unavailable.size(), 0) << quiet;
    // Runs the scheduled poll now instead of after 3 seconds. The id is read again below because
    // the second failure must answer this poll.
    peer.fire(kTrayStatusTimerName);
    emit worker_.statusFinished(peer.statusRequestId(), RuntimeInfo{}, "no reply", quiet, true);
    EXPECT_EQ(peer.text("status"), "Velto: daemon unavailable") << quiet;
    EXPECT_EQ(peer.text("daemon"), "no reply") << quiet;
    // Two failures but one signal, as the first was kept quiet.
    EXPECT_EQ(unavailable.size(), 1) << quiet;
  }
  // Stopped: at once.
  VeltoTrayApp tray(&state_, &worker_, nullptr, nullptr);
  VeltoTrayAppTestPeer peer(tray);
  state_.setRuntime(RuntimeInfo{});
  state_.setRuntime(shelltest::validRuntime("101"));
  peer.fetchStatus(false, true);
  // noReply is true here as well, so it is the Stopped state that rules out the retry. The empty
  // error text is replaced by "daemon unavailable" in the second line.
  emit worker_.statusFinished(peer.statusRequestId(), RuntimeInfo{}, "", S::Stopped, true);
  EXPECT_EQ(peer.text("status"), "Velto: daemon unavailable");
  EXPECT_EQ(peer.text("daemon"), "daemon unavailable");
}

// The same signed-in answer is given after two kinds of refresh; only the request that came with
// refreshStatusAndKillSwitch() goes on to ask for the user.
TEST_F(GuiTray, TheUserRequestFollowsAStatusOnlyWhenAsked) {
  RuntimeInfo signedIn = shelltest::validRuntime();
  signedIn.authState = "logged_in";
  tray_.refreshStatusAndKillSwitch();
  answerStatus(signedIn);
  EXPECT_EQ(callCount("fetchUser"), 1u);
  EXPECT_EQ(callCount("fetchKillSwitch"), 1u);
  tray_.refreshStatusNow();
  answerStatus(signedIn);
  // Still 1: refreshStatusNow() asks for the status alone, though the account is signed in.
  EXPECT_EQ(callCount("fetchUser"), 1u);
  // An unauthorized user answer asks for the status again and leaves the account line.
  const QString account = peer_.text("account");
  // Taken before the answer, so the check below sees exactly one additional request, whatever was
  // sent earlier.
  const size_t statuses = callCount("fetchStatus");
  emit worker_.userFinished(worker_.callsOf("fetchUser")[0].id,
                            UserInfo{.unauthorized = true}, "unauthorized");
  EXPECT_EQ(callCount("fetchStatus"), statuses + 1);
  EXPECT_EQ(peer_.text("account"), account);
}

// A cancel may only act on a runtime known to be current. readyForAutoConnectCancel() returns true
// when it is; otherwise it sees to a refresh and returns false, so the caller has to try again
// after the answer.
TEST_F(GuiTray, AnAutoConnectCancelWaitsForACurrentStatus) {
  EXPECT_TRUE(tray_.readyForAutoConnectCancel());
  // Being ready costs nothing: no status was requested.
  EXPECT_EQ(callCount("fetchStatus"), 0u);
  // A quiet retry is pending: the tray asks for the status and the kill switch instead.
  state_.setRuntime(shelltest::validRuntime("101"));
  peer_.fetchStatus(false, true);
  // Running without a reply on a connected runtime is the case that leaves a quiet retry pending.
  failStatus(S::Running, true);
  ASSERT_TRUE(peer_.statusRetryPending());
  EXPECT_FALSE(tray_.readyForAutoConnectCancel());
  // Two in all: the peer's own request above and the one the tray has just made.
  EXPECT_EQ(callCount("fetchStatus"), 2u);
  EXPECT_EQ(callCount("fetchKillSwitch"), 1u);
  // With that status outstanding: still not, and no second request.
  EXPECT_FALSE(tray_.readyForAutoConnectCancel());
  EXPECT_EQ(callCount("fetchStatus"), 2u);
  answerStatus(shelltest::validRuntime());
  // A good answer ends both the retry and the wait.
  EXPECT_TRUE(tray_.readyForAutoConnectCancel());
}

// Two states in which the tray must not poll: first a running service recovery, then a daemon
// declared unusable. In both the poll timer has to be stopped, which statusInterval() reports as
// -1.
TEST_F(GuiTray, DuringARecoveryAndWhileTheDaemonIsNotUsable) {
  state_.setRuntime(shelltest::validRuntime());
  const QString before = peer_.text("status");
  peer_.fetchStatus(false, true);
  // Kept so that an answer to a request from before the recovery can be delivered in the middle of
  // it.
  const quint64 outstanding = peer_.statusRequestId();
  state_.setDaemonServiceRecovery({S::Restarting, QString(), true, false});
  tray_.refreshStatusAndKillSwitch();
  // The 1 is the request made before the recovery; the refresh during it added none.
  EXPECT_EQ(callCount("fetchStatus"), 1u);
  emit worker_.statusFinished(outstanding, shelltest::validRuntime("101"), QString(), S::None,
                              false);
  // The late answer says connected, but it describes the service before its restart and so must
  // not reach the menu.
  EXPECT_EQ(peer_.text("status"), before);
  EXPECT_EQ(peer_.statusInterval(), -1);
  state_.setDaemonServiceRecovery({});
  tray_.refreshAfterServiceRecovery();
  // The first status after a recovery goes through a worker slot of its own, so it does not add to
  // the fetchStatus count.
  EXPECT_EQ(callCount("fetchStatusAfterDaemonRecovery"), 1u);
  // At least one rather than exactly one, because the count covers the whole test, including the
  // refresh made during the recovery.
  EXPECT_GE(callCount("fetchKillSwitch"), 1u);

  // Forgets the earlier calls, so the empty list at the end speaks only for the unusable daemon.
  worker_.clear();
  QSignalSpy connect(&tray_, &ShellTray::connectRuntimeRequested);
  // The reason text goes to both the status and the daemon line.
  tray_.setDaemonUsable(false, "Checking Velto service compatibility...");
  EXPECT_EQ(peer_.text("status"), "Checking Velto service compatibility...");
  EXPECT_EQ(peer_.text("daemon"), "Checking Velto service compatibility...");
  EXPECT_EQ(peer_.statusInterval(), -1);
  for (const char* name : {"connect", "disconnect", "node", "refresh", "killSwitch", "account",
                           "logout", "automatic", "lnProtected"}) {
    EXPECT_FALSE(peer_.entry(name)->isEnabled()) << name;
  }
  // Entries that do not need the daemon stay enabled, so the user can still open the window, read
  // the logs and quit.
  for (const char* name : {"open", "logs", "quit"}) {
    EXPECT_TRUE(peer_.entry(name)->isEnabled()) << name;
  }
  // Qt ignores trigger() on a disabled action, so the click must produce neither a signal nor a
  // worker call.
  peer_.entry("connect")->trigger();
  EXPECT_EQ(connect.size(), 0);
  // An unusable daemon counts as busy even though no operation was started.
  EXPECT_TRUE(tray_.isBusy());
  EXPECT_TRUE(worker_.calls().empty());
}

// Clicks each mode entry in turn on one tray and answers it before the next, since the menu is
// locked while a request runs. Each round checks the request sent, the progress text and the
// effect of the answer.
TEST_F(GuiTray, EveryModeEntrysRequest) {
  state_.setRuntime(runtimeWithMode("wireguard"));
  struct Case {
    std::string entry;
    QStringList args;  // transport, policy, region
    QString status;
  };
  const Case cases[] = {
      {"automatic", {"auto", "", ""}, "Velto: switching to Automatic..."},
      {"wireguard", {"wireguard", "", ""}, "Velto: switching to WireGuard..."},
      {"veltoGlobal", {"veltovpn", "global", ""}, "Velto: switching to VeltoVPN..."},
      {"veltoSplit", {"veltovpn", "split", ""}, "Velto: switching VeltoVPN split..."},
      {"proxyGlobal", {"proxy", "global", ""}, "Velto: switching to Velto Proxy..."},
      {"proxySplit", {"proxy", "split", ""}, "Velto: switching to Velto Proxy Split..."},
  };
  for (const Case& c : cases) {
    peer_.entry(c.entry)->trigger();
    EXPECT_EQ(peer_.text("status"), c.status) << c.entry;
    EXPECT_FALSE(peer_.entry("connect")->isEnabled()) << c.entry;  // the menu is locked
    const WorkerCall call = lastCall("setMode");
    // Automatic and WireGuard have no policy, so their second argument is empty; the third, the
    // region, is empty for all six.
    EXPECT_EQ(call.args, c.args) << c.entry;
    EXPECT_EQ(call.timeoutMs, 0) << c.entry;
    ModeInfo answer;
    answer.valid = true;
    answer.transport = c.args[0];
    emit worker_.modeFinished(call.id, answer, QString());
    EXPECT_EQ(peer_.text("daemon"), "Mode updated") << c.entry;
    // The answer's mode is written to the shared state, so readers of the state see the change
    // before the next status arrives.
    EXPECT_EQ(state_.runtime().mode.transport, c.args[0]) << c.entry;
    EXPECT_EQ(peer_.statusInterval(), 250) << c.entry;
  }
}

// Follows edits that keep the transport: split route and regions, local network, system proxy.
// Each request is answered before the next edit, because an unanswered one would leave the entries
// locked.
TEST_F(GuiTray, SplitEditsLocalNetworkAndSystemProxy) {
  RuntimeInfo split = runtimeWithMode("veltovpn", "split");
  split.mode.splitProfile = {.present = true, .defaultRoute = "proxy",
                             .directRegions = {"jp", "us"}};
  split.mode.localNetwork = "protected";
  split.mode.systemProxy = "on";
  state_.setRuntime(split);
  // Answers the latest request of a slot with the mode already in the state, so an edit is
  // confirmed without being adopted. The later steps therefore still start from the values set
  // above.
  const auto finish = [&](const char* slot, bool ok, const QString& error = {}) {
    ModeInfo answer = state_.runtime().mode;
    answer.valid = ok;
    emit worker_.modeFinished(lastCall(slot).id, answer, error);
  };
  // Tunnel to direct: the selected regions move to the list of the new route.
  peer_.entry("veltoDirect")->trigger();
  // The profile had route "proxy" with jp and us as its direct regions. With "direct" as the new
  // route in fourth place the fifth argument is empty, and "jp,us" stands in the sixth.
  EXPECT_EQ(lastCall("setMode").args,
            (QStringList{"veltovpn", "split", "", "direct", "", "jp,us", "", ""}));
  EXPECT_EQ(peer_.text("status"), "Velto: updating VeltoVPN split...");
  finish("setMode", true);
  // "None" in a Regions submenu: the split mode without regions.
  peer_.setVeltoSplitRegion(QString());
  // The route is "proxy" again because finish() answered with the unchanged profile; clearing the
  // region leaves both region lists empty.
  EXPECT_EQ(lastCall("setMode").args,
            (QStringList{"veltovpn", "split", "", "proxy", "", "", "", ""}));
  finish("setMode", false, "refused");
  // On failure the worker's error text goes to the daemon line as it is.
  EXPECT_EQ(peer_.text("daemon"), "refused");
  // The local-network choice in effect sends nothing and shows nothing.
  const QString status = peer_.text("status");
  peer_.entry("lnProtected")->trigger();
  // Local network is already "protected", so choosing it again must send nothing.
  EXPECT_EQ(callCount("setLocalNetworkPreference"), 0u);
  EXPECT_EQ(peer_.text("status"), status);
  peer_.entry("lnDirect")->trigger();
  EXPECT_EQ(lastCall("setLocalNetworkPreference").args, QStringList{"direct"});
  EXPECT_EQ(peer_.text("status"), "Velto: updating local network routing...");
  finish("setLocalNetworkPreference", true);
  // The system-proxy choice in effect is sent, and its success named.
  peer_.entry("spOn")->trigger();
  // System proxy is "on" already too, but here the choice is sent anyway, unlike the local network
  // one above.
  EXPECT_EQ(lastCall("setSystemProxyPreference").args, QStringList{"on"});
  EXPECT_EQ(peer_.text("status"), "Velto: updating system proxy...");
  finish("setSystemProxyPreference", true);
  EXPECT_EQ(peer_.text("daemon"), "System proxy set to On");
}

// Three situations decide what a click does: lockdown refuses it, the proxy transport asks first,
// and a VPN transport sends the request.
TEST_F(GuiTray, TheKillSwitchEntry) {
  // In lockdown the entry is disabled, and turning it off anyway sends nothing.
  state_.setRuntime(runtimeWithMode("wireguard"));
  state_.setKillSwitch(KillSwitchInfo{.valid = true, .enabled = true, .mode = "lockdown",
                                      .guard = "active"});
  EXPECT_FALSE(peer_.entry("killSwitch")->isEnabled());
  // Calls the slot by name, past the disabled entry, to show that the slot itself refuses to leave
  // lockdown.
  QMetaObject::invokeMethod(&tray_, "setKillSwitchEnabled", Q_ARG(bool, false));
  EXPECT_EQ(callCount("setKillSwitchEnabled"), 0u);
  EXPECT_TRUE(peer_.entry("killSwitch")->isChecked());

  // Under the proxy transport: the prompt, and nothing sent whatever the answer.
  state_.setKillSwitch(KillSwitchInfo{.valid = true, .enabled = false, .mode = "off"});
  state_.setRuntime(runtimeWithMode("proxy", "global"));
  QSignalSpy toAuto(&tray_, &ShellTray::switchToAutoAndEnableKillSwitchRequested);
  QSignalSpy choose(&tray_, &ShellTray::chooseModeForKillSwitchRequested);
  // The tray gets all three possible answers of the prompt, one for each round.
  for (int answer : {0, 1, 2}) {
    int asked = 0;
    // Replaces the modal dialog by a function that returns the answer at once, so the test does
    // not block. The title shows that the right prompt was asked for.
    tray_.setConfirmRunner([&](QWidget* parent, const ThemePalette&, const ConfirmDialogOptions& o) {
      ++asked;
      EXPECT_EQ(parent, nullptr);
      EXPECT_EQ(o.title, killSwitchNeedsVpnModeOptions().title);
      return answer;
    });
    peer_.entry("killSwitch")->trigger();
    EXPECT_EQ(asked, 1) << answer;
    // Triggering a checkable action flips its check mark before the handlers run, so the tray has
    // to set it back when nothing was enabled.
    EXPECT_FALSE(peer_.entry("killSwitch")->isChecked()) << answer;
  }
  // Over three answers each signal came exactly once, so one answer leads to Automatic, one to
  // choosing a mode, and one to nothing.
  EXPECT_EQ(toAuto.size(), 1);
  EXPECT_EQ(choose.size(), 1);
  EXPECT_EQ(callCount("setKillSwitchEnabled"), 0u);

  // A VPN transport: sent, and the answer named.
  state_.setRuntime(runtimeWithMode("wireguard"));
  peer_.entry("killSwitch")->trigger();
  EXPECT_EQ(peer_.text("status"), "Velto: enabling kill switch...");
  const WorkerCall call = lastCall("setKillSwitchEnabled");
  // The recorder keeps arguments as text, so the flag reads "true".
  EXPECT_EQ(call.args, QStringList{"true"});
  emit worker_.killSwitchFinished(call.id, KillSwitchInfo{.valid = true, .enabled = true,
                                                          .mode = "on"},
                                  QString());
  EXPECT_EQ(peer_.text("daemon"), "Kill switch enabled");
  // The title changes with the answer itself; no status request is needed for it.
  EXPECT_EQ(peer_.text("killSwitch"), "Kill Switch: On");
}

// No confirm runner is set here, so the tray opens its own dialog, and the test presses the button
// that declines.
TEST_F(GuiTray, TheRealPromptsCancel) {
  state_.setKillSwitch(KillSwitchInfo{.valid = true, .enabled = false, .mode = "off"});
  state_.setRuntime(runtimeWithMode("proxy", "global"));
  QSignalSpy toAuto(&tray_, &ShellTray::switchToAutoAndEnableKillSwitchRequested);
  QSignalSpy choose(&tray_, &ShellTray::chooseModeForKillSwitchRequested);
  bool clicked = false;
  // Scheduled before the click because trigger() does not return until the dialog closes. The
  // timer fires inside the dialog's own event loop and finds it there as the active modal widget.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // With no dialog up there is nothing to press; clicked stays false and the check after the
    // trigger fails.
    if (dialog == nullptr) return;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      // The button is found by the text the prompt's options give it, so the test holds if the
      // wording changes.
      if (b->text() == killSwitchNeedsVpnModeOptions().rejectText) {
        clicked = true;
        b->click();
      }
    }
  });
  peer_.entry("killSwitch")->trigger();
  EXPECT_TRUE(clicked);
  EXPECT_EQ(toAuto.size() + choose.size(), 0);
  EXPECT_FALSE(peer_.entry("killSwitch")->isChecked());
  EXPECT_EQ(callCount("setKillSwitchEnabled"), 0u);
}

// Follows Open Logs from the click over the daemon's answer to the folder that is opened, then
// gives the last step a path that is a file and one that is missing.
TEST_F(GuiTray, OpenLogs) {
  UrlRecorder recorder;
  // Sends file URLs to the recorder's "open" slot instead of the desktop, so no file manager
  // starts during the test.
  QDesktopServices::setUrlHandler("file", &recorder, "open");
  const std::string folder = (folders_ / "logs").string();
  // The folder has to exist, because the tray refuses a path that is not a directory.
  std::filesystem::create_directories(folder);
  const std::string file = (folders_ / "logs" / "velto.log").string();
  ::velto::testing::WriteFile(file, "x");
  // Chosen twice quickly: one request, the entry disabled until its answer.
  peer_.entry("logs")->trigger();
  peer_.entry("logs")->trigger();
  EXPECT_FALSE(peer_.entry("logs")->isEnabled());
  EXPECT_EQ(callCount("fetchConfigPaths"), 1u);
  ConfigPaths paths{.valid = true, .logDir = QString::fromStdString(folder)};
  emit worker_.configPathsFinished(lastCall("fetchConfigPaths").id, paths, QString());
  EXPECT_TRUE(peer_.entry("logs")->isEnabled());
  // Stops the test on a wrong count, since the next line reads the first element.
  ASSERT_EQ(recorder.opened.size(), 1);
  EXPECT_EQ(recorder.opened[0], QUrl::fromLocalFile(QString::fromStdString(folder)));
  // The paths are also kept in the shared state, not only used for this click.
  EXPECT_TRUE(state_.configPaths().valid);
  // A file is not handed to the desktop.
  peer_.openLogDirectory(ConfigPaths{.valid = true, .logDir = QString::fromStdString(file)});
  EXPECT_EQ(peer_.text("daemon"),
            "log directory does not exist: " + QString::fromStdString(file));
  // An answer without any folder has a message of its own.
  peer_.openLogDirectory(ConfigPaths{.valid = true});
  EXPECT_EQ(peer_.text("daemon"), "missing log directory");
  // Neither refusal reached the desktop: the one opened URL is still that of the folder.
  EXPECT_EQ(recorder.opened.size(), 1);
  // The handler is registered for the whole process and the recorder is a local, so it has to be
  // removed before the recorder goes.
  QDesktopServices::unsetUrlHandler("file");
}

}  // namespace
}  // namespace velto::gui
