// The VPN page: what it shows before any state, the status table (runtime, recovery record and
// busy flags to title, button, dot, role and pending state, and what a click emits), the cards,
// the exit addresses, the pending location view, the duration ticker on an injected clock, the
// progress ring, the overflow signal and when the search field gets its clear button.
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "gui/catalog/node_labels.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/mainwindow/vpn_summary_card.h"
#include "gui/widgets/elided_label.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/state_fixtures.h"

namespace velto::gui {
namespace {

using namespace ::velto::testing::gui;

// Runs the slots connected to the timer before returning, without waiting for its interval. The
// signal is invoked by name because QTimer::timeout is private and cannot be emitted from outside
// the class.
void fire(QTimer* timer) { QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection); }

// The state is a plain number so that the table rows can list it directly. The default message is
// not empty, so a row without a valid runtime expects the service error to be shown unless it
// passes "" itself.
DaemonServiceRecovery recoveryOf(int state, bool inProgress = false, bool failed = false,
                                 const QString& message = "service message") {
  DaemonServiceRecovery r;
  r.state = static_cast<DaemonServiceRecovery::State>(state);
  r.inProgress = inProgress;
  r.recoveryFailed = failed;
  r.message = message;
  return r;
}

TEST(GuiVpnPage, BeforeAnyState) {
  VpnPage page(nullptr, nullptr);
  EXPECT_EQ(page.statusTitle()->text(), "Checking Velto...");
  EXPECT_EQ(page.statusDetail()->text(), "Waiting for daemon status");
  EXPECT_EQ(page.primaryButton()->text(), "Connect");
  EXPECT_FALSE(page.primaryButton()->isEnabled());
  for (VpnSummaryCard* card :
       {page.locationCard(), page.modeCard(), page.killSwitchCard(), page.localNetworkCard()}) {
    EXPECT_EQ(card->valueLabel()->text(), "Unavailable") << card->objectName().toStdString();
  }
  // Titled cards keep their title above the value.
  EXPECT_EQ(page.killSwitchCard()->detailLabel()->text(), "Kill Switch");
  EXPECT_EQ(page.localNetworkCard()->detailLabel()->text(), "Local Network");
}

// The search field's clear button comes once the field has been drawn, or at once when the field
// gets text before that.
TEST(GuiVpnPage, SearchClearButtonOnceDrawnOrHoldingText) {
  {
    VpnPage page(nullptr, nullptr);
    QLineEdit* field = page.searchField();
    // The page needs a real size and an exposed window, or the field would not be painted.
    // Painting comes through the event loop, so the button is waited for and not checked at once.
    page.resize(700, 600);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_TRUE(QTest::qWaitFor([&] { return field->isClearButtonEnabled(); }, 5000));
  }
  VpnPage page(nullptr, nullptr);
  QLineEdit* field = page.searchField();
  // This second page is never shown, so only the text can bring the button.
  EXPECT_FALSE(field->isClearButtonEnabled()) << "not drawn and empty";
  field->setText("rome");
  EXPECT_TRUE(field->isClearButtonEnabled());
}

TEST(GuiVpnPage, StatusTable) {
  // The runtimes build on each other: signedIn is the connected one turned off, and removed and
  // retrying each change one field of it. localProfile starts from the signed-out one, and its
  // profile source is what makes Connect available without an account.
  const RuntimeInfo connected = goldenRuntime();
  const RuntimeInfo signedIn = notConnected(connected);
  RuntimeInfo removed = signedIn;
  removed.reconnectTargetCleared = true;
  const RuntimeInfo signedOut = goldenRuntime("status_minimal.json");
  RuntimeInfo localProfile = signedOut;
  localProfile.reconnectSource = "profile";
  localProfile.reconnectProfile = {.id = "p1", .name = "Office"};
  RuntimeInfo retrying = signedIn;
  retrying.autoConnectState = "retrying";
  // A default-built runtime is not valid, so the recovery record decides the title and the button.
  const RuntimeInfo none;
  struct Row {
    const char* where;
    RuntimeInfo runtime;
    DaemonServiceRecovery recovery;
    // Passed to updateFromState in this order. Canceling and disconnecting are set together with
    // busy in the rows below, not alone.
    bool busy, disconnecting, canceling;
    const char* title;
    const char* button;
    bool enabled;
    const char* dot;
    const char* role;
    const char* state;
    const char* click;  // the signal a click emits, or ""
  };
  const DaemonServiceRecovery ok;
  // Some neighbours differ in one input only. State 9 offers Retry, but with a recovery in
  // progress it falls back to a disabled Connect. State 7 is pending even without the progress
  // flag, while 8 is disabled but idle. The dot and the role follow the runtime and not the
  // action: while disconnecting they still say connected and disconnect.
  const Row rows[] = {
      {"connected", connected, ok, false, false, false, "Connected", "Disconnect", true,
       "connected", "disconnect", "idle", "disconnect"},
      {"target removed", removed, ok, false, false, false, "Not connected", "Connect", false,
       "disconnected", "connect", "idle", ""},
      {"signed in", signedIn, ok, false, false, false, "Not connected", "Connect", true,
       "disconnected", "connect", "idle", "connect"},
      {"local profile signed out", localProfile, ok, false, false, false, "Not connected",
       "Connect", true, "disconnected", "connect", "idle", "connect"},
      {"signed out", signedOut, ok, false, false, false, "Not connected", "Sign In", true,
       "disconnected", "connect", "idle", "account"},
      {"stopped", none, recoveryOf(1), false, false, false, "Daemon unavailable",
       "Start Velto service", true, "unavailable", "connect", "idle", "recover"},
      {"stopped after a failed recovery", none, recoveryOf(1, false, true), false, false, false,
       "Could not recover Velto service", "Start Velto service", true, "unavailable", "connect",
       "idle", "recover"},
      {"running but silent", none, recoveryOf(3), false, false, false, "Daemon unavailable",
       "Restart Velto service", true, "unavailable", "connect", "idle", "recover"},
      {"state 9", none, recoveryOf(9), false, false, false, "Could not check Velto service",
       "Retry", true, "unavailable", "connect", "idle", "recover"},
      {"state 10", none, recoveryOf(10), false, false, false, "Velto service access denied",
       "Retry", true, "unavailable", "connect", "idle", "recover"},
      {"state 9 while recovering", none, recoveryOf(9, true), false, false, false,
       "Could not check Velto service", "Connect", false, "unavailable", "connect", "idle", ""},
      {"starting", none, recoveryOf(2, true), false, false, false, "Daemon unavailable",
       "Starting Velto service...", false, "unavailable", "connect", "pending", ""},
      {"restarting", none, recoveryOf(4, true), false, false, false, "Daemon unavailable",
       "Restarting Velto service...", false, "unavailable", "connect", "pending", ""},
      {"stopping", none, recoveryOf(7), false, false, false, "Stopping Velto service...",
       "Stopping Velto service...", false, "unavailable", "connect", "pending", ""},
      {"paused", none, recoveryOf(8), false, false, false, "Velto service is paused",
       "Velto service is paused", false, "unavailable", "connect", "idle", ""},
      {"incompatible", none, recoveryOf(6, false, false, ""), false, false, false,
       "Daemon unavailable", "Connect", false, "unavailable", "connect", "idle", ""},
      {"connecting", signedIn, ok, true, false, false, "Connecting...", "Cancel", true,
       "disconnected", "connect", "pending", "cancel"},
      {"canceling", signedIn, ok, true, false, true, "Canceling...", "Canceling...", false,
       "disconnected", "connect", "pending", ""},
      {"disconnecting", connected, ok, true, true, false, "Disconnecting...", "Disconnecting...",
       false, "connected", "disconnect", "pending", ""},
      {"auto-connect retrying", retrying, ok, false, false, false, "Connecting...", "Cancel",
       true, "disconnected", "connect", "pending", "cancel"},
  };
  for (const Row& row : rows) {
    // A new page for each row, so that no title, property or running ring is left over from
    // another state.
    VpnPage page(nullptr, nullptr);
    QSignalSpy connect(&page, &VpnPage::connectRuntimeRequested);
    QSignalSpy disconnect(&page, &VpnPage::disconnectRuntimeRequested);
    QSignalSpy cancel(&page, &VpnPage::cancelConnectRequested);
    QSignalSpy account(&page, &VpnPage::accountRequested);
    QSignalSpy recover(&page, &VpnPage::recoverDaemonServiceRequested);
    page.updateFromState(row.runtime, {}, {}, {}, row.busy, row.disconnecting, row.canceling,
                         row.recovery);
    QPushButton* button = page.primaryButton();
    EXPECT_EQ(page.statusTitle()->text(), row.title) << row.where;
    EXPECT_EQ(button->text(), row.button) << row.where;
    EXPECT_EQ(button->isEnabled(), row.enabled) << row.where;
    EXPECT_EQ(page.statusDot()->property("veltoStatusState").toString(), row.dot) << row.where;
    EXPECT_EQ(button->property("veltoPrimaryRole").toString(), row.role) << row.where;
    EXPECT_EQ(button->property("veltoPrimaryState").toString(), row.state) << row.where;
    // The ring runs exactly in the rows whose button state is pending; a disabled button alone, as
    // in the paused row, does not start it.
    EXPECT_EQ(page.progressOverlay()->isRunning(), QString(row.state) == "pending") << row.where;
    // The service message appears only without a valid runtime and only if there is text, so the
    // incompatible row with its empty message hides it. isHidden() is used because the page is not
    // shown here, which would make isVisible() false in each row.
    EXPECT_EQ(page.serviceError()->isHidden(),
              row.runtime.valid || row.recovery.message.isEmpty())
        << row.where;
    // A disabled button ignores click(), so its row must end with no signal.
    button->click();
    // This names the first spy that caught something. The sum below then makes sure that no second
    // signal came with it and that none was sent twice.
    const QString clicked = connect.count()      ? "connect"
                            : disconnect.count() ? "disconnect"
                            : cancel.count()     ? "cancel"
                            : account.count()    ? "account"
                            : recover.count()    ? "recover"
                                                 : "";
    EXPECT_EQ(clicked, row.click) << row.where;
    EXPECT_EQ(connect.count() + disconnect.count() + cancel.count() + account.count() +
                  recover.count(),
              QString(row.click).isEmpty() ? 0 : 1)
        << row.where;
  }
}

TEST(GuiVpnPage, CardsOfModeKillSwitchAndLocalNetwork) {
  VpnPage page(nullptr, nullptr);
  RuntimeInfo runtime = goldenRuntime();
  // The kill switch is off while the transport is the proxy: the card then gives the reason after
  // "Off". Once it is enabled, the same transport adds nothing to "On".
  KillSwitchInfo kill{.valid = true, .enabled = false};
  runtime.mode.valid = true;
  runtime.mode.transport = "proxy";
  page.updateFromState(runtime, {}, {}, kill, false, false, false, {});
  EXPECT_EQ(page.killSwitchCard()->valueLabel()->text(), "Off · Not available in Velto Proxy");
  kill.enabled = true;
  page.updateFromState(runtime, {}, {}, kill, false, false, false, {});
  EXPECT_EQ(page.killSwitchCard()->valueLabel()->text(), "On");
  runtime.mode.localNetwork = "protected";
  page.updateFromState(runtime, {}, {}, kill, false, false, false, {});
  EXPECT_EQ(page.localNetworkCard()->valueLabel()->text(), "Protected");
  runtime.mode.localNetwork = "direct";
  page.updateFromState(runtime, {}, {}, kill, false, false, false, {});
  EXPECT_EQ(page.localNetworkCard()->valueLabel()->text(), "Direct");
  // localNetwork still says "direct", but an invalid mode makes the card ignore it. The mode card
  // must still show some text in that case.
  runtime.mode.valid = false;
  page.updateFromState(runtime, {}, {}, kill, false, false, false, {});
  EXPECT_EQ(page.localNetworkCard()->valueLabel()->text(), "Unavailable");
  EXPECT_FALSE(page.modeCard()->valueLabel()->text().isEmpty());
}

TEST(GuiVpnPage, ExitAddressRules) {
  const RuntimeInfo connected = goldenRuntime();
  ASSERT_TRUE(connected.vpnExitIPsPresent);
  // The preference goes to setShowExitIP, the rest into the runtime or the busy flag. Each hidden
  // case breaks one condition of the first row, so a failure points to the rule that was lost.
  struct Case {
    const char* where;
    QString tunnelState;
    bool busy, preference;
    QString v4, v6;
    bool shown;
  };
  // The column needs at least one address, the preference, no running action and a tunnel state of
  // exactly "connected"; "Connected" with a capital does not count.
  const Case cases[] = {
      {"connected", "connected", false, true, "198.51.100.7", "2001:db8::7", true},
      {"only IPv6 known", "connected", false, true, "", "2001:db8::7", true},
      {"no address known", "connected", false, true, "", "", false},
      {"busy", "connected", true, true, "198.51.100.7", "", false},
      {"preference off", "connected", false, false, "198.51.100.7", "", false},
      {"tunnel state in another case", "Connected", false, true, "198.51.100.7", "", false},
      {"reconnecting", "reconnecting", false, true, "198.51.100.7", "", false},
  };
  for (const Case& c : cases) {
    VpnPage page(nullptr, nullptr);
    // isVisible() is true only if the parents are shown too, so without this the shown cases would
    // fail.
    page.show();
    page.setShowExitIP(c.preference);
    RuntimeInfo r = connected;
    r.tunnelState = c.tunnelState;
    r.vpnExitIPv4 = c.v4;
    r.vpnExitIPv6 = c.v6;
    page.updateFromState(r, {}, {}, {}, c.busy, false, false, {});
    EXPECT_EQ(page.exitIPColumn()->isVisible(), c.shown) << c.where;
  }
  // A long IPv6 address shows its end in left-to-right.
  VpnPage page(nullptr, nullptr);
  RuntimeInfo r = connected;
  r.vpnExitIPv6 = "2001:0db8:85a3:0000:0000:8a2e:0370:7334:ffff:eeee";
  page.updateFromState(r, {}, {}, {}, false, false, false, {});
  // The cursor at the end scrolls a field that is too narrow to the last characters. In
  // right-to-left it stands at 0 instead, as the next test checks.
  EXPECT_EQ(page.exitIPv6()->cursorPosition(), r.vpnExitIPv6.size());
  // The accessible name puts the address family before the value, so that the two fields can be
  // told apart without seeing them.
  EXPECT_EQ(page.exitIPv4()->accessibleName(), "IPv4 198.51.100.7");
}

TEST(GuiVpnPage, ExitAddressesAlignLeftInRightToLeft) {
  VpnPage page(nullptr, nullptr);
  page.updateFromState(goldenRuntime(), {}, {}, {}, false, false, false, {});
  // The direction is set on the column alone, and the fields and the title are expected to take it
  // over from there.
  page.exitIPColumn()->setLayoutDirection(Qt::RightToLeft);
  QCoreApplication::sendPostedEvents();
  // Keeps only the horizontal flags, so that a vertical alignment on the field does not disturb
  // the comparison.
  const auto horizontal = [&] {
    return page.exitIPv4()->alignment() & (Qt::AlignLeft | Qt::AlignRight);
  };
  EXPECT_EQ(horizontal(), Qt::AlignLeft);
  // The margin of 3 sits on the side the text is aligned to: on the left here, and back on the
  // right after the switch to left-to-right.
  EXPECT_EQ(page.exitIPv4()->contentsMargins(), QMargins(3, 0, 0, 0));
  EXPECT_EQ(page.exitIPTitle()->contentsMargins(), QMargins(3, 0, 0, 0));
  EXPECT_EQ(page.exitIPv6()->cursorPosition(), 0);
  page.exitIPColumn()->setLayoutDirection(Qt::LeftToRight);
  EXPECT_EQ(horizontal(), Qt::AlignRight);
  EXPECT_EQ(page.exitIPv4()->contentsMargins(), QMargins(0, 0, 3, 0));
}

TEST(GuiVpnPage, PendingLocationView) {
  // jp1 gets a name and a region, x2 only a name, so that both a known flag and the fallback flag
  // can be tested. zz9 in the rows is left out on purpose to be an unknown id.
  NodesInfo nodes = nodesOf({"jp1", "x2"}, "t");
  nodes.nodes[0].name = "Tokyo 1";
  nodes.nodes[0].region = "jp";
  nodes.nodes[1].name = "Mystery";
  RuntimeInfo signedIn = notConnected(goldenRuntime());
  // Without this the runtime's own reconnect match could supply a location, and the rows would not
  // show what the pending target alone gives.
  signedIn.reconnectMatch.clear();
  RuntimeInfo autoConnect = signedIn;
  autoConnect.autoConnectState = "connecting";
  autoConnect.reconnectMatch = "vip:#12";
  struct Row {
    const char* where;
    RuntimeInfo runtime;
    QString id, label;
    bool smart;
    QString status;
    bool flagShown;
  };
  // A node found by its id shows its catalog name. An unknown id shows the given label, or the id
  // itself if there is none, and a label without an id stands alone. With neither, a running
  // auto-connect with a match takes the automatic label. Only the found node has a flag.
  const Row rows[] = {
      {"a label without id", signedIn, "", "Office", true, "Office", false},
      {"auto-connect with a match", autoConnect, "", "", false, autoNodeLabel(), false},
      {"an id not in the catalog, with label", signedIn, "zz9", "Far away", false, "Far away",
       false},
      {"an id not in the catalog, no label", signedIn, "zz9", "", false, "zz9", false},
      {"a found node", signedIn, "jp1", "", false, "Tokyo 1", true},
  };
  for (const Row& row : rows) {
    VpnPage page(nullptr, nullptr);
    // The catalog comes first because setPendingConnection looks the id up in it. The update
    // passes busy as true, since a pending target belongs to a connection being made.
    page.setCatalog(nodes, {});
    page.updateFromState(row.runtime, nodes, {}, {}, true, false, false, {});
    page.setPendingConnection(row.id, row.label, row.smart);
    EXPECT_EQ(page.statusDetail()->text(), row.status) << row.where;
    EXPECT_EQ(page.statusFlag()->isVisibleTo(&page), row.flagShown) << row.where;
    // The detail line holds a location here and not a duration, so nothing needs a refresh each
    // second.
    EXPECT_FALSE(page.statusTicker()->isActive()) << row.where;
  }
  // The third row of the table, with no pending target, takes the runtime's entry.
  VpnPage page(nullptr, nullptr);
  page.updateFromState(signedIn, nodes, {}, {}, true, false, false, {});
  EXPECT_FALSE(page.statusDetail()->text().isEmpty());
  // A found node without a region shows the "unknown" flag.
  page.setPendingConnection("x2", "", false);
  EXPECT_EQ(page.statusDetail()->text(), "Mystery");
  EXPECT_TRUE(page.statusFlag()->isVisibleTo(&page));
}

TEST(GuiVpnPage, TheDurationChangesFormAtTheTicker) {
  const QDateTime since = QDateTime::fromString("2026-03-01T08:30:15Z", Qt::ISODate);
  // 59 seconds is the last value that still reads "less than 1m"; one second more gives "1m".
  QDateTime now = since.addSecs(59);
  // The clock returns the local variable by reference capture, so assigning to now moves the
  // page's time without any waiting.
  VpnPage page(nullptr, nullptr, [&] { return now; });
  RuntimeInfo r = goldenRuntime();
  // The expected durations count from since, so they hold only if the fixture carries the same
  // time.
  ASSERT_EQ(r.connectedSince, "2026-03-01T08:30:15Z");
  page.updateFromState(r, {}, {}, {}, false, false, false, {});
  ASSERT_TRUE(page.statusTicker()->isActive());
  EXPECT_EQ(page.statusTicker()->interval(), 1000);
  const QString before = page.statusDetail()->text();
  EXPECT_TRUE(before.endsWith(" · less than 1m")) << before.toStdString();
  now = since.addSecs(60);
  EXPECT_EQ(page.statusDetail()->text(), before);  // only the ticker refreshes it
  fire(page.statusTicker());
  EXPECT_TRUE(page.statusDetail()->text().endsWith(" · 1m"))
      << page.statusDetail()->text().toStdString();
  // No ticker without a valid connected_since, nor while not connected.
  r.connectedSince = "not a time";
  // The text cannot be parsed as a time, so the update must stop the ticker that is already
  // running. The valid time after it must start it again, which shows that the stop is not final.
  page.updateFromState(r, {}, {}, {}, false, false, false, {});
  EXPECT_FALSE(page.statusTicker()->isActive());
  r.connectedSince = "2026-03-01T08:30:15Z";
  page.updateFromState(r, {}, {}, {}, false, false, false, {});
  EXPECT_TRUE(page.statusTicker()->isActive());
  page.updateFromState(notConnected(r), {}, {}, {}, false, false, false, {});
  EXPECT_FALSE(page.statusTicker()->isActive());
}

TEST(GuiVpnPage, ProgressRing) {
  QPushButton button;
  button.resize(200, 40);
  button.show();
  PrimaryActionProgressOverlay overlay(&button);
  overlay.setRunning(true);
  ASSERT_TRUE(overlay.isRunning());
  // Jumps into the animation instead of waiting for it, so that the progress is above 0 and a
  // restart would be noticed.
  overlay.animation()->setCurrentTime(600);
  const double midway = overlay.progress();
  EXPECT_GT(midway, 0.0);
  overlay.setRunning(true);  // does not restart
  // An exact comparison works because no events are processed in between, so the animation cannot
  // move on by itself.
  EXPECT_EQ(overlay.progress(), midway);
  overlay.setRunning(false);
  EXPECT_TRUE(overlay.isHidden());
  overlay.setRunning(true);  // restarts at 0
  EXPECT_EQ(overlay.progress(), 0.0);
  EXPECT_EQ(overlay.geometry(), button.rect());

  // The image starts fully transparent, so any alpha above 0 must come from the overlay.
  QImage painted(200, 40, QImage::Format_ARGB32_Premultiplied);
  painted.fill(Qt::transparent);
  overlay.render(&painted);
  bool any = false;
  // Looks along row 20, the middle of the 40 pixel high button, and stops at the first painted
  // pixel. The progress is 0 at this point, so the ring must be visible from its first frame.
  for (int x = 0; x < painted.width() && !any; ++x) any = qAlpha(painted.pixel(x, 20)) > 0;
  EXPECT_TRUE(any);
  // A zero-sized button paints nothing.
  button.resize(0, 0);
  // Delivers pending events so that the overlay has taken over the button's new size before it is
  // compared.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(overlay.size(), QSize(0, 0));
  // The image keeps its old size although the overlay has none, so stray painting would still land
  // on it.
  QImage blank(200, 40, QImage::Format_ARGB32_Premultiplied);
  blank.fill(Qt::transparent);
  overlay.render(&blank);
  for (int x = 0; x < blank.width(); ++x) ASSERT_EQ(qAlpha(blank.pixel(x, 20)), 0);
}

TEST(GuiVpnPage, CancelStaysClickableUnderTheRing) {
  VpnPage page(nullptr, nullptr);
  page.resize(700, 700);
  page.show();
  // Not connected but busy is the connecting state: the button says Cancel and the ring lies over
  // it.
  page.updateFromState(notConnected(goldenRuntime()), {}, {}, {}, true, false, false, {});
  QPushButton* button = page.primaryButton();
  ASSERT_TRUE(page.progressOverlay()->isVisible());
  const QPoint centre = button->rect().center();
  // childAt() skips widgets that are transparent for the mouse. The check is needed besides the
  // click, because mouseClick sends its events straight to the button and would not notice a ring
  // that takes them.
  EXPECT_EQ(button->childAt(centre), nullptr);  // the ring lets the click through
  QSignalSpy cancel(&page, &VpnPage::cancelConnectRequested);
  QTest::mouseClick(button, Qt::LeftButton, {}, centre);
  EXPECT_EQ(cancel.count(), 1);
}

TEST(GuiVpnPage, CardHeightsWithAndWithoutADetailLine) {
  // The last argument is the title. With an empty one the second label is a detail line below the
  // value; with "Kill Switch" further down it becomes the title above it.
  VpnSummaryCard plain("c", "v", "d", QString());
  plain.setContent("Value", {});
  plain.show();
  // The sum below includes the detail label although it is hidden and empty: its line stays
  // reserved, so a card keeps its height when details come or go.
  const int withoutDetail = plain.sizeHint().height();
  // Margins 12 and 12, the two labels' minimum heights and the column's spacing of 4.
  EXPECT_EQ(withoutDetail, 12 + 12 + plain.valueLabel()->minimumSizeHint().height() +
                               plain.detailLabel()->minimumSizeHint().height() + 4);
  plain.setContent("Value", {"part one", "part two"});
  EXPECT_TRUE(plain.detailLabel()->isVisibleTo(&plain));
  // One pixel of tolerance, as the height is now measured with the detail line shown and not from
  // the reserved space.
  EXPECT_NEAR(plain.sizeHint().height(), withoutDetail, 1);
  plain.setContent("Value", {});
  EXPECT_FALSE(plain.detailLabel()->isVisibleTo(&plain));
  EXPECT_EQ(plain.detailLabel()->text(), "");
  VpnSummaryCard titled("c", "v", "d", "Kill Switch");
  titled.valueLabel()->setText("On");
  titled.show();
  EXPECT_TRUE(titled.detailLabel()->isVisibleTo(&titled));
  // Positions are only meaningful after a layout pass, so the card gets its preferred size and the
  // layout is activated before the tops are compared. The smaller top is the higher label.
  titled.resize(titled.sizeHint());
  QCoreApplication::sendPostedEvents();
  titled.layout()->activate();
  EXPECT_LT(titled.detailLabel()->geometry().top(), titled.valueLabel()->geometry().top());
}

TEST(GuiVpnPage, OverflowGapAndSignal) {
  VpnPage page(nullptr, nullptr);
  page.resize(700, 900);
  page.show();
  // Created after the page is shown at 900 high, so that signals from the first layout during
  // show() are not counted.
  QSignalSpy overflow(&page, &VpnPage::verticalOverflowChanged);
  QWidget* content = page.scrollArea()->widget();
  page.resize(700, 200);
  // The signal may come during resize() or later from the event loop. The count is checked first,
  // because wait() only notices signals that arrive after it starts and would otherwise run into
  // its timeout.
  ASSERT_TRUE(overflow.count() > 0 || overflow.wait(5000));
  EXPECT_GT(page.verticalScrollMaximum(), 0);
  // The gap after the content exists only while the page scrolls: 8 at a height of 200, and 0
  // again at 1200, where everything fits.
  EXPECT_EQ(content->property("veltoScrollTrailingGap").toInt(), 8);
  // The baseline for the second resize, so that the signal for the shrinking is not taken for the
  // one that reports the overflow gone.
  const int grown = overflow.count();
  page.resize(700, 1200);
  ASSERT_TRUE(overflow.count() > grown || overflow.wait(5000));
  EXPECT_EQ(page.verticalScrollMaximum(), 0);
  EXPECT_EQ(content->property("veltoScrollTrailingGap").toInt(), 0);
}

}  // namespace
}  // namespace velto::gui
