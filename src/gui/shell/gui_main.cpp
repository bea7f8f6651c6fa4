/*
 * Starts the GUI process and owns its lifetime from argument parsing to the last destructor.
 * guiMain creates the QApplication that runGui relies on, and runGui settles the early exits, the
 * single-instance claim and the language before it builds the shell. The shell then drives the
 * rest through signals: a second launch activates it, an exit request quits the loop, and a
 * restart request goes through the scheduler. Teardown order matters, because the scheduler's
 * callbacks point at the shell and a worker thread may outlive it.
 */
#include "gui/shell/gui_main.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "gui/control/transport.h"
#include "gui/control/version_status.h"
#include "gui/prefs/launch_at_login.h"
#include "gui/text/translation_manager.h"
#include "gui/text/ui_language.h"
#include "gui/widgets/on_demand_icons.h"

#ifndef VELTO_GUI_VERSION
#define VELTO_GUI_VERSION ""
#endif

namespace velto::gui {
namespace {

// ok turns false at the first bad address and is not set back, so a later valid --control-address
// does not rescue the command line.
struct AppArguments {
  QString controlAddress;
  bool exitAfterFirstFrame = false;
  bool ok = true;
};

AppArguments parseAppArguments(const QStringList& arguments) {
  static const QString kAddress = QStringLiteral("--control-address");
  AppArguments out;
  // Index 0 is the program name. When the address is given more than once, the last one wins.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a == QLatin1String("--exit-after-first-frame")) {
      out.exitAfterFirstFrame = true;
    } else if (a == kAddress) {
      // Both a missing and an empty value count as an error. The next argument is consumed
      // whatever it looks like, so a path is not itself matched as a flag by this loop.
      if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) out.ok = false;
      if (i + 1 < arguments.size()) out.controlAddress = arguments[++i];
    } else if (a.startsWith(kAddress + QLatin1Char('='))) {
      // The key has 17 characters, so the value starts at 18: "--control-address=/tmp/v.sock"
      // yields "/tmp/v.sock".
      out.controlAddress = a.mid(kAddress.size() + 1);
      if (out.controlAddress.isEmpty()) out.ok = false;
    }
  }
  return out;
}

// Quits once anything of the program has painted its first frame.
class FirstFrameQuit : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Installed on the application object, the filter sees events for its objects in the main
    // thread, so the first widget to paint triggers it and fired_ keeps later paints from queuing
    // more quits.
    if (!fired_ && event->type() == QEvent::Paint && watched->isWidgetType()) {
      fired_ = true;
      // Queued so that the current paint is delivered first. It also covers a paint that arrives
      // before exec() runs, when a direct quit() would have no effect.
      QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                Qt::QueuedConnection);
    }
    // Returning false lets the event go on to its receiver; true would swallow the paint.
    return false;
  }

 private:
  bool fired_ = false;
};

}  // namespace

// Reads the same list as parseAppArguments but independently, so neither parser rejects the
// other's flags.
GuiFlags parseGuiFlags(const QStringList& arguments) {
  GuiFlags flags;
  flags.restartShowWindow = arguments.contains(QStringLiteral("--velto-restart-show-window"));
  flags.languageRestart = arguments.contains(QStringLiteral("--velto-language-restart"));
  flags.autostart = arguments.contains(QStringLiteral("--velto-autostart"));
  return flags;
}

QString startupUILanguage(GuiPreferences* preferences, const QString& controlAddress,
                          const StatusProbe& probe, QString* daemonLine) {
  // Trimming only decides whether the address is blank: "  " selects the default, while any other
  // value is passed on untrimmed.
  const QString address =
      controlAddress.trimmed().isEmpty() ? defaultControlAddress() : controlAddress;
  // The one blocking call to the daemon on the GUI thread: bounded by its 500 ms.
  QString error;
  const RuntimeInfo status = probe ? probe(address, 500, &error)
                                   : ControlClient::fetchStatus(address, 500, &error, nullptr);
  // Filled before the language is chosen, so a failed request is reported too, with its error text
  // if there is one.
  if (daemonLine != nullptr) {
    // The service's daemon and the user's own look alike: the line says which was asked.
    const QString asked = controlAddressLabel(address);
    if (status.valid) {
      *daemonLine =
          QStringLiteral("Daemon: %1 (asked %2)")
              .arg(status.daemonState.isEmpty() ? QStringLiteral("unknown") : status.daemonState,
                   asked);
    } else {
      *daemonLine = QStringLiteral("%1 (asked %2)")
                        .arg(error.isEmpty() ? QStringLiteral("Daemon: unknown") : error, asked);
    }
  }
  if (status.valid) {
    // A valid status with both language fields blank does not return here; it falls through to the
    // stored language, then the system's.
    QString language = status.effectiveLanguage.trimmed();
    if (language.isEmpty()) language = status.language.trimmed();
    if (!language.isEmpty()) {
      if (preferences != nullptr) {
        // The preference gets the normalised tag while the caller gets the daemon's own spelling,
        // which runGui normalises itself.
        preferences->setLastEffectiveLanguage(normalizedUILanguage(language));
      }
      return language;
    }
  }
  if (preferences != nullptr) {
    const QString stored = preferences->lastEffectiveLanguage();
    if (!stored.isEmpty()) return stored;
  }
  return systemUILanguage();
}

void connectGuiRestart(VeltoAppShell& shell, GuiRestartScheduler& scheduler, GuiLauncher launcher) {
  // Weak pointers, because the connection's context is the application object, which can outlive
  // both the shell and the scheduler.
  QPointer<VeltoAppShell> shellPtr(&shell);
  QPointer<GuiRestartScheduler> schedulerPtr(&scheduler);
  QObject::connect(&shell, &VeltoAppShell::restartRequested, QCoreApplication::instance(),
                   [shellPtr, schedulerPtr, launcher] {
                     if (shellPtr == nullptr || schedulerPtr == nullptr) return;
                     schedulerPtr->schedule(
                         700, [launcher] { return relaunchGui(launcher); },
                         [shellPtr] {
                           qWarning("failed to restart Velto GUI");
                           if (shellPtr != nullptr) shellPtr->handleGUIRestartFailed();
                         },
                         [] { QCoreApplication::quit(); },
                         [shellPtr] {
                           // A shell that is already gone counts as having nothing to defer for.
                           return shellPtr == nullptr || !shellPtr->deferRestartForProfileEditor();
                         });
                   });
}

RuntimeInfo GuiEntryParts::probeStatus(const QString& address, int timeoutMs, QString* errorText) {
  return ControlClient::fetchStatus(address, timeoutMs, errorText);
}

std::unique_ptr<VeltoAppShell> GuiEntryParts::makeShell(const QString& controlAddress) {
  return std::make_unique<VeltoAppShell>(controlAddress, nullptr, nullptr);
}

void GuiEntryParts::beforeEventLoop(VeltoAppShell&, GuiSingleInstance&) {}

int runGui(const QStringList& arguments) {
  GuiEntryParts parts;
  return runGui(arguments, parts);
}

int runGui(const QStringList& arguments, GuiEntryParts& parts) {
  const AppArguments app = parseAppArguments(arguments);
  if (!app.ok) {
    std::fprintf(stderr, "VeltoGUI: --control-address needs a path\n");
    return 2;
  }
  const GuiFlags flags = parseGuiFlags(arguments);
  GuiPreferences preferences;

  // Runs before the autostart check below, so even a login start that is about to end first brings
  // the registration in line with the preference. A failure is only logged.
  if (LaunchAtLoginRegistration::isSupported()) {
    QString error;
    if (!LaunchAtLoginRegistration().setEnabled(preferences.launchAtLogin(), &error)) {
      qWarning("failed to reconcile Velto login startup: %s", qPrintable(error));
    }
  }
  // Comes before the claim, so an unwanted login start neither takes the instance name nor
  // activates a running instance.
  if (flags.autostart && !preferences.launchAtLogin()) return 0;

  GuiSingleInstance guard(singleInstanceServerName(), nullptr);
  QString claimError;
  const GuiSingleInstance::ClaimResult claimed =
      flags.restartShowWindow ? guard.claimAfterRestart(45000, 100, &claimError)
                              : guard.claim(&claimError);
  if (claimed == GuiSingleInstance::ForwardedToRunningInstance) return 0;
  if (claimed == GuiSingleInstance::Failed) {
    qWarning("failed to start Velto GUI single-instance server: %s", qPrintable(claimError));
    return 1;
  }

  QString daemonLine;
  const QString language = startupUILanguage(
      &preferences, app.controlAddress,
      [&parts](const QString& address, int timeoutMs, QString* errorText) {
        return parts.probeStatus(address, timeoutMs, errorText);
      },
      &daemonLine);
  const QString tag = normalizedUILanguage(language);
  // Set before the shell exists, so its widgets are created with the right direction.
  QGuiApplication::setLayoutDirection(uiLayoutDirection(language));
  TranslationManager translations;
  // A language that cannot be loaded falls back to the default one. The preference then records
  // what was really loaded, replacing the value startupUILanguage stored.
  if (!translations.load(tag)) translations.load(defaultUILanguage());
  preferences.setLastEffectiveLanguage(translations.currentLanguage());

  std::unique_ptr<VeltoAppShell> shell = parts.makeShell(app.controlAddress);
  shell->setCurrentUILanguage(translations.currentLanguage());
  shell->setLanguageRestartAllowed(!flags.languageRestart);
  shell->setLaunchedAtLogin(flags.autostart);
  auto scheduler = std::make_unique<GuiRestartScheduler>();

  QObject::connect(&guard, &GuiSingleInstance::activateRequested, shell.get(),
                   &VeltoAppShell::activateFromSecondary);
  connectGuiRestart(*shell, *scheduler);
  QObject::connect(shell.get(), &VeltoAppShell::exitRequested, QCoreApplication::instance(),
                   &QCoreApplication::quit);

  FirstFrameQuit firstFrame;
  // Installed before start() so that a frame painted during it is not missed.
  if (app.exitAfterFirstFrame) QCoreApplication::instance()->installEventFilter(&firstFrame);

  shell->start();
  // Which daemon was asked, once the window that shows notices exists (a start at login without
  // a window drops it, as every notice without a window is dropped).
  if (!daemonLine.isEmpty() && shell->windows() != nullptr) {
    shell->windows()->showInfoNotification(daemonLine);
  }
  if (flags.restartShowWindow) {
    VeltoAppShell* s = shell.get();
    // Both calls wait for the event loop, activation first, and are dropped if the shell is
    // destroyed before they run.
    QTimer::singleShot(0, s, &VeltoAppShell::activateFromSecondary);
    QTimer::singleShot(0, s, &VeltoAppShell::refreshLocationsAfterGUIRestart);
  }
  parts.beforeEventLoop(*shell, guard);

  const int code = QCoreApplication::exec();
  // firstFrame is a local, so it is detached before teardown can send it further events.
  if (app.exitAfterFirstFrame) QCoreApplication::instance()->removeEventFilter(&firstFrame);
  // The scheduler goes first, so it cannot act on a shell that is shutting down. The result of
  // shutdown() is kept because the shell is gone when it is tested.
  scheduler.reset();
  const bool clean = shell->shutdown();
  shell.reset();
  if (!clean) {
    // A worker thread still blocks: destroying what it may touch could crash; end here.
    guard.~GuiSingleInstance();
    // _exit runs no destructors and flushes no stdio buffers, so the guard is destroyed by hand
    // above and output is flushed here. Since _exit does not return, the guard is not destroyed
    // twice.
    std::fflush(nullptr);
    ::_exit(code);
  }
  return code;
}

int guiMain(int argc, char** argv) {
  QApplication application(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Velto"));
  QCoreApplication::setApplicationVersion(QStringLiteral(VELTO_GUI_VERSION));
  QCoreApplication::setOrganizationName(QStringLiteral("Velto"));
  // Read when the platform first draws it: reading it here loads image plugins for an icon that
  // a start without a window manager never shows.
  QApplication::setWindowIcon(fileIconOnDemand(QStringLiteral(":/icons/app.ico")));
  // Closing the last window leaves the process running; the loop ends through the shell's exit
  // request, a restart or the first-frame flag.
  QApplication::setQuitOnLastWindowClosed(false);
  return runGui(QCoreApplication::arguments());
}

}  // namespace velto::gui
