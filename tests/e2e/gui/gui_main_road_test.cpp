// The desktop program's main road against the real daemon: the shell built in this process on
// the harness's control socket (so no service recovery), with the real main window and tray,
// under offscreen. Sign-in typed into the Account page's form, the catalog, a connect to node 101
// as the Locations page asks for it, curl through the local proxy, and the disconnect from the
// VPN page's primary button.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolButton>

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "gui/control/runtime_info.h"
#include "gui/locations/locations_page.h"
#include "gui/mainwindow/main_window.h"
#include "gui/shell/app_shell.h"
#include "gui/shell/tray_app.h"
#include "gui/shell/window_controller.h"
#include "proxy_chain.h"
#include "support/gui/qstring_printer.h"
#include "support/test_support.h"

namespace velto::e2e {
namespace {

constexpr int kWaitMs = 60000;

QString trayLine(gui::VeltoTrayApp* tray, int index) {
  QList<QAction*> lines;
  for (QAction* a : tray->menu()->actions()) {
    if (!a->isSeparator()) lines << a;
  }
  return lines.value(index) != nullptr ? lines.value(index)->text() : QString();
}

QString trayEntry(gui::VeltoTrayApp* tray, const QString& prefix) {
  for (QAction* a : tray->menu()->actions()) {
    if (a->text().startsWith(prefix)) return a->text();
  }
  return {};
}

bool trayIconOn(gui::VeltoTrayApp* tray) {
  auto* icon = tray->findChild<QSystemTrayIcon*>();
  return icon != nullptr &&
         icon->icon().cacheKey() == gui::VeltoTrayApp::trayStateIcon(true).cacheKey();
}

Error waitFor(const std::function<bool()>& done, const std::string& what) {
  return QTest::qWaitFor(done, kWaitMs) ? Error() : Error::New(what);
}

TEST(E2EGUIMainRoad, SignInConnectFetchDisconnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  velto::testing::TempDir prefs;
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                     QString::fromStdString(prefs.path().string()));
  std::ostringstream out;
  ProxyChainOptions o;
  o.out = &out;
  o.checkPAC = false;

  std::unique_ptr<gui::VeltoAppShell> shell;
  gui::VeltoTrayApp* tray = nullptr;
  gui::WindowController* windows = nullptr;
  QLabel* vpnTitle = nullptr;
  QStringList titlesSeen;
  const auto startShell = [&] {
    if (shell) return;
    shell = std::make_unique<gui::VeltoAppShell>(
        gui::ShellOptions{.controlAddress = QString::fromStdString(h.socketPath())}, nullptr);
    tray = static_cast<gui::VeltoTrayApp*>(shell->tray());
    windows = static_cast<gui::WindowController*>(shell->windows());
    shell->start();
    windows->showOrRaise();
    vpnTitle = windows->mainWindow()->findChild<QLabel*>("VeltoStatusTitle");
  };

  o.login = [&](DaemonHarness&) -> Error {
    startShell();
    EXPECT_FALSE(shell->serviceRecoveryEnabled());
    if (Error err = waitFor([&] { return shell->appState()->runtime().valid; },
                            "no status reached the shell")) {
      return err;
    }
    // Signed in as a user would: the sidebar's Account button, the page's two fields typed
    // into, "Remember this account" cleared, and the Sign In button clicked.
    // The page is looked up after the click: the pages behind the VPN page may not be built
    // until one is shown.
    gui::MainWindow* window = windows->mainWindow();
    auto* accountButton = window->findChild<QToolButton*>("VeltoSidebarAccount");
    if (accountButton == nullptr) return Error::New("the main window has no Account button");
    QTest::mouseClick(accountButton, Qt::LeftButton);
    auto* page = window->findChild<QWidget*>("VeltoAccountPage");
    auto* username = window->findChild<QLineEdit*>("VeltoAccountUsername");
    auto* password = window->findChild<QLineEdit*>("VeltoAccountPassword");
    auto* remember = window->findChild<QCheckBox*>("VeltoAccountRemember");
    auto* signIn = window->findChild<QPushButton*>("VeltoAccountSignIn");
    if (page == nullptr || username == nullptr || password == nullptr || remember == nullptr ||
        signIn == nullptr) {
      return Error::New("the main window has no Account page with its sign-in form");
    }
    if (!page->isVisible() || !signIn->isVisible()) {
      return Error::New("the Account button did not show the sign-in form");
    }
    QTest::keyClicks(username, QString::fromStdString(o.user));
    QTest::keyClicks(password, QString::fromStdString(o.password));
    if (remember->isChecked()) QTest::mouseClick(remember, Qt::LeftButton);
    EXPECT_FALSE(remember->isChecked());
    QTest::mouseClick(signIn, Qt::LeftButton);
    EXPECT_EQ(signIn->text(), "Signing in...");
    if (Error err = waitFor(
            [&] {
              return trayEntry(tray, "Account:") == "Account: " + QString::fromStdString(o.user);
            },
            "the tray's account entry never named the user: " +
                trayEntry(tray, "Account:").toStdString())) {
      return err;
    }
    // The page shows the account in place of the form, and what was typed is gone.
    return waitFor(
        [&] {
          auto* signOut = window->findChild<QPushButton*>("VeltoAccountLogout");
          return signOut != nullptr && signOut->isVisible() && !signIn->isVisible() &&
                 password->text().isEmpty();
        },
        "the Account page never showed the signed-in account");
  };
  o.catalogHoldsNode = [&](DaemonHarness&) -> Error {
    return waitFor(
        [&] {
          const gui::NodesInfo nodes = shell->appState()->nodes();
          return std::any_of(nodes.nodes.begin(), nodes.nodes.end(),
                             [](const gui::NodeInfo& n) { return n.id == "101"; });
        },
        "node 101 never reached AppState::nodes");
  };
  o.connect = [&](DaemonHarness&) -> Error {
    auto* locations = windows->mainWindow()->findChild<gui::LocationsPage*>();
    if (locations == nullptr) return Error::New("no Locations page");
    emit locations->connectNodeRequested("101", "Tokyo");
    titlesSeen << vpnTitle->text();
    if (Error err = waitFor(
            [&] {
              if (titlesSeen.last() != vpnTitle->text()) titlesSeen << vpnTitle->text();
              return vpnTitle->text() == "Connected";
            },
            "the VPN page never read Connected")) {
      return err;
    }
    return waitFor([&] { return trayLine(tray, 0) == "Velto: connected" && trayIconOn(tray); },
                   "the tray never showed the connection: " + trayLine(tray, 0).toStdString());
  };
  o.disconnect = [&](DaemonHarness&) -> Error {
    auto* primary = windows->mainWindow()->findChild<QPushButton*>("VeltoVPNPrimaryAction");
    if (primary == nullptr || primary->text() != "Disconnect") {
      return Error::New("the primary button does not read Disconnect");
    }
    primary->click();
    return waitFor(
        [&] {
          return vpnTitle->text() == "Not connected" && !trayIconOn(tray) &&
                 !gui::isRuntimeConnected(shell->appState()->runtime());
        },
        "the disconnect never showed: " + vpnTitle->text().toStdString());
  };
  ProxyChainResult r = RunProxyChain(h, o);
  ASSERT_FALSE(r.err) << out.str();
  EXPECT_EQ(titlesSeen.value(0), "Connecting...");
  EXPECT_TRUE(titlesSeen.contains("Connected"));
  EXPECT_EQ(r.socksPage, o.page);
  EXPECT_EQ(r.httpPage, o.page);
  // The tray names the daemon's state once no tunnel is up, with the off icon and Connect open.
  EXPECT_EQ(trayLine(tray, 0), "Velto: running");
  EXPECT_FALSE(trayIconOn(tray));
  for (QAction* a : tray->menu()->actions()) {
    if (a->text() == "Connect") EXPECT_TRUE(a->isEnabled());
    if (a->text() == "Disconnect") EXPECT_FALSE(a->isEnabled());
  }
  // The shell's threads end with it: nothing the test started is left running.
  EXPECT_TRUE(shell->shutdown());
  shell.reset();
}

}  // namespace
}  // namespace velto::e2e
