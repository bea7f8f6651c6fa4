// The relaunch that applies a new interface language: GuiRestartScheduler runs it once after a
// delay, and relaunchGui starts the new process detached.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace velto::gui {

// Starts program detached with the arguments in the working folder; whether it started.
// The object name of the scheduler's single-shot timer, a child of the scheduler.
inline constexpr char kGuiRestartTimerName[] = "GuiRestartTimer";

using GuiLauncher = std::function<bool(const QString& program, const QStringList& arguments,
                                       const QString& workingDirectory)>;

// The new process's arguments: exactly these two, whatever the running one was given.
QStringList relaunchArguments();
// Starts QCoreApplication::applicationFilePath with relaunchArguments in applicationDirPath,
// through launcher (unset: QProcess::startDetached).
bool relaunchGui(const GuiLauncher& launcher = {});

class GuiRestartScheduler : public QObject {
 public:
  explicit GuiRestartScheduler(QObject* parent = nullptr) : QObject(parent) {}
  ~GuiRestartScheduler() override = default;

  // Once pending, later requests are dropped. After delayMs: when canRestartNow (empty: yes),
  // launch; on success quit (pending stays while the program quits), on failure pending clears
  // and onFailed runs. When canRestartNow says no, only pending clears.
  void schedule(int delayMs, std::function<bool()> launch, std::function<void()> onFailed,
                std::function<void()> quit, std::function<bool()> canRestartNow);
  bool pending() const { return pending_; }

 private:
  bool pending_ = false;
};

}  // namespace velto::gui
