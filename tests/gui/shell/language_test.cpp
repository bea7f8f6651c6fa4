// The language follow-up and the relaunch: the conditional request with its back-off, the parked
// language of an explicit change, the once-per-process restart, the scheduler with its 700 ms,
// the failed launch, the deferral while a profile editor is open, and the real detached start.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "gui/shell/gui_main.h"
#include "gui/shell/restart.h"
#include "gui/text/ui_language.h"
#include "shell_fixture.h"
#include "support/child_process.h"

namespace velto::gui {
namespace {

using shelltest::MessageCapture;
using shelltest::ShellFixture;
using shelltest::validRuntime;

// Another supported language than the system's.
QString otherLanguage() {
  // The result differs from the system language in both branches: with a system language of "en"
  // it is "fr", with "fr" it is "de". The tests rely on that difference, since a matching language
  // would give the shell nothing to follow up.
  return systemUILanguage() == QLatin1String("fr") ? QStringLiteral("de") : QStringLiteral("fr");
}

// The stored and the effective language get the same value, so a test varies just the source and
// one language; the rest stays as validRuntime() built it.
RuntimeInfo languageRuntime(const QString& source, const QString& effective) {
  RuntimeInfo r = validRuntime();
  r.languageSource = source;
  r.language = effective;
  r.effectiveLanguage = effective;
  return r;
}

// An accepted answer. The failure case uses a default LanguageConfigInfo with an error text
// instead.
LanguageConfigInfo languageConfig(const QString& source, const QString& effective) {
  return {.valid = true, .source = source, .language = effective, .effectiveLanguage = effective};
}

class GuiShellLanguage : public ShellFixture {};

// Three values agree here: the interface language, the daemon's effective language and the
// system's. The test has to prove that something does not happen, so it first lets the worker
// catch up and then looks at the recorded calls.
TEST_F(GuiShellLanguage, SystemSourceWithTheSystemLanguageSendsNothing) {
  auto shell = makeShell();
  shell->setCurrentUILanguage(systemUILanguage());
  QSignalSpy restart(shell.get(), &VeltoAppShell::restartRequested);
  shell->appState()->setRuntime(languageRuntime("system", systemUILanguage()));
  std::atomic<bool> drained = false;
  // Queued calls to one object run in the order they were posted. Once this one has run, a request
  // that setRuntime had posted to the worker would already be recorded, so the empty list below
  // means that none was sent. The flag is atomic because the lambda runs in the worker object's
  // thread.
  QMetaObject::invokeMethod(
      &requests(), [&] { drained = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return drained.load(); }, 30000));
  EXPECT_TRUE(requests().callsOf("setLanguageIfSource").empty());
  EXPECT_EQ(shell->preferences()->lastEffectiveLanguage(), systemUILanguage());
  EXPECT_EQ(restart.count(), 0);
}

// The shell starts with "ja" so that the language which finally applies differs from the running
// interface and a restart must be requested.
TEST_F(GuiShellLanguage, AnotherLanguageIsOfferedThenAppliedWithTheCatalogPoll) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  shell->setCurrentUILanguage("ja");
  QSignalSpy restart(shell.get(), &VeltoAppShell::restartRequested);
  shell->appState()->setRuntime(languageRuntime("system", otherLanguage()));
  ASSERT_TRUE(requests().waitCalls("setLanguageIfSource", 1));
  const WorkerCall call = requests().callsOf("setLanguageIfSource")[0];
  // The recorded order is source, language, ifSource: store the system's language under source
  // "system", on the condition that the source is still "system".
  EXPECT_EQ(call.args, (QStringList{"system", systemUILanguage(), "system"}));
  EXPECT_EQ(call.timeoutMs, 1500);
  // A second runtime while it is out sends nothing more.
  shell->appState()->setRuntime(languageRuntime(" system ", otherLanguage()));
  // The answer must carry the recorded identifier. The next line reads the runtime without running
  // events, so the test also expects the answer to be handled before emit returns.
  emit requests().languageFinished(call.id, languageConfig("system", systemUILanguage()), "");
  EXPECT_EQ(shell->appState()->runtime().effectiveLanguage, systemUILanguage());
  ASSERT_TRUE(requests().waitCalls("fetchStatus", 1));
  EXPECT_EQ(peer.catalogRefreshRoundsLeft(), 59);
  EXPECT_EQ(shell->preferences()->lastEffectiveLanguage(), systemUILanguage());
  EXPECT_EQ(restart.count(), 1);
  // Counted at the end, this covers both the second runtime sent while the request was out and the
  // runtime change made by the answer itself.
  EXPECT_EQ(requests().callsOf("setLanguageIfSource").size(), 1u);
  EXPECT_TRUE(lines("windows.showInfoNotification")
                  .contains("windows.showInfoNotification(Restarting Velto to apply the interface "
                            "language.)"));
}

// Odd rounds answer with an error, even rounds with a valid configuration that still has the other
// language. Both kinds must advance the same back-off: the delay doubles from 1000 to 16000 ms,
// and the next step, 32000, is held at 30000. Seven rounds show the limit twice.
TEST_F(GuiShellLanguage, FailedOrRefusedAnswersBackOff) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  QTimer* retry = peer.timer(kLanguageRetryTimerName);
  ASSERT_NE(retry, nullptr);
  shell->appState()->setRuntime(languageRuntime("system", otherLanguage()));
  std::vector<int> intervals;
  for (size_t round = 1; round <= 7; ++round) {
    ASSERT_TRUE(requests().waitCalls("setLanguageIfSource", round)) << round;
    // Calls accumulate in the worker, so round n finds its identifier at index n - 1. An older
    // identifier would belong to a request that has already been answered.
    const quint64 id = requests().callsOf("setLanguageIfSource")[round - 1].id;
    if (round % 2 == 1) {
      emit requests().languageFinished(id, LanguageConfigInfo{}, "failed");
    } else {
      // The daemon kept its own language although its source is "system".
      emit requests().languageFinished(id, languageConfig("system", otherLanguage()), "");
    }
    ASSERT_TRUE(retry->isActive()) << round;
    intervals.push_back(retry->interval());
    // Firing the timer by hand sends the next request at once; waiting out the seven delays would
    // take 91 seconds.
    peer.fire(kLanguageRetryTimerName);
  }
  EXPECT_EQ(intervals, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST_F(GuiShellLanguage, AnExplicitChangeParksTheLanguage) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  shell->setCurrentUILanguage("ja");
  QSignalSpy restart(shell.get(), &VeltoAppShell::restartRequested);
  shell->appState()->setRuntime(languageRuntime("system", otherLanguage()));
  ASSERT_TRUE(requests().waitCalls("setLanguageIfSource", 1));
  // Set after the request is recorded and before its answer, so it is the answer that meets the
  // explicit change. The language is then kept as pending and no restart is requested.
  peer.setExplicitLanguageInFlight(true);
  emit requests().languageFinished(requests().callsOf("setLanguageIfSource")[0].id,
                                   languageConfig("system", systemUILanguage()), "");
  EXPECT_EQ(peer.pendingUILanguage(), systemUILanguage());
  EXPECT_EQ(restart.count(), 0);
}

TEST_F(GuiShellLanguage, AfterALanguageRelaunchItStoresButNeverRelaunches) {
  auto shell = makeShell();
  shell->setCurrentUILanguage("ja");
  // The interface is "ja" and the runtime below says "de", a difference that leads to a restart in
  // the failed-launch test. With restarts disallowed, the preference is still written, so the
  // stored language stays current.
  shell->setLanguageRestartAllowed(false);
  QSignalSpy restart(shell.get(), &VeltoAppShell::restartRequested);
  shell->appState()->setRuntime(languageRuntime("explicit", "de"));
  EXPECT_EQ(shell->preferences()->lastEffectiveLanguage(), normalizedUILanguage("de"));
  EXPECT_EQ(restart.count(), 0);
}

class GuiRestart : public ShellFixture {
 protected:
  // The scheduler's pending timer, if any.
  static QTimer* pendingTimer(GuiRestartScheduler& s) {
    // Found by object name among the scheduler's children; null when there is no such timer.
    return s.findChild<QTimer*>(QLatin1String(kGuiRestartTimerName));
  }
};

// The two requests differ in their last callback: the first refuses the restart, the second passes
// none. One timer and no launch together show that the second request neither added a timer nor
// replaced the callbacks of the first.
TEST_F(GuiRestart, SchedulerTimerOneRequestAndTheDeferral) {
  GuiRestartScheduler scheduler;
  int launches = 0;
  scheduler.schedule(
      700, [&] { return ++launches > 0; }, {}, {}, [] { return false; });
  scheduler.schedule(700, [&] { return ++launches > 0; }, {}, {}, {});
  EXPECT_EQ(scheduler.findChildren<QTimer*>().size(), 1);
  QTimer* timer = pendingTimer(scheduler);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 700);
  EXPECT_TRUE(timer->isSingleShot());
  EXPECT_TRUE(scheduler.pending());
  // The timeout is a private signal of QTimer, so it is invoked by name. The direct connection
  // runs the handler before the call returns, which saves the 700 ms and lets the next lines check
  // the result.
  QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
  // canRestartNow said no: only pending clears.
  EXPECT_FALSE(scheduler.pending());
  EXPECT_EQ(launches, 0);
}

TEST_F(GuiRestart, AFailedLaunchIsReportedOnceWithoutRetry) {
  MessageCapture messages;
  auto shell = makeShell();
  shell->setCurrentUILanguage("ja");
  GuiRestartScheduler scheduler;
  int launches = 0;
  // The launcher passed in replaces the real program start. Returning false drives the failure
  // path, and the counter shows how often a start was tried.
  connectGuiRestart(*shell, scheduler, [&](const QString&, const QStringList&, const QString&) {
    ++launches;
    return false;
  });
  shell->appState()->setRuntime(languageRuntime("explicit", "de"));
  QTimer* timer = pendingTimer(scheduler);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 700);
  QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
  EXPECT_EQ(launches, 1);
  EXPECT_TRUE(messages.contains("failed to restart Velto GUI"));
  const QString failed =
      "windows.showSettingsError(Could not restart Velto. Please restart the app manually.)";
  EXPECT_EQ(log_->lines.count(failed), 1);
  // Further languages do not try again.
  shell->appState()->setRuntime(languageRuntime("explicit", "fr"));
  // "fr" differs from the running "ja" just as "de" did, yet nothing is scheduled: the one restart
  // of this process has been used up, even though its launch failed.
  EXPECT_FALSE(scheduler.pending());
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(log_->lines.count(failed), 1);
}

// The shell recognises an open editor by its object name, so plain widgets called
// "VeltoProfileDialog" are enough. They have no parent and are deleted by hand, because their
// destruction is the event that brings the deferred request back.
TEST_F(GuiRestart, AnOpenProfileEditorDefersTheRestart) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  shell->setCurrentUILanguage("ja");
  GuiRestartScheduler scheduler;
  int launches = 0;
  connectGuiRestart(*shell, scheduler, [&](const QString&, const QStringList&, const QString&) {
    ++launches;
    return false;
  });
  const QString notice =
      "windows.showInfoNotification(Restarting Velto to apply the interface language.)";
  auto* first = new QWidget();
  first->setObjectName("VeltoProfileDialog");
  first->show();
  auto* second = new QWidget();
  second->setObjectName("VeltoProfileDialog");
  second->show();
  shell->requestLanguageRestart();
  // While deferred, the request leaves no other trace: the user sees no notice yet and the
  // scheduler has no timer.
  EXPECT_TRUE(peer.restartDeferred());
  EXPECT_EQ(log_->lines.count(notice), 0);
  EXPECT_EQ(pendingTimer(scheduler), nullptr);
  // The first editor closes: the request comes back, and the second editor defers it again.
  delete first;
  // The call the editor's end posted runs before this one.
  bool ran = false;
  QTimer::singleShot(0, [&] { ran = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, 30000));
  EXPECT_TRUE(peer.restartDeferred());
  EXPECT_EQ(log_->lines.count(notice), 0);
  delete second;
  // With the last editor gone the request goes through, and the notice appears together with the
  // 700 ms timer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_->lines.count(notice) == 1; }, 30000));
  QTimer* timer = pendingTimer(scheduler);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 700);

  // An editor opened during the 700 ms: the timer finds it and defers again.
  auto* late = new QWidget();
  late->setObjectName("VeltoProfileDialog");
  late->show();
  QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(scheduler.pending());
  EXPECT_TRUE(peer.restartDeferred());
  delete late;
  // The second notice belongs to a newly scheduled restart. The deferral at the timeout did not
  // count as the process's one restart, so closing the editor can still lead to it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_->lines.count(notice) == 2; }, 30000));
  EXPECT_NE(pendingTimer(scheduler), nullptr);
}

// The relaunched program as the test program itself: started with the relaunch's flags and
// VELTO_RELAUNCH_RECORD set, it writes its arguments, working folder and pid there and ends.
const bool kRelaunchHelper = [] {
  // This runs while the namespace's constants are initialised, before main, so a relaunched copy
  // ends before gtest starts. An ordinary test run has no such variable and returns at the next
  // line.
  const char* record = std::getenv("VELTO_RELAUNCH_RECORD");
  if (record == nullptr || *record == '\0') return false;
  // No argc or argv is available at this point. Linux gives the arguments here as one block, each
  // ended by a zero byte.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // For the bytes "a\0bc\0" the first pass stores "a" and moves start to 2, the second stores "bc"
  // and moves it to 5, the size, which ends the loop. The closing zero byte therefore adds no
  // empty argument. A last piece without one is taken to the end of the block.
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end == std::string::npos ? all.size() : end + 1;
  }
  // The variable alone is not enough: without the relaunch's first flag, the process carries on as
  // a normal test run.
  if (args.size() < 2 || args[1] != "--velto-restart-show-window") return false;
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::string text;
  for (size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
  text += std::string("cwd=") + cwd + "\npid=" + std::to_string(::getpid()) + "\n";
  // The waiting test opens the record as soon as its path exists. Writing under another name and
  // renaming afterwards makes the path appear with its full content; the inner block closes the
  // stream, and so flushes it, before the rename.
  const std::string tmp = std::string(record) + ".tmp";
  {
    std::ofstream out(tmp);
    out << text;
  }
  std::rename(tmp.c_str(), record);
  ::_exit(0);
}();

TEST_F(GuiRestart, TheRealDetachedStartRunsExactlyTheTwoFlags) {
  const std::string record = (folders_ / "relaunch.txt").string();
  setenv("VELTO_RELAUNCH_RECORD", record.c_str(), 1);
  const bool started = relaunchGui();
  // Removed before the first assertion that can leave the test, so later tests and the processes
  // they start do not inherit the variable.
  unsetenv("VELTO_RELAUNCH_RECORD");
  ASSERT_TRUE(started);
  ASSERT_TRUE(::velto::testing::WaitForPath(record));
  QFile file(QString::fromStdString(record));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QStringList got = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  // The helper writes two flags, the working folder and the pid, one per line. A fifth line would
  // mean that an extra argument was passed on.
  ASSERT_EQ(got.size(), 4) << got.join(" | ");
  // This process's own arguments (gtest's, or any other) are not passed on.
  EXPECT_EQ(got[0], "--velto-restart-show-window");
  EXPECT_EQ(got[1], "--velto-language-restart");
  EXPECT_EQ(got[2], "cwd=" + QCoreApplication::applicationDirPath());
  EXPECT_TRUE(got[3].startsWith("pid="));
  EXPECT_NE(got[3], "pid=" + QString::number(::getpid()));
}

}  // namespace
}  // namespace velto::gui
