// On a 1024 by 480 X screen: the examples dialog fits a screen too low for its normal layout,
// and the editor puts the keyboard focus on the name where its messages say so.
#include <QApplication>
#include <QDialog>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "gui/profiles/profile_editor_dialog.h"
#include "gui/profiles/profile_examples.h"
#include "gui/widgets/theme_palette.h"
#include "support/gui/profile_fixtures.h"
#include "support/gui/qstring_printer.h"

namespace velto::gui {
namespace {

TEST(ProfileExamplesLowScreen, StaysInsideTheAvailableArea) {
  QWidget parent;
  parent.resize(400, 300);
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_LE(area.height(), 480);
  QDialog* dialog = showConfigurationExamples(&parent, "", themePalette(ColorScheme::Light));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  auto* toggle = dialog->findChild<QToolButton*>("VeltoProfileExampleOptionsToggle");
  auto* text = dialog->findChild<ProfileExampleText*>("VeltoProfileExampleText");
  ASSERT_NE(toggle, nullptr);
  ASSERT_NE(text, nullptr);
  toggle->click();  // the options make the dialog too high for this screen
  QCoreApplication::processEvents();
  const int titleBar = dialog->style()->pixelMetric(QStyle::PM_TitleBarHeight);
  EXPECT_LE(dialog->height(), area.height() - titleBar);
  EXPECT_TRUE(area.contains(dialog->geometry())) << dialog->geometry().y() << " "
                                                 << dialog->geometry().height();
  EXPECT_EQ(dialog->layout()->contentsMargins(), QMargins(18, 12, 18, 12));
  EXPECT_EQ(dialog->layout()->spacing(), 4);
  // On this screen the options text gives up the missing height (it can shrink to one line)
  // and scrolls; the example keeps its content height.
  auto* options = dialog->findChild<ProfileExampleText*>("VeltoProfileExampleOptionsText");
  ASSERT_NE(options, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return options->verticalScrollBar()->maximum() > 0; }));
  EXPECT_LT(options->height(), options->contentHeight());
  EXPECT_EQ(text->height(), text->contentHeight());
  // A visible dialog only grows: the WireGuard tab (no options) keeps the height.
  const int height = dialog->height();
  dialog->findChild<QTabBar*>("VeltoProfileExampleTabs")->setCurrentIndex(1);
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->height(), height);
  EXPECT_TRUE(area.contains(dialog->geometry()));
  dialog->close();
}

TEST(ProfileEditorFocus, NameGetsTheFocus) {
  const ProfileInfo office = testing::gui::profileOf("p1", "Office", "wireguard");
  auto* dialog = new ProfileEditorDialog(ProfileOperation::UpdateMetadata, office);
  int sent = 0;
  dialog->setSubmitMutation([&sent](auto&&...) { ++sent; });
  dialog->setRequestContent([](auto&&...) {});
  dialog->open();
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  auto* name = dialog->findChild<QLineEdit*>("VeltoProfileName");
  auto* tags = dialog->findChild<QLineEdit*>("VeltoProfileTags");
  auto* sections = dialog->findChild<QTabBar*>("VeltoProfileEditSections");
  auto* submit = dialog->findChild<QPushButton*>("VeltoProfileSubmit");
  // An empty name: back on "Basic Info" with the focus on the name.
  name->setText(" ");
  tags->setFocus();
  submit->click();
  EXPECT_EQ(sent, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return name->hasFocus(); }));
  // The daemon's "name exists": the same.
  name->setText("Home");
  submit->click();
  EXPECT_EQ(sent, 1);
  tags->setEnabled(true);
  dialog->handleMutationFinished({}, "profile name already exists");
  ASSERT_TRUE(QTest::qWaitFor([&] { return name->hasFocus(); }));
  EXPECT_EQ(sections->currentIndex(), 0);
  dialog->close();
  delete dialog;
}

}  // namespace
}  // namespace velto::gui
