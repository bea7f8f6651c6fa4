// The mode and settings pages inside the main window: the kill switch's "Open Settings" lands on
// the Safety card, and the split-rules editor takes the main window's mode errors and its close
// after a successful import.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "gui/mainwindow/main_window.h"
#include "main_window_fixture.h"
#include "gui/pages/mode_page.h"
#include "gui/pages/settings_page.h"
#include "gui/widgets/notification_host.h"
#include "support/gui/page_fixtures.h"
#include "support/gui/qstring_printer.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

class PagesInMainWindow : public MainWindowFixture {
 protected:
  // The state is filled before the window is built, so the pages start from this mode and kill
  // switch. The window keeps a pointer to the fixture's state and must be destroyed before the
  // fixture is.
  std::unique_ptr<MainWindow> window(const ModeInfo& mode, const KillSwitchInfo& killSwitch) {
    state_.setRuntime(fixtures::runtimeWith(mode));
    state_.setKillSwitch(killSwitch);
    state_.setSplitRules(fixtures::splitRules({"example.com"}));
    auto w = std::make_unique<MainWindow>(&state_, prefs_.get());
    w->resize(900, 640);
    w->show();
    QCoreApplication::processEvents();
    return w;
  }
};

TEST_F(PagesInMainWindow, OpenSettingsScrollsToTheSafetyCard) {
  auto w = window(fixtures::modeOf("auto", ""), fixtures::killSwitchOn());
  fixtures::RecordingRunner confirm;
  confirm.answers = {1};  // "Open Settings"
  // Set before the click below, so the recorder answers the confirmation and no user is needed.
  w->modePage()->setConfirmRunner(confirm.runner());
  // The settings page scrolled to its end, so the Safety card is out of view.
  auto* area = w->settingsPage()->findChild<QScrollArea*>("VeltoSettingsScrollArea");
  auto* safety = w->settingsPage()->findChild<QWidget*>("VeltoSettingsSafetySection");
  w->showPage(3);
  // The scroll bar's maximum depends on the laid-out page, so the pending events run before it is
  // read.
  QCoreApplication::processEvents();
  area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  // The card's rectangle is taken in viewport coordinates: scrolled off the top, a card 200 high
  // at y = -300 ends at -101 and misses the viewport. One visible pixel already counts as in view.
  const auto safetyInView = [&] {
    const QRect card(safety->mapTo(area->viewport(), QPoint(0, 0)), safety->size());
    return area->viewport()->rect().intersects(card);
  };
  // Without this precondition the last check could pass with no scrolling at all.
  ASSERT_FALSE(safetyInView());
  w->showPage(2);
  w->modePage()->findChild<QPushButton*>("VeltoModeVeltoProxy")->click();
  ASSERT_EQ(confirm.shown.size(), 1);
  EXPECT_EQ(w->currentPage(), 3);
  EXPECT_TRUE(QTest::qWaitFor(safetyInView));
}

TEST_F(PagesInMainWindow, ModeErrorsAndTheImportCloseReachTheEditor) {
  auto w = window(fixtures::veltoVPNSplit(fixtures::splitProfile("proxy", {}, false, true)),
                  fixtures::killSwitchOff());
  NotificationHost* toast = w->notificationHost();
  w->showModeError("  no editor open ");
  EXPECT_FALSE(toast->isHidden());
  EXPECT_EQ(toast->messageLabel()->text(), "no editor open");
  // The toast is cleared here so that finding it hidden later proves the editor's error did not go
  // there as well.
  w->dismissNotification();

  w->showPage(2);
  w->modePage()->findChild<QPushButton*>("VeltoModeVeltoCustomRulesEdit")->click();
  auto* editor = w->modePage()->findChild<QDialog*>("VeltoSplitRulesEditorDialog");
  ASSERT_NE(editor, nullptr);
  w->showModeError("  line 1: bad pattern ");
  auto* summary = editor->findChild<QLabel*>("VeltoSplitRulesEditorSummary");
  EXPECT_EQ(summary->text(), "line 1: bad pattern");
  EXPECT_EQ(summary->property("veltoRole").toString(), "error");
  EXPECT_TRUE(toast->isHidden());
  // A blank message falls back to the general text, in the editor as in the toast.
  w->showModeError(" ");
  EXPECT_EQ(summary->text(), "Mode operation failed");

  w->acceptSplitRulesEditor();
  EXPECT_FALSE(editor->isVisible());
  // Deferred deletion waits for the event loop, which does not run here, so it is delivered by
  // hand. The editor pointer may dangle afterwards, hence the fresh lookup by name.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(w->modePage()->findChild<QDialog*>("VeltoSplitRulesEditorDialog"), nullptr);
}

}  // namespace
}  // namespace velto::gui
