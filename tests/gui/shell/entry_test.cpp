// The entry: in-process through runGui with a shell over the recording faces and a fake daemon,
// then the real VeltoGUI program, offscreen, in temporary folders.
#include <QApplication>
#include <QFile>
#include <QTimer>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "gui/control/version_status.h"
#include "gui/prefs/launch_at_login.h"
#include "gui/shell/gui_main.h"
#include "gui/shell/single_instance.h"
#include "gui/text/ui_language.h"
#include "shell_fixture.h"
#include "support/child_process.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

using shelltest::MessageCapture;
using shelltest::ShellFixture;
using ::velto::testing::FakeControlDaemon;

// Records the queued calls of a relaunched start and where the guard's socket stood.
class OrderShell : public VeltoAppShell {
 public:
  // Both pointers are borrowed and must outlive the shell, since its destructor still uses them.
  OrderShell(ShellOptions options, QStringList* order, QString* socket)
      : VeltoAppShell(std::move(options), nullptr), order_(order), socket_(socket) {}
  ~OrderShell() override {
    // The path is read through the pointer only now: when the shell is made it is still empty, and
    // beforeEventLoop fills it in later.
    order_->append(QFile::exists(*socket_) ? "destroyed with the socket"
                                           : "destroyed without the socket");
  }
  void activateFromSecondary() override {
    order_->append("activateFromSecondary");
    VeltoAppShell::activateFromSecondary();
  }
  void refreshLocationsAfterGUIRestart() override {
    order_->append("refreshLocationsAfterGUIRestart");
    VeltoAppShell::refreshLocationsAfterGUIRestart();
  }

 private:
  QStringList* order_;
  QString* socket_;
};

class GuiEntry : public ShellFixture {
 protected:
  // Status is served before any test body runs, so a test that wants another answer sets it up
  // again itself.
  GuiEntry() { daemon_.ServeStatus(); }

  QString address() const { return QString::fromStdString(daemon_.path()); }
  QStringList args(QStringList extra = {}) const {
    return QStringList{"VeltoGUI", "--control-address", address()} + extra;
  }
  // The entry's parts in the tests: the shell over the recording faces, the loop quit as soon
  // as it runs, and what the start left to look at recorded.
  class TestEntryParts : public GuiEntryParts {
   public:
    explicit TestEntryParts(GuiEntry& test) : test_(test) {}
    std::unique_ptr<VeltoAppShell> makeShell(const QString& address) override {
      return std::make_unique<VeltoAppShell>(options(address), nullptr);
    }
    // The shell and the guard belong to the running entry, so what the tests check after runGui
    // has returned is copied into the fixture here.
    void beforeEventLoop(VeltoAppShell& shell, GuiSingleInstance& guard) override {
      test_.reachedLoop_ = true;
      test_.language_ = VeltoAppShellTestPeer(shell).currentUILanguage();
      test_.socket_ = guard.socketPath();
      // A direct quit() would be lost, as the loop does not run yet. The zero timer fires once it
      // does, and the calls a relaunch has queued still run before the loop ends.
      QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    }

   protected:
    ShellOptions options(const QString& address) {
      return test_.faceOptions({.controlAddress = address}, true);
    }
    // Hands out the field's address and not its value, because makeShell runs before the path is
    // known.
    QString* socket() { return &test_.socket_; }

   private:
    GuiEntry& test_;
  };

  ::velto::testing::TempDir dir_;
  // Declared after dir_, which holds its socket: members are built in this order and destroyed in
  // reverse, so the folder is there for the daemon's whole life.
  FakeControlDaemon daemon_{(dir_ / "control.sock").string()};
  bool reachedLoop_ = false;
  QString language_;
  QString socket_;
};

TEST_F(GuiEntry, TheProbeComesFirstAndTheDaemonsLanguageWins) {
  daemon_.status().EffectiveLanguage = "de";
  // The constructor's call came before the language was changed, so the status is served again.
  daemon_.ServeStatus();
  struct Probe {
    QString address;
    int timeoutMs;
    bool noWindow;
  };
  // Declared before parts, which keeps a reference to it.
  std::vector<Probe> probes;
  struct ProbeParts final : TestEntryParts {
    ProbeParts(GuiEntry& test, std::vector<Probe>& probes)
        : TestEntryParts(test), probes_(probes) {}
    RuntimeInfo probeStatus(const QString& address, int timeoutMs, QString* errorText) override {
      // Records the call and whether any top-level widget exists at that moment, then lets the
      // real probe run, so the daemon's log below counts a real request.
      probes_.push_back({address, timeoutMs, QApplication::topLevelWidgets().isEmpty()});
      return GuiEntryParts::probeStatus(address, timeoutMs, errorText);
    }
    std::vector<Probe>& probes_;
  } parts(*this, probes);
  EXPECT_EQ(runGui(args(), parts), 0);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].address, address());
  EXPECT_EQ(probes[0].timeoutMs, 500);
  EXPECT_TRUE(probes[0].noWindow);
  const std::vector<std::string> log = daemon_.Log();
  // Exactly one: the probe's answer serves the start, and no second status request has gone out by
  // the time the loop has quit.
  EXPECT_EQ(std::count(log.begin(), log.end(), "GET /v1/status"), 1);
  EXPECT_EQ(GuiPreferences().lastEffectiveLanguage(), "de");
  // "de" is what the translation manager reports only once velto_de is installed.
  EXPECT_EQ(language_, "de");
  EXPECT_TRUE(reachedLoop_);
  // The window's notice says which daemon was asked.
  EXPECT_TRUE(lines("windows.showInfoNotification")
                  .contains("windows.showInfoNotification(Daemon: running (asked the daemon at " +
                            address() + "))"))
      << lines("windows.showInfoNotification").join('\n').toStdString();
}

TEST_F(GuiEntry, ASilentDaemonFallsBackToTheStoredThenTheSystemLanguage) {
  daemon_.On("GET", "/v1/status", FakeControlDaemon::Stall());
  {
    // The block ends this object before the next one opens the same stored preferences.
    GuiPreferences preferences;
    preferences.setLastEffectiveLanguage("fr");
    EXPECT_EQ(startupUILanguage(&preferences, address()), "fr");
  }
  GuiPreferences empty;
  // Clears the "fr" stored above, which would otherwise win again over the system language.
  empty.setLastEffectiveLanguage(QString());
  EXPECT_EQ(startupUILanguage(&empty, address()), systemUILanguage());
  // Without preferences there is no stored language to try, so the system's follows directly.
  EXPECT_EQ(startupUILanguage(nullptr, address()), systemUILanguage());
  // Falling back does not store the system language as if a daemon had reported it.
  EXPECT_EQ(empty.lastEffectiveLanguage(), "");
  // The line that says which daemon was asked, for the window's first notice.
  daemon_.ServeStatus();
  QString line;
  startupUILanguage(nullptr, address(), {}, &line);
  EXPECT_EQ(line, "Daemon: running (asked the daemon at " + address() + ")");
}

TEST_F(GuiEntry, AnUnwritableAutostartFolderWarnsAndTheStartGoesOn) {
  GuiPreferences().setLaunchAtLogin(true);
  // A plain file stands where the autostart folder belongs, so no entry can be written below it.
  // Unlike removed write permission, this also stops root. The unnamed stream is closed at the end
  // of the statement, before the start reads the path.
  std::ofstream(folders_ / "config" / "autostart") << "not a folder\n";
  MessageCapture messages;
  TestEntryParts parts(*this);
  EXPECT_EQ(runGui(args(), parts), 0);
  EXPECT_TRUE(
      messages.contains("failed to reconcile Velto login startup: Could not update Velto login "
                        "startup."));
  EXPECT_TRUE(reachedLoop_);
}

TEST_F(GuiEntry, AFailingGuardEndsWithCode1) {
  const std::string file = (folders_ / "not-a-folder").string();
  std::ofstream(file) << "x\n";
  // The runtime directory is a plain file, so the guard cannot create its folder or lock below it.
  setenv("XDG_RUNTIME_DIR", file.c_str(), 1);
  MessageCapture messages;
  TestEntryParts parts(*this);
  EXPECT_EQ(runGui(args(), parts), 1);
  EXPECT_TRUE(
      messages.contains("failed to start Velto GUI single-instance server: Could not "
                        "create single-instance lock (20)"));
  // The failed claim returns from runGui before beforeEventLoop is called.
  EXPECT_FALSE(reachedLoop_);
}

TEST_F(GuiEntry, ARelaunchActivatesThenPollsTheCatalogAndTheSocketOutlivesTheShell) {
  // Outlives parts and the shell, whose destructor appends the last entry.
  QStringList order;
  struct OrderParts final : TestEntryParts {
    OrderParts(GuiEntry& test, QStringList& order) : TestEntryParts(test), order_(order) {}
    std::unique_ptr<VeltoAppShell> makeShell(const QString& address) override {
      return std::make_unique<OrderShell>(options(address), &order_, socket());
    }
    void beforeEventLoop(VeltoAppShell& shell, GuiSingleInstance& guard) override {
      // The base call stores the socket path the destructor needs. "started" is appended directly,
      // before the loop runs, so the queued calls can only come after it.
      TestEntryParts::beforeEventLoop(shell, guard);
      order_.append("started");
    }
    QStringList& order_;
  } parts(*this, order);
  EXPECT_EQ(runGui(args({"--velto-restart-show-window"}), parts), 0);
  // The last entry shows the order of teardown: the shell goes while the guard's socket file still
  // exists.
  EXPECT_EQ(order, (QStringList{"started", "activateFromSecondary",
                                "refreshLocationsAfterGUIRestart", "destroyed with the socket"}));
  // Checked first, because an empty path would let the next check pass without proving that the
  // guard removed its file.
  EXPECT_FALSE(socket_.isEmpty());
  EXPECT_FALSE(QFile::exists(socket_));
}

// ---- the program itself ----

class GuiProgram : public GuiEntry {
 protected:
  static std::string program() { return VELTOGUI_PROGRAM; }
  QString lockFolder() const { return folders_.runtime() + "/velto-gui"; }
  // The name is worked out in the test process, so it matches the program's file only while both
  // see the same user, session and runtime folder.
  QString socketFile() const {
    return lockFolder() + "/" + singleInstanceFileBase(singleInstanceServerName()) + ".sock";
  }
  pid_t start(std::vector<std::string> extra) {
    std::vector<std::string> argv = {program(), "--control-address", daemon_.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return ::velto::testing::Spawn(argv);
  }
  // With WNOHANG, waitpid returns 0 while the child lives. If the child has ended, this call reaps
  // it and its exit status is gone for a later WaitExit.
  static bool running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  static void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::velto::testing::WaitExit(pid);
  }
};

TEST_F(GuiProgram, AStartAtLoginThePreferenceNoLongerWantsRemovesTheEntryAndEnds) {
  // A leftover entry from an earlier wish to start at login; the test never turns the preference
  // on.
  const std::filesystem::path entry = folders_ / "config" / "autostart" / "VeltoVPN.desktop";
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Velto\nExec=\"/old\" "
                          "--velto-autostart\n";
  EXPECT_EQ(::velto::testing::WaitExit(start({"--velto-autostart"})), 0);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // No lock folder either: the program ended before it tried to claim the guard.
  EXPECT_FALSE(QFile::exists(lockFolder()));
}

TEST_F(GuiProgram, ASecondStartHandsOverAndEnds) {
  const pid_t first = start({});
  // Without this wait the second start could claim the guard first and the roles would be swapped.
  ASSERT_TRUE(::velto::testing::WaitForPath(socketFile().toStdString()));
  EXPECT_EQ(::velto::testing::WaitExit(start({})), 0);
  EXPECT_TRUE(running(first));
  stop(first);
}

TEST_F(GuiProgram, FlagsAreExact) {
  for (const char* arg : {"--Velto-Autostart", "--velto-autostart=1"}) {
    const pid_t pid = start({arg});
    // Not the flag: a normal start, which claims the guard.
    EXPECT_TRUE(::velto::testing::WaitForPath(socketFile().toStdString())) << arg;
    // The exact flag would have ended the program here, as the preference is off.
    EXPECT_TRUE(running(pid)) << arg;
    stop(pid);
    // A socket file left by the stopped program would satisfy the next round's WaitForPath before
    // the new program has claimed anything.
    QFile::remove(socketFile());
  }
}

// The program's window is the main window: its first painted frame ends the start, and the
// memory log's last line is the main window's destruction.
TEST_F(GuiProgram, TheFirstFrameIsTheMainWindows) {
  const std::filesystem::path log = folders_ / "gui.log";
  // Set only around the spawn: the child takes the variable from this process's environment, and
  // programs started later should not.
  setenv("VELTO_GUI_MEM_LOG", "1", 1);
  const pid_t pid = ::velto::testing::Spawn(
      {program(), "--control-address", daemon_.path(), "--exit-after-first-frame"}, log);
  unsetenv("VELTO_GUI_MEM_LOG");
  // The log is read only after the exit, when the window's destruction has been written.
  EXPECT_EQ(::velto::testing::WaitExit(pid), 0);
  const std::string text = ::velto::testing::ReadFile(log);
  EXPECT_NE(text.find("velto.mem: MainWindow destroyed"), std::string::npos) << text;
}

}  // namespace
}  // namespace velto::gui
