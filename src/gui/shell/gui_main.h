// The entry of VeltoGUI: the application object and its identity, the login start-up reconcile,
// the single-instance claim, the interface language chosen once before any window, the shell,
// the restart scheduler, and the event loop.
//
// Flags: "--velto-restart-show-window", "--velto-language-restart" and "--velto-autostart" count
// only as exactly these strings; beside them "--control-address PATH" builds the shell (and asks
// the start-up probe) on that address, and "--exit-after-first-frame" quits at the program's first
// painted frame. Every other argument is ignored.
//
// Exit codes: 0 after a start at login that the preference no longer wants, or after handing over
// to a running instance; 1 when the single-instance guard cannot be set up; 2 for a
// --control-address without a path; otherwise the event loop's code. When the shell had to leave a
// worker thread running (app_shell.h), the process ends with that code without running further
// destructors.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "gui/control/runtime_info.h"
#include "gui/prefs/gui_preferences.h"
#include "gui/shell/app_shell.h"
#include "gui/shell/restart.h"
#include "gui/shell/single_instance.h"

namespace velto::gui {

struct GuiFlags {
  bool restartShowWindow = false;
  bool languageRestart = false;
  bool autostart = false;
};
GuiFlags parseGuiFlags(const QStringList& arguments);

// The interface language for this process, not yet normalised: the daemon's effective language
// (else its language) from one status request of 500 ms, stored as the last effective language;
// else the stored one; else the system's. A null preferences object is neither read nor written.
// probe replaces ControlClient::fetchStatus (for tests).
// daemonLine, when given, receives the line that says which daemon was asked and its state
// ("Daemon: running (asked your daemon (<socket>))"), which the interim window shows first.
using StatusProbe =
    std::function<RuntimeInfo(const QString& address, int timeoutMs, QString* errorText)>;
QString startupUILanguage(GuiPreferences* preferences, const QString& controlAddress = QString(),
                          const StatusProbe& probe = {}, QString* daemonLine = nullptr);

// Connects the shell's restartRequested to scheduler.schedule with 700 ms and the four callables:
// relaunchGui through launcher, the warning and the shell's failure notice, quit, and the
// profile-editor deferral.
void connectGuiRestart(VeltoAppShell& shell, GuiRestartScheduler& scheduler,
                       GuiLauncher launcher = {});

// What the entry's tests replace; this class is the program's own: the status probe of
// ControlClient::fetchStatus, the shell on the given address, and nothing before the event loop.
class GuiEntryParts {
 public:
  virtual ~GuiEntryParts() = default;
  // The start-up probe's one status request; errorText, when given, receives a failure's text.
  virtual RuntimeInfo probeStatus(const QString& address, int timeoutMs, QString* errorText);
  virtual std::unique_ptr<VeltoAppShell> makeShell(const QString& controlAddress);
  // After the shell's start and the queued activation, before the event loop.
  virtual void beforeEventLoop(VeltoAppShell& shell, GuiSingleInstance& guard);
};

// Steps 2 to 15 with the application object that already exists.
int runGui(const QStringList& arguments, GuiEntryParts& parts);
int runGui(const QStringList& arguments);
// The program's main: makes the application object, then runGui.
int guiMain(int argc, char** argv);

}  // namespace velto::gui
