// The main window over a real AppState and real preferences in a temporary INI folder, with the
// stand-in pages recording what the window calls: page switching and its signals, the sign-in
// check, the close table, the catalog snapshot, the selected and connected node, the popular
// tags, the delayed busy indicator, notifications and the preference handlers.
#include <QLabel>
#include <QAbstractButton>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "gui/catalog/catalog_tree_model.h"
#include "gui/locations/locations_page.h"
#include "gui/mainwindow/delayed_busy_indicator.h"
#include "gui/mainwindow/main_window.h"
#include "main_window_fixture.h"
#include "gui/mainwindow/navigation_sidebar.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/pages/mode_page.h"
#include "gui/pages/settings_page.h"
#include "gui/pages/account_page.h"
#include "gui/profiles/profiles_pane.h"
#include "gui/widgets/notification_host.h"
#include "gui/widgets/themed_scroll_bar.h"
#include "support/gui/profile_fixtures.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/state_fixtures.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

using namespace ::velto::testing::gui;

class MainWindowTest : public MainWindowFixture {
 protected:
  std::unique_ptr<MainWindow> window() {
    return std::make_unique<MainWindow>(&state_, prefs_.get());
  }
};

TEST_F(MainWindowTest, ShowPageSideEffects) {
  state_.setRuntime(runtimeOf("logged_in"));
  auto w = window();
  QSignalSpy left(w.get(), &MainWindow::modePageLeft);
  QSignalSpy rules(w.get(), &MainWindow::splitRulesRequested);
  QSignalSpy profiles(w.get(), &MainWindow::profilesRequested);
  QSignalSpy settings(w.get(), &MainWindow::settingsVisibleRequested);
  EXPECT_EQ(w->currentPage(), 0);
  EXPECT_TRUE(w->pageTitleLabel()->isHidden());
  w->showPage(2);
  EXPECT_EQ(rules.count(), 1);  // not valid, neither loading nor saving
  EXPECT_FALSE(w->pageTitleLabel()->isHidden());
  EXPECT_EQ(w->pageTitleLabel()->text(), w->sidebar()->pageTitle(2));
  w->showPage(2);
  EXPECT_EQ(left.count(), 0);  // Mode to Mode
  EXPECT_EQ(rules.count(), 2);
  w->showPage(3);
  EXPECT_EQ(left.count(), 1);
  EXPECT_EQ(settings.count(), 1);
  w->setSplitRulesBusy(true);
  w->showPage(2);
  EXPECT_EQ(rules.count(), 2);  // loading
  w->setSplitRulesBusy(false);
  w->setSplitRulesImportBusy(true);
  w->showPage(2);
  EXPECT_EQ(rules.count(), 2);  // saving
  w->setSplitRulesImportBusy(false);
  state_.setSplitRules({.valid = true, .dir = "/r", .files = {}, .rules = {}});
  w->showPage(0);
  w->showPage(2);
  EXPECT_EQ(rules.count(), 2);  // valid
  w->showPage(1);
  w->showPage(1);
  EXPECT_EQ(profiles.count(), 1);
  w->showPage(7);
  w->showPage(-1);
  EXPECT_EQ(w->currentPage(), 1);
}

// The first frame holds the VPN page only; the pages behind it come at the first idle after it,
// with the state the window already had, and the window's minimum size does not move.
TEST_F(MainWindowTest, HiddenPagesBuildLaterWithTheSameMinimum) {
  state_.setRuntime(runtimeOf("logged_in"));
  const auto stack = [](MainWindow* w) { return w->findChild<QStackedWidget*>(); };
  auto w = window();
  EXPECT_FALSE(w->hiddenPagesBuilt());
  EXPECT_EQ(stack(w.get())->count(), 1);
  const QSize minimum = w->minimumSizeHint();
  w->setAccountBusy(true);
  w->setPurchaseBusy(true);
  w->setUpdateCheckBusy(true);
  w->show();
  EXPECT_FALSE(w->hiddenPagesBuilt());
  QTRY_VERIFY(w->hiddenPagesBuilt());
  EXPECT_EQ(stack(w.get())->count(), 5);
  EXPECT_EQ(w->currentPage(), 0);
  EXPECT_EQ(w->minimumSizeHint(), minimum);
  // What the window was told before the pages existed reached them.
  auto* signIn = w->accountPage()->findChild<QPushButton*>("VeltoAccountSignIn");
  ASSERT_NE(signIn, nullptr);
  EXPECT_FALSE(signIn->isEnabled());
  auto* renew = w->accountPage()->findChild<QPushButton*>("VeltoAccountRenew");
  ASSERT_NE(renew, nullptr);
  EXPECT_EQ(renew->text(), "Opening\u2026");
  auto* check = w->settingsPage()->findChild<QPushButton*>("VeltoSettingsCheckUpdate");
  ASSERT_NE(check, nullptr);
  EXPECT_FALSE(check->isEnabled());

  // A window never shown builds them the first time one is asked for, and an operation that
  // shows something on a hidden page builds them too.
  auto hidden = window();
  EXPECT_FALSE(hidden->hiddenPagesBuilt());
  hidden->showAccountError("failed");
  EXPECT_TRUE(hidden->hiddenPagesBuilt());
  // Unpolished (never shown), the pages may ask for more width than the VPN page, never more
  // than the window's own minimum width; the height is the same.
  EXPECT_EQ(hidden->minimumSizeHint().height(), minimum.height());
  EXPECT_LE(hidden->minimumSizeHint().width(), hidden->minimumWidth());
  auto third = window();
  third->showPage(3);
  EXPECT_TRUE(third->hiddenPagesBuilt());
  EXPECT_EQ(third->currentPage(), 3);
}

TEST_F(MainWindowTest, SignInCheckAndSmartConnectWhileBusy) {
  state_.setRuntime(goldenRuntime("status_minimal.json"));  // signed out
  auto w = window();
  QSignalSpy node(w.get(), &MainWindow::connectNodeRequested);
  QSignalSpy connect(w.get(), &MainWindow::connectRuntimeRequested);
  QSignalSpy smart(w.get(), &MainWindow::connectSmartRequested);
  emit w->locationsPage()->connectNodeRequested("jp1", "Tokyo");
  EXPECT_EQ(node.count(), 0);
  EXPECT_EQ(w->currentPage(), 4);
  const auto* message = w->accountPage()->findChild<QLabel*>("VeltoAccountMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Sign in to connect.");
  EXPECT_FALSE(message->isHidden());
  // A local profile needs no account.
  RuntimeInfo profile = goldenRuntime("status_minimal.json");
  profile.reconnectSource = "profile";
  profile.reconnectProfile = {.id = "p1", .name = "Office"};
  state_.setRuntime(profile);
  emit w->vpnPage()->connectRuntimeRequested();
  EXPECT_EQ(connect.count(), 1);
  // Signed in, a node connect goes through and lands on the VPN page; a smart connect during a
  // mode change is ignored.
  state_.setRuntime(notConnected(goldenRuntime()));
  emit w->locationsPage()->connectNodeRequested(" jp1 ", " Tokyo ");
  ASSERT_EQ(node.count(), 1);
  EXPECT_EQ(node[0][0].toString(), "jp1");
  EXPECT_EQ(w->currentPage(), 0);
  w->setModeBusy(true);
  emit w->locationsPage()->connectSmartRequested("vip");
  EXPECT_EQ(smart.count(), 0);
  w->setModeBusy(false);
  emit w->locationsPage()->connectSmartRequested(" vip ");
  ASSERT_EQ(smart.count(), 1);
  EXPECT_EQ(smart[0][0].toString(), "vip");
}

TEST_F(MainWindowTest, TheProfilesPaneThroughTheWindow) {
  const ProfileInfo home = profileOf("p1", "Home");
  const ProfileInfo office = profileOf("p2", "Office", "wireguard", "de");
  RuntimeInfo runtime = runtimeOf("logged_in");
  runtime.connectedProfile = office;
  state_.setRuntime(runtime);
  auto w = window();
  ProfilesPane* pane = w->locationsPage()->profilesPane();
  w->applyProfilesResult(profilesOf({home, office}), QString());
  ASSERT_EQ(pane->profileCount(), 2);
  // The runtime's connected profile reaches the pane's rows.
  auto* list = pane->findChild<QListWidget*>("VeltoProfilesList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 2);
  EXPECT_FALSE(list->item(0)->data(260).toBool());
  EXPECT_TRUE(list->item(1)->data(260).toBool());
  // The pane's requests leave as the window's.
  QSignalSpy mutate(w.get(), &MainWindow::mutateProfileRequested);
  QSignalSpy connect(w.get(), &MainWindow::connectProfileRequested);
  emit pane->mutationRequested(ProfileOperation::Delete, home, QString(), QString());
  ASSERT_EQ(mutate.count(), 1);
  EXPECT_EQ(mutate[0][0].value<ProfileOperation>(), ProfileOperation::Delete);
  EXPECT_EQ(mutate[0][1].value<ProfileInfo>(), home);
  list->setCurrentRow(0);
  pane->actionBar()->findChild<QPushButton*>("VeltoProfilesConnect")->click();
  ASSERT_EQ(connect.count(), 1);
}

TEST_F(MainWindowTest, CloseTable) {
  state_.setRuntime(runtimeOf("logged_in"));
  {  // hide
    auto w = window();
    w->show();
    QSignalSpy hidden(w.get(), &MainWindow::hiddenToTray);
    QSignalSpy left(w.get(), &MainWindow::modePageLeft);
    w->showPage(2);
    w->close();
    EXPECT_EQ(hidden.count(), 1);
    EXPECT_EQ(left.count(), 1);
    EXPECT_TRUE(w->isHidden());
  }
  {  // hide with delete on close: destroyed, and no page hears AppState any more
    MainWindow* w = new MainWindow(&state_, prefs_.get());
    w->setDeleteOnClose(true);
    w->show();
    QPointer<MainWindow> guard(w);
    QPointer<AccountPage> account(w->accountPage());
    // Signed in, the page hides its sign-in form; a signed-out state it still heard would show
    // it again.
    auto* signInButton = account->findChild<QPushButton*>("VeltoAccountSignIn");
    ASSERT_NE(signInButton, nullptr);
    ASSERT_FALSE(signInButton->isVisibleTo(account));
    w->close();
    state_.setRuntime(runtimeOf("logged_out"));
    if (account) EXPECT_FALSE(signInButton->isVisibleTo(account));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
  }
  {  // no tray: quit
    auto w = window();
    w->setHideToTrayOnClose(false);
    w->show();
    bool quit = false;
    QObject bound;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &bound, [&] { quit = true; });
    QTimer::singleShot(0, w.get(), &QWidget::close);
    QTimer::singleShot(30000, &bound, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(quit);
  }
}

TEST_F(MainWindowTest, CatalogSnapshotIgnoresLastUpdated) {
  state_.setRuntime(runtimeOf("logged_in"));
  state_.setNodes(nodesOf({"a", "b"}, "2026-01-01T00:00:00Z"));
  auto w = window();
  // Each setCatalog rebuilds the page's tree model once.
  QSignalSpy binds(w->locationsPage()->findChild<CatalogTreeModel*>(),
                   &QAbstractItemModel::modelReset);
  EXPECT_EQ(w->locationsPage()->nodes().nodes.size(), 2);
  EXPECT_TRUE(w->locationsPage()->nodes().last_updated.isEmpty());
  state_.setNodes(nodesOf({"a", "b"}, "2026-01-01T00:05:00Z"));
  EXPECT_EQ(binds.count(), 0);
  state_.setNodes(nodesOf({"a", "b", "c"}, "2026-01-01T00:05:00Z"));
  EXPECT_EQ(binds.count(), 1);
}

TEST(GuiMainWindowHelpers, EffectiveSelectedNode) {
  NodesInfo nodes = nodesOf({"a", "b"}, "");
  nodes.selected = nodes.nodes[0];
  RuntimeInfo idle = runtimeOf("logged_in");
  RuntimeInfo smart = idle;
  smart.reconnectSource = "smart";
  RuntimeInfo removed = idle;
  removed.reconnectTargetCleared = true;
  RuntimeInfo profile = idle;
  profile.reconnectSource = "profile";
  RuntimeInfo other = idle;
  other.selectedNode = nodeOf("b");
  other.selectedNodeLabel = "b";
  RuntimeInfo same = idle;
  same.selectedNode = nodeOf(" a ");
  same.selectedNodeLabel = "a";
  RuntimeInfo connected = runtimeOf("logged_in", "2026-01-01T00:00:00Z");
  struct Case {
    const char* where;
    RuntimeInfo runtime;
    QString id;
  };
  const Case cases[] = {
      {"connected", connected, ""},         {"smart reconnect", smart, ""},
      {"target removed", removed, ""},      {"profile reconnect", profile, ""},
      {"the runtime's differs", other, "b"}, {"the same id", same, "a"},
      {"the list's", idle, "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effectiveSelectedNode(c.runtime, nodes).id, c.id) << c.where;
  }
}

TEST_F(MainWindowTest, ConnectedNodeKeyAndTheConnectedNodeOfTheView) {
  auto w = window();
  struct Case {
    const char* where;
    RuntimeInfo runtime;
    QString key;
  };
  RuntimeInfo byId = runtimeOf("logged_in", "2026-01-01T00:00:00Z");
  byId.connectedNodeId = " b ";
  RuntimeInfo byProfile = byId;
  byProfile.connectedSource = "profile";
  RuntimeInfo byList = runtimeOf("logged_in", "2026-01-01T00:00:00Z");
  NodesInfo nodes = nodesOf({"a", "b"}, "");
  nodes.connected = nodes.nodes[0];
  state_.setNodes(nodes);
  const Case cases[] = {
      {"not connected", runtimeOf("logged_in"), ""},
      {"the runtime's id", byId, "b"},
      {"a local profile", byProfile, ""},
      {"the list's connected node", byList, "a"},
  };
  for (const Case& c : cases) {
    state_.setRuntime(c.runtime);
    EXPECT_EQ(w->connectedNodeKey(), c.key) << c.where;
    EXPECT_EQ(w->locationsPage()->nodes().connected.id, c.key) << c.where;
    if (isRuntimeConnected(c.runtime)) {
      EXPECT_TRUE(w->locationsPage()->nodes().selected.id.isEmpty()) << c.where;
    }
  }
}

TEST_F(MainWindowTest, PopularTags) {
  NodesInfo nodes = nodesOf({"1", "2", "3", "4", "5"}, "");
  nodes.nodes[0].tags = QStringList{"Streaming"};
  nodes.nodes[1].tags = QStringList{"streaming"};
  nodes.nodes[2].tags = QStringList{"STREAMING"};
  nodes.nodes[3].tags = QStringList{"Gaming"};
  nodes.nodes[4].tags = QStringList{"Gaming"};
  state_.setNodes(nodes);
  auto w = window();
  EXPECT_EQ(w->popularTags(0), QStringList({"STREAMING", "Gaming"}));
  EXPECT_EQ(w->popularTags(1), QStringList({"STREAMING"}));
  EXPECT_EQ(w->vpnPage()->popularTags(), QStringList({"STREAMING", "Gaming"}));
}

TEST(GuiDelayedBusyIndicator, DelayShowNowAndClear) {
  QObject parent;
  QList<bool> calls;
  DelayedBusyIndicator indicator(&parent, [&](bool b) { calls << b; });
  EXPECT_EQ(indicator.timer()->interval(), 200);
  indicator.showNow();  // nothing pending
  EXPECT_TRUE(calls.isEmpty());
  indicator.setBusy(true);
  indicator.setBusy(false);  // before the timer fires
  EXPECT_TRUE(calls.isEmpty());
  EXPECT_FALSE(indicator.timer()->isActive());
  indicator.setBusy(true);
  QMetaObject::invokeMethod(indicator.timer(), "timeout", Qt::DirectConnection);
  EXPECT_EQ(calls, QList<bool>({true}));
  indicator.setBusy(false);  // clears at once
  EXPECT_EQ(calls, QList<bool>({true, false}));
  indicator.setBusy(true);
  indicator.showNow();
  EXPECT_EQ(calls, QList<bool>({true, false, true}));
  EXPECT_FALSE(indicator.timer()->isActive());
}

TEST_F(MainWindowTest, ModeBusyReachesThePageOnlyAfterTheDelay) {
  auto w = window();
  const auto title = [&] {
    return w->modePage()->findChild<QLabel*>("VeltoModeSummaryTitle")->text();
  };
  w->setModeBusy(true);
  EXPECT_NE(title(), "Switching mode...");  // not before 200 ms
  w->setModeBusy(false);
  w->showModeBusyNow();  // nothing pending
  EXPECT_NE(title(), "Switching mode...");
  w->setModeBusy(true);
  w->showModeBusyNow();
  EXPECT_EQ(title(), "Switching mode...");
  w->setModeBusy(false);  // cleared at once
  EXPECT_NE(title(), "Switching mode...");
}

TEST_F(MainWindowTest, NotificationsTextsAndPlacement) {
  auto w = window();
  w->resize(780, 600);
  w->show();
  QCoreApplication::processEvents();
  NotificationHost* toast = w->notificationHost();
  QLabel* text = toast->messageLabel();
  w->showOperationError("  ");
  EXPECT_EQ(text->text(), "Operation failed");
  w->showSettingsError("");
  EXPECT_EQ(text->text(), "Settings operation failed");
  w->showModeError(" ");
  EXPECT_EQ(text->text(), "Mode operation failed");
  EXPECT_EQ(toast->dismissTimer()->interval(), 5000);
  // No toast for a profile error while the profiles tab is in view.
  w->dismissNotification();
  w->showPage(1);
  w->locationsPage()->setProfiles(profilesOf({profileOf("p1", "Home")}), QString());
  w->locationsPage()->showProfile("p1");
  ASSERT_TRUE(w->locationsPage()->isProfilesTabCurrent());
  w->showProfileError("profile broke");
  EXPECT_EQ(w->locationsPage()->profilesPane()->findChild<QLabel*>("VeltoProfilesError")->text(),
            "profile broke");
  EXPECT_TRUE(toast->isHidden());
  w->locationsPage()->leaveProfilesTab();
  w->showProfileError("");
  EXPECT_EQ(text->text(), "Operation failed");
  // A 340-pixel column: the toast is at most 300 wide, its bottom 20 above the column's.
  QWidget* column = w->contentColumn();
  column->setMinimumWidth(0);
  column->setFixedWidth(340);
  QCoreApplication::sendPostedEvents();
  w->centralWidget()->layout()->activate();
  ASSERT_EQ(column->width(), 340);
  w->showInfoNotification("A message long enough to need the whole width of the column it sits in");
  EXPECT_LE(toast->width(), 300);
  EXPECT_EQ(toast->geometry().bottom(), column->geometry().bottom() - 20);
}

// Counts the palette changes a widget receives (each re-theme sends one).
class PaletteChanges : public QObject {
 public:
  explicit PaletteChanges(QWidget* w) { w->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::PaletteChange) ++count;
    return false;
  }
  int count = 0;
};

TEST_F(MainWindowTest, AppearanceChosenTwice) {
  auto w = window();
  QSignalSpy changed(w.get(), &MainWindow::appearancePreferenceChanged);
  auto* dark = w->settingsPage()->findChild<QPushButton*>("VeltoAppearanceDark");
  ASSERT_NE(dark, nullptr);
  w->setAppearancePreference("dark");
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(w->colorScheme(), 2);
  EXPECT_TRUE(dark->isChecked());  // the page shows the new choice
  PaletteChanges palette(w->settingsPage());
  w->setAppearancePreference("dark");
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(palette.count, 0);  // not re-themed
  EXPECT_TRUE(dark->isChecked());
  w->setAppearancePreference("DARK");  // anything else is "system"
  EXPECT_EQ(w->appearance(), "system");
  EXPECT_FALSE(dark->isChecked());
}

// The quick-entry popup is built on first use, after the window themed its tree: it must come
// with that theme all the same (the window's palette and scroll-bar colours, the page's sheet).
TEST_F(MainWindowTest, AQuickEntryPopupBuiltLaterHasTheWindowsTheme) {
  auto w = window();
  w->setAppearancePreference("dark");
  VpnQuickEntryPopup* popup = w->vpnPage()->quickEntry();
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(w->vpnPage()->quickEntry(), popup);  // built once
  const ThemePalette dark = themePalette(ColorScheme::Dark);
  EXPECT_EQ(popup->palette().color(QPalette::Window), QColor(dark.windowBg));
  const QList<ThemedScrollBar*> bars = popup->findChildren<ThemedScrollBar*>();
  ASSERT_FALSE(bars.isEmpty());
  for (ThemedScrollBar* bar : bars) {
    EXPECT_EQ(bar->normalColor(), QColor(dark.textMuted));
    EXPECT_EQ(bar->hoverColor(), QColor(dark.textPrimary));
  }
  EXPECT_FALSE(popup->styleSheet().isEmpty());
}

TEST_F(MainWindowTest, LoginStartupUndoneWhenThePreferenceCannotBeSaved) {
  auto w = window();
  // From now on the preferences cannot be saved: their folder is a regular file.
  std::filesystem::remove_all(dir_ / "VeltoVPN");
  std::ofstream(dir_ / "VeltoVPN") << "not a folder";
  const std::filesystem::path entry = dir_ / "autostart" / "VeltoVPN.desktop";
  w->setLaunchAtLoginPreference(true);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(w->launchAtLoginMirror());
  bool shown = false;
  for (QLabel* label : w->settingsPage()->findChildren<QLabel*>()) {
    shown = shown || label->text() == "Could not update login startup";
  }
  EXPECT_TRUE(shown);
  auto* toggle = w->settingsPage()->findChild<QAbstractButton*>("VeltoSettingsLaunchAtLoginToggle");
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isChecked());
}

}  // namespace
}  // namespace velto::gui
