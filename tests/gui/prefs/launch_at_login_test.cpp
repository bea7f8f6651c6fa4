// The login start-up entry over real files in a temporary XDG_CONFIG_HOME, read back by the
// desktop's own validator (desktop-file-validate).
#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gui/prefs/launch_at_login.h"
#include "support/child_process.h"
#include "support/gui/qstring_printer.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

class GuiLaunchAtLogin : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1); }

  QString folder() const { return QString::fromStdString((dir_ / "autostart").string()); }
  static QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // desktop-file-validate's exit code for the entry.
  int validate(const QString& path) {
    const std::filesystem::path log = dir_ / "validate.log";
    return ::velto::testing::WaitExit(
        ::velto::testing::Spawn({"desktop-file-validate", path.toStdString()}, log));
  }

  ::velto::testing::TempDir dir_;
};

TEST_F(GuiLaunchAtLogin, TheEntryTheDesktopReads) {
  const LaunchAtLoginRegistration registration(QString(), "/opt/velto//bin/../bin/VeltoGUI");
  EXPECT_EQ(registration.autostartFolder(), folder());
  EXPECT_EQ(registration.executablePath(), "/opt/velto/bin/VeltoGUI");
  QString error = "untouched";
  ASSERT_TRUE(registration.setEnabled(true, &error));
  EXPECT_EQ(error, "untouched");
  const QString path = folder() + "/VeltoVPN.desktop";
  EXPECT_EQ(registration.entryPath(), path);
  EXPECT_EQ(read(path),
            "[Desktop Entry]\nType=Application\nName=Velto\n"
            "Exec=\"/opt/velto/bin/VeltoGUI\" --velto-autostart\nTerminal=false\n");
  const QString exec = desktopEntryExec(read(path));
  EXPECT_TRUE(exec.startsWith('"'));
  EXPECT_TRUE(exec.endsWith("\" --velto-autostart"));
  EXPECT_EQ(validate(path), 0) << ::velto::testing::ReadFile(dir_ / "validate.log");
}

TEST_F(GuiLaunchAtLogin, QuotingSurvivesTheReadBack) {
  const QString program = "/opt/My Apps/$HOME/100%/\"quoted\" `tick` back\\slash/VeltoGUI";
  const LaunchAtLoginRegistration registration(folder(), program);
  ASSERT_TRUE(registration.setEnabled(true, nullptr));
  const QByteArray text = read(registration.entryPath());
  EXPECT_TRUE(
      text.contains("Exec=\"/opt/My Apps/\\\\$HOME/100%%/\\\\\"quoted\\\\\" \\\\`tick\\\\` "
                    "back\\\\\\\\slash/VeltoGUI\" --velto-autostart\n"))
      << text.toStdString();
  EXPECT_EQ(desktopEntryExec(text), registration.commandLine());
  EXPECT_EQ(validate(registration.entryPath()), 0)
      << ::velto::testing::ReadFile(dir_ / "validate.log");
}

TEST_F(GuiLaunchAtLogin, TheCommandLineIsAtMost260Characters) {
  // '"' + path + '"' + " --velto-autostart" is the path's length plus 20.
  const QString fits = "/" + QString(239, 'a');
  const QString over = "/" + QString(240, 'a');
  EXPECT_EQ(LaunchAtLoginRegistration(folder(), fits).commandLine().size(), 260);
  EXPECT_TRUE(LaunchAtLoginRegistration(folder(), fits).setEnabled(true, nullptr));
  QString error;
  EXPECT_FALSE(LaunchAtLoginRegistration(folder(), over).setEnabled(true, &error));
  EXPECT_EQ(error, "Could not update Velto login startup.");
  // A relative path fails the same way; a null error pointer is accepted.
  EXPECT_FALSE(LaunchAtLoginRegistration(folder(), "bin/VeltoGUI").setEnabled(true, nullptr));
}

TEST_F(GuiLaunchAtLogin, DisablingRemovesTheEntryAndTwiceSucceeds) {
  const LaunchAtLoginRegistration registration(folder(), "/opt/velto/VeltoGUI");
  ASSERT_TRUE(registration.setEnabled(true, nullptr));
  QString error;
  EXPECT_TRUE(registration.setEnabled(false, &error));
  EXPECT_FALSE(QFile::exists(registration.entryPath()));
  EXPECT_TRUE(registration.setEnabled(false, &error));
  EXPECT_TRUE(registration.setEnabled(false, nullptr));
  EXPECT_TRUE(error.isEmpty());
  // A folder that is a regular file cannot hold the entry.
  QFile::remove(folder());
  std::filesystem::remove_all(folder().toStdString());
  {
    QFile f(folder());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  EXPECT_FALSE(registration.setEnabled(true, &error));
  EXPECT_EQ(error, "Could not update Velto login startup.");
}

}  // namespace
}  // namespace velto::gui
