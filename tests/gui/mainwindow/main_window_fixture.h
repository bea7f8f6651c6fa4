// The main window tests' common set-up: the window's preferences and the autostart entry live in
// a folder of the test's own, so no test reads or writes the user's.
#pragma once

#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "gui/appstate/app_state.h"
#include "gui/prefs/gui_preferences.h"
#include "support/test_support.h"

namespace velto::gui {

class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(dir_.path().string()));
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    prefs_ = std::make_unique<GuiPreferences>();
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  velto::testing::TempDir dir_;
  std::unique_ptr<GuiPreferences> prefs_;
  AppState state_;
};

}  // namespace velto::gui
