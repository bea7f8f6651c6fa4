// LaunchAtLoginRegistration: whether VeltoGUI starts when the user logs in, kept as the XDG
// autostart entry "VeltoVPN.desktop" in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
// The entry starts the program as "<path>" --velto-autostart. The preference that decides
// whether it should exist is GuiPreferences::launchAtLogin; the entry point brings the entry in
// line with it at every start.
//
// A small value class; GUI thread only.
#pragma once

#include <QString>

namespace velto::gui {

class LaunchAtLoginRegistration {
 public:
  // Empty (after trimming) arguments take the defaults: the user's autostart folder and the
  // running program's file path. A given folder is used trimmed, a given path cleaned.
  explicit LaunchAtLoginRegistration(const QString& autostartFolder = QString(),
                                     const QString& executablePath = QString());

  // True when the entry now matches enabled; otherwise false and, when errorText is given,
  // "Could not update Velto login startup." in it. Success leaves errorText untouched.
  bool setEnabled(bool enabled, QString* errorText) const;
  static bool isSupported() { return true; }

  QString autostartFolder() const { return folder_; }
  QString executablePath() const { return executablePath_; }
  QString entryPath() const;
  // The Exec value: the quoted, escaped path, then " --velto-autostart".
  QString commandLine() const;

 private:
  QString folder_;
  QString executablePath_;
};

// The Exec value of a desktop entry's text, its escapes undone; empty when there is none.
QString desktopEntryExec(const QByteArray& entry);

}  // namespace velto::gui
