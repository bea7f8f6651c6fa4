// The window controller over a real AppState and real preferences: one window for two shows, a
// window dropped when hidden to the tray and made again with the cached states, the update
// dialog's rules, the links and the log folder through recording URL handlers, and the installer
// start with its checks against a file whose digest sha256sum computes.
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "gui/locations/locations_page.h"
#include "gui/mainwindow/main_window.h"
#include "gui/mainwindow/update_dialog.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/pages/settings_page.h"
#include "gui/shell/window_controller.h"
#include "gui/widgets/notification_host.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/state_fixtures.h"
#include "support/test_support.h"
#include "url_recorder.h"

namespace velto::gui {
namespace {

using namespace ::velto::testing::gui;

// Takes the place of a launcher that starts programs: it notes what would have been started, so
// the installer test can inspect program, arguments and folder without a process running.
class RecordingLauncher : public InstallerLauncher {
 public:
  bool startDetached(const QString& program, const QStringList& arguments,
                     const QString& workingDirectory) override {
    // The true below reports a successful start, so a false from runInstaller in these tests comes
    // from its own checks and not from the launcher.
    calls.append({program, arguments, workingDirectory});
    return true;
  }
  struct Call {
    QString program;
    QStringList arguments;
    QString folder;
  };
  QList<Call> calls;
};

// Each test makes its controller as a local, so the controller is destroyed before the fixture
// members whose plain pointers it was given.
class WindowControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setPath leaves existing QSettings objects alone, so the redirect into the temporary
    // directory has to come before the preferences are made.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(dir_.path().string()));
    prefs_ = std::make_unique<GuiPreferences>();
    state_.setRuntime(runtimeOf("logged_in"));
    QDesktopServices::setUrlHandler("https", &urls_, "open");
    QDesktopServices::setUrlHandler("file", &urls_, "open");
  }
  // URL handlers belong to the process and not to one test, so both schemes are given back. This
  // covers the handlers of failOpens too, since a new handler for a scheme replaces the earlier
  // one.
  void TearDown() override {
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("file");
  }
  // Later opens fail: the handler names no method of the recorder.
  void failOpens() {
    QDesktopServices::setUrlHandler("https", &urls_, "missing");
    QDesktopServices::setUrlHandler("file", &urls_, "missing");
  }
  // The caller owns the controller; state and preferences go in as plain pointers and stay with
  // the fixture. The launcher is shared, so the test can read its calls while the controller uses
  // it.
  std::unique_ptr<WindowController> controller() {
    return std::make_unique<WindowController>(&state_, prefs_.get(), nullptr, launcher_);
  }
  // Needs a current window, as mainWindow() is used without a null check. It reads the label
  // whether or not the host is showing, which is why a cleared toast is tested with isHidden().
  QString toast(WindowController& c) const {
    return c.mainWindow()->notificationHost()->messageLabel()->text();
  }

  // Declared first and so destroyed last: the directory object outlives the preferences whose
  // settings path points into it.
  testing::TempDir dir_;
  std::unique_ptr<GuiPreferences> prefs_;
  AppState state_;
  UrlRecorder urls_;
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
};

TEST_F(WindowControllerTest, OneWindowAndARestoredMinimisedOne) {
  auto c = controller();
  c->showOrRaise();
  MainWindow* first = c->mainWindow();
  c->showOrRaise();
  EXPECT_EQ(c->mainWindow(), first);
  // Equal pointers alone could hide a window deleted and made again at the same address; the
  // creation count rules that out.
  EXPECT_EQ(c->mainWindowCreatedCount(), 1);
  first->showMinimized();
  c->showOrRaise();
  EXPECT_EQ(c->mainWindow(), first);
  EXPECT_FALSE(first->isMinimized());
  EXPECT_TRUE(c->isMainWindowVisible());
  EXPECT_TRUE(c->isVpnPageVisible());
  // The window stays open here, so the false that follows depends on the page shown and not on the
  // window being hidden.
  first->showPage(3);
  EXPECT_FALSE(c->isVpnPageVisible());
}

TEST_F(WindowControllerTest, HiddenToTrayAndMadeAgainWithTheCachedStates) {
  auto c = controller();
  c->setHideToTrayOnClose(true);
  c->setDeleteOnClose(true);
  c->showOrRaise();
  // A QPointer becomes null when its object is destroyed, so it can be tested after the deletion,
  // where a plain pointer would dangle.
  QPointer<MainWindow> first = c->mainWindow();
  // The memory log line goes to the standard error stream.
  setenv("VELTO_GUI_MEM_LOG", "1", 1);
  const std::string log = (dir_ / "stderr.txt").string();
  // Text already buffered goes to the real error stream first. Descriptor 2 itself is then pointed
  // at the file, so the capture holds however the line is written to that stream.
  fflush(stderr);
  const int saved = dup(2);
  FILE* capture = fopen(log.c_str(), "w");
  dup2(fileno(capture), 2);
  // Closing makes the controller forget the window at once, while the object lives on until its
  // deferred deletion is delivered.
  first->close();
  EXPECT_EQ(c->mainWindow(), nullptr);
  // No event loop runs in the test, so the deferred deletion has to be delivered by hand. It
  // happens while the capture is still on, because the "destroyed" line is expected in the file as
  // well.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Flushed before descriptor 2 is restored; buffered text would otherwise end up in the real
  // error stream and not in the file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(capture);
  unsetenv("VELTO_GUI_MEM_LOG");
  EXPECT_TRUE(first.isNull());
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("velto.mem: MainWindow QPointer cleared on hide-to-tray (created=1)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("velto.mem: MainWindow destroyed"), std::string::npos) << text;

  // Busy states set without a window appear in the next one.
  c->setConnectionBusy(true, false, false);
  // The blanks around both values are deliberate input: the new page must report "jp1" and "Tokyo"
  // without them.
  c->setPendingConnection(" jp1 ", " Tokyo ", false);
  c->setModeBusy(true);
  c->showOrRaise();
  // The count runs over the controller's whole life: one window before the close, one after it.
  EXPECT_EQ(c->mainWindowCreatedCount(), 2);
  VpnPage* page = c->mainWindow()->vpnPage();
  EXPECT_EQ(page->pendingNodeID(), "jp1");
  EXPECT_EQ(page->pendingLabel(), "Tokyo");
  EXPECT_EQ(page->statusTitle()->text(), "Connecting...");
  EXPECT_TRUE(c->mainWindow()->locationsPage()->connectionBusy());
  // Cleared first, none.
  c->mainWindow()->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The order is the point of this part: a pending node is set first, then the busy flag is
  // cleared, and the next window must show neither.
  c->setPendingConnection("jp1", "Tokyo", false);
  c->setConnectionBusy(false, false, false);
  c->showOrRaise();
  EXPECT_EQ(c->mainWindow()->vpnPage()->pendingNodeID(), "");
  EXPECT_NE(c->mainWindow()->vpnPage()->statusTitle()->text(), "Connecting...");
}

TEST_F(WindowControllerTest, AWindowMadeWhileTheOldOneIsDestroyedKeepsTheFlagCache) {
  auto c = controller();
  c->setDeleteOnClose(true);
  c->showOrRaise();
  // The plain pointer stays usable after close(), since the object is deleted no earlier than the
  // sendPostedEvents call below.
  MainWindow* old = c->mainWindow();
  old->close();  // forgotten; its deletion is deferred
  c->showOrRaise();
  MainWindow* fresh = c->mainWindow();
  // Both windows exist at this moment, so their addresses must differ if a second one was really
  // made.
  ASSERT_NE(fresh, old);
  // The old window's destruction is not that of the current one.
  QSignalSpy destroyed(old, &QObject::destroyed);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(destroyed.count(), 1);
  // A controller that reset its pointer on the destruction of whichever window would return null
  // here.
  EXPECT_EQ(c->mainWindow(), fresh);
}

TEST_F(WindowControllerTest, RelaysTheWindowsRequests) {
  auto c = controller();
  c->showOrRaise();
  QSignalSpy relayed(c.get(), &WindowController::setKillSwitchModeRequested);
  QSignalSpy login(c.get(), &WindowController::loginRequested);
  // The signals are emitted directly on the page and the window, so the test covers the relaying
  // and not the widgets that would trigger it.
  emit c->mainWindow()->settingsPage()->setKillSwitchModeRequested("lockdown");
  emit c->mainWindow()->loginRequested("a", "b", true);
  // Asserted, since the next line indexes the first recorded emission.
  ASSERT_EQ(relayed.count(), 1);
  EXPECT_EQ(relayed[0][0].toString(), "lockdown");
  EXPECT_EQ(login.count(), 1);
}

TEST_F(WindowControllerTest, UpdateDialogRules) {
  auto c = controller();
  UpdateInfo none = goldenUpdate();
  // An offer without an available update must not even create the dialog, so the pointer stays
  // null.
  none.updateAvailable = false;
  c->showUpdateDialog(none);
  EXPECT_EQ(c->updateDialog(), nullptr);
  c->showUpdateDownload(goldenDownload("failed"));  // no dialog: nothing
  EXPECT_EQ(c->updateDialog(), nullptr);
  c->showUpdateDialog(goldenUpdate());
  UpdateDialog* dialog = c->updateDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  // Download progress leaves a hidden dialog hidden, while a failed download brings it back into
  // view.
  dialog->hide();
  c->showUpdateDownload(goldenDownload("downloading"));
  EXPECT_FALSE(dialog->isVisible());
  c->showUpdateDownload(goldenDownload("failed"));
  EXPECT_TRUE(dialog->isVisible());
  QSignalSpy exit(c.get(), &WindowController::forceUpdateExitRequested);
  c->showUpdateDialog(goldenUpdate(true));
  // The click goes through the pointer taken at the first offer, so the second offer must have
  // reused that dialog.
  dialog->secondaryButton()->click();
  EXPECT_EQ(exit.count(), 1);
  c->dismissUpdateDialog();
  EXPECT_NE(c->updateDialog(), nullptr);  // kept
}

TEST_F(WindowControllerTest, LinksAndTheLogFolder) {
  auto c = controller();
  c->showOrRaise();
  SettingsPage* settings = c->mainWindow()->settingsPage();
  emit settings->openExternalURLRequested(QUrl("https://www.velto.app/faq"));
  ASSERT_EQ(urls_.opened.size(), 1);
  EXPECT_TRUE(c->openPurchaseURL(QUrl("https://www.velto.app/purchase")));
  EXPECT_FALSE(c->openPurchaseURL(QUrl()));

  ConfigPaths paths;
  // A path of blanks alone counts as no path at all and gets its own message.
  paths.logDir = "   ";
  c->openLogDirectory(paths);
  EXPECT_EQ(toast(*c), "Log directory is unavailable");
  // The path exists but names a regular file, and it is reported in the same words as an absent
  // directory.
  const std::filesystem::path file = dir_ / "log-file";
  std::ofstream(file) << "x";
  paths.logDir = QString::fromStdString(file.string());
  c->openLogDirectory(paths);
  EXPECT_EQ(toast(*c), "Log directory does not exist: " + paths.logDir);
  paths.logDir = QString::fromStdString(dir_.path().string());
  c->openLogDirectory(paths);
  EXPECT_EQ(urls_.opened.last(), QUrl::fromLocalFile(paths.logDir));
  EXPECT_TRUE(c->mainWindow()->notificationHost()->isHidden());  // cleared

  failOpens();
  c->openLogDirectory(paths);
  EXPECT_EQ(toast(*c), "Could not open log directory: " + paths.logDir);
  emit settings->openExternalURLRequested(QUrl("https://www.velto.app/faq"));
  EXPECT_EQ(toast(*c), "Could not open link");
  c->showUpdateDialog(goldenUpdate());
  // With the dialog open, a failed download link is reported in its status label, whereas the
  // settings link above is reported as a toast in the main window.
  EXPECT_FALSE(c->openUpdateDownloadLink(goldenUpdate()));
  EXPECT_EQ(c->updateDialog()->statusLabel()->text(), "Could not open the update download link.");
}

TEST_F(WindowControllerTest, RunInstallerChecks) {
  const std::filesystem::path config = dir_ / "config";
  const std::filesystem::path updates = config / "updates";
  std::filesystem::create_directories(updates);
  // The upper-case extension is deliberate: the accepted case below shows that .EXE passes.
  const std::filesystem::path installer = updates / "VeltoGUI-1.5.0.EXE";
  std::ofstream(installer) << "installer bytes of the fixture";
  // The digest comes from a separate tool, so the expected value does not depend on the hashing
  // under test. The line break that ends its output is trimmed below.
  const std::string digest =
      testing::CommandOutput("sha256sum '" + installer.string() + "' | cut -d' ' -f1");
  UpdateInfo offer = goldenUpdate();
  offer.artifactSize = static_cast<qint64>(std::filesystem::file_size(installer));
  offer.artifactSHA256 = QString::fromStdString(digest).trimmed();
  ConfigPaths paths;
  paths.configDir = QString::fromStdString(config.string());
  std::filesystem::create_directories(updates / "folder.exe");
  // This file and the next hold the same bytes as the accepted installer, so size and digest match
  // and the refusal has to come from the extension or the place.
  std::ofstream(updates / "setup.msi") << "installer bytes of the fixture";
  std::ofstream(dir_ / "outside.exe") << "installer bytes of the fixture";
  // Following the link would lead to the accepted installer with the right size and digest, so it
  // must be refused for being a link.
  std::filesystem::create_symlink(installer, updates / "link.exe");
  // The fixture text has 30 bytes. This file has 31 and differs in size; the next has 30 with
  // another last letter, so its digest alone tells it apart.
  std::ofstream(updates / "longer.exe") << "installer bytes of the fixture!";
  std::ofstream(updates / "other.exe") << "installer bytes of the fixturE";

  auto c = controller();
  const auto at = [&](const std::filesystem::path& p) { return QString::fromStdString(p.string()); };
  struct Case {
    const char* where;
    QString path;
    qint64 version;
    bool started;
  };
  // The accepted case has to stay last: the loop clears the calls at the start of each round, and
  // the checks after the loop read the call left by the final one.
  const Case cases[] = {
      {"a relative path", "updates/VeltoGUI-1.5.0.EXE", offer.versionNum, false},
      {"a folder", at(updates / "folder.exe"), offer.versionNum, false},
      {"a missing file", at(updates / "missing.exe"), offer.versionNum, false},
      {".msi", at(updates / "setup.msi"), offer.versionNum, false},
      {"a link", at(updates / "link.exe"), offer.versionNum, false},
      {"outside the folder", at(dir_ / "outside.exe"), offer.versionNum, false},
      {"one byte more", at(updates / "longer.exe"), offer.versionNum, false},
      {"another digest", at(updates / "other.exe"), offer.versionNum, false},
      {"another offer's download", at(installer), offer.versionNum + 1, false},
      {"accepted", at(installer), offer.versionNum, true},
  };
  for (const Case& c2 : cases) {
    launcher_->calls.clear();
    EXPECT_EQ(c->runInstaller(c2.path, offer, paths, c2.version), c2.started) << c2.where;
    // Checked beside the return value, so a refusal that still started the program would show.
    EXPECT_EQ(launcher_->calls.size(), c2.started ? 1 : 0) << c2.where;
  }
  ASSERT_EQ(launcher_->calls.size(), 1);
  EXPECT_EQ(launcher_->calls[0].program, "pkexec");
  EXPECT_EQ(launcher_->calls[0].arguments, QStringList{at(installer)});
  EXPECT_EQ(launcher_->calls[0].folder, at(updates));
}

}  // namespace
}  // namespace velto::gui
